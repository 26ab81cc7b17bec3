// Making a clip's source: cutting recorded segments, downloading a section
// from a local web server, cutting a video file, and measuring the result.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <thread>

#include "tests/render_support.hpp"
#include "tests/support/local_server.hpp"
#include "tests/support/tools_at.hpp"
#include "varnick/cutter/clip_source.hpp"
#include "varnick/cutter/downloader.hpp"
#include "varnick/platform/files.hpp"
#include "varnick/recorder/worker.hpp"
#include "varnick/scanner/scan_job.hpp"
#include "varnick/util/text.hpp"

using namespace varnick;
using namespace varnick::test;
namespace fs = std::filesystem;

namespace {

// Recorded segments: `count` MPEG-TS files of 2 s (320x180, with sound) in `dir`.
std::vector<std::string> make_segments(const fs::path& dir, int count) {
    fs::create_directories(dir);
    ffmpeg_run({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=" + std::to_string(2 * count), "-f", "lavfi", "-i",
                "sine=frequency=300:duration=" + std::to_string(2 * count), "-c:v", "libx264", "-preset", "ultrafast",
                "-g", "10", "-c:a", "aac", "-f", "segment", "-segment_time", "2", "-reset_timestamps", "0",
                (dir / "seg_%06d.ts").string()});
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "seg_%06d.ts", i);
        files.push_back((dir / name).string());
    }
    return files;
}

// A downloader that does what `act` says instead of downloading.
class ScriptedDownloader : public SectionDownloader {
public:
    std::function<void(const fs::path& dir)> act;
    std::atomic<int> calls{0};
    void download_section(const std::string&, double, double, long long, const fs::path& dir,
                          const std::string&, const StopSignal*) override {
        ++calls;
        if (act) act(dir);
    }
};

std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST(RenderSource, CutFromSegmentsWithAQuoteAndABlankInThePath) {
    REQUIRE_TOOL("ffmpeg");
    RenderWorld w;
    std::vector<std::string> files = make_segments(w.data / "recordings" / "it's a chan" / "20240101-120000", 4);
    std::string cid = w.clip();
    // From 1.2 s into the first segment, 5 s long (over three segments).
    w.renderer->_cut_segments(cid, {files[0], files[1], files[2], files[3]}, 1.2, 5.0);
    w.renderer->_after_source(cid);

    const fs::path dir = w.dir(cid);
    EXPECT_FALSE(fs::exists(dir / "parts.txt"));
    Json probe = ffprobe_json(dir / "source.mp4");
    EXPECT_NEAR(format_duration(probe), 5.0, 0.25);
    EXPECT_EQ(stream_of(probe, "video")["codec_name"], "h264");
    EXPECT_EQ(stream_of(probe, "audio")["codec_name"], "aac");
    EXPECT_EQ(w.statuses_of(cid), std::vector<std::string>{"cutting"});

    Json rec = w.rec(cid);
    EXPECT_EQ(rec["status"], "cutting");  // measuring changes no status
    EXPECT_EQ(rec["source_w"], 320);
    EXPECT_EQ(rec["source_h"], 180);
    const double dur = rec["source_duration"].get<double>();
    EXPECT_NEAR(dur, 5.0, 0.25);
    EXPECT_DOUBLE_EQ(rec["in"].get<double>(), std::max(0.0, dur - 3));  // "in" 8 moved back to leave 3 s
    EXPECT_DOUBLE_EQ(rec["out"].get<double>(), dur);
    EXPECT_EQ(rec["crop_box"], default_boxes(320, 180)["crop_box"]);
    EXPECT_EQ(rec["split_ratio"], 0.4);
}

TEST(RenderSource, FailedCutKeepsTheListAndThePoints) {
    REQUIRE_TOOL("ffmpeg");
    RenderWorld w;
    std::string cid = w.clip({{"in", 8}, {"out", 30}});
    // No segment at all: FFmpeg refuses the empty list and the clip fails with its text.
    w.renderer->run_job({"cut", cid, {{"files", Json::array()}, {"offset", 0}, {"duration", 40}}});
    Json rec = w.rec(cid);
    EXPECT_EQ(rec["status"], "failed");
    EXPECT_FALSE(rec["error"].get<std::string>().empty());
    EXPECT_NE(rec["error"].get<std::string>(), "ffmpeg failed");
    EXPECT_EQ(rec["in"], 8);
    EXPECT_EQ(rec["out"], 30);
    EXPECT_EQ(read_text(w.dir(cid) / "parts.txt"), "");
    EXPECT_EQ(w.statuses_of(cid), (std::vector<std::string>{"cutting", "failed"}));

    // A path with a line break is refused before any list is written.
    std::string other = w.clip();
    w.renderer->run_job({"cut", other, {{"files", {"/rec/a.ts\nfile '/etc/passwd"}}, {"offset", 0}, {"duration", 4}}});
    EXPECT_EQ(w.rec(other)["status"], "failed");
    EXPECT_EQ(w.rec(other)["error"].get<std::string>().rfind("A segment path holds a line break", 0), 0u);
    EXPECT_FALSE(fs::exists(w.dir(other) / "parts.txt"));

    // Arguments that do not fit the kind fail at the source step.
    struct Row {
        Json args;
        std::string error;
    } rows[] = {
        {{{"files", Json::array()}, {"offset", 0}}, "_cut_segments() missing argument 'duration'"},
        {{{"files", Json::array()}, {"offset", 0}, {"duration", 4}, {"speed", 2}},
         "_cut_segments() got an unexpected argument 'speed'"},
        {{{"files", Json::array()}, {"offset", "0; rm"}, {"duration", 4}},
         "_cut_segments() argument 'offset' must be a number"},
    };
    for (const Row& r : rows) {
        std::string id = w.clip();
        w.renderer->run_job({"cut", id, r.args});
        EXPECT_EQ(w.rec(id)["error"], r.error);
    }
}

