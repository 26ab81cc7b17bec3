// The channel watcher with a scripted live-stream library; recordings go
// through the real FFmpeg segmenter.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/recorder_fake.hpp"
#include "tests/render_support.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/tools_at.hpp"
#include "tests/watcher_events.hpp"
#include "varnick/config/config.hpp"
#include "varnick/util/clock.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/recorder/cleanup.hpp"
#include "varnick/recorder/worker.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;
using namespace varnick;
using namespace varnick::test;

namespace {

class Watcher : public ::testing::Test {
protected:
    void SetUp() override {
        set_data_dir(tmp.path());
        fs::create_directories(REC_DIR);
        settings = std::make_unique<Settings>(tmp / "settings.json");
        settings->update(Json{{"check_interval", 3600}});
    }
    std::shared_ptr<ChannelWorker> make(const std::string& name, std::shared_ptr<LiveLibrary> lib,
                                        ClockFn clock = wall_now) {
        Json ch = {{"url", "https://example.invalid/" + name}, {"name", name}, {"platform", "twitch"}};
        auto w = std::make_shared<ChannelWorker>(ch, *settings, ev.on_live(), ev.on_segment(), ev.on_status(),
                                                 std::move(lib), std::move(clock));
        all.push_back(w);
        return w;
    }
    // Whatever a test left running ends before the events go away.
    void TearDown() override {
        for (auto& weak : all) {
            auto w = weak.lock();
            if (!w) continue;
            w->stop();
            if (!w->started()) continue;
            eventually([&] { return w->finished(); }, 30);
        }
    }
    std::vector<std::weak_ptr<ChannelWorker>> all;
    // Stops the watcher, waits for its thread and drops it.
    void finish(std::shared_ptr<ChannelWorker>& w) {
        w->stop();
        ASSERT_TRUE(eventually([&] { return w->finished(); }, 15));
        std::weak_ptr<ChannelWorker> weak = w;
        w.reset();
        ASSERT_TRUE(eventually([&] { return weak.expired(); }, 5));
    }
    std::string ffmpeg() { return find_ffmpeg(); }
    TempDir tmp;
    std::unique_ptr<Settings> settings;
    WatcherEvents ev;
};

// The tests that run threads against each other also run under ThreadSanitizer.
using WatcherConcurrency = Watcher;

int video_width(const std::string& file) {
    RunResult r = run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width",
                               "-of", "csv=p=0", file});
    return std::atoi(trim(r.out).c_str());
}

}  // namespace

TEST_F(Watcher, StoppedBeforeTheFirstCheck) {
    auto lib = std::make_shared<FakeLibrary>([](const std::string&) { return StreamMap{}; });
    auto w = make("quiet", lib);
    EXPECT_EQ(lib->live_edge_seen, 2);
    Json info = w->info();
    EXPECT_EQ(info["status"], "starting");
    w->stop();
    w->start();
    ASSERT_TRUE(ev.wait_status("stopped", 10));
    EXPECT_EQ(ev.statuses, std::vector<std::string>{"stopped"});
    EXPECT_EQ(lib->checks, 0);
    EXPECT_EQ(w->info()["last_check"], 0.0);
    finish(w);
}

TEST_F(Watcher, LinkWithoutPluginEndsTheWatcher) {
    settings->update(Json{{"check_interval", 0}});
    auto lib = std::make_shared<FakeLibrary>(
        [](const std::string&) -> StreamMap { throw NoPluginError("No plugin can handle URL"); });
    auto w = make("nowhere", lib, [] { return 1234.5; });
    w->start();
    ASSERT_TRUE(ev.wait_status("error", 10));
    EXPECT_TRUE(eventually([&] { return w->finished(); }, 5));
    EXPECT_EQ(lib->checks, 1);
    Json info = w->info();
    std::vector<std::string> keys;
    for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "url", "platform", "enabled", "status", "error",
                                              "recording_seconds", "last_check", "title", "has_frame"}));
    EXPECT_EQ(info["status"], "error");
    EXPECT_EQ(info["error"], "This link is not supported");
    EXPECT_EQ(info["last_check"], 1234.5);
    EXPECT_EQ(info["enabled"], true);
    EXPECT_EQ(info["recording_seconds"], 0);
    EXPECT_EQ(info["has_frame"], false);
    finish(w);
    EXPECT_EQ(ev.statuses, std::vector<std::string>{"error"});
}

