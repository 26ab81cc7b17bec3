// The plain rules of a scan, as tables: the job record, the section, the
// download range and progress, the clip window, the video-site command lines
// and answers, the past-broadcast records and listing pages.
#include <gtest/gtest.h>

#include "tests/support/env_guard.hpp"
#include "varnick/platform/http.hpp"
#include "varnick/scanner/media.hpp"
#include "varnick/scanner/scan_job.hpp"
#include "varnick/scanner/video_site.hpp"
#include "varnick/scanner/vods.hpp"

using namespace varnick;
namespace fs = std::filesystem;

// The record is compared as dumped text, not as a value, so the order of the keys and the form of
// the numbers both count: duration is the integer 0 while start is 0.0. With no file path given,
// the link decides kind and platform and also serves as the title.
TEST(ScanJob, NewRecordHasItsKeysInOrder) {
    ScanRequest link;
    link.url = "https://www.twitch.tv/videos/123";
    Json j = new_job_record("20250101-120000-ab12", 1700000000.25, link, "", 8);
    EXPECT_EQ(j.dump(),
              R"({"id":"20250101-120000-ab12","created":1700000000.25,"kind":"vod",)"
              R"("url":"https://www.twitch.tv/videos/123","path":null,"platform":"twitch",)"
              R"("title":"https://www.twitch.tv/videos/123","channel":"","duration":0,"start":0.0,"end":null,)"
              R"("transcribe":true,"max_clips":8,"status":"queued","step":"Waiting","progress":0.0,"error":"",)"
              R"("moments":[],"clips":[],"has_transcript":false,"has_chat":false})");

    // A file, with a link kept beside it; start and end as asked.
    ScanRequest both;
    both.url = "https://youtu.be/x";
    // The path inside the request does not reach the record; the separate path argument does. When
    // that argument is not empty it makes both kind and platform "file", even though a YouTube
    // link is present, and the title becomes the file's name without its folder.
    both.path = "ignored";
    both.start = 12.5;
    both.end = 600;
    both.transcribe = false;
    j = new_job_record("20250101-120000-ab13", 1.0, both, "/videos/My stream.mkv", 3);
    EXPECT_EQ(j["kind"], "file");
    EXPECT_EQ(j["platform"], "file");
    EXPECT_EQ(j["url"], "https://youtu.be/x");
    EXPECT_EQ(j["path"], "/videos/My stream.mkv");
    EXPECT_EQ(j["title"], "My stream.mkv");
    EXPECT_EQ(j["start"], 12.5);
    EXPECT_EQ(j["end"], 600.0);
    EXPECT_EQ(j["transcribe"], false);
    EXPECT_EQ(j["max_clips"], 3);

    // An end of 0 means "to the end".
    ScanRequest zero;
    zero.url = "https://example.com/v";
    // An end that is set to 0 must come out as null, just like one that was never set.
    zero.end = 0.0;
    j = new_job_record("20250101-120000-ab14", 1.0, zero, "", 8);
    EXPECT_TRUE(j["end"].is_null());
    EXPECT_EQ(j["platform"], "other");
}

// The end is settled first, then the start. A missing end, or one of 0, becomes the duration, and
// a known duration caps the end. If less than 30 seconds remain, the start moves back: 3590 to
// 3600 leaves 10 seconds, so the start becomes 3600 - 30 = 3570. For an end of 20 that would give
// -10, which is held at 0. An end of 0 in the result means that the end is unknown.
TEST(ScanJob, SettledSection) {
    struct Case {
        double start;
        std::optional<double> end;
        double duration;
        double want_start, want_end;
    } cases[] = {
        {100, std::nullopt, 3600, 100, 3600},
        {0, 5000, 3600, 0, 3600},           // never past the known end
        {3590, std::nullopt, 3600, 3570, 3600},  // 30 seconds remain
        {50, 60, 0, 30, 60},
        {0, 20, 0, 0, 20},                  // the start never below 0
        {0, 100, 0, 0, 100},                // no duration: no cut against it
        {40, std::nullopt, 0, 40, 0},       // nothing known: to the end
        {-5, std::nullopt, 0, 0, 0},        // ... never from before the beginning
        {10, 0.0, 3600, 10, 3600},          // an end of 0 is no end
    };
    for (const Case& c : cases) {
        Section s = settle_section(c.start, c.end, c.duration);
        EXPECT_EQ(s.start, c.want_start) << c.start << " " << c.end.value_or(-1) << " " << c.duration;
        EXPECT_EQ(s.end, c.want_end) << c.start << " " << c.end.value_or(-1) << " " << c.duration;
    }
}

