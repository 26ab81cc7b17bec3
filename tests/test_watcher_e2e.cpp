// End to end, offline: FFmpeg makes a live HLS stream, a local HTTP server on
// 127.0.0.1 serves it, and the watcher records it through the real streamlink
// and the real segmenter.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/live_hls.hpp"
#include "tests/render_support.hpp"
#include "tests/support/local_server.hpp"
#include "tests/support/test_support.hpp"
#include "tests/watcher_events.hpp"
#include "varnick/config/config.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/recorder/worker.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;
using namespace varnick;
using namespace varnick::test;

namespace {

constexpr int STREAM_SECONDS = 26;

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

struct Probe {
    int width = 0, height = 0;
};
Probe probe_video(const std::string& file) {
    RunResult r = run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "stream=width,height", "-of", "csv=p=0", file});
    Probe p;
    std::sscanf(r.out.c_str(), "%d,%d", &p.width, &p.height);
    return p;
}

class LiveHls : public ::testing::Test {
protected:
    void SetUp() override {
        set_data_dir(tmp / "data");
        fs::create_directories(REC_DIR);
        fs::create_directories(hls.path());
        settings = std::make_unique<Settings>(tmp / "data" / "settings.json");
        settings->update(Json{{"check_interval", 3600}});
    }
    void TearDown() override {
        if (worker) {
            worker->stop();
            eventually([&] { return worker->finished(); }, 30);
        }
        if (producer) producer->terminate();
    }

    // Starts FFmpeg writing a live HLS stream into the served folder; with
    // `master`, a master playlist with 720p and 360p variants. With
    // `sound_from`, the stream names its sound from the start but carries it
    // only from that second on.
    void start_producer(bool master, int sound_from = 0) {
        std::vector<std::string> a = {find_ffmpeg(), "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
                                      "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
                                      "-f", "lavfi", "-i", "sine=frequency=440",
                                      "-t", std::to_string(STREAM_SECONDS)};
        if (master) {
            for (const char* s : {"-filter_complex", "[0:v]split=2[a][b];[b]scale=640:360[b2]", "-map", "[a]", "-map",
                                  "[b2]", "-map", "1:a", "-map", "1:a"})
                a.push_back(s);
        } else if (sound_from > 0) {
            const std::string from = std::to_string(sound_from);
            for (const std::string& s : {std::string("-filter_complex"),
                                         "[0:v]scale=640:360[v];[1:a]atrim=start=" + from +
                                             ",asetpts=PTS-STARTPTS+" + from + "/TB[a]",
                                         std::string("-map"), std::string("[v]"), std::string("-map"),
                                         std::string("[a]"), std::string("-max_interleave_delta"), std::string("1")})
                a.push_back(s);
        } else {
            for (const char* s : {"-vf", "scale=640:360"}) a.push_back(s);
        }
        for (const char* s : {"-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-c:a", "aac", "-f", "hls",
                              "-hls_time", "2", "-hls_list_size", "6", "-hls_flags", "delete_segments+temp_file"})
            a.push_back(s);
        if (master) {
            for (const char* s : {"-var_stream_map", "v:0,a:0 v:1,a:1", "-master_pl_name", "master.m3u8",
                                  "-hls_segment_filename", "v%v_%03d.ts", "v%v.m3u8"})
                a.push_back(s);
        } else {
            a.push_back("live.m3u8");
        }
        SpawnOptions so;
        so.cwd = hls.path();
        so.out = StdStream::Null;
        so.err = StdStream::Null;
        producer = std::make_unique<Child>(a, so);
    }
    // Waits until the media playlist lists at least `n` segments.
    bool wait_playlist(const std::string& name, int n) {
        return eventually([&] {
            std::error_code ec;
            return fs::exists(hls / name, ec) && count_of(read_text(hls / name), "#EXTINF") >= n;
        }, 30);
    }
    void serve() {
        srv.server().set_mount_point("/", hls.path().string());
        srv.start();
    }