TEST_F(Watcher, FailedCheckTextStaysWhileLaterChecksFindTheChannelOffline) {
    settings->update(Json{{"check_interval", 0}});
    std::string longtext;
    for (int i = 0; i < 150; ++i) longtext += "é";  // 2 bytes each
    longtext += std::string(100, 'x');
    std::atomic<int> n{0};
    auto lib = std::make_shared<FakeLibrary>(
        [&](const std::string&) -> StreamMap {
            int k = n++;
            if (k == 0) throw std::runtime_error(longtext + "\xff");
            return {};
        },
        [] { return std::optional<std::string>("never asked while offline"); });
    auto w = make("flaky", lib);
    w->start();
    ASSERT_TRUE(ev.wait([&] { return ev.statuses.size() >= 3; }, 10));
    w->stop();
    ASSERT_TRUE(ev.wait_status("stopped", 10));
    std::string want = cut_codepoints(longtext, 200);
    EXPECT_EQ(count_codepoints(want), 200u);
    EXPECT_EQ(ev.statuses[0], "offline");
    EXPECT_EQ(ev.errors[0], want);
    EXPECT_EQ(ev.statuses[1], "offline");
    EXPECT_EQ(ev.errors[1], want);  // an offline check keeps the failed check's text
    EXPECT_EQ(ev.errors.back(), "");  // "stopped" clears it
    EXPECT_EQ(w->title(), "");
    finish(w);
}

TEST_F(Watcher, AFailedConnectionToTheSiteIsToldInOurWords) {
    settings->update(Json{{"check_interval", 0}});
    // streamlink's words when the site cannot be reached: the inner
    // exception, far longer than the record keeps.
    const std::string raw =
        "Unable to open URL: https://www.youtube.com/@brightfen/live (HTTPSConnectionPool(host='www.youtube.com', "
        "port=443): Max retries exceeded with url: /@brightfen/live (Caused by NewConnectionError('<urllib3."
        "connection.HTTPSConnection object at 0x7f3a5c1d2e90>: Failed to establish a new connection: [Errno -3] "
        "Temporary failure in name resolution')))";
    auto lib = std::make_shared<FakeLibrary>([&](const std::string&) -> StreamMap { throw std::runtime_error(raw); },
                                             [] { return std::optional<std::string>(); });
    auto w = make("offgrid", lib);
    w->start();
    ASSERT_TRUE(ev.wait([&] { return !ev.statuses.empty(); }, 10));
    w->stop();
    ASSERT_TRUE(ev.wait_status("stopped", 10));
    std::lock_guard<std::mutex> g(ev.m);
    EXPECT_EQ(ev.statuses[0], "offline");
    EXPECT_EQ(ev.errors[0], "The site could not be reached");
}

TEST_F(Watcher, StopEndsTheWaitBetweenChecksAtOnce) {
    auto lib = std::make_shared<FakeLibrary>([](const std::string&) { return StreamMap{}; });
    auto w = make("idle", lib);
    w->start();
    ASSERT_TRUE(ev.wait_status("offline", 10));
    double t0 = monotonic_now();
    w->stop();
    double stop_took = monotonic_now() - t0;
    ASSERT_TRUE(ev.wait_status("stopped", 5));
    EXPECT_LT(stop_took, 1.0);
    EXPECT_EQ(lib->checks, 1);
    finish(w);
}

