// The whole live road in one process, with the program's own parts only:
// FFmpeg broadcasts a live HLS channel on 127.0.0.1, a local secure-websocket
// peer plays its Twitch chat, and the engine records the channel through
// streamlink and the segmenter, turns a chat burst and the user's own picks
// into cuts, and the render worker makes the clips.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "tests/live_hls.hpp"
#include "tests/render_support.hpp"
#include "tests/support/local_server.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/ws_peer.hpp"
#include "varnick/config/config.hpp"
#include "varnick/engine/engine.hpp"
#include "varnick/log.hpp"
#include "varnick/platform/http.hpp"

namespace fs = std::filesystem;
using namespace varnick;
using namespace varnick::test;

namespace {

constexpr const char* NAME = "quill_harbor";
constexpr double BEFORE = 2;  // "clip_before"
constexpr double AFTER = 2;   // "clip_after"

// Never freed: the engine's threads use it to the end of the process, as in
// the program itself.
Engine* live_engine = nullptr;

// The clips of the store made from moments of `source`, oldest first.
std::vector<Json> clips_from(const Engine& engine, const std::string& source) {
    std::vector<Json> out;
    for (const Json& c : engine.store().list())
        if (c.value("source", "") == source) out.insert(out.begin(), c);
    return out;
}

bool settled(const Json& clip) { return clip["status"] == "ready" || clip["status"] == "failed"; }

bool all_settled(const Engine& engine, size_t count) {
    Json clips = engine.store().list();
    if (clips.size() < count) return false;
    for (const Json& c : clips)
        if (!settled(c)) return false;
    return true;
}

Json state_of_channel(const Engine& engine) {
    Json st = engine.state();
    return st["channels"].empty() ? Json() : st["channels"][0];
}

// What every finished clip shows: "ready", a vertical video of the export
// size and of the clip's length, its still, and the cut folder tidied.
void expect_ready(const Json& clip, double length) {
    SCOPED_TRACE(clip.dump());
    ASSERT_EQ(clip["status"], "ready") << clip["error"];
    fs::path dir = clip_dir(clip["id"].get<std::string>());
    Json probe = ffprobe_json(dir / "vertical.mp4");
    Json video = stream_of(probe, "video");
    ASSERT_FALSE(video.is_null());
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["width"], 270);
    EXPECT_EQ(video["height"], 480);
    EXPECT_FALSE(stream_of(probe, "audio").is_null());
    EXPECT_NEAR(format_duration(probe), length, 0.5);
    EXPECT_NEAR(clip["duration"].get<double>(), length, 0.5);
    EXPECT_TRUE(fs::exists(dir / "thumb.jpg"));
    EXPECT_FALSE(fs::exists(dir / "parts.txt"));
    EXPECT_EQ(clip["channel"], NAME);
    EXPECT_EQ(clip["origin"]["kind"], "live");
    EXPECT_EQ(clip["origin"]["t"], clip["moment_time"]);
}

// The clip's cut lies where the recording's time mapping puts its window:
// "source.mp4" starts `before` + PAD seconds before the moment on the
// broadcast's own time line (read from its tone), and the vertical video at
// the clip's "in" point.
void expect_window(const Json& clip, const Recording& rec, double before) {
    SCOPED_TRACE(clip.dump());
    std::vector<Segment> segs = rec.segments();
    ASSERT_FALSE(segs.empty());
    std::optional<double> moment = rec.stream_time(clip["moment_time"].get<double>());
    ASSERT_TRUE(moment);
    const double t0 = *moment - before - PAD;
    ASSERT_GE(t0, segs.front().start);  // the whole window was recorded
    const double broadcast_at_first = tone_time(segs.front().path) - segs.front().start;
    fs::path dir = clip_dir(clip["id"].get<std::string>());
    const double source_start = tone_time(dir / "source.mp4");
    // The source starts at the key frame before the window, and "in" moved
    // with it: the window begins PAD before "in". The mapping of wall-clock
    // to stream time is smoothed over the segments' arrival: a second and a
    // half either way.
    EXPECT_NEAR(source_start + clip["in"].get<double>() - PAD, broadcast_at_first + t0, 1.5);
    EXPECT_NEAR(tone_time(dir / "vertical.mp4"), source_start + clip["in"].get<double>(), 0.3);
}

}  // namespace

