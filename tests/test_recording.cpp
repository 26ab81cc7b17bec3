// Segment list reading, time mapping, slicing, the choice of variant, the
// segmenter command and the reading of a live stream's playlist.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>

#include "tests/render_support.hpp"
#include "tests/support/test_support.hpp"
#include "varnick/recorder/hls_playlist.hpp"
#include "varnick/recorder/recording.hpp"
#include "varnick/recorder/ts_follow.hpp"
#include "varnick/recorder/worker.hpp"

namespace fs = std::filesystem;
using namespace varnick;
using varnick::test::TempDir;
using varnick::test::write_text;

namespace {

// A clock the test moves by hand.
struct FakeClock {
    double now = 1000.0;
    ClockFn fn() {
        return [this] { return now; };
    }
};

void append(const fs::path& p, const std::string& text) {
    std::string old = fs::exists(p) ? varnick::test::read_text(p) : "";
    write_text(p, old + text);
}

}  // namespace

TEST(Recording, NothingBeforeTheListExists) {
    TempDir dir;
    FakeClock clk;
    Recording rec(dir.path(), clk.fn());
    rec.poll_index();
    EXPECT_EQ(rec.stream_time(1000.0), std::nullopt);
    EXPECT_EQ(rec.covered_until(), std::nullopt);
    EXPECT_EQ(rec.offset(), std::nullopt);
    auto [files, start] = rec.slice(0, 100);
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(start, 0.0);
    EXPECT_EQ(rec.started, 1000.0);
}

TEST(Recording, OffsetIsSmoothedOncePerRow) {
    TempDir dir;
    FakeClock clk;
    Recording rec(dir.path(), clk.fn());
    fs::path list = dir / "index.csv";

    append(list, "seg_000000.ts,0.000000,10.000000\n");
    clk.now = 1000.0;
    rec.poll_index();
    EXPECT_DOUBLE_EQ(*rec.offset(), 990.0);

    append(list, "seg_000001.ts,10.000000,20.000000\n");
    clk.now = 1011.0;
    rec.poll_index();
    EXPECT_DOUBLE_EQ(*rec.offset(), 990.2);
    EXPECT_DOUBLE_EQ(*rec.stream_time(1000.0), 1000.0 - 990.2);
    EXPECT_NEAR(*rec.stream_time(1000.0), 9.8, 1e-9);
    EXPECT_EQ(*rec.covered_until(), 20.0);

    // Two rows in one call share one poll time.
    TempDir dir2;
    Recording two(dir2.path(), clk.fn());
    write_text(dir2 / "index.csv", "seg_000000.ts,0,10.0\nseg_000001.ts,10.0,20.0\n");
    clk.now = 1020.0;
    two.poll_index();
    EXPECT_DOUBLE_EQ(*two.offset(), 0.8 * 1010.0 + 0.2 * 1000.0);
    EXPECT_DOUBLE_EQ(*two.offset(), 1008.0);
}

// A recording opened at a broadcast's start gets what was broadcast before
// at once: those rows keep the clock mapping where the playlist said it was.
TEST(Recording, ABacklogThatArrivesAtOnceDoesNotMoveTheClockMapping) {
    TempDir dir;
    FakeClock clk;
    Recording rec(dir.path(), clk.fn());
    fs::path list = dir / "index.csv";
    // 30 s were listed when the playlist was read at 1000; they come within 2 s
    rec.caught_up_at(30.0, 1000.0);
    rec.poll_index();
    EXPECT_EQ(rec.offset(), std::nullopt);  // still nothing before the first row
    for (int i = 0; i < 3; ++i) {
        append(list, "seg_00000" + std::to_string(i) + ".ts," + std::to_string(i * 10) + "," + std::to_string(i * 10 + 10) + "\n");
        clk.now = 1000.5 + 0.5 * i;
        rec.poll_index();
        EXPECT_DOUBLE_EQ(*rec.offset(), 970.0) << "row " << i;
    }
    EXPECT_DOUBLE_EQ(*rec.stream_time(1002.0), 32.0);
    // rows after it arrive as they are broadcast and are smoothed as ever
    append(list, "seg_000003.ts,30,40\n");
    clk.now = 1011.0;
    rec.poll_index();
    EXPECT_DOUBLE_EQ(*rec.offset(), 0.8 * 970.0 + 0.2 * 971.0);
    EXPECT_EQ(rec.segment_count(), 4u);
}