// A whole broadcast fed faster than real time: every segment is announced
// once, in order, between on_live(rec) and on_live(none).
TEST_F(WatcherConcurrency, RecordsABroadcastIntoTenSecondSegments) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    auto variant = std::make_shared<ProcessVariant>(test_stream_command(ffmpeg(), 35, false));
    auto tall = std::make_shared<ProcessVariant>(std::vector<std::string>{"false"}, "must not be opened");
    auto lib = std::make_shared<FakeLibrary>(
        live_once({{"audio_only", tall}, {"1080p60", tall}, {"360p", variant}, {"best", tall}}),
        [] { return std::optional<std::string>("Evening \xff show"); });
    settings->update(Json{{"max_height", 720}});
    ev.on_seg_hook = [](size_t i) {
        if (i == 1) throw std::runtime_error("listener failed");
    };
    Json ch = {{"url", "https://example.invalid/x"}, {"name", "@Some.Chan"}, {"platform", "youtube"},
               {"enabled", false}};
    auto w = std::make_shared<ChannelWorker>(ch, *settings, ev.on_live(), ev.on_segment(), ev.on_status(), lib);
    all.push_back(w);
    w->start();
    ASSERT_TRUE(ev.wait([&] { return ev.statuses.size() >= 2; }, 60));
    EXPECT_EQ(ev.statuses, (std::vector<std::string>{"recording", "offline"}));
    EXPECT_EQ(ev.errors.back(), "");
    EXPECT_EQ(w->title(), "Evening \xef\xbf\xbd show");
    EXPECT_EQ(variant->opens, 1);
    EXPECT_EQ(tall->opens, 0);

    std::unique_lock<std::mutex> g(ev.m);
    // status:recording, live, seg x N, none, status:offline
    ASSERT_GE(ev.order.size(), 5u);
    EXPECT_EQ(ev.order[0], "status:recording");
    EXPECT_EQ(ev.order[1], "live");
    EXPECT_EQ(ev.order[ev.order.size() - 2], "none");
    EXPECT_EQ(ev.order.back(), "status:offline");
    ASSERT_EQ(ev.lives.size(), 2u);
    auto rec = ev.lives[0];
    ASSERT_TRUE(rec);
    EXPECT_EQ(ev.lives[1], nullptr);
    EXPECT_TRUE(rec->finalized.load());
    EXPECT_EQ(rec->folder.parent_path(), REC_DIR / "Some.Chan");

    auto segs = rec->segments();
    ASSERT_EQ(ev.segs.size(), segs.size());
    ASSERT_EQ(segs.size(), 4u);
    double want_start = 0;
    for (size_t i = 0; i < segs.size(); ++i) {
        EXPECT_EQ(ev.segs[i].path, segs[i].path);
        EXPECT_EQ(ev.segs[i].start, segs[i].start);
        EXPECT_NEAR(segs[i].start, want_start, 0.2);
        if (i + 1 < segs.size()) {
            EXPECT_NEAR(segs[i].end - segs[i].start, 10.0, 0.6);
        }
        want_start = segs[i].end;
        EXPECT_TRUE(fs::exists(segs[i].path));
    }
    EXPECT_NEAR(segs.back().end, 35.0, 0.6);
    // Which thread announced which row depends on timing (a slow build can
    // end the whole broadcast before the first poll); the split must hold.
    EXPECT_EQ(ev.announcement_split_problem(), "");
    EXPECT_EQ(video_width(segs[0].path), 640);
    ASSERT_TRUE(fs::exists(rec->folder / "live.jpg"));
    EXPECT_EQ(video_width((rec->folder / "live.jpg").string()), 640);
    EXPECT_FALSE(fs::exists(rec->folder / "live.tmp.jpg"));
    Json info = w->info();
    EXPECT_EQ(info["name"], "@Some.Chan");
    EXPECT_EQ(info["enabled"], false);
    EXPECT_EQ(info["has_frame"], false);  // no recording is current any more
    EXPECT_EQ(info["recording_seconds"], 0);
    g.unlock();
    finish(w);
}

TEST_F(Watcher, VariantThatCannotBeOpened) {
    REQUIRE_TOOL("ffmpeg");
    std::string why = "403 forbidden " + std::string(300, 'y');
    auto bad = std::make_shared<ProcessVariant>(std::vector<std::string>{"false"}, why);
    auto lib = std::make_shared<FakeLibrary>(live_once({{"best", bad}}));
    auto w = make("locked", lib);
    w->start();
    ASSERT_TRUE(ev.wait_status("offline", 30));
    std::string want = ("Could not open stream: " + why).substr(0, 200);
    {
        std::lock_guard<std::mutex> g(ev.m);
        EXPECT_EQ(ev.order, (std::vector<std::string>{"status:recording", "live", "none", "status:offline"}));
        EXPECT_EQ(ev.errors.back(), want);
        auto rec = ev.lives[0];
        for (auto& e : fs::directory_iterator(rec->folder)) {
            EXPECT_EQ(e.path().filename().string().rfind("seg_", 0), std::string::npos);
        }
    }
    EXPECT_EQ(w->error(), want);
    finish(w);
}