// No range means that the whole broadcast is downloaded. A start up to and including 1 second, and
// an end no more than 1 second before the length, still count as the whole. An open end is passed
// on as 0, which ytdlp_audio_args turns into a large number.
TEST(ScanJob, DownloadRangeOnlyWhenTheSectionIsPartOfTheBroadcast) {
    struct Case {
        double start, end, duration;
        bool range;
    } cases[] = {
        {0, 3600, 3600, false},    // the whole broadcast
        {1, 3599, 3600, false},    // within the first and last second
        {1.5, 3600, 3600, true},   // starts past the first second
        {0, 3598.9, 3600, true},   // ends before the last second
        {0, 0, 0, false},          // nothing known, nothing asked: all of it
        {0, 600, 0, true},         // an end asked while the length is unknown
        {100, 0, 0, true},
    };
    for (const Case& c : cases) {
        auto r = download_range(Section{c.start, c.end}, c.duration);
        EXPECT_EQ(r.has_value(), c.range) << c.start << " " << c.end << " " << c.duration;
        if (r) {
            EXPECT_EQ(r->first, c.start);
            EXPECT_EQ(r->second, c.end);
        }
    }
}

// The download fills the part of the scan's progress from 0.05 to 0.33, as 0.05 + 0.28 *
// downloaded / total. For 300 of 1000 bytes that is 0.05 + 0.084 = 0.134. No value comes back when
// there is no usable size or the status is not "downloading".
TEST(ScanJob, DownloadProgress) {
    using O = std::optional<double>;
    struct Case {
        const char* status;
        O downloaded, total, estimate;
        O want;
    } cases[] = {
        {"downloading", 0.0, 1000.0, O(), 0.05},
        {"downloading", 500.0, 1000.0, O(), 0.19},
        {"downloading", 1000.0, 1000.0, O(), 0.33},
        {"downloading", O(), 1000.0, O(), 0.05},     // no bytes yet
        {"downloading", 300.0, O(), 1000.0, 0.134},  // the estimate stands in
        {"downloading", 300.0, 0.0, 1000.0, 0.134},  // ... also for a total of 0
        {"downloading", 5000.0, O(), 1000.0, 0.33},  // past the estimate: held at 0.33
        {"downloading", 10.0, O(), O(), O()},
        {"downloading", 10.0, 0.0, 0.0, O()},
        {"finished", 1000.0, 1000.0, O(), O()},
    };
    for (const Case& c : cases) {
        auto p = download_progress(c.status, c.downloaded, c.total, c.estimate);
        // The doubles are compared exactly, so even a rearranged formula with the same meaning
        // could fail here in the last digit.
        EXPECT_EQ(p, c.want) << c.status << " " << c.downloaded.value_or(-1);
    }
}