TEST(RenderSource, MeasuringTable) {
    REQUIRE_TOOL("ffmpeg");
    RenderWorld w;
    TempDir media;
    struct Row {
        std::string what;
        SourceSpec spec;
        Json fields;  // set on the clip before measuring
        std::string error;
        Json expect;  // fields after measuring
    } rows[] = {
        {"one second is empty", SourceSpec(1.0, 320, 180, "testsrc2", ""), Json::object(), "The cut came out empty", nullptr},
        {"two seconds", SourceSpec(2.0, 320, 180, "testsrc2", ""), Json::object(), "",
         {{"in", 0.0}, {"out", 3.0}, {"source_w", 320}, {"source_h", 180}}},
        {"a crop box of its own stays", SourceSpec(4.0, 640, 360), {{"crop_box", {0.1, 0.1, 0.2, 0.8}}}, "",
         {{"crop_box", {0.1, 0.1, 0.2, 0.8}}, {"face_box", {0.0, 0.0, 0.26, 0.3287}}}},
        {"split ratio 0 gives boxes for 0.4 and stays 0", SourceSpec(4.0, 640, 360), {{"split_ratio", 0}}, "",
         {{"split_ratio", 0}, {"game_box", {0.2363, 0.0, 0.5273, 1.0}}}},
        {"sound only is taken as 1920x1080", SourceSpec(4.0, 320, 180, "none"), Json::object(), "",
         {{"source_w", 1920}, {"source_h", 1080}, {"crop_box", {0.3418, 0.0, 0.3164, 1.0}}}},
    };
    for (Row& r : rows) {
        std::string cid = w.clip(r.fields);
        const fs::path src = w.dir(cid) / "source.mp4";
        if (r.spec.picture == "none")
            ffmpeg_run({"-f", "lavfi", "-i", "sine=duration=4", "-c:a", "aac", src.string()});
        else
            make_source(src, r.spec);
        std::string err = failure_of([&] { w.renderer->_after_source(cid); });
        if (!r.error.empty()) {
            EXPECT_EQ(err, r.error) << r.what;
            continue;
        }
        EXPECT_EQ(err, "<no error>") << r.what;
        Json rec = w.rec(cid);
        for (const auto& [k, v] : r.expect.items()) EXPECT_EQ(rec[k], v) << r.what << ": " << k;
    }
}

TEST(RenderSource, FetchFromALocalServerWithByteRanges) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("yt-dlp");
    TempDir site;
    SourceSpec fast(10.0, 320, 180);
    fast.container_args = "-movflags +faststart";
    make_source(site / "fast.mp4", fast);
    make_source(site / "slow.mp4", SourceSpec(10.0, 320, 180));
    LocalServer server;
    server.server().set_mount_point("/", site.path().string());
    server.start();

    RenderWorld w;
    std::string cid = w.clip();
    w.renderer->_fetch(cid, server.base() + "/fast.mp4", 2, 7);
    w.renderer->_after_source(cid);
    const fs::path dir = w.dir(cid);
    ASSERT_TRUE(fs::exists(dir / "source.mp4"));
    EXPECT_NEAR(format_duration(ffprobe_json(dir / "source.mp4")), 5.0, 0.3);
    for (const std::string& name : list_names(dir)) EXPECT_NE(name.rfind("fetched.", 0), 0u) << name;
    EXPECT_EQ(w.statuses_of(cid), std::vector<std::string>{"downloading"});
    EXPECT_EQ(w.rec(cid)["source_w"], 320);

    // A server with byte ranges lets a section of a file with its index at
    // the end be read too.
    std::string slow = w.clip();
    w.renderer->_fetch(slow, server.base() + "/slow.mp4", 2, 7);
    w.renderer->_after_source(slow);
    EXPECT_NEAR(w.rec(slow)["source_duration"].get<double>(), 5.0, 0.3);

    // The tool's own error text reaches the clip.
    std::string missing = w.clip();
    w.renderer->run_job({"fetch", missing, {{"url", server.base() + "/none.mp4"}, {"start", 2}, {"end", 7}}});
    EXPECT_EQ(w.rec(missing)["status"], "failed");
    EXPECT_NE(w.rec(missing)["error"].get<std::string>().find("404"), std::string::npos) << w.rec(missing)["error"];
}