TEST(Recording, PartialLastLineWaitsForTheNextRead) {
    TempDir dir;
    FakeClock clk;
    Recording rec(dir.path(), clk.fn());
    fs::path list = dir / "index.csv";
    std::string first = "seg_000000.ts,0.000000,10.021333\n";
    write_text(list, first + "seg_000001.ts,10.02");
    rec.poll_index();
    ASSERT_EQ(rec.segment_count(), 1u);
    EXPECT_EQ(rec.csv_pos, first.size());
    rec.poll_index();  // nothing new is complete
    EXPECT_EQ(rec.segment_count(), 1u);
    EXPECT_EQ(rec.csv_pos, first.size());

    append(list, "1333,20.000000\n");
    rec.poll_index();
    auto segs = rec.segments();
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[1].path, (dir / "seg_000001.ts").string());
    EXPECT_DOUBLE_EQ(segs[1].start, 10.021333);
    EXPECT_DOUBLE_EQ(segs[1].end, 20.0);
    EXPECT_EQ(rec.csv_pos, fs::file_size(list));

    // No line end at all yet: nothing is taken, the position stays.
    TempDir dir2;
    Recording none(dir2.path(), clk.fn());
    write_text(dir2 / "index.csv", "seg_000000.ts,0,10");
    none.poll_index();
    EXPECT_EQ(none.segment_count(), 0u);
    EXPECT_EQ(none.csv_pos, 0u);
}

TEST(Recording, BadRowsAreSkippedAndNeverReadAgain) {
    TempDir dir;
    FakeClock clk;
    Recording rec(dir.path(), clk.fn());
    std::string text =
        "seg_000000.ts,0.0\n"              // two fields
        "\n"                               // empty line
        "seg_000001.ts,abc,10.0\n"         // start not a number
        "seg_000002.ts,0.0,10.0x\n"        // end not a number
        "seg_000003.ts,0.0,10.0,extra\n"   // fields after the third are ignored
        "\"seg,\"\"q\"\".ts\",10.0,20.0\n";  // quoted name with a comma and a quote
    write_text(dir / "index.csv", text);
    rec.poll_index();
    auto segs = rec.segments();
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].path, (dir / "seg_000003.ts").string());
    EXPECT_EQ(segs[1].path, (dir / "seg,\"q\".ts").string());
    EXPECT_EQ(rec.csv_pos, text.size());
    rec.poll_index();
    EXPECT_EQ(rec.segment_count(), 2u);
}

TEST(Recording, SliceBoundariesAndDeletedFiles) {
    TempDir dir;
    FakeClock clk;
    Recording rec(dir.path(), clk.fn());
    write_text(dir / "index.csv",
               "seg_000000.ts,0.0,10.0\nseg_000001.ts,10.0,20.0\nseg_000002.ts,20.0,30.0\n");
    for (int i = 0; i < 3; ++i) write_text(dir / ("seg_00000" + std::to_string(i) + ".ts"), "x");
    rec.poll_index();
    auto path = [&](int i) { return (dir / ("seg_00000" + std::to_string(i) + ".ts")).string(); };

    struct Case {
        double t0, t1;
        std::vector<int> want;
        double start;
    };
    std::vector<Case> cases = {
        {10.0, 20.0, {1}, 10.0},        // t0 at a segment's end, t1 at a segment's start
        {12.0, 14.0, {1}, 10.0},        // inside one segment
        {5.0, 25.0, {0, 1, 2}, 0.0},
        {9.99, 10.01, {0, 1}, 0.0},
        {30.0, 40.0, {}, 0.0},
        {-5.0, 0.0, {}, 0.0},
    };
    for (const Case& c : cases) {
        auto [files, start] = rec.slice(c.t0, c.t1);
        std::vector<std::string> want;
        for (int i : c.want) want.push_back(path(i));
        EXPECT_EQ(files, want) << c.t0 << ".." << c.t1;
        EXPECT_EQ(start, c.start) << c.t0 << ".." << c.t1;
    }

    fs::remove(path(0));
    auto [f1, s1] = rec.slice(5.0, 25.0);
    EXPECT_EQ(f1, (std::vector<std::string>{path(1), path(2)}));
    EXPECT_EQ(s1, 10.0);
    fs::remove(path(1));
    fs::remove(path(2));
    auto [f2, s2] = rec.slice(0.0, 30.0);
    EXPECT_TRUE(f2.empty());
    EXPECT_EQ(s2, 0.0);
    EXPECT_EQ(*rec.covered_until(), 30.0);
}