// With 25 seconds before the moment and 12 after it, the window adds 8 more on each side. For t =
// 100 the clip proper starts at 75, so t0 = 67, t1 = 100 + 12 + 8 = 120, and in = 75 - 67 = 8, the
// clip's start measured from t0. For t = 30 the clip starts at 5 and t0 is held at 0, which leaves
// in = 5. A known duration caps t1, while 0 means unknown.
TEST(ScanJob, ClipWindow) {
    struct Case {
        double t, duration, t0, t1, in;
    } cases[] = {
        {100, 0, 67, 120, 8},
        {100, 110, 67, 110, 8},
        {30, 0, 0, 50, 5},
        {10, 0, 0, 30, 0},
        {12.5, 3600, 0, 32.5, 0},
    };
    for (const Case& c : cases) {
        ClipWindow w = clip_window(c.t, 25, 12, c.duration);
        EXPECT_EQ(w.t0, c.t0) << c.t;
        EXPECT_EQ(w.t1, c.t1) << c.t;
        EXPECT_EQ(w.in, c.in) << c.t;
    }
}

TEST(ScanJob, PlatformOfALink) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://www.twitch.tv/videos/1", "twitch"},
        {"https://kick.com/someone/videos/abc", "kick"},
        {"https://www.youtube.com/watch?v=abc", "youtube"},
        {"https://youtu.be/abc", "youtube"},
        {"https://www.TWITCH.tv/videos/1", "other"},  // letters compared exactly
        {"https://example.com/?from=twitch.tv", "twitch"},  // anywhere in the text
        {"https://vimeo.com/1", "other"},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(platform_of(url), want) << url;
}

// The "--" just before the link ends option parsing, so a link that begins with dashes is still
// read as a link. It has to be second to last, with the link last. The first argument keeps yt-dlp
// from reading configuration files, which could add options of their own.
TEST(ScanJob, VideoSiteCommandLinesNeverLetALinkBeAnOption) {
    const std::string evil = "--exec=touch /tmp/pwned";
    const std::vector<std::vector<std::string>> lines = {
        ytdlp_info_args(evil),
        ytdlp_listing_args(evil, 12),
        ytdlp_audio_args(evil, "/data/scans/x", TimeRange{30, 70}, "/usr/bin/ffmpeg"),
        ytdlp_live_chat_args(evil, "/data/scans/x"),
    };
    for (const auto& args : lines) {
        // This has to be an ASSERT: with fewer than two arguments, size() - 2 would wrap around
        // and index far outside the list.
        ASSERT_GE(args.size(), 3u);
        EXPECT_EQ(args.front(), "--ignore-config");
        EXPECT_EQ(args[args.size() - 2], "--");
        EXPECT_EQ(args.back(), evil);
        // The link must not appear a second time ahead of the "--", where it would be taken as an
        // option.
        EXPECT_EQ(std::count(args.begin(), args.end(), evil), 1);
    }
}

TEST(ScanJob, AudioDownloadCommandLine) {
    auto args = ytdlp_audio_args("https://example.com/v", "/data/100%/scans/x", TimeRange{30, 70.5}, "/opt/ff/ffmpeg");
    auto after = [&](const std::string& opt) {
        auto it = std::find(args.begin(), args.end(), opt);
        return it == args.end() || it + 1 == args.end() ? std::string("<none>") : *(it + 1);
    };
    EXPECT_EQ(after("-f"), "bestaudio/Audio_Only/audio_only/worst");
    // yt-dlp reads this value as a template in which % starts a field. The folder's own % is
    // therefore doubled, while %(ext)s stays for yt-dlp to fill in.
    EXPECT_EQ(after("-o"), "/data/100%%/scans/x/audio_src.%(ext)s");  // the folder cannot expand
    EXPECT_EQ(after("--ffmpeg-location"), "/opt/ff/ffmpeg");
    EXPECT_EQ(after("--download-sections"), "*30.00-70.50");
    EXPECT_NE(std::find(args.begin(), args.end(), "--no-playlist"), args.end());

    args = ytdlp_audio_args("https://example.com/v", "/s", std::nullopt, "ffmpeg");
    // Without a range the option is left out altogether, which downloads the whole broadcast.
    EXPECT_EQ(std::find(args.begin(), args.end(), "--download-sections"), args.end());
    // To the end of a broadcast of unknown length: a number, never "inf"
    // (which older yt-dlp hands FFmpeg as "-t inf").
    args = ytdlp_audio_args("https://example.com/v", "/s", TimeRange{100, 0}, "ffmpeg");
    EXPECT_EQ(after("--download-sections"), "*100.00-10000000.00");
    // The chosen format's figures are printed before the download, which
    // still takes place.
    EXPECT_EQ(after("--print"), "before_dl:lumaret-size [%(filesize)j,%(filesize_approx)j,%(tbr)j]");
    EXPECT_NE(std::find(args.begin(), args.end(), "--no-simulate"), args.end());

    // The whole list is compared, so adding or moving an option fails here too. The limit of 12 is
    // passed as --playlist-end, and --flat-playlist lists the entries without looking up each
    // broadcast.
    EXPECT_EQ(ytdlp_listing_args("https://x/streams", 12),
              (std::vector<std::string>{"--ignore-config", "--quiet", "--no-warnings", "--skip-download",
                                        "--dump-single-json", "--flat-playlist", "--playlist-end", "12", "--",
                                        "https://x/streams"}));
}