    // Records the channel at `url` and checks what every live recording must show.
    std::shared_ptr<Recording> record(const std::string& url) {
        Json ch = {{"url", url}, {"name", "localhls"}, {"platform", "twitch"}};
        worker = std::make_shared<ChannelWorker>(ch, *settings, ev.on_live(), ev.on_segment(), ev.on_status());
        EXPECT_EQ(worker->info()["status"], "starting");
        worker->start();
        // Whilst recording, the state entry counts seconds and shows a preview.
        EXPECT_TRUE(ev.wait_status("recording", 30));
        bool had_frame = false;
        eventually([&] {
            had_frame = worker->info()["has_frame"].get<bool>();
            return had_frame || worker->status() != "recording";
        }, 40);
        EXPECT_TRUE(had_frame);
        EXPECT_TRUE(ev.wait([&] { return ev.statuses.size() >= 2; }, STREAM_SECONDS + 40));

        std::lock_guard<std::mutex> g(ev.m);
        EXPECT_EQ(ev.statuses, (std::vector<std::string>{"recording", "offline"}));
        EXPECT_EQ(ev.errors.back(), "");
        EXPECT_EQ(ev.order.front(), "status:recording");
        EXPECT_EQ(ev.order[1], "live");  // before the first segment
        EXPECT_EQ(ev.order[ev.order.size() - 2], "none");  // after the last one
        EXPECT_EQ(ev.lives.size(), 2u);
        if (ev.lives.size() != 2 || !ev.lives[0]) return nullptr;
        auto rec = ev.lives[0];
        EXPECT_TRUE(rec->finalized.load());

        // Every row of the list announced once, in list order.
        auto segs = rec->segments();
        EXPECT_GE(segs.size(), 2u);
        EXPECT_EQ(ev.segs.size(), segs.size());
        for (size_t i = 0; i < segs.size() && i < ev.segs.size(); ++i) {
            EXPECT_EQ(ev.segs[i].path, segs[i].path);
            EXPECT_EQ(ev.segs[i].end, segs[i].end);
            if (i + 1 < segs.size() && even_segments) {
                EXPECT_NEAR(segs[i].end - segs[i].start, 10.0, 0.6);
            }
        }
        // The first ones came from the poll thread while recording; the rest
        // from the watcher thread once the poll thread had ended.
        if (!ev.segs.empty()) {
            EXPECT_NE(ev.segs.front().thread, ev.watcher_thread);
            EXPECT_TRUE(ev.segs.front().poll_thread_running);
            EXPECT_EQ(ev.announcement_split_problem(), "");
        }
        std::string rows = read_text(rec->folder / "index.csv");
        EXPECT_EQ(count_of(rows, "\n"), static_cast<int>(segs.size()));
        EXPECT_EQ(probe_video((rec->folder / "live.jpg").string()).width, 640);
        return rec;
    }

    TempDir tmp;
    TempDir hls;
    std::unique_ptr<Settings> settings;
    LocalServer srv;
    std::unique_ptr<Child> producer;
    WatcherEvents ev;
    std::shared_ptr<ChannelWorker> worker;
    bool even_segments = true;  // every segment but the last is 10 s long
};

}  // namespace

TEST_F(LiveHls, RecordsASingleVariantStream) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    REQUIRE_TOOL("streamlink");
    start_producer(false);
    serve();
    ASSERT_TRUE(wait_playlist("live.m3u8", 3));
    auto rec = record("hls://" + srv.base() + "/live.m3u8");
    ASSERT_TRUE(rec);
    EXPECT_EQ(worker->title(), "");  // the HLS plugin gives no title
    Probe p = probe_video(rec->segments().front().path);
    EXPECT_EQ(p.height, 360);
    worker->stop();
    EXPECT_TRUE(ev.wait_status("stopped", 10));
}

// A live channel that names its sound from the start but carries it only
// from its 12th second on, through the real stream library and segmenter:
// the recording has the picture from the start, and the sound, in step
// with it, from the next key picture after it came.
TEST_F(LiveHls, SoundThatComesLateIsRecordedFromWhenItCame) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    REQUIRE_TOOL("streamlink");
    start_producer(false, 12);
    serve();
    ASSERT_TRUE(wait_playlist("live.m3u8", 3));
    even_segments = false;
    auto rec = record("hls://" + srv.base() + "/live.m3u8");
    ASSERT_TRUE(rec);
    std::vector<Segment> segs = rec->segments();
    double at = segs.empty() ? 0 : segs.front().start;
    int with_sound = 0;
    for (const Segment& s : segs) {
        SCOPED_TRACE(s.path);
        EXPECT_NEAR(s.start, at, 0.1) << "the time line has a hole or an overlap";
        at = s.end;
        auto spans = packet_spans(s.path);
        EXPECT_TRUE(spans.count("video"));
        if (s.start < 13.5 || !spans.count("video")) continue;  // before the sound came and its key picture
        ASSERT_TRUE(spans.count("audio")) << "no sound after it came";
        EXPECT_NEAR(spans["audio"].first, spans["video"].first, 0.25);
        EXPECT_NEAR(spans["audio"].last, spans["video"].last, 0.25);
        ++with_sound;
    }
    EXPECT_GE(with_sound, 1);
    EXPECT_GT(at, 20.0);
}