TEST(RenderSource, FetchFromAServerWithoutByteRanges) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("yt-dlp");
    TempDir site;
    make_source(site / "fast.mp4", SourceSpec(10.0, 320, 180, "testsrc2", "sine=duration=10", "-movflags +faststart"));
    make_source(site / "slow.mp4", SourceSpec(10.0, 320, 180));
    // Whole files only, as a plain static server without range support sends them.
    LocalServer server;
    server.server().Get(R"(/(\w+\.mp4))", [&](const httplib::Request& req, httplib::Response& res) {
        auto data = std::make_shared<std::string>(read_text(site / req.matches[1].str()));
        res.set_chunked_content_provider("video/mp4", [data](size_t offset, httplib::DataSink& sink) {
            if (offset < data->size()) sink.write(data->data() + offset, std::min<size_t>(65536, data->size() - offset));
            if (offset + 65536 >= data->size()) sink.done();
            return true;
        });
    });
    server.start();

    RenderWorld w;
    std::string fast = w.clip();
    w.renderer->_fetch(fast, server.base() + "/fast.mp4", 2, 7);
    w.renderer->_after_source(fast);
    EXPECT_NEAR(w.rec(fast)["source_duration"].get<double>(), 5.0, 0.3);

    // With its index at the end, the section cannot be read: the tool ends
    // well but writes a file without streams, whose repackaging fails with
    // FFmpeg's reason; the downloaded file stays in the folder.
    std::string slow = w.clip();
    w.renderer->run_job({"fetch", slow, {{"url", server.base() + "/slow.mp4"}, {"start", 2}, {"end", 7}}});
    EXPECT_EQ(w.rec(slow)["status"], "failed");
    EXPECT_EQ(w.rec(slow)["error"].get<std::string>().rfind("Stream map '0:v:0' matches no streams", 0), 0u)
        << w.rec(slow)["error"];
    EXPECT_TRUE(fs::exists(w.dir(slow) / "fetched.mp4"));
    EXPECT_FALSE(fs::exists(w.dir(slow) / "source.mp4"));
}

TEST(RenderSource, FetchWithAStandInDownloader) {
    auto fake = std::make_shared<ScriptedDownloader>();
    RendererHooks hooks;
    hooks.downloader = fake;
    RenderWorld w(hooks);

    // Nothing written.
    std::string cid = w.clip();
    w.renderer->run_job({"fetch", cid, {{"url", "https://example.invalid/v"}, {"start", 0}, {"end", 30}}});
    EXPECT_EQ(w.rec(cid)["status"], "failed");
    EXPECT_EQ(w.rec(cid)["error"], "Could not download this part of the stream");
    EXPECT_EQ(w.statuses_of(cid), (std::vector<std::string>{"downloading", "failed"}));
    EXPECT_EQ(fake->calls, 1);

    // Only http and https links reach the downloader.
    for (const char* url : {"-o/tmp/x", "file:///etc/passwd", "ftp://x/y", ""}) {
        std::string id = w.clip();
        w.renderer->run_job({"fetch", id, {{"url", url}, {"start", 0}, {"end", 30}}});
        EXPECT_EQ(w.rec(id)["error"], "Only http and https links can be downloaded") << url;
    }
    EXPECT_EQ(fake->calls, 1);

    // A clip deleted during the download leaves no folder behind, even when
    // the downloader made the folder again.
    std::string gone = w.clip();
    fake->act = [&](const fs::path& dir) {
        w.store->delete_clip(gone);
        fs::create_directories(dir);
        write_text(dir / "fetched.mp4", "partial");
    };
    EXPECT_THROW(w.renderer->_fetch(gone, "https://example.invalid/v", 0, 30), std::runtime_error);
    EXPECT_FALSE(fs::exists(CLIP_DIR / gone));

    // A clip deleted before its download starts: the downloader is not asked.
    std::string early = w.clip();
    w.store->delete_clip(early);
    int before = fake->calls;
    EXPECT_THROW(w.renderer->_fetch(early, "https://example.invalid/v", 0, 30), std::runtime_error);
    EXPECT_EQ(fake->calls, before);
    EXPECT_FALSE(fs::exists(CLIP_DIR / early));
}

TEST(RenderSource, DownloaderProgramGetsTheSafeCommandLine) {
    TempDir prog;
    fs::create_directories(prog / "bin");
    // A stand-in yt-dlp: records its arguments, then fails like the real one.
    write_script(prog / "bin" / "yt-dlp",
                 "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n"
                 "echo 'ERROR: [generic] Unable to download webpage: HTTP Error 403: Forbidden' >&2\nexit 1\n");
    ToolsAt tools("/usr/bin:/bin", prog.path());  // the stand-in in bin/ comes first
    TempDir out;
    fs::create_directories(out / "50%");
    std::string err = failure_of([&] {
        make_ytdlp_downloader()->download_section("https://x.example/v?a=1", 1, 2.5, 1080, out / "50%", "/usr/bin/ffmpeg", nullptr);
    });
    EXPECT_EQ(err, "ERROR: [generic] Unable to download webpage: HTTP Error 403: Forbidden");
    std::string args = read_text(prog / "bin" / "args.txt");
    EXPECT_NE(args.find("--ignore-config\n--no-playlist\n"), std::string::npos);
    EXPECT_NE(args.find("-o\n" + (out / "50%%").string() + "/fetched.%(ext)s\n--\nhttps://x.example/v?a=1\n"),
              std::string::npos)
        << args;
}