TEST_F(WatcherConcurrency, StopSetBeforeTheRecordingBegins) {
    REQUIRE_TOOL("ffmpeg");
    auto variant = std::make_shared<ProcessVariant>(test_stream_command(ffmpeg(), 20, false));
    std::shared_ptr<ChannelWorker> w;
    auto lib = std::make_shared<FakeLibrary>([&](const std::string&) -> StreamMap {
        w->stop();
        return {{"best", variant}};
    });
    w = make("late", lib);
    w->start();
    ASSERT_TRUE(ev.wait_status("stopped", 30));
    EXPECT_EQ(variant->opens, 1);
    {
        std::lock_guard<std::mutex> g(ev.m);
        EXPECT_EQ(ev.order,
                  (std::vector<std::string>{"status:recording", "live", "none", "status:offline", "status:stopped"}));
    }
    finish(w);
    EXPECT_TRUE(child_processes().empty());
}

TEST_F(Watcher, FfmpegMissingLeavesAnEmptyFolderAndTriesAgain) {
    settings->update(Json{{"check_interval", 0}});
    ToolsAt no_tools("/nonexistent", tmp / "nobin");
    auto variant = std::make_shared<ProcessVariant>(std::vector<std::string>{"false"});
    auto lib = std::make_shared<FakeLibrary>([&](const std::string&) -> StreamMap { return {{"best", variant}}; });
    // One fixed instant: every attempt starts in the same second.
    auto w = make("nofeed", lib, [] { return 1'800'000'000.0; });
    w->start();
    ASSERT_TRUE(ev.wait([&] { return ev.statuses.size() >= 3; }, 10));
    w->stop();
    ASSERT_TRUE(ev.wait_status("stopped", 10));
    {
        std::lock_guard<std::mutex> g(ev.m);
        EXPECT_EQ(ev.statuses[0], "offline");
        EXPECT_EQ(ev.errors[0], "ffmpeg not found");
        EXPECT_EQ(ev.order[0], "none");  // the recording was current and is dropped
        EXPECT_EQ(ev.order[1], "status:offline");
    }
    EXPECT_EQ(w->recording(), nullptr);
    EXPECT_EQ(variant->opens, 0);
    std::string stamp = local_time_text(1'800'000'000.0, "%Y%m%d-%H%M%S");
    fs::path chan = REC_DIR / "nofeed";
    EXPECT_TRUE(fs::is_directory(chan / stamp));
    EXPECT_TRUE(fs::is_directory(chan / (stamp + "-2")));  // same second: a folder of its own
    EXPECT_TRUE(fs::is_empty(chan / stamp));
    finish(w);
}

// stop() while bytes flow: it returns at once, the recording winds down on
// the watcher thread, its last segment is listed and announced, and no
// process or descriptor is left behind.
TEST_F(WatcherConcurrency, StopDuringARecording) {
    REQUIRE_TOOL("ffmpeg");
    int fds_before = open_descriptors();
    auto variant = std::make_shared<ProcessVariant>(test_stream_command(ffmpeg(), 120, true));
    auto lib = std::make_shared<FakeLibrary>([&](const std::string&) -> StreamMap { return {{"best", variant}}; });
    auto w = make("busy", lib);
    w->start();
    ASSERT_TRUE(ev.wait_status("recording", 30));
    // The recording runs a while: the seconds it counts and the media it
    // writes by the stop are checked below.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    auto rec = w->recording();
    ASSERT_TRUE(rec);
    // A cleanup pass now spares the folder of the running recording.
    cleanup_old(0, {});
    EXPECT_TRUE(fs::exists(rec->folder));
    EXPECT_EQ(w->info()["recording_seconds"].get<long long>() >= 2, true);

    double t0 = monotonic_now();
    w->stop();
    double took = monotonic_now() - t0;
    EXPECT_LT(took, 0.5);
    ASSERT_TRUE(ev.wait_status("stopped", 30));
    {
        std::lock_guard<std::mutex> g(ev.m);
        std::vector<std::string> tail(ev.order.end() - 3, ev.order.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"none", "status:offline", "status:stopped"}));
        ASSERT_GE(ev.segs.size(), 1u);
        EXPECT_EQ(ev.segs.size(), rec->segment_count());
        EXPECT_GT(ev.segs.back().end, 1.0);
    }
    EXPECT_TRUE(rec->finalized.load());
    finish(w);
    variant.reset();
    lib.reset();
    EXPECT_TRUE(child_processes().empty());
    EXPECT_EQ(open_descriptors(), fds_before);
}

// A channel name that is not a plain folder name never leads out of the
// recordings folder.
TEST_F(Watcher, UnsafeChannelNamesStayInsideTheRecordingsFolder) {
    ToolsAt no_tools("/nonexistent", tmp / "nobin");  // stops each attempt right after the folder is made
    for (const std::string name : {"..", "@...", "@", "a/../../b"}) {
        WatcherEvents local;
        auto variant = std::make_shared<ProcessVariant>(std::vector<std::string>{"false"});
        auto lib = std::make_shared<FakeLibrary>([&](const std::string&) -> StreamMap { return {{"best", variant}}; });
        Json ch = {{"url", "https://example.invalid/x"}, {"name", name}, {"platform", "youtube"}};
        auto w = std::make_shared<ChannelWorker>(ch, *settings, local.on_live(), local.on_segment(),
                                                 local.on_status(), lib);
        w->start();
        ASSERT_TRUE(local.wait_status("offline", 10)) << name;
        w->stop();
        ASSERT_TRUE(local.wait_status("stopped", 10)) << name;
        eventually([&] { return w->finished(); }, 5);
    }
    // Everything made lies two levels below REC_DIR, nothing beside it.
    int made = 0;
    for (auto& chan : fs::directory_iterator(REC_DIR)) {
        ASSERT_TRUE(chan.is_directory());
        for (auto& rec : fs::directory_iterator(chan.path())) {
            EXPECT_TRUE(rec.is_directory());
            ++made;
        }
    }
    EXPECT_EQ(made, 4);
    std::set<std::string> top;
    for (auto& e : fs::directory_iterator(tmp.path())) top.insert(e.path().filename().string());
    EXPECT_EQ(top, (std::set<std::string>{"recordings", "settings.json"}));
}

// The segmenter dies in the middle of a broadcast: the next write fails, the
// recording winds down normally, and the next check may start a new one.
TEST_F(WatcherConcurrency, SegmenterThatDiesEndsTheRecording) {
    REQUIRE_TOOL("ffmpeg");
    std::string real = ffmpeg();
    BASE_DIR = tmp / "prog";
    fs::create_directories(BASE_DIR / "bin");
    write_script(BASE_DIR / "bin" / "ffmpeg", "head -c 200000 >/dev/null\nexit 1\n");
    auto variant = std::make_shared<ProcessVariant>(test_stream_command(real, 60, false));
    auto lib = std::make_shared<FakeLibrary>(live_once({{"best", variant}}));
    auto w = make("crashy", lib);
    w->start();
    ASSERT_TRUE(ev.wait([&] { return ev.statuses.size() >= 2; }, 30));
    EXPECT_EQ(ev.statuses, (std::vector<std::string>{"recording", "offline"}));
    EXPECT_EQ(w->error(), "");
    {
        std::lock_guard<std::mutex> g(ev.m);
        EXPECT_TRUE(ev.segs.empty());
        EXPECT_EQ(ev.order.back(), "status:offline");
    }
    finish(w);
    EXPECT_TRUE(child_processes().empty());
}

// A broadcast whose first 15 s have no sound goes through the real
// segmenter as the stream library hands it over: the sound is recorded from
// the next key picture after it came, in step with the picture, and the
// recording's list and time line go on as one. Two ways of having no sound:
// pieces without a sound stream one after another, the later ones with it
// (as a stream library joins them), and one stream that names its sound from
// the start but carries none of it for 15 s (the segmenter cannot start on
// a sound it knows nothing of).
TEST_F(WatcherConcurrency, SoundThatComesLateIsRecorded) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    const fs::path src = tmp / "src";
    fs::create_directories(src);
    make_tone_ts(src / "whole.ts", 30, 30);
    ffmpeg_run({"-i", "whole.ts", "-c", "copy", "-f", "segment", "-segment_times", "15", "-segment_format", "mpegts",
                "part%d.ts"}, src);
    // The first piece without its sound, its picture keeping its packet id.
    ffmpeg_run({"-copyts", "-i", "part0.ts", "-map", "0:v", "-c", "copy", "-streamid", "0:256", "-muxdelay", "0",
                "-muxpreload", "0", "-f", "mpegts", "silent.ts"}, src);
    write_text(src / "joined.ts", read_text(src / "silent.ts") + read_text(src / "part1.ts"));
    ffmpeg_run({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=48000", "-t", "30", "-filter_complex",
                "[1:a]atrim=start=15,asetpts=PTS-STARTPTS+15/TB[a]", "-map", "0:v", "-map", "[a]", "-c:v", "libx264",
                "-preset", "veryfast", "-g", "30", "-c:a", "aac", "-max_interleave_delta", "0", "-f", "mpegts",
                "named.ts"}, src);

    for (const char* input : {"joined.ts", "named.ts"}) {
        SCOPED_TRACE(input);
        WatcherEvents ev;  // this run's own
        auto variant = std::make_shared<ProcessVariant>(std::vector<std::string>{"cat", (src / input).string()});
        Json ch = {{"url", "https://example.invalid/late"}, {"name", std::string("late-") + input[0]},
                   {"platform", "twitch"}};
        auto w = std::make_shared<ChannelWorker>(ch, *settings, ev.on_live(), ev.on_segment(), ev.on_status(),
                                                 std::make_shared<FakeLibrary>(live_once({{"best", variant}})));
        all.push_back(w);
        w->start();
        ASSERT_TRUE(ev.wait([&] { return ev.statuses.size() >= 2; }, 120));
        std::shared_ptr<Recording> rec;
        {
            std::lock_guard<std::mutex> g(ev.m);
            ASSERT_FALSE(ev.lives.empty());
            rec = ev.lives[0];
        }
        ASSERT_TRUE(rec && rec->finalized.load());

        std::vector<Segment> segs = rec->segments();
        ASSERT_GE(segs.size(), 4u);
        std::vector<std::string> listed, on_disk;
        double at = 0;
        for (const Segment& s : segs) {
            SCOPED_TRACE(s.path);
            listed.push_back(fs::path(s.path).filename().string());
            EXPECT_NEAR(s.start, at, 0.1) << "the time line has a hole or an overlap";
            at = s.end;
            auto spans = packet_spans(s.path);
            ASSERT_TRUE(spans.count("video"));
            if (s.start < 16.5) continue;  // before the sound came, and the piece up to its key picture
            ASSERT_TRUE(spans.count("audio")) << "no sound after it came";
            EXPECT_NEAR(spans["audio"].first, spans["video"].first, 0.25);
            EXPECT_NEAR(spans["audio"].last, spans["video"].last, 0.25);
        }
        EXPECT_NEAR(at, 30.0, 0.6);
        for (const auto& e : fs::directory_iterator(rec->folder)) {
            const std::string name = e.path().filename().string();
            if (e.path().extension() == ".ts") on_disk.push_back(name);
            EXPECT_TRUE(e.path().extension() != ".csv" || name == "index.csv") << name << " was left";
        }
        std::sort(on_disk.begin(), on_disk.end());
        EXPECT_EQ(listed, on_disk);
        for (size_t i = 0; i < listed.size(); ++i) {
            char want[32];
            std::snprintf(want, sizeof want, "seg_%06zu.ts", i);
            EXPECT_EQ(listed[i], want);
        }
        finish(w);
    }
}