TEST(LiveEngine, ChatBurstAndOwnPicksBecomeClipsAlsoWhenTheBroadcastEnds) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    REQUIRE_TOOL("streamlink");
    REQUIRE_WS_PEER();
    TempDir data;
    set_data_dir(data.path());
    fs::create_directories(REC_DIR);
    fs::create_directories(CLIP_DIR);
    open_log_file(data / "app.log");
    const fs::path saved_base = BASE_DIR;
    BASE_DIR = program_dir();
    set_default_ca_file(test_ca().ca_cert.string());
    WsPeer peer;
    set_endpoint("twitch_chat", peer.url());

    // The broadcast is on the air before the engine starts. Its segments are
    // held back until the chat has a past (below).
    LiveHlsChannel hls;
    hls.start();
    ASSERT_TRUE(hls.wait_playlist(2));
    hls.hold_segments();
    Json settings = {
        {"channels", Json::array({{{"url", hls.url()}, {"name", NAME}, {"platform", "twitch"}, {"enabled", true}}})},
        {"check_interval", 3600},
        {"clip_before", BEFORE},
        {"clip_after", AFTER},
        {"captions", false},
        {"export_height", 480}};
    write_text(data / "settings.json", settings.dump());

    // The engine's clock is the wall clock, moved on once (below).
    auto moved = std::make_shared<std::atomic<double>>(0.0);
    EngineParts parts;
    parts.settings_file = data / "settings.json";
    parts.clock = [moved] { return wall_now() + moved->load(); };
    live_engine = new Engine(std::move(parts));
    Engine& engine = *live_engine;
    engine.start();

    // The channel goes live: its recording becomes current and its chat
    // reader logs in to the peer.
    std::shared_ptr<ChannelRuntime> rt = engine.find_runtime(NAME);
    ASSERT_TRUE(rt);
    ASSERT_TRUE(eventually([&] { return rt->recording() != nullptr; }, 120));
    std::shared_ptr<Recording> rec = rt->recording();
    peer.expect("open", 60);
    bool joined = false;
    for (int i = 0; i < 8 && !joined; ++i) joined = peer.expect("text", 60)["data"] == "JOIN #quill_harbor";
    ASSERT_TRUE(joined);
    ASSERT_TRUE(eventually([&] { return state_of_channel(engine)["chat_connected"] == true; }, 60));

    // A burst is measured against the chat of the minute before it. One line
    // now, then the engine's clock moves on 65 seconds, before the first
    // segment gives the recording its time mapping: from then on chat,
    // recording and engine share the moved clock, and the first line lies
    // more than a minute back.
    peer.send(":alice!alice@alice.tmi.twitch.tv PRIVMSG #quill_harbor :hello everyone\r\n");
    ASSERT_TRUE(eventually([&] { return !rt->spikes.top_words(0, INT64_MAX).empty(); }, 60));
    ASSERT_FALSE(rec->offset());
    moved->store(65.0);
    hls.release_segments();

    // With thirty seconds recorded (so both windows lie inside the
    // recording): the user's own clip, then a chat burst.
    ASSERT_TRUE(eventually([&] { return rec->covered_until().value_or(0) >= 30; }, 120));
    Json ch = state_of_channel(engine);
    EXPECT_EQ(ch["status"], "recording");
    EXPECT_EQ(ch["error"], "");
    EXPECT_EQ(ch["chat_connected"], true);
    EXPECT_EQ(ch["has_frame"], true);
    engine.clip_now(NAME);
    const double burst = engine.now();
    peer.command({{"cmd", "flood"}, {"rate", 20}, {"seconds", 2}, {"channel", NAME}});
    ASSERT_TRUE(eventually([&] { return !clips_from(engine, "chat").empty(); }, 60));
    ASSERT_TRUE(eventually([&] { return all_settled(engine, 2); }, 240));

    std::vector<Json> manual = clips_from(engine, "manual");
    std::vector<Json> chat = clips_from(engine, "chat");
    ASSERT_EQ(manual.size(), 1u);
    ASSERT_EQ(chat.size(), 1u);
    EXPECT_EQ(engine.store().size(), 2u);  // the steady tone makes no audio moment
    // The chat moment is set a few seconds before the burst and carries its words.
    EXPECT_GT(chat[0]["moment_time"].get<double>(), burst - 12);
    EXPECT_LT(chat[0]["moment_time"].get<double>(), burst);
    EXPECT_EQ(chat[0]["detail"].get<std::string>().rfind("chat x", 0), 0u);
    EXPECT_NE(std::find(chat[0]["words"].begin(), chat[0]["words"].end(), "kekw"), chat[0]["words"].end())
        << chat[0]["words"];
    for (const Json& c : {manual[0], chat[0]}) {
        expect_ready(c, BEFORE + AFTER);
        // PAD into the window, which starts up to a key-frame interval (1 s
        // here) into the source.
        EXPECT_GE(c["in"].get<double>(), PAD);
        EXPECT_LT(c["in"].get<double>(), PAD + 1.0);
    }
    // The window, after the stretch from the key frame before it.
    auto window_length = [](const Json& c) { return c["source_duration"].get<double>() - (c["in"].get<double>() - PAD); };
    EXPECT_NEAR(window_length(manual[0]), BEFORE + 5 + AFTER + 2 * PAD, 0.6);
    EXPECT_NEAR(window_length(chat[0]), BEFORE + AFTER + 2 * PAD, 0.6);
    expect_window(manual[0], *rec, BEFORE + 5);
    expect_window(chat[0], *rec, BEFORE);

    // The broadcast ends while a cut waits for the end of its window: the
    // recording ends, and the cut is made from what was recorded.
    engine.settings().update(Json{{"clip_after", 20}});
    engine.clip_now(NAME);
    ASSERT_EQ(engine.pending_count(), 1u);
    ASSERT_TRUE(hls.end());
    ASSERT_TRUE(eventually([&] { return engine.pending_count() == 0; }, 120));
    EXPECT_TRUE(rec->finalized.load());  // handed over because the recording had ended
    ASSERT_TRUE(eventually([&] { return all_settled(engine, 3); }, 240));
    manual = clips_from(engine, "manual");
    ASSERT_EQ(manual.size(), 2u);
    const Json& last = manual[1];
    const double moment = *rec->stream_time(last["moment_time"].get<double>());
    const double recorded_to = *rec->covered_until();
    EXPECT_LT(recorded_to, moment + 20 + PAD);  // the window's end was never recorded
    const double cut = recorded_to - (moment - (BEFORE + 5) - PAD);
    EXPECT_NEAR(window_length(last), cut, 1.0);
    const double in = last["in"].get<double>();
    expect_ready(last, std::min(last["source_duration"].get<double>(), in + BEFORE + 20) - in);
    expect_window(last, *rec, BEFORE + 5);

    // The channel is offline, its chat reader gone; the peer saw it close.
    ASSERT_TRUE(eventually([&] { return state_of_channel(engine)["status"] == "offline"; }, 60));
    ch = state_of_channel(engine);
    EXPECT_EQ(ch["error"], "");
    EXPECT_EQ(ch["chat_connected"], false);
    EXPECT_EQ(ch["chat_rate"], 0);
    EXPECT_EQ(rt->recording(), nullptr);
    EXPECT_EQ(peer.expect("closed", 30)["code"], 1000);

    flush_log();
    std::string log = read_text(data / "app.log");
    EXPECT_NE(log.find("engine: moment on quill_harbor: clipped by you"), std::string::npos) << log;
    EXPECT_NE(log.find("engine: moment on quill_harbor: chat x"), std::string::npos) << log;
    EXPECT_EQ(log.find("failed"), std::string::npos) << log;

    // Removed, the channel's watcher ends; nothing is left waiting.
    engine.remove_channel(NAME);
    ASSERT_TRUE(eventually([&] { return rt->worker->finished(); }, 60));
    EXPECT_EQ(engine.state()["queue"], 0);
    EXPECT_TRUE(engine.state()["channels"].empty());
    clear_endpoints();
    set_default_ca_file("");
    BASE_DIR = saved_base;
}