// A progress line is a fixed word followed by an array of four fields: status, downloaded, total
// and estimate. A field of NA, quoted or bare, becomes an empty value. In the last row NA and an
// escaped quote stand inside the status string, so bare NA may only be treated as missing outside
// of strings.
TEST(ScanJob, ProgressLinesAndErrorTexts) {
    using O = std::optional<double>;
    struct Line {
        const char* text;
        const char* status;
        O downloaded, total, estimate;
    } lines[] = {
        {R"(lumaret-progress ["downloading",3072,10647824,"NA"])", "downloading", 3072.0, 10647824.0, O()},
        {R"(lumaret-progress ["downloading","NA","NA",5.5e6])", "downloading", O(), O(), 5.5e6},
        // Newer yt-dlp writes a missing field as a bare NA.
        {R"(lumaret-progress ["downloading",3072,NA,5.5e6])", "downloading", 3072.0, O(), 5.5e6},
        {R"(lumaret-progress ["NA \"x",NA,NA,NA])", "NA \"x", O(), O(), O()},
    };
    for (const Line& l : lines) {
        auto d = parse_progress_line(l.text);
        // The result is dereferenced next, so an unparsed line has to end the test here.
        ASSERT_TRUE(d) << l.text;
        EXPECT_EQ(d->status, l.status) << l.text;
        EXPECT_EQ(d->downloaded, l.downloaded) << l.text;
        EXPECT_EQ(d->total, l.total) << l.text;
        EXPECT_EQ(d->estimate, l.estimate) << l.text;
    }
    // Another kind of output, too few fields and broken JSON all give an empty result and not an
    // exception.
    EXPECT_FALSE(parse_progress_line("[download] 10% of 3MiB"));
    EXPECT_FALSE(parse_progress_line("lumaret-progress [\"downloading\",1]"));
    EXPECT_FALSE(parse_progress_line("lumaret-progress {bad"));

    auto f = parse_size_line("lumaret-size [1647550,\"NA\",128.5]");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->filesize, 1647550.0);
    EXPECT_FALSE(f->filesize_approx);
    EXPECT_EQ(f->tbr, 128.5);
    // A line whose figures are all missing is still a size line: the result exists and its three
    // fields are empty. That differs from a line that is not recognised at all.
    f = parse_size_line("lumaret-size [NA,NA,NA]");
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->filesize || f->filesize_approx || f->tbr);
    EXPECT_FALSE(parse_size_line("lumaret-size [1,2]"));
    // The leading word tells the two kinds of line apart, so neither parser accepts the other's
    // lines.
    EXPECT_FALSE(parse_size_line("lumaret-progress [\"downloading\",1,2,3]"));
    EXPECT_FALSE(parse_progress_line("lumaret-size [1,2,3]"));

    // The text after "ERROR: " is preferred, and warnings before it are dropped. Without such a
    // line the trimmed output is used, and only when the output is empty does the exit code appear
    // in the message.
    EXPECT_EQ(ytdlp_error_text("WARNING: x\nERROR: [generic] Unable to download webpage: HTTP Error 404\n", 1),
              "[generic] Unable to download webpage: HTTP Error 404");
    EXPECT_EQ(ytdlp_error_text("  something odd\n", 2), "something odd");
    EXPECT_EQ(ytdlp_error_text("", 2), "yt-dlp failed (exit 2)");
    // A lone E9 byte is not valid UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, so the
    // message is valid text.
    EXPECT_EQ(ytdlp_error_text("ERROR: caf\xE9\n", 1), "caf\xEF\xBF\xBD");
}