TEST(Recording, UnreadableListFailsWithoutMoving) {
    TempDir dir;
    FakeClock clk;
    Recording rec(dir.path(), clk.fn());
    fs::create_directory(dir / "index.csv");  // a folder in the list's place cannot be read
    EXPECT_THROW(rec.poll_index(), std::runtime_error);
    EXPECT_EQ(rec.csv_pos, 0u);
    EXPECT_EQ(rec.segment_count(), 0u);
}

TEST(PickQuality, Table) {
    std::vector<std::string> twitch = {"audio_only", "160p", "360p", "480p", "720p60", "1080p60", "worst", "best"};
    struct Case {
        std::vector<std::string> names;
        long long max_height;
        std::string want;
    };
    std::vector<Case> cases = {
        {twitch, 1080, "1080p60"},
        {twitch, 720, "720p60"},
        {twitch, 100, "best"},
        {{"720p60", "720p60_alt", "best"}, 1080, "720p60"},
        {{"720p", "720p30"}, 1080, "720p"},
        {{"1080p", "720p60"}, 1080, "1080p"},
        {{"720p", "720p60"}, 720, "720p60"},
        {{"1440p60", "worst"}, 1080, "worst"},
        {{"source", "audio_only"}, 1080, "source"},
        {{"720P", "x720p", "live"}, 1080, "720P"},  // no name takes part: the first
        {{"99999999999999999999999p", "360p"}, 1080, "360p"},
        {{"360p99999999999999999999", "360p60"}, 1080, "360p99999999999999999999"},
    };
    for (const Case& c : cases) EXPECT_EQ(pick_quality(c.names, c.max_height), c.want);
}

TEST(Segmenter, CommandArgumentsInOrder) {
    auto cmd = segmenter_command("/usr/bin/ffmpeg");
    std::vector<std::string> want = {
        "/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-fflags", "+genpts",
        "-analyzeduration", "10000000", "-probesize", "32000000", "-dts_delta_threshold", "600", "-i", "pipe:0",
        "-map", "0:v:0?", "-map", "0:a:0?", "-c", "copy", "-f", "segment", "-segment_time", "10",
        "-segment_format", "mpegts", "-reset_timestamps", "1", "-segment_list", "index.csv",
        "-segment_list_type", "csv", "-segment_list_flags", "+live", "seg_%06d.ts"};
    EXPECT_EQ(cmd, want);
    EXPECT_EQ(grab_command("ff", "/r/seg_000001.ts", "/r/live.tmp.jpg"),
              (std::vector<std::string>{"ff", "-hide_banner", "-loglevel", "error", "-y", "-ss", "4", "-i",
                                        "/r/seg_000001.ts", "-frames:v", "1", "-vf", "scale=640:-2", "-q:v", "4",
                                        "/r/live.tmp.jpg"}));
}