TEST(RenderSource, CutFromAVideoFile) {
    REQUIRE_TOOL("ffmpeg");
    RenderWorld w;
    TempDir media;
    make_source(media / "my video.mp4", SourceSpec(8.0, 320, 180));
    std::string cid = w.clip();
    w.renderer->_cut_file(cid, (media / "my video.mp4").string(), 2, 6);
    EXPECT_NEAR(format_duration(ffprobe_json(w.dir(cid) / "source.mp4")), 4.0, 0.25);
    EXPECT_EQ(w.statuses_of(cid), std::vector<std::string>{"cutting"});

    // Only an existing file named by its full path reaches FFmpeg.
    fs::create_directories(media / "folder");
    for (std::string path : {std::string("http://127.0.0.1:1/x.mp4"), std::string("my video.mp4"),
                             (media / "missing.mp4").string(), (media / "folder").string(), std::string("-i"),
                             std::string("concat:/etc/passwd")}) {
        std::string id = w.clip();
        w.renderer->run_job({"cutfile", id, {{"path", path}, {"start", 0}, {"end", 4}}});
        EXPECT_EQ(w.rec(id)["error"], "No such video file: " + path) << path;
        EXPECT_FALSE(fs::exists(w.dir(id) / "source.mp4"));
    }
}

// ---- Cuts that hold the asked moment to the frame ----------------------------