// The wording depends on the text of the error, as every row passes the same exit code. "Unable to
// download" occurs in each of the network rows and also in the 404 error of the test above, which
// keeps the tool's words, so that phrase alone must not select a message.
TEST(ScanJob, SiteFailuresOfTheNetworkAreToldInOurWords) {
    struct Row {
        const char* what;
        std::string err, text;
    };
    const std::vector<Row> rows = {
        {"no connection",
         "ERROR: [youtube:tab] @brightfen: Unable to download API page: HTTPSConnectionPool(host='www.youtube.com', "
         "port=443): Max retries exceeded with url: /youtubei/v1/browse (Caused by NewConnectionError('<urllib3."
         "connection.HTTPSConnection object at 0x7f0c>: Failed to establish a new connection: [Errno 111] "
         "Connection refused'))\n",
         "The site could not be reached"},
        {"no name", "ERROR: [generic] Unable to download webpage: <urlopen error [Errno -2] Name or service not known>\n",
         "The site could not be reached"},
        {"no answer in time",
         "ERROR: [twitch:vod] 2217001234: Unable to download JSON metadata: The read operation timed out\n",
         "The site did not answer in time"},
        {"unverified certificate",
         "ERROR: [kick:vod] x: Unable to download webpage: [SSL: CERTIFICATE_VERIFY_FAILED] certificate verify "
         "failed: unable to get local issuer certificate (_ssl.c:992)\n",
         "The site's secure connection could not be verified"},
        {"other failures as the tool says them", "ERROR: [youtube] abc: Private video. Sign in if you've been granted "
                                                  "access to this video\n",
         "[youtube] abc: Private video. Sign in if you've been granted access to this video"},
    };
    for (const Row& row : rows) EXPECT_EQ(ytdlp_error_text(row.err, 1), row.text) << row.what;
}

// The size is tried first: exact, else approximate, scaled by the range's share of the duration.
// 10 to 40 of 60 seconds is a half, so 1000 bytes give 500. If a range has no known duration to be
// measured against, the bit rate is used: 128 kilobits * 1000 / 8 * 30 seconds = 480000 bytes.
// Sizes and rates of 0 count as unknown.
TEST(ScanJob, ExpectedDownloadBytes) {
    using O = std::optional<double>;
    using R = std::optional<TimeRange>;
    struct Case {
        O filesize, approx, tbr;
        // No range means the whole broadcast, and a range whose second value is 0 runs to the end.
        // A start past the known length gives no value, not a zero or negative size.
        R range;
        double duration;
        O want;
    } cases[] = {
        {1000.0, O(), O(), R(), 0, 1000.0},                       // the whole: its size
        {O(), 800.0, O(), R(), 0, 800.0},                         // ... or its approximate size
        {1000.0, 800.0, O(), TimeRange{10, 40}, 60, 500.0},       // a range: its share of the size
        {1000.0, O(), O(), TimeRange{30, 0}, 60, 500.0},          // to the end of a known length
        {1000.0, O(), O(), TimeRange{30, 90}, 60, 500.0},         // an end past the length is cut
        {O(), O(), 128.0, TimeRange{10, 40}, 0, 480000.0},        // the bit rate, kilobits a second
        {1000.0, O(), 128.0, TimeRange{10, 40}, 0, 480000.0},     // a size without a length: the rate
        {O(), O(), 128.0, R(), 100, 1600000.0},
        {1000.0, O(), O(), TimeRange{10, 40}, 0, O()},            // a size without a length: nothing
        {O(), O(), 128.0, TimeRange{10, 0}, 0, O()},              // open end, unknown length
        {O(), O(), O(), TimeRange{10, 40}, 60, O()},
        {0.0, 0.0, 0.0, R(), 60, O()},
        {1000.0, O(), O(), TimeRange{70, 0}, 60, O()},            // nothing left of the length
    };
    for (const Case& c : cases) {
        EXPECT_EQ(expected_bytes(FormatSize{c.filesize, c.approx, c.tbr}, c.range, c.duration), c.want)
            << c.filesize.value_or(-1) << " " << c.tbr.value_or(-1) << " " << c.duration;
    }
}