// A broadcast that loses its sound (or its picture) for a while, or whose
// first seconds have no sound, goes through the segmenter as the stream
// library hands it over: pieces of one MPEG-TS stream one after another,
// some without one of their streams. Every segment that has both keeps them
// together, and the sound that comes back is recorded.
TEST(Segmenter, PictureAndSoundStayTogetherThroughAGapInEither) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    TempDir dir;
    // 45 s of picture (B-frames, a key frame every second) and sound.
    const fs::path whole = dir.path() / "whole.ts";
    varnick::test::make_tone_ts(whole, 45, 30);
    struct Case {
        const char* name;
        double from, to;    // the stretch that lacks a stream
        const char* keep;   // what that stretch keeps: "v" or "a"
    };
    const Case cases[] = {
        {"sound lost for 12 s", 10, 22, "v"},
        {"sound lost for 20 s", 10, 30, "v"},
        {"picture lost for 20 s", 10, 30, "a"},
        {"no sound in the first 8 s", 0, 8, "v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path work = dir.path() / c.name;
        fs::create_directories(work / "rec");
        std::vector<std::string> times;
        if (c.from > 0) times.push_back(std::to_string(c.from));
        times.push_back(std::to_string(c.to));
        std::string joined_times;
        for (const std::string& t : times) joined_times += (joined_times.empty() ? "" : ",") + t;
        varnick::test::ffmpeg_run({"-i", whole.string(), "-c", "copy", "-f", "segment", "-segment_times",
                                   joined_times, "-segment_format", "mpegts", "part%d.ts"}, work);
        const int gap = c.from > 0 ? 1 : 0;
        // The stream that is left keeps its packet id (256 picture, 257 sound).
        varnick::test::ffmpeg_run({"-copyts", "-i", "part" + std::to_string(gap) + ".ts", "-map",
                                   std::string("0:") + c.keep, "-c", "copy", "-streamid",
                                   std::string("0:") + (c.keep == std::string("v") ? "256" : "257"), "-muxdelay",
                                   "0", "-muxpreload", "0", "-f", "mpegts", "gap.ts"}, work);
        std::string bytes;
        for (int i = 0; i <= gap + 1; ++i)
            bytes += varnick::test::read_text(work / (i == gap ? std::string("gap.ts") : "part" + std::to_string(i) + ".ts"));

        RunOptions ro;
        ro.cwd = work / "rec";
        ro.input = bytes;
        ro.timeout = 120;
        RunResult r = run_process(segmenter_command(varnick::test::which("ffmpeg")), ro);
        ASSERT_EQ(r.code, 0) << r.err;

        Recording rec(work / "rec");
        rec.poll_index();
        std::vector<Segment> segs = rec.segments();
        EXPECT_GE(segs.size(), 4u);
        int checked = 0;
        for (const Segment& s : segs) {
            if (s.start < c.to) continue;  // the stretch itself, and what holds its end
            SCOPED_TRACE(fs::path(s.path).filename().string());
            auto spans = varnick::test::packet_spans(s.path);
            bool both = spans.count("video") && spans.count("audio");
            EXPECT_TRUE(both);
            if (!both) continue;
            EXPECT_NEAR(spans["audio"].first, spans["video"].first, 0.25);
            EXPECT_NEAR(spans["audio"].last, spans["video"].last, 0.25);
            ++checked;
        }
        EXPECT_GE(checked, 1);
    }
}