TEST_F(LiveHls, PicksTheVariantByMaxHeight) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    REQUIRE_TOOL("streamlink");
    settings->update(Json{{"max_height", 480}});
    start_producer(true);
    serve();
    ASSERT_TRUE(wait_playlist("v1.m3u8", 3));
    auto rec = record("hls://" + srv.base() + "/master.m3u8");
    ASSERT_TRUE(rec);
    Probe p = probe_video(rec->segments().front().path);
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 360);  // "360p", not "720p" nor "best"
}

TEST_F(LiveHls, AVariantThatCannotBeOpened) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("streamlink");
    // The master playlist lists a variant whose own playlist is missing.
    write_text(hls / "master.m3u8",
               "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1280x720\nv0.m3u8\n");
    serve();
    Json ch = {{"url", "hls://" + srv.base() + "/master.m3u8"}, {"name", "broken"}, {"platform", "twitch"}};
    worker = std::make_shared<ChannelWorker>(ch, *settings, ev.on_live(), ev.on_segment(), ev.on_status());
    worker->start();
    ASSERT_TRUE(ev.wait_status("offline", 60));
    std::string err = worker->error();
    EXPECT_EQ(err.rfind("Could not open stream: ", 0), 0u) << err;
    EXPECT_NE(err.find("404"), std::string::npos) << err;
    EXPECT_LE(count_codepoints(err), 200u);
    std::lock_guard<std::mutex> g(ev.m);
    EXPECT_EQ(ev.order, (std::vector<std::string>{"status:recording", "live", "none", "status:offline"}));
}

TEST_F(LiveHls, AnUnreachablePlaylistIsAFailedCheck) {
    REQUIRE_TOOL("streamlink");
    serve();
    settings->update(Json{{"check_interval", 3600}});
    Json ch = {{"url", "hls://" + srv.base() + "/missing.m3u8"}, {"name", "gone"}, {"platform", "twitch"}};
    worker = std::make_shared<ChannelWorker>(ch, *settings, ev.on_live(), ev.on_segment(), ev.on_status());
    worker->start();
    ASSERT_TRUE(ev.wait_status("offline", 60));
    EXPECT_NE(worker->error().find("404"), std::string::npos) << worker->error();
    worker->stop();
    ASSERT_TRUE(ev.wait_status("stopped", 10));
}

TEST_F(LiveHls, ALinkNoPluginServes) {
    REQUIRE_TOOL("streamlink");
    Json ch = {{"url", "https://unknown-site.invalid/somebody"}, {"name", "nobody"}, {"platform", "twitch"}};
    worker = std::make_shared<ChannelWorker>(ch, *settings, ev.on_live(), ev.on_segment(), ev.on_status());
    worker->start();
    ASSERT_TRUE(ev.wait_status("error", 60));
    EXPECT_EQ(worker->error(), "This link is not supported");
    EXPECT_TRUE(eventually([&] { return worker->finished(); }, 5));
}

// The broadcaster's encoder dies: the playlist stays as it was, without its
// end mark. The recording ends after a short while without data, well before
// streamlink's own read time-out of a minute, and keeps what it had.
TEST_F(LiveHls, AStreamThatStopsWithoutItsEndMarkEndsTheRecording) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("streamlink");
    start_producer(false);
    serve();
    ASSERT_TRUE(wait_playlist("live.m3u8", 3));
    Json ch = {{"url", "hls://" + srv.base() + "/live.m3u8"}, {"name", "stalled"}, {"platform", "twitch"}};
    worker = std::make_shared<ChannelWorker>(ch, *settings, ev.on_live(), ev.on_segment(), ev.on_status());
    worker->start();
    ASSERT_TRUE(ev.wait_status("recording", 30));
    ASSERT_TRUE(eventually([&] {
        auto rec = worker->recording();
        std::error_code ec;
        return rec && fs::file_size(rec->folder / "seg_000000.ts", ec) > 0 && !ec;
    }, 30));
    producer->kill(SIGKILL);
    producer->wait();
    ASSERT_TRUE(ev.wait_status("offline", 45));
    std::lock_guard<std::mutex> g(ev.m);
    EXPECT_EQ(ev.statuses, (std::vector<std::string>{"recording", "offline"}));
    ASSERT_EQ(ev.lives.size(), 2u);
    EXPECT_TRUE(ev.lives[0]->finalized.load());
    EXPECT_GE(ev.lives[0]->segments().size(), 1u);
}