// The answer has three states. It is false only if each listed format says "none" for its video
// codec; a format without that field leaves the answer open. A filled list takes precedence over
// the codec beside it, as the fourth row shows, where the outer "none" does not settle it.
TEST(ScanJob, PictureOfABroadcast) {
    using O = std::optional<bool>;
    const std::pair<Json, O> cases[] = {
        {Json::parse(R"({"formats": [{"vcodec": "none"}, {"vcodec": "none", "acodec": "opus"}]})"), false},
        {Json::parse(R"({"formats": [{"vcodec": "none"}, {"vcodec": "avc1.64001f"}]})"), true},
        {Json::parse(R"({"formats": [{"vcodec": "none"}, {"url": "x"}]})"), O()},  // one unknown
        {Json::parse(R"({"formats": [{"url": "x"}], "vcodec": "none"})"), O()},
        {Json::parse(R"({"vcodec": "none"})"), false},  // no list: the chosen format
        {Json::parse(R"({"vcodec": "vp9"})"), true},
        {Json::parse(R"({"title": "t"})"), O()},
        {Json::parse(R"({"formats": [], "vcodec": null})"), O()},
    };
    // Optionals are compared here, so an empty answer does not pass for false.
    for (const auto& [info, want] : cases) EXPECT_EQ(picture_of_info(info), want) << info.dump();
}

// -ss and -to stand before -i, so both apply to the input: 3612.00 is a position in the source
// file, not a length. The "file:" prefix keeps FFmpeg from taking a name such as "concat:x.mp4"
// for one of its protocols. The output is one channel at 16000 samples a second.
TEST(ScanJob, FileSectionAudioArguments) {
    EXPECT_EQ(section_audio_args("/v/a b:c.mp4", 12.5, 3612, "/s/audio.wav"),
              (std::vector<std::string>{"-ss", "12.50", "-to", "3612.00", "-i", "file:/v/a b:c.mp4", "-vn", "-ac",
                                        "1", "-ar", "16000", "/s/audio.wav"}));
    // No end known: read to the end, no "-to".
    EXPECT_EQ(section_audio_args("/v/x.webm", 0, 0, "/s/audio.wav"),
              (std::vector<std::string>{"-ss", "0.00", "-i", "file:/v/x.webm", "-vn", "-ac", "1", "-ar", "16000",
                                        "/s/audio.wav"}));
    // A relative name reaches FFmpeg as an absolute file path.
    EXPECT_EQ(section_audio_args("concat:x.mp4", 0, 30, "/s/a.wav")[5], "file:" + (fs::current_path() / "concat:x.mp4").string());
    // There is no -ss or -to here, because the download was already limited to the section;
    // cutting again would apply the offset twice.
    EXPECT_EQ(download_audio_args("/s/audio_src.webm", "/s/audio.wav"),
              (std::vector<std::string>{"-i", "file:/s/audio_src.webm", "-vn", "-ac", "1", "-ar", "16000",
                                        "/s/audio.wav"}));
}