namespace {

constexpr double kFps = 30.0;

// A source whose picture shows its own frame number, in binary, as 16 black or
// white bars of 20 pixels across the top (bar i is bit i), 30 frames a second
// with a key frame every 250 frames (8.33 s) and B-frames, and a tone.
void make_clock_source(const fs::path& out, int seconds) {
    const std::string d = std::to_string(seconds);
    ffmpeg_run({"-f", "lavfi", "-i",
                "nullsrc=s=320x64:r=30:d=" + d + ",geq=lum='255*mod(floor(N/pow(2\\,floor(X/20)))\\,2)':cb=128:cr=128",
                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + d, "-c:v", "libx264", "-preset",
                "veryfast", "-g", "250", "-keyint_min", "250", "-sc_threshold", "0", "-bf", "2", "-pix_fmt", "yuv420p",
                "-c:a", "aac", "-shortest", out.string()});
}

// The time the clock shows on the frame that a render starting at `at`
// seconds of `file` begins with ("-ss" with three decimals before the input, as
// the vertical render seeks).
double clock_at(const fs::path& file, double at) {
    RunResult r = run_process({which("ffmpeg"), "-v", "error", "-ss", fixed(at, 3), "-i", file.string(), "-frames:v",
                               "1", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"});
    if (r.code != 0 || r.out.size() < 320 * 64) throw std::runtime_error("no frame at " + fixed(at, 2) + ": " + r.err);
    const unsigned char* row = reinterpret_cast<const unsigned char*>(r.out.data()) + 32 * 320;  // the middle row
    long frame = 0;
    for (int bit = 0; bit < 16; ++bit)
        if (row[bit * 20 + 10] > 128) frame |= 1L << bit;
    return frame / kFps;
}

// Start times of the video and audio streams of a file, in seconds.
std::pair<double, double> stream_starts(const fs::path& file) {
    RunResult r = run_process({which("ffprobe"), "-v", "error", "-show_entries", "stream=codec_type,start_time", "-of",
                               "json", file.string()});
    Json j = Json::parse(r.out);
    return {std::stod(stream_of(j, "video")["start_time"].get<std::string>()),
            std::stod(stream_of(j, "audio")["start_time"].get<std::string>())};
}

}  // namespace

TEST(RenderSource, TheFrameAtTheInPointShowsTheMoment) {
    REQUIRE_TOOL("ffmpeg");
    RenderWorld w;
    TempDir media;
    const fs::path source = media / "clock.mp4";
    make_clock_source(source, 90);
    // Recorded segments and their list as the recorder writes them (cut at
    // key frames), and the engine's slice of them for a window: the segments
    // from the one holding its start, and its offset into the first.
    ffmpeg_run({"-i", source.string(), "-map", "0", "-c", "copy", "-f", "segment", "-segment_time", "10",
                "-segment_format", "mpegts", "-reset_timestamps", "1", "-segment_list",
                (media / "index.csv").string(), (media / "seg_%06d.ts").string()});
    std::vector<std::pair<std::string, double>> segments;  // path, stream start
    for (const std::string& line : lines_of(read_text(media / "index.csv"))) {
        const size_t comma = line.find(',');
        if (comma != std::string::npos)
            segments.emplace_back((media / line.substr(0, comma)).string(), std::stod(line.substr(comma + 1)));
    }
    ASSERT_GE(segments.size(), 4u);
    // The segment list's time may run ahead of the clock in the picture (by
    // the encoder's B-frame delay, after the first segment): the frame at a
    // moment's list time shows the moment less that.
    auto ahead = [&](size_t i) { return segments[i].second - clock_at(segments[i].first, 0); };
    const double ahead0 = ahead(0), ahead1 = ahead(1);
    for (double a : {ahead0, ahead1}) {
        ASSERT_GE(a, 0);
        ASSERT_LT(a, 0.1);
    }
    auto slice = [&](double t0, std::vector<std::string>& files) {
        size_t first = 0;
        while (first + 1 < segments.size() && segments[first + 1].second <= t0) ++first;
        for (size_t i = first; i < segments.size(); ++i) files.push_back(segments[i].first);
        return t0 - segments[first].second;
    };

    struct Case {
        const char* what;
        std::function<void(const std::string& cid)> cut;
        double in;      // the clip's "in" before the cut, from the window's start
        double moment;  // what the frame at "in" must show
        double end;     // what the source's last frames show
    };
    const ClipWindow pick = clip_window(45, 25, 12, 90), at_1m = clip_window(60, 20, 12, 90);
    Renderer& r = *w.renderer;
    const std::string path = source.string();
    const Case cases[] = {
        {"scan pick at 0:45", [&](const std::string& cid) { r._cut_file(cid, path, pick.t0, pick.t1); }, pick.in, 20,
         pick.t1},
        {"clip at 1:00, 20 s before and 12 after",
         [&](const std::string& cid) { r._cut_file(cid, path, at_1m.t0, at_1m.t1); }, at_1m.in, 40, at_1m.t1},
        {"live cut",
         [&](const std::string& cid) {
             std::vector<std::string> files;
             const double offset = slice(17.0, files);
             r._cut_segments(cid, files, offset, 45);
         },
         8, 25.0 - ahead1, 62.0},
        {"live cut at the recording's start",
         [&](const std::string& cid) {
             std::vector<std::string> files;
             slice(0, files);
             r._cut_segments(cid, files, -2, 30);
         },
         6, 6 - ahead0, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string cid = w.clip(Json{{"in", c.in}});
        c.cut(cid);
        const fs::path cut = w.dir(cid) / "source.mp4";
        EXPECT_NEAR(clock_at(cut, w.rec(cid)["in"].get<double>()), c.moment, 1 / kFps + 1e-6) << w.rec(cid).dump();
        // The picture begins with the sound (but for the few frames of
        // B-frame delay), not at the next key frame.
        auto [video, audio] = stream_starts(cut);
        EXPECT_NEAR(video, audio, 0.1);
        // The window ends where it was asked to (joined segments may drift by
        // a frame at each join on the way).
        w.renderer->_after_source(cid);
        EXPECT_NEAR(clock_at(cut, w.rec(cid)["source_duration"].get<double>() - 0.5), c.end - 0.5, 0.25);
    }
}

// ---- Live clips across the recording's segment joins -------------------------

namespace {

// The channel flashes its picture white while a 1 kHz beep sounds.
constexpr double kBeepEvery = 1.5, kBeepLength = 0.2;

// A live broadcast and its recording: FFmpeg's HLS segments of about 3 s
// (B-frames, a key frame at least every 4 s) of a picture that flashes with
// each beep; their bytes in playlist order, as the stream reader hands them
// on, go through the recorder's own segmenter command into `dir`. Gives the
// recorded segments in order.
std::vector<std::string> record_flashing_channel(const fs::path& dir, int seconds) {
    TempDir hls;
    const std::string on = "lt(mod(t," + fixed(kBeepEvery, 1) + ")," + fixed(kBeepLength, 1) + ")";
    ffmpeg_run({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30,drawbox=color=white:t=fill:enable='" + on + "'",
                "-f", "lavfi", "-i", "aevalsrc='0.5*sin(2*PI*1000*t)*" + on + "':s=48000", "-t",
                std::to_string(seconds), "-c:v", "libx264", "-preset", "veryfast", "-g", "120", "-c:a", "aac", "-f",
                "hls", "-hls_time", "3", "-hls_list_size", "0", "live.m3u8"},
               hls.path());
    std::string stream;
    for (const std::string& line : lines_of(read_text(hls / "live.m3u8")))
        if (!line.empty() && line[0] != '#') stream += read_text(hls / line);
    fs::create_directories(dir);
    RunOptions opts;
    opts.cwd = dir;
    opts.input = stream;
    RunResult r = run_process(segmenter_command(which("ffmpeg")), opts);
    if (r.code != 0) throw std::runtime_error("the segmenter failed: " + r.err);
    std::vector<std::string> files;
    for (const std::string& line : lines_of(read_text(dir / "index.csv")))
        if (line.find(',') != std::string::npos) files.push_back((dir / line.substr(0, line.find(','))).string());
    return files;
}

// The times at which the picture turns white (a frame's mean brightness
// above 200 after one below), in seconds from the file's start.
std::vector<double> flash_onsets(const fs::path& file) {
    RunResult r = run_process({which("ffmpeg"), "-v", "error", "-i", file.string(), "-map", "0:v:0", "-vf",
                               "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-", "-f", "null", "-"});
    if (r.code != 0) throw std::runtime_error("no pictures in " + file.string() + ": " + r.err);
    std::vector<double> onsets;
    double at = 0;
    bool bright = true;  // a file that starts white has no onset there
    for (const std::string& line : lines_of(r.out)) {
        if (const size_t p = line.find("pts_time:"); p != std::string::npos) at = std::stod(line.substr(p + 9));
        if (const size_t p = line.find("YAVG="); p != std::string::npos) {
            const bool now = std::stod(line.substr(p + 5)) > 200;
            if (now && !bright) onsets.push_back(at);
            bright = now;
        }
    }
    return onsets;
}

// The times at which the beep starts (a millisecond's peak above a quarter
// of full scale after 0.5 s below a twentieth), as a player plays the sound:
// its samples one after another from the sound's start time.
std::vector<double> beep_onsets(const fs::path& file) {
    constexpr int RATE = 48000, WINDOW = RATE / 1000;
    RunResult p = run_process({which("ffprobe"), "-v", "error", "-show_entries",
                               "stream=codec_type,start_time:format=start_time", "-of", "json", file.string()});
    const Json probe = Json::parse(p.out);
    const double start = std::stod(stream_of(probe, "audio")["start_time"].get<std::string>()) -
                         std::stod(probe["format"]["start_time"].get<std::string>());
    RunResult r = run_process({which("ffmpeg"), "-v", "error", "-i", file.string(), "-map", "0:a:0", "-ac", "1", "-ar",
                               std::to_string(RATE), "-f", "s16le", "pipe:1"});
    if (r.code != 0) throw std::runtime_error("no sound in " + file.string() + ": " + r.err);
    const size_t n = r.out.size() / 2;
    std::vector<double> onsets;
    int quiet = 0;  // windows in a row below the quiet mark
    for (size_t w = 0; (w + 1) * WINDOW <= n; ++w) {
        int peak = 0;
        for (size_t i = w * WINDOW; i < (w + 1) * WINDOW; ++i) {
            int16_t v;
            std::memcpy(&v, r.out.data() + 2 * i, 2);
            peak = std::max(peak, std::abs(static_cast<int>(v)));
        }
        if (peak > 32767 / 4 && quiet >= 500) {
            size_t i = w * WINDOW;  // the window's first loud sample
            for (;; ++i) {
                int16_t v;
                std::memcpy(&v, r.out.data() + 2 * i, 2);
                if (std::abs(static_cast<int>(v)) > 32767 / 4) break;
            }
            onsets.push_back(start + static_cast<double>(i) / RATE);
        }
        quiet = peak < 32767 / 20 ? quiet + 1 : 0;
    }
    return onsets;
}

// The steps between consecutive presentation times of a stream ("video" or
// "audio") of a file that differ from `step` by more than a millisecond, as
// "at <time>: <step>", up to `until` seconds (a stream copy's last packets, in
// decoding order, need not be its last pictures).
std::vector<std::string> uneven_steps(const fs::path& file, const std::string& type, double step, double until) {
    RunResult r = run_process({which("ffprobe"), "-v", "error", "-select_streams", type.substr(0, 1), "-show_entries",
                               "packet=pts_time", "-of", "csv=p=0", file.string()});
    std::vector<double> times;
    for (const std::string& line : lines_of(r.out))
        if (!line.empty()) times.push_back(std::stod(line));
    std::sort(times.begin(), times.end());
    std::vector<std::string> out;
    if (times.size() < 2) out.push_back("fewer than two packets");
    for (size_t i = 1; i < times.size() && times[i] <= until; ++i)
        if (std::abs(times[i] - times[i - 1] - step) > 0.001)
            out.push_back("at " + fixed(times[i - 1], 3) + ": " + fixed(times[i] - times[i - 1], 4));
    return out;
}

}  // namespace

// ---- File cuts from the containers users bring -------------------------------

namespace {

// A clock source (its frame number in bars, as make_clock_source) with a
// 50 ms beep at every whole second of sound, `seconds` long, encoded with
// `codec_args` into `out`; the picture starts `picture_late` seconds after
// the sound.
void make_flash_beep(const fs::path& out, int seconds, const std::vector<std::string>& codec_args,
                     double picture_late = 0) {
    const std::string d = std::to_string(seconds);
    std::vector<std::string> args;
    if (picture_late > 0) args.insert(args.end(), {"-itsoffset", fixed(picture_late, 3)});
    args.insert(args.end(),
                {"-f", "lavfi", "-i",
                 "nullsrc=s=320x64:r=30:d=" + d + ",geq=lum='255*mod(floor(N/pow(2\\,floor(X/20)))\\,2)':cb=128:cr=128",
                 "-f", "lavfi", "-i",
                 "aevalsrc='if(lt(mod(t\\,1)\\,0.05)\\,0.8*sin(2*PI*1000*t)\\,0)':s=48000:d=" + d, "-map", "0:v",
                 "-map", "1:a"});
    args.insert(args.end(), codec_args.begin(), codec_args.end());
    args.push_back(out.string());
    ffmpeg_run(args);
}

// The time, in seconds of `file`, of the first beep that starts at or after
// `at` (decoded from there; within 2 s).
double beep_after(const fs::path& file, double at) {
    RunResult r = run_process({which("ffmpeg"), "-v", "error", "-ss", fixed(at, 3), "-i", file.string(), "-t", "2",
                               "-vn", "-ac", "1", "-ar", "48000", "-f", "s16le", "pipe:1"});
    const size_t n = r.out.size() / 2;
    for (size_t i = 0; i < n; ++i) {
        int16_t s;
        std::memcpy(&s, r.out.data() + 2 * i, 2);
        if (std::abs(static_cast<int>(s)) > 3000) return at + static_cast<double>(i) / 48000.0;
    }
    throw std::runtime_error("no beep after " + fixed(at, 3) + " in " + file.string());
}

}  // namespace

TEST(RenderSource, LiveClipStaysInSyncAcrossSegmentJoins) {
    REQUIRE_TOOL("ffmpeg");
    RenderWorld w;
    const std::vector<std::string> files =
        record_flashing_channel(w.data / "recordings" / "chan" / "20240101-120000", 32);
    ASSERT_GE(files.size(), 3u);
    // 6 s into the first segment, 17 s long: across two joins.
    const std::string cid = w.clip(Json{{"in", 0}});
    w.renderer->run_job({"cut", cid, {{"files", {files[0], files[1], files[2]}}, {"offset", 6}, {"duration", 17}}});
    ASSERT_EQ(w.rec(cid)["status"], "ready") << w.rec(cid).dump();

    // The joined source runs on without a hole or a repeat in either stream,
    // and the sound lasts as long as the picture.
    const fs::path dir = w.dir(cid);
    const double until = w.rec(cid)["source_duration"].get<double>() - 0.5;
    EXPECT_EQ(uneven_steps(dir / "source.mp4", "video", 1 / 30.0, until), std::vector<std::string>{});
    EXPECT_EQ(uneven_steps(dir / "source.mp4", "audio", 1024 / 48000.0, until), std::vector<std::string>{});
    Json streams = Json::parse(run_process({which("ffprobe"), "-v", "error", "-show_entries",
                                            "stream=codec_type,duration", "-of", "json",
                                            (dir / "source.mp4").string()})
                                   .out);
    EXPECT_NEAR(std::stod(stream_of(streams, "audio")["duration"].get<std::string>()),
                std::stod(stream_of(streams, "video")["duration"].get<std::string>()), 0.1);

    // Every flash of the finished clip comes with its beep, to the frame.
    const std::vector<double> flashes = flash_onsets(dir / "vertical.mp4");
    const std::vector<double> beeps = beep_onsets(dir / "vertical.mp4");
    ASSERT_GE(beeps.size(), 10u);
    EXPECT_EQ(flashes.size(), beeps.size());
    for (double beep : beeps) {
        double nearest = flashes.empty() ? 1e9 : flashes.front();
        for (double f : flashes)
            if (std::abs(f - beep) < std::abs(nearest - beep)) nearest = f;
        EXPECT_LE(std::abs(nearest - beep), 1 / 30.0 + 0.002) << "beep at " << beep << ", flash at " << nearest;
    }
}

TEST(RenderSource, FileCutsHoldTheMomentInEveryContainer) {
    REQUIRE_TOOL("ffmpeg");
    RenderWorld w;
    TempDir media;
    const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "veryfast", "-g", "250", "-keyint_min", "250",
                                           "-sc_threshold", "0", "-bf", "2", "-pix_fmt", "yuv420p"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* what;
        const char* name;
        std::vector<std::string> codec_args;
        double picture_late;  // seconds the picture starts after the sound
        double t0, t1, in;    // the window and the clip's "in" in it (the moment is t0 + in)
    };
    const Case cases[] = {
        {"MP4 H.264/AAC", "a.mp4", with(h264, {"-c:a", "aac"}), 0, 15, 35, 10},
        {"AVI MPEG-4/MP3", "b.avi", {"-c:v", "mpeg4", "-q:v", "3", "-g", "250", "-bf", "2", "-c:a", "libmp3lame"}, 0,
         15, 35, 10},
        {"AVI H.264/MP3", "c.avi", with(h264, {"-c:a", "libmp3lame"}), 0, 15, 35, 10},
        {"FLV with B-frames and key frames every 8 s, at its start", "d.flv",
         {"-c:v", "libx264", "-preset", "veryfast", "-g", "240", "-keyint_min", "240", "-sc_threshold", "0", "-bf", "2",
          "-pix_fmt", "yuv420p", "-c:a", "aac"},
         0, 0, 16, 4},
        {"MPEG-TS whose picture starts 0.7 s after its sound, at its start", "e.ts", with(h264, {"-c:a", "aac"}), 0.7,
         0, 15, 4},
        {"WebM VP8/Vorbis", "f.webm",
         {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-g", "250", "-b:v", "400k", "-c:a", "libvorbis"},
         0, 15, 35, 10},
        {"MKV H.264/PCM", "g.mkv", with(h264, {"-c:a", "pcm_s16le"}), 0, 15, 35, 10},
        {"MKV H.264/FLAC", "h.mkv", with(h264, {"-c:a", "flac"}), 0, 15, 35, 10},
        {"MKV H.264/A-law", "i.mkv", with(h264, {"-c:a", "pcm_alaw", "-ar", "8000"}), 0, 15, 35, 10},
        {"MOV H.264/24-bit PCM", "j.mov", with(h264, {"-c:a", "pcm_s24le"}), 0, 15, 35, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = media / c.name;
        make_flash_beep(file, 40, c.codec_args, c.picture_late);
        const std::string cid = w.clip(Json{{"in", c.in}});
        const std::string err = failure_of([&] {
            w.renderer->_cut_file(cid, file.string(), c.t0, c.t1);
            w.renderer->_after_source(cid);
        });
        EXPECT_EQ(err, "<no error>");
        if (err != "<no error>") continue;
        const Json rec = w.rec(cid);
        const fs::path cut = w.dir(cid) / "source.mp4";
        const double in = rec["in"].get<double>();
        EXPECT_GE(in, 0.0) << rec.dump();
        if (in < 0) continue;
        // The picture at "in" is the moment's, to the frame.
        const double moment = c.t0 + c.in;
        EXPECT_NEAR(clock_at(cut, in), moment - c.picture_late, 1 / kFps + 1e-6) << rec.dump();
        // The sound sits where the record says: the next beep falls on a
        // whole second of the file, within 40 ms.
        const double beep = moment + (beep_after(cut, in + 0.2) - in);
        EXPECT_NEAR(beep, std::round(beep), 0.04) << rec.dump();
        // The source holds the window to its end, and no more.
        const double dur = rec["source_duration"].get<double>();
        EXPECT_NEAR(dur - in, c.t1 - moment, 0.25) << rec.dump();
        EXPECT_NEAR(clock_at(cut, dur - 0.5), c.t1 - 0.5 - c.picture_late, 0.25);
    }
}

TEST(RenderSource, FileCutsThatCannotHoldTheWindowFail) {
    REQUIRE_TOOL("ffmpeg");
    RenderWorld w;
    w.settings->update({{"captions", false}});
    TempDir media;
    // Its container says 60 s, its data ends near 18 s.
    const fs::path whole = media / "whole.mp4";
    make_flash_beep(whole, 60,
                    {"-c:v", "libx264", "-preset", "veryfast", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac",
                     "-movflags", "+faststart"});
    const std::string bytes = read_text(whole);
    write_text(media / "truncated.mp4", bytes.substr(0, bytes.size() / 2));
    write_text(media / "noise.mkv", std::string(200000, 'x'));
    struct Case {
        const char* what;
        std::string path;
        double t0, t1;
        std::string error;  // how the clip's error begins
    } cases[] = {
        {"a truncated file", (media / "truncated.mp4").string(), 10, 45, "The file ends before the clip does"},
        {"a file FFmpeg cannot read", (media / "noise.mkv").string(), 5, 20, "This file could not be cut into a clip ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string cid = w.clip();
        w.renderer->run_job({"cutfile", cid, {{"path", c.path}, {"start", c.t0}, {"end", c.t1}}});
        const Json rec = w.rec(cid);
        EXPECT_EQ(rec["status"], "failed");
        EXPECT_EQ(rec["error"].get<std::string>().rfind(c.error, 0), 0u) << rec["error"];
        EXPECT_FALSE(fs::exists(w.dir(cid) / "source.mp4"));
    }
}

TEST(RenderSource, CopyOrEncodeByCodec) {
    struct Row {
        const char* video;
        const char* audio;
        bool encode_video, encode_audio;
    } rows[] = {
        {"h264", "aac", false, false},      {"hevc", "mp3", false, false},      {"vp9", "opus", false, false},
        {"mpeg4", "", false, false},        {"vp8", "vorbis", true, false},     {"h264", "pcm_s16le", false, true},
        {"h264", "flac", false, true},      {"h264", "truehd", false, true},    {"h264", "pcm_alaw", false, true},
        {"h264", "pcm_s24le", false, true}, {"prores", "pcm_s24be", true, true}, {"theora", "", true, false},
    };
    for (const Row& r : rows) {
        const FileCutPlan p = file_cut_plan(r.video, r.audio);
        EXPECT_EQ(p.encode_video, r.encode_video) << r.video;
        EXPECT_EQ(p.encode_audio, r.encode_audio) << r.audio;
    }
    // Only the streams the plan names are encoded; the rest are copied.
    const std::vector<std::string> a = cut_file_args("/v/a.mkv", 10, 20, {false, true});
    EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + 6),
              (std::vector<std::string>{"-ss", "10.00", "-i", "file:/v/a.mkv", "-t", "10.00"}));
    const std::string joined = [&] {
        std::string s;
        for (const std::string& x : a) s += x + " ";
        return s;
    }();
    EXPECT_NE(joined.find("-c:v copy -c:a aac"), std::string::npos) << joined;
    EXPECT_EQ(joined.find("-c copy"), std::string::npos) << joined;
    // From the file's start there is no seek at all.
    const std::vector<std::string> s = cut_file_args("/v/a.mkv", 0, 15);
    EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 4),
              (std::vector<std::string>{"-i", "file:/v/a.mkv", "-t", "15.00"}));
}

TEST(RenderSource, StoppingTheWorkerEndsItsChildAtOnce) {
    RenderWorld w;
    TempDir prog, media;
    fs::create_directories(prog / "bin");
    // An FFmpeg that never ends.
    const fs::path pid_file = prog / "pid";
    write_script(prog / "bin" / "ffmpeg", "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() +
                                              ".tmp' '" + pid_file.string() + "'; exec sleep 300\n");
    BASE_DIR = prog.path();  // the world puts the program's folder back
    write_text(media / "v.mp4", "x");
    const Json args = {{"path", (media / "v.mp4").string()}, {"start", 0}, {"end", 10}};
    const std::string cid = w.clip();
    std::thread worker([&] { w.renderer->run_job({"cutfile", cid, args}); });
    while (!fs::exists(pid_file)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int pid = std::stoi(read_text(pid_file));
    w.renderer->stop();
    worker.join();
    EXPECT_NE(::kill(pid, 0), 0);  // ended and reaped
    EXPECT_EQ(w.rec(cid)["status"], "cutting");  // start-up tells that the program closed meanwhile

    // Nothing starts after the stop.
    fs::remove(pid_file);
    const std::string later = w.clip();
    w.renderer->run_job({"cutfile", later, args});
    EXPECT_FALSE(fs::exists(pid_file));
    EXPECT_EQ(w.rec(later)["status"], "waiting");
}