namespace {

// When the watcher finds the playlist of a broadcast whose encoder died
// without an end mark, before the broadcast comes back.
enum class Found {
    before_its_first_check,   // the watcher starts after the encoder died
    after_the_recording_ended,  // and later checks find the old playlist still served
    while_streamlink_waits,   // the recording still waits for data
};
struct Comeback {
    const char* name;
    Found found;
};
void PrintTo(const Comeback& c, std::ostream* os) { *os << c.name; }

class LiveHlsComeback : public LiveHls, public ::testing::WithParamInterface<Comeback> {};

}  // namespace

// The encoder dies; its playlist stays served without its end mark. Checks
// that find that playlist unchanged start no recording of its old segments.
// Then the broadcast comes back with its numbering from 0 again; the channel
// is checked only once the comeback has a few segments (the playlist stays
// frozen until then), and its recording begins with its first segment.
TEST_P(LiveHlsComeback, IsRecordedFromItsStartAndTheStalePlaylistIsNot) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("streamlink");
    constexpr double COMEBACK_FROM = 100;  // broadcast time of the comeback's start
    const Found found = GetParam().found;
    settings->update(Json{{"check_interval", 1}});
    LiveHlsChannel channel;
    channel.start();
    ASSERT_TRUE(channel.wait_playlist(3));
    Json ch = {{"url", channel.url()}, {"name", "comeback"}, {"platform", "twitch"}};
    worker = std::make_shared<ChannelWorker>(ch, *settings, ev.on_live(), ev.on_segment(), ev.on_status());
    auto count = [&](const std::string& status) {
        std::lock_guard<std::mutex> g(ev.m);
        return std::count(ev.statuses.begin(), ev.statuses.end(), status);
    };
    auto offline_checks = [&](long n) {
        return ev.wait([&] { return std::count(ev.statuses.begin(), ev.statuses.end(), "offline") >= n; }, 45);
    };

    if (found == Found::before_its_first_check) {
        ASSERT_TRUE(channel.kill());
        channel.freeze_playlist();
        worker->start();
        ASSERT_TRUE(offline_checks(3));
    } else {
        worker->start();
        ASSERT_TRUE(ev.wait_status("recording", 30));
        auto first = worker->recording();
        ASSERT_TRUE(first);
        ASSERT_TRUE(eventually([&] {
            std::error_code ec;
            return fs::file_size(first->folder / "seg_000000.ts", ec) > 0 && !ec;
        }, 30));
        ASSERT_TRUE(channel.kill());
        channel.freeze_playlist();
        // After its recording has ended, a few checks find the old playlist.
        if (found == Found::after_the_recording_ended) {
            ASSERT_TRUE(offline_checks(4));
        }
    }
    const long recordings = found == Found::before_its_first_check ? 0 : 1;
    channel.come_back(COMEBACK_FROM);
    ASSERT_TRUE(channel.wait_playlist(4));
    EXPECT_EQ(count("recording"), recordings) << "a recording of the old playlist began";
    size_t lives_before;
    {
        std::lock_guard<std::mutex> g(ev.m);
        lives_before = ev.lives.size();
    }
    channel.thaw_playlist();

    std::shared_ptr<Recording> back;
    ASSERT_TRUE(ev.wait([&] {
        for (size_t i = lives_before; i < ev.lives.size() && !back; ++i) back = ev.lives[i];
        return back != nullptr;
    }, 60)) << "no recording of the comeback";
    ASSERT_TRUE(eventually([&] { return back->segment_count() >= 1; }, 40));
    const double t = tone_time(back->segments().front().path);
    EXPECT_GE(t, COMEBACK_FROM - 0.5);
    EXPECT_LT(t, COMEBACK_FROM + 1.0) << "the comeback's recording begins later than its start";
    EXPECT_EQ(count("recording"), recordings + 1);
}

INSTANTIATE_TEST_SUITE_P(Broadcast, LiveHlsComeback,
                         ::testing::Values(Comeback{"FoundBeforeItsFirstCheck", Found::before_its_first_check},
                                           Comeback{"AfterTheRecordingEnded", Found::after_the_recording_ended},
                                           Comeback{"WhileStreamlinkStillWaits", Found::while_streamlink_waits}),
                         [](const ::testing::TestParamInfo<Comeback>& info) { return info.param.name; });