// Records are compared whole, so exactly these five keys may be present. The last entry of
// thumbnails wins over the single thumbnail, giving "c" and not "t", and url wins over
// webpage_url. Empty or null values are treated like missing ones: a null duration becomes 0 and
// an empty title "Untitled stream".
TEST(ScanVods, RecordOfAListingEntry) {
    struct Case {
        Json entry;
        Json want;
    } cases[] = {
        {{{"url", "https://v/1"}, {"webpage_url", "https://p/1"}, {"title", "Day 1"}, {"duration", 3600.5},
          {"timestamp", 1700000000}, {"thumbnails", {{{"url", "a"}}, {{"url", "b"}}, {{"url", "c"}}}},
          {"thumbnail", "t"}},
         {{"url", "https://v/1"}, {"title", "Day 1"}, {"duration", 3600.5}, {"timestamp", 1700000000},
          {"thumbnail", "c"}}},
        // Everything missing or empty.
        {{{"title", ""}, {"duration", nullptr}, {"thumbnails", Json::array()}},
         {{"url", nullptr}, {"title", "Untitled stream"}, {"duration", 0}, {"timestamp", 0}, {"thumbnail", nullptr}}},
        // The page link stands in; a single picture link.
        {{{"webpage_url", "https://p/2"}, {"duration", 0}, {"thumbnail", "t"}},
         {{"url", "https://p/2"}, {"title", "Untitled stream"}, {"duration", 0}, {"timestamp", 0}, {"thumbnail", "t"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(vod_record(c.entry), c.want) << c.entry.dump();

    // The null entry in the middle is skipped without leaving a gap, and the others keep their
    // order.
    Json listing = {{"entries", {{{"title", "a"}}, nullptr, {{"title", "b"}}}}};
    Json recs = vod_records(listing);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0]["title"], "a");
    EXPECT_EQ(recs[1]["title"], "b");
    // An answer without entries, such as that for a single broadcast, gives an empty array and no
    // error, as does null.
    EXPECT_EQ(vod_records(Json{{"title", "one broadcast"}}), Json::array());
    EXPECT_EQ(vod_records(nullptr), Json::array());
}

// Endpoint overrides outlive a single test, so they are cleared first to make the expected public
// addresses hold whatever ran before.
TEST(ScanVods, ListingPages) {
    clear_endpoints();
    EXPECT_EQ(listing_page({{"name", "alice"}, {"platform", "twitch"}, {"url", "https://www.twitch.tv/alice"}}),
              "https://www.twitch.tv/alice/videos?filter=archives&sort=time");
    EXPECT_EQ(listing_page({{"name", "bob"}, {"platform", "kick"}, {"url", "https://kick.com/bob"}}),
              "https://kick.com/bob/videos");
    // The trailing /live of a channel link is replaced by /streams. The watch link below names no
    // channel and comes back unchanged.
    EXPECT_EQ(listing_page({{"name", "@c"}, {"platform", "youtube"}, {"url", "https://www.youtube.com/@c/live"}}),
              "https://www.youtube.com/@c/streams");
    EXPECT_EQ(listing_page({{"name", "x"}, {"platform", "youtube"}, {"url", "https://www.youtube.com/watch?v=abc"}}),
              "https://www.youtube.com/watch?v=abc");
    // The Twitch page is built from the name and the twitch_web endpoint, so the entry below needs
    // no url and the override replaces the host.
    set_endpoint("twitch_web", "http://127.0.0.1:9");
    EXPECT_EQ(listing_page({{"name", "alice"}, {"platform", "twitch"}}),
              "http://127.0.0.1:9/alice/videos?filter=archives&sort=time");
    // Without this, later tests in the same process would still get the local address.
    clear_endpoints();
}