TEST(MediaPlaylist, ReadsWhatTheRecorderNeeds) {
    const std::string head = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n";
    struct Case {
        const char* name;
        std::string text;
        long long sequence, last;
        double target, duration;
        bool ended;
        std::vector<std::string> uris;
        std::vector<bool> discontinuities;
    };
    const Case cases[] = {
        {"live window", head + "#EXT-X-MEDIA-SEQUENCE:41\n#EXTINF:2.000000,\nlive41.ts\n#EXTINF:2.5,\nlive42.ts\n",
         41, 42, 2, 4.5, false, {"live41.ts", "live42.ts"}, {false, false}},
        {"no sequence tag counts from 0", head + "#EXTINF:2,\na.ts\n", 0, 0, 2, 2, false, {"a.ts"}, {false}},
        {"end mark, CR LF lines, blanks", "#EXTM3U\r\n\r\n#EXTINF:4.0,title, with comma\r\n https://cdn/x.ts?t=1 \r\n#EXT-X-ENDLIST\r\n",
         0, 0, 0, 4, true, {"https://cdn/x.ts?t=1"}, {false}},
        {"discontinuity before the second", head + "#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:2,\na.ts\n#EXT-X-DISCONTINUITY\n"
                                                   "#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:00Z\n#EXTINF:2,\nb.ts\n",
         7, 8, 2, 4, false, {"a.ts", "b.ts"}, {false, true}},
        {"other tags and comments are passed over", head + "# note\n#EXT-X-TWITCH-PREFETCH:https://p/1.ts\n#EXTINF:1.5,\nc.ts\n",
         0, 0, 2, 1.5, false, {"c.ts"}, {false}},
        {"no segment yet", head + "#EXT-X-MEDIA-SEQUENCE:5\n", 5, 4, 2, 0, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediaPlaylist p = parse_media_playlist(c.text);
        EXPECT_EQ(p.media_sequence, c.sequence);
        EXPECT_EQ(p.last_sequence(), c.last);
        EXPECT_EQ(p.target_duration, c.target);
        EXPECT_DOUBLE_EQ(p.duration(), c.duration);
        EXPECT_EQ(p.ended, c.ended);
        std::vector<std::string> uris;
        std::vector<bool> discontinuities;
        for (const HlsSegment& s : p.segments) {
            uris.push_back(s.uri);
            discontinuities.push_back(s.discontinuity);
        }
        EXPECT_EQ(uris, c.uris);
        EXPECT_EQ(discontinuities, c.discontinuities);
    }

    const std::pair<const char*, std::string> refused[] = {
        {"empty", ""},
        {"no header", "#EXTINF:2,\na.ts\n"},
        {"an HTML page", "<html>#EXTM3U</html>\n"},
        {"a master playlist", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\nv0.m3u8\n"},
        {"a segment without its duration", "#EXTM3U\na.ts\n"},
        {"a duration that does not read", "#EXTM3U\n#EXTINF:two,\na.ts\n"},
        {"a negative duration", "#EXTM3U\n#EXTINF:-2,\na.ts\n"},
        {"a negative sequence", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:-1\n"},
        {"a sequence past the largest number", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:99999999999999999999\n"},
        {"no room for the last number", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:9223372036854775807\n#EXTINF:2,\na.ts\n"
                                        "#EXTINF:2,\nb.ts\n"},
    };
    for (const auto& [name, text] : refused) EXPECT_THROW(parse_media_playlist(text), std::runtime_error) << name;
}

// What a channel check makes of the playlist it finds, against where the
// playlist stood when the last recording ended, and what counts as a new
// start of the broadcast.
TEST(MediaPlaylist, TellsALiveBroadcastFromAStoppedOneAndARecentStart) {
    // A playlist numbered from `first` with `count` segments of `seconds`
    // each, named `stem` and their numbers.
    auto playlist = [](long long first, int count, const std::string& stem = "live", double seconds = 2,
                       bool ended = false) {
        MediaPlaylist p;
        p.media_sequence = first;
        p.target_duration = seconds;
        p.ended = ended;
        for (int i = 0; i < count; ++i) p.segments.push_back({stem + std::to_string(first + i) + ".ts", seconds, false});
        return p;
    };
    const PlaylistMark stopped = *mark_of(playlist(5, 10));  // live5.ts .. live14.ts
    using V = PlaylistVerdict;
    struct Case {
        const char* name;
        MediaPlaylist now;
        std::optional<PlaylistMark> at_last_end;
        bool restart_seen;
        PlaylistVerdict want;
    };
    const Case cases[] = {
        {"first check of a broadcast long under way", playlist(3000, 10), std::nullopt, false, V::live},
        {"first check of a broadcast that has just begun", playlist(0, 4), std::nullopt, false, V::live_from_start},
        {"first check, numbered from 0 but with hours of window", playlist(0, 3600, "live", 5), std::nullopt, false,
         V::live},
        {"the end mark", playlist(0, 4, "live", 2, true), std::nullopt, false, V::ended},
        {"the end mark after a recording", playlist(5, 10, "live", 2, true), stopped, false, V::ended},
        {"nothing added since the recording ended", playlist(5, 10), stopped, false, V::unchanged},
        {"segments added since", playlist(7, 10), stopped, false, V::live},
        {"the same last number, another segment", playlist(5, 10, "back"), stopped, false, V::live},
        {"a copy that lags behind", playlist(4, 10), stopped, false, V::live},
        {"the numbering started again", playlist(0, 4, "back"), stopped, false, V::live_from_start},
        {"started again, its first segments gone from the window", playlist(3, 5, "back"), stopped, false,
         V::live_from_start},
        {"numbered from 0 again, over five minutes ago", playlist(0, 200, "back"), stopped, false, V::live},
        {"the recording ended on a new start", playlist(0, 2, "back"), *mark_of(playlist(0, 2)), true,
         V::live_from_start},
        {"no segment listed yet", playlist(0, 0), stopped, false, V::live},
    };
    for (const Case& c : cases) EXPECT_EQ(judge_playlist(c.now, c.at_last_end, c.restart_seen), c.want) << c.name;

    const std::pair<const char*, MediaPlaylist> no_restart[] = {
        {"the same playlist", playlist(5, 10)},
        {"a later one", playlist(6, 10)},
        {"a copy that lags behind", playlist(3, 10)},
        {"no segment", playlist(0, 0)},
        // Segments named by their numbers alone cannot be told from those of
        // the broadcast before where both list the same numbers.
        {"lower, its names those of the numbers seen", playlist(0, 8)},
    };
    for (const auto& [name, now] : no_restart) EXPECT_FALSE(numbering_restarted(stopped, now)) << name;
    const std::pair<const char*, MediaPlaylist> restart[] = {
        {"below every number seen", playlist(0, 3)},
        {"numbers seen, other segments", playlist(2, 6, "back")},
    };
    for (const auto& [name, now] : restart) EXPECT_TRUE(numbering_restarted(stopped, now)) << name;
    EXPECT_EQ(stopped.last_sequence(), 14);
    EXPECT_EQ(mark_of(playlist(5, 0)), std::nullopt);
}

namespace {

// One 188-byte transport packet of `pid`: the start of a PES packet with
// time stamp `pts` (90 kHz), or, without one, the next piece of its payload.
std::string ts_packet(int pid, std::optional<int64_t> pts = std::nullopt, bool table = false, bool key = false) {
    std::string p(188, '\xFF');
    p[0] = 0x47;
    p[1] = static_cast<char>(((pts || table) ? 0x40 : 0) | ((pid >> 8) & 0x1F));
    p[2] = static_cast<char>(pid & 0xFF);
    p[3] = 0x10;  // payload only
    size_t at = 4;
    if (key) {  // an adaptation field with the random access indicator
        p[3] = 0x30;
        p[4] = 0x01;
        p[5] = 0x40;
        at = 6;
    }
    if (table) {  // pointer field, then a program map section's first bytes
        const char head[] = {0x00, 0x02, static_cast<char>(0xB0), 0x17};
        p.replace(at, sizeof head, head, sizeof head);
    } else if (pts) {
        const int64_t t = *pts;
        const char head[] = {0x00, 0x00, 0x01, static_cast<char>(pid == 256 ? 0xE0 : 0xC0), 0x00, 0x00,
                             static_cast<char>(0x80), static_cast<char>(0x80), 0x05,
                             static_cast<char>(0x21 | ((t >> 29) & 0x0E)), static_cast<char>(t >> 22),
                             static_cast<char>(0x01 | ((t >> 14) & 0xFE)), static_cast<char>(t >> 7),
                             static_cast<char>(0x01 | ((t << 1) & 0xFE))};
        p.replace(at, sizeof head, head, sizeof head);
    }
    return p;
}

// A program association table listing one program map at `map_pid`.
std::string pat_packet(int map_pid) {
    std::string p(188, '\xFF');
    const char head[] = {0x47, 0x40, 0x00, 0x10, 0x00,                                      // header, pointer
                         0x00, static_cast<char>(0xB0), 0x0D, 0x00, 0x01, static_cast<char>(0xC1), 0x00, 0x00,
                         0x00, 0x01, static_cast<char>(0xE0 | (map_pid >> 8)), static_cast<char>(map_pid & 0xFF),
                         0x00, 0x00, 0x00, 0x00};  // program 1, then the CRC (not checked)
    p.replace(0, sizeof head, head, sizeof head);
    return p;
}

}  // namespace

// Made from packets by hand: where the stream ends whole as it comes.
TEST(TsFollower, EndsBeforeTheEarliestOpenPesPacket) {
    constexpr int V = 256, A = 257, PMT = 4096;
    constexpr int64_t S = 90000;  // one second
    struct Case {
        const char* name;
        std::vector<std::string> packets;
        uint64_t whole;  // bytes
    };
    auto n = [](int packets) { return static_cast<uint64_t>(packets) * 188; };
    std::vector<Case> cases = {
        {"a picture open: the end is before it", {ts_packet(V, S), ts_packet(V), ts_packet(V, S + 3000), ts_packet(V)},
         n(2)},
        {"sound and picture interleaved: the earlier open start",
         {ts_packet(V, S), ts_packet(A, S), ts_packet(V), ts_packet(V, S + 3000), ts_packet(A), ts_packet(V)}, n(1)},
        {"both began again: the earlier of the new starts",
         {ts_packet(V, S), ts_packet(A, S), ts_packet(V), ts_packet(A, S + 1920), ts_packet(V, S + 3000), ts_packet(V)},
         n(3)},
        {"tables hold nothing back", {ts_packet(V, S), ts_packet(V, S + 3000), ts_packet(PMT, {}, true)}, n(1)},
        {"sound that stopped 4 s back holds nothing back",
         {ts_packet(A, S), ts_packet(V, S), ts_packet(V, 5 * S), ts_packet(V)}, n(2)},
        {"time stamps that jumped back: the start before the jump holds nothing back",
         {ts_packet(A, 100 * S), ts_packet(V, 100 * S), ts_packet(V, S), ts_packet(V)}, n(2)},
        {"no transport stream: all of it", {std::string(188, 'x'), ts_packet(V, S), ts_packet(V)}, n(3)},
    };
    // A stream whose packets stop coming while the time stamps go on alike.
    {
        std::vector<std::string> p = {ts_packet(A, S), ts_packet(V, S)};
        for (int i = 0; i < 9000; ++i) p.push_back(i % 100 == 0 ? ts_packet(V, S + i / 100) : ts_packet(V));
        cases.push_back({"a stream without a packet for 1.5 MiB holds nothing back", p, n(2 + 8900)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes;
        for (const std::string& p : c.packets) bytes += p;
        // Split anywhere, or all at once: the same answer.
        for (size_t piece : {size_t{1000000}, size_t{7}, size_t{189}, size_t{4096}}) {
            TsFollower whole;
            uint64_t end = 0, last = 0;
            for (size_t at = 0; at < bytes.size(); at += piece) {
                end = whole.add(bytes.data() + at, std::min(piece, bytes.size() - at));
                EXPECT_GE(end, last);
                last = end;
            }
            EXPECT_EQ(end, c.whole) << "in pieces of " << piece;
        }
    }
    // A torn packet at the end is not looked at: its PES packet has not begun.
    TsFollower whole;
    const std::string three = ts_packet(A, S) + ts_packet(A, S + 1920) + ts_packet(A, S + 3840);
    EXPECT_EQ(whole.add(three.data(), three.size() - 100), n(1));
}

// A stream made by FFmpeg (B-frames, sound) and cut at byte offsets all over
// it: what ends whole decodes without an error, and little is held back.
TEST(TsFollower, ARealStreamCutAnywhereDecodesToItsEnd) {
    REQUIRE_TOOL("ffmpeg");
    TempDir dir;
    const fs::path src = dir.path() / "src.ts";
    varnick::test::make_tone_ts(src, 4, 120);
    const std::string bytes = varnick::test::read_text(src);
    auto decode_errors = [&](const std::string& part) {
        const fs::path f = dir.path() / "part.ts";
        write_text(f, part);
        return run_process({varnick::test::which("ffmpeg"), "-v", "error", "-i", f.string(), "-f", "null", "-"}).err;
    };
    int torn_raw = 0;
    for (int i = 1; i <= 9; ++i) {
        const size_t cut = bytes.size() * i / 10 + 1000 + 37 * i;
        SCOPED_TRACE("cut at " + std::to_string(cut));
        TsFollower whole;
        uint64_t end = 0;
        for (size_t at = 0; at < cut; at += 65536) end = whole.add(bytes.data() + at, std::min<size_t>(65536, cut - at));
        EXPECT_LE(end, cut);
        EXPECT_GT(end + 32768, cut) << "too much held back";
        EXPECT_EQ(decode_errors(bytes.substr(0, end)), "");
        if (!decode_errors(bytes.substr(0, cut)).empty()) ++torn_raw;
    }
    EXPECT_GT(torn_raw, 0) << "no cut tore a picture or a sound frame: the cuts show nothing";
}

// Made from packets by hand: when a stream counts as late, where a new
// segmenter takes over, and the tables it is given first.
TEST(TsFollower, ASoundOrPictureThatComesLateIsTakenOverAtTheNextKeyPicture) {
    constexpr int V = 256, A = 257, PMT = 4096;
    constexpr int64_t S = 90000;
    auto n = [](int packets) { return static_cast<uint64_t>(packets) * 188; };
    struct Case {
        const char* name;
        std::vector<std::string> packets;
        std::optional<uint64_t> takeover;
    };
    const std::vector<Case> cases = {
        {"sound from the start: nothing to take over",
         {ts_packet(V, S, false, true), ts_packet(A, S), ts_packet(V, 10 * S, false, true)}, std::nullopt},
        {"sound 4 s in is found by the segmenter's look",
         {ts_packet(V, S, false, true), ts_packet(A, 5 * S), ts_packet(V, 6 * S, false, true)}, std::nullopt},
        {"sound 8 s in: at the next key picture",
         {ts_packet(V, S, false, true), ts_packet(V, 9 * S), ts_packet(A, 9 * S), ts_packet(V, 9 * S + 3000),
          ts_packet(V, 10 * S, false, true), ts_packet(V)},
         n(4)},
        {"no key picture marked within 10 s: the next picture after that",
         {ts_packet(V, S, false, true), ts_packet(A, 9 * S), ts_packet(V, 15 * S), ts_packet(V, 20 * S)}, n(3)},
        {"a picture that comes late begins at its key picture",
         {ts_packet(A, S), ts_packet(A, 7 * S), ts_packet(V, 8 * S, false, true), ts_packet(A, 8 * S)}, n(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TsFollower follow;
        for (const std::string& p : c.packets) follow.add(p.data(), p.size());
        EXPECT_EQ(follow.takeover(), c.takeover);
    }

    // After a mark at the takeover, what came before counts as there: the
    // sound that was late is not late again.
    TsFollower follow;
    std::string bytes = pat_packet(PMT) + ts_packet(PMT, {}, true) + ts_packet(4097, {}, true) +
                        ts_packet(V, S, false, true) + ts_packet(A, 9 * S) + ts_packet(V, 10 * S, false, true);
    follow.add(bytes.data(), bytes.size());
    ASSERT_EQ(follow.takeover(), n(5));
    follow.mark(n(5));
    EXPECT_EQ(follow.takeover(), std::nullopt);
    bytes = ts_packet(A, 10 * S) + ts_packet(V, 30 * S, false, true) + ts_packet(A, 30 * S);
    follow.add(bytes.data(), bytes.size());
    EXPECT_EQ(follow.takeover(), std::nullopt);
    // The tables: the association table and the map it lists, not another.
    EXPECT_EQ(follow.tables(), pat_packet(PMT) + ts_packet(PMT, {}, true));
}
