// The web API's routes for channels and state, settings and window actions,
// and the clip list, deletion, reveal and download, served by the real HTTP
// server on 127.0.0.1 over a real engine whose live-stream library, chat
// readers, render queue and scan list are fakes. Each table sends real
// requests and checks the answers; the checks after each table look at what
// the requests changed (settings file, channel runtimes, clip folders).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "tests/engine_fakes.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/http_table.hpp"
#include "tests/support/tools_at.hpp"
#include "tests/support/test_support.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/server/create_app.hpp"
#include "varnick/server/http_server.hpp"
#include "varnick/server/routes_clips.hpp"
#include "varnick/server/rules.hpp"

namespace fs = std::filesystem;
using namespace varnick;
using namespace varnick::test;

namespace {

const Json NOT_FOUND = detail("Not Found");
const Json OK = Json{{"ok", true}};
// The same text is expected for a channel that is switched off, one that is not live and one that
// is not in the list.
const char* NOT_RECORDING = "That channel is not recording right now";

// A clip record as the clip store keeps it.
Json clip_record(const std::string& id, const Json& fields = Json::object()) {
    // The defaults describe a finished clip: it runs from 8 to 20, which gives the duration of 12,
    // and it was created 30 seconds after its moment. `fields` replaces single values.
    Json r = {{"id", id},         {"channel", "rivermoth"}, {"created", 1700000000.0}, {"moment_time", 1699999970.0},
              {"score", 6.4},     {"source", "chat"},       {"detail", "chat x4.2"},   {"words", Json::array()},
              {"status", "ready"}, {"error", ""},           {"in", 8},                 {"out", 20.0},
              {"layout", "blur"}, {"crop_box", nullptr},    {"face_box", nullptr},     {"game_box", nullptr},
              {"split_ratio", 0.4}, {"title", ""},          {"remove_silence", nullptr}, {"favorite", false},
              {"duration", 12.0}, {"origin", nullptr}};
    // A key the record already has keeps its place and a new one goes to the end, which matters
    // where a test compares whole records.
    for (const auto& [k, v] : fields.items()) r[k] = v;
    return r;
}

// Writes a clip folder the way the program keeps it; `files` are extra files.
void write_clip(const Json& record, const std::vector<std::pair<std::string, std::string>>& files = {}) {
    // The folder is named after the record's id. The tests write their clips before serve(), so
    // that the store finds them when the engine is made.
    fs::path folder = CLIP_DIR / record["id"].get<std::string>();
    fs::create_directories(folder);
    write_text(folder / "meta.json", record.dump(2));
    for (const auto& [name, content] : files) write_text(folder / name, content);
}

// Reads the file and not the store, so a test sees what was really saved.
Json meta_of(const std::string& id) { return Json::parse(read_text(CLIP_DIR / id / "meta.json")); }

// A transcript whose words start every second from 9 s on.
std::string captions_json(const std::vector<std::string>& words) {
    // The times fit the default clip of clip_record(): five words start at 9, 10, 11, 12 and 13
    // and the last one ends at 13.5, all between 8 and 20.
    Json list = Json::array();
    double t = 9;
    for (const auto& w : words) {
        list.push_back({{"w", w}, {"s", t}, {"e", t + 0.5}});
        t += 1;
    }
    return Json{{"language", "en"}, {"words", list}}.dump();
}

// Serves the web application over the engine of EngineTest. A test first prepares what the engine
// finds at its start, such as clip folders or the fake library, then calls serve() once, and only
// then sends requests to `port`.
class ApiRoutes : public EngineTest {
protected:
    // Runs the base set-up first and then makes the program folder with its page and an empty
    // folder for fake tools, before ToolsAt is given both.
    void SetUp() override {
        EngineTest::SetUp();
        fs::create_directories(program / "varnick" / "ui");
        write_text(program / "varnick" / "ui" / "index.html", "<p>page</p>");
        fs::create_directories(fake_bin);
        const char* path = std::getenv("PATH");
        // fake_bin comes first in the search path, so a script that a test puts there is found
        // before an installed program of that name.
        tools = std::make_unique<ToolsAt>(fake_bin.string() + ":" + (path ? path : "/usr/bin:/bin"), program);
    }
    // The server stops first, because its handlers use the engine that the base class takes down.
    // The tool paths are let go last, when nothing that might look up a tool is running. A test
    // that never called serve() has no server to stop.
    void TearDown() override {
        if (server) server->stop();
        EngineTest::TearDown();
        tools.reset();
    }

    // Makes the engine on `settings_file`, starts its parts (without the
    // engine thread) and serves its web application on a free port.
    int serve(Json settings_file = nullptr) {
        // The parameter hides the method settings_file() in here. The engine must exist and have
        // its parts before the application is created on it.
        make(std::move(settings_file));
        engine->_start_parts();
        server = std::make_unique<server::HttpServer>(server::create_app(*engine));
        // Port 0 lets the system choose a free port, so tests can run side by side; the number is
        // known only after bind().
        port = server->bind(0);
        server->start();
        return port;
    }

    HttpAnswer get(const std::string& target) { return send_request(port, {.target = target}); }
    // Parses the file anew at each call and throws if it is missing, so callers make sure first
    // that it exists.
    Json settings_file() { return Json::parse(read_text(dir / "settings.json")); }
    // Gives the names in stored order; a file without a channel list counts as an empty one.
    Json channel_names() {
        Json out = Json::array();
        for (const Json& c : settings_file().value("channels", Json::array())) out.push_back(c["name"]);
        return out;
    }

    // These initializers run when the fixture is constructed, before SetUp(), so they rely on
    // `dir` being set by the base class's constructor.
    fs::path program = dir / "program";
    fs::path fake_bin = dir / "fake-bin";
    std::unique_ptr<ToolsAt> tools;
    std::unique_ptr<server::HttpServer> server;
    int port = 0;
};

Json channel(const std::string& platform, const std::string& name, bool enabled = true) {
    std::string url = platform == "twitch" ? "https://www.twitch.tv/" + name : "https://kick.com/" + name;
    return Json{{"url", url}, {"name", name}, {"platform", platform}, {"enabled", enabled}};
}

// The state entry of a channel that is switched off. It has ten keys; title and has_frame, which a
// running channel also shows, are missing.
Json paused(const Json& ch) {
    return Json{{"name", ch["name"]},  {"url", ch["url"]},           {"platform", ch["platform"]},
                {"enabled", false},   {"status", "paused"},         {"error", ""},
                {"recording_seconds", 0}, {"chat_connected", false}, {"chat_rate", 0},
                {"last_check", 0}};
}

}  // namespace

// Takes two channels through their whole life: refused requests, adding, switching off, clip and
// frame requests while nothing records, and removal. The steps build on each other, so their order
// matters.
TEST_F(ApiRoutes, StateAndChannels) {
    serve();
    const Json app = {{"name", "Lumaret"}, {"version", "0.1.0"}};
    // The server's own address as a browser would send it; a change that carries this origin is
    // accepted further down.
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    const Json river = {{"url", "https://www.twitch.tv/rivermoth"}, {"name", "rivermoth"}, {"platform", "twitch"},
                        {"enabled", true}};
    // Each case lists the request, the status, the JSON answer, the exact body text and the
    // headers; std::nullopt leaves a part unchecked. The cases refused with 403 carry a good
    // channel link, so the sender must be the reason.
    const HttpCase empty_and_refusals[] = {
        {{.target = "/api/state"}, 200,
         Json{{"channels", Json::array()}, {"queue", 0}, {"scanning", Json::array()}, {"app", app}}, std::nullopt,
         {NO_CACHE}},
        // refused before anything changes: other sites, bad bodies, links that are not channels
        {{.method = "POST", .target = "/api/channels", .headers = {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}},
          .body = R"({"url":"https://www.twitch.tv/rivermoth"})"},
         403, detail("Forbidden"), std::nullopt, {NO_CACHE}},
        {{.method = "POST", .target = "/api/channels", .headers = {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}},
          .body = R"({"url":"https://www.twitch.tv/rivermoth"})"},
         403, detail("Forbidden")},
        {{.method = "POST", .target = "/api/channels", .headers = {{"Content-Type", "application/json"}, {"Host", "rebound.example:" + std::to_string(port)}},
          .body = R"({"url":"https://www.twitch.tv/rivermoth"})", .host = false},
         403, detail("Forbidden")},
        {{.method = "POST", .target = "/api/channels", .headers = JSON_TYPE, .body = "{}"}, 422,
         Json{{"detail", {missing({"body", "url"}, Json::object())}}}, std::nullopt, {NO_CACHE}},
        {{.method = "POST", .target = "/api/channels", .headers = JSON_TYPE, .body = R"({"url":5})"}, 422,
         Json{{"detail",
               {{{"type", "string_type"}, {"loc", {"body", "url"}}, {"msg", "Input should be a valid string"}, {"input", 5}}}}}},
        {{.method = "POST", .target = "/api/channels"}, 422, Json{{"detail", {missing(Json::array({"body"}), nullptr)}}}},
        {{.method = "POST", .target = "/api/channels", .headers = JSON_TYPE, .body = R"({"url":"https://example.com/rivermoth"})"},
         400, detail("Paste a Twitch, Kick or YouTube channel link"), std::nullopt, {NO_CACHE}},
        {{.method = "POST", .target = "/api/channels", .headers = JSON_TYPE, .body = R"({"url":"https://www.twitch.tv/"})"},
         400, detail("Paste a Twitch, Kick or YouTube channel link")},
        // wrong methods and near-miss paths
        {{.method = "DELETE", .target = "/api/state"}, 405, detail("Method Not Allowed"), std::nullopt,
         {NO_CACHE, {"Allow", "GET, HEAD"}}},
        {{.method = "PUT", .target = "/api/channels"}, 405, detail("Method Not Allowed"), std::nullopt, {{"Allow", "GET, HEAD"}}},
        {{.target = "/api/channels"}, 404, NOT_FOUND, std::nullopt, {NO_CACHE}},
        {{.target = "/api/state/"}, 404, NOT_FOUND, std::nullopt, {NO_CACHE, {"Location", ABSENT}}},
        {{.method = "DELETE", .target = "/api/channels/a%2Fb"}, 405, detail("Method Not Allowed")},
    };
    // The cases run in order against one engine, and the two checks after them show that no
    // refusal left a channel behind.
    for (const auto& c : empty_and_refusals) check_case(port, c);
    EXPECT_TRUE(engine->runtimes().empty());
    EXPECT_EQ(channel_names(), Json::array());

    // Added as the link says, then refused as a duplicate whatever the letter case of the link.
    check_case(port, {{.method = "POST", .target = "/api/channels", .headers = JSON_TYPE,
                       .body = R"({"url":"https://www.twitch.tv/RiverMoth","more":1})"},
                      200, river, std::nullopt, {NO_CACHE}});
    check_case(port, {{.method = "POST", .target = "/api/channels", .headers = {{"Content-Type", "application/json"}, {"Origin", origin}},
                       .body = R"({"url":"kick.com/nightowl"})"},
                      200, channel("kick", "nightowl")});
    // The text is kept to show that a refused duplicate leaves the file as it was, byte for byte.
    std::string before = read_text(dir / "settings.json");
    check_case(port, {{.method = "POST", .target = "/api/channels", .headers = JSON_TYPE, .body = R"({"url":"twitch.tv/rivermoth"})"},
                      400, detail("That channel is already in your list")});
    EXPECT_EQ(read_text(dir / "settings.json"), before);
    EXPECT_EQ(channel_names(), Json({"rivermoth", "nightowl"}));
    // An assertion that ends the test, since the checks below index the channel list by position.
    ASSERT_EQ(engine->runtimes().size(), 2u);

    Json state = get("/api/state").json();
    ASSERT_EQ(state["channels"].size(), 2u);
    // This reference points into `state`, which is assigned again further down, so it must not be
    // used after that.
    const Json& first = state["channels"][0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : first.items()) keys.push_back(k);
    // Compares the names in order, so moving a field in the answer fails the test just as a
    // missing one does.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "url", "platform", "enabled", "status", "error",
                                              "recording_seconds", "last_check", "title", "has_frame",
                                              "chat_connected", "chat_rate"}));
    EXPECT_EQ(first["name"], "rivermoth");
    EXPECT_EQ(first["has_frame"], false);
    EXPECT_EQ(state["app"], app);

    // Switched off: no runtime, a paused entry at the end; unknown names change nothing.
    const HttpCase switches[] = {
        {{.method = "POST", .target = "/api/channels/rivermoth/toggle", .headers = JSON_TYPE, .body = R"({"enabled":false})"},
         200, OK, std::nullopt, {NO_CACHE}},
        {{.method = "POST", .target = "/api/channels/RiverMoth/toggle", .headers = JSON_TYPE, .body = R"({"enabled":true})"},
         200, OK},
        {{.method = "POST", .target = "/api/channels/some%20one/toggle", .headers = JSON_TYPE, .body = R"({"enabled":true})"},
         200, OK},
        {{.method = "POST", .target = "/api/channels/rivermoth/toggle", .headers = JSON_TYPE, .body = R"({"enabled":"no"})"},
         422,
         Json{{"detail",
               {{{"type", "bool_type"}, {"loc", {"body", "enabled"}}, {"msg", "Input should be a valid boolean"}, {"input", "no"}}}}}},
        {{.method = "POST", .target = "/api/channels/rivermoth/toggle", .headers = JSON_TYPE, .body = "{}"}, 422,
         Json{{"detail", {missing({"body", "enabled"}, Json::object())}}}},
        {{.method = "DELETE", .target = "/api/channels/nobody"}, 200, OK, std::nullopt, {NO_CACHE}},
        {{.method = "DELETE", .target = "/api/channels/nightowl", .headers = {{"Origin", "http://localhost:1"}}}, 403,
         detail("Forbidden")},
    };
    // Only the first request has an effect. "RiverMoth" with a capital is an unknown name to the
    // toggle, so it does not switch the channel on again, and the deletion of nightowl is refused
    // because of its origin.
    for (const auto& c : switches) check_case(port, c);
    // The stored list keeps its order and its entries; only the enabled flag differs.
    EXPECT_EQ(channel_names(), Json({"rivermoth", "nightowl"}));
    EXPECT_EQ(settings_file()["channels"][0]["enabled"], false);
    ASSERT_EQ(engine->runtimes().size(), 1u);
    state = get("/api/state").json();
    ASSERT_EQ(state["channels"].size(), 2u);
    // In the state the running channel comes first, although rivermoth is still first in the
    // settings file.
    EXPECT_EQ(state["channels"][0]["name"], "nightowl");
    EXPECT_EQ(state["channels"][1], paused(river));

    // Nothing is being recorded: no clip now, no preview picture.
    const HttpCase idle[] = {
        {{.method = "POST", .target = "/api/channels/rivermoth/clip"}, 400, detail(NOT_RECORDING), std::nullopt, {NO_CACHE}},
        {{.method = "POST", .target = "/api/channels/nightowl/clip"}, 400, detail(NOT_RECORDING)},
        {{.method = "POST", .target = "/api/channels/nobody/clip"}, 400, detail(NOT_RECORDING)},
        {{.target = "/api/channels/rivermoth/frame"}, 404, NOT_FOUND, std::nullopt, {NO_CACHE}},
        {{.target = "/api/channels/nightowl/frame"}, 404, NOT_FOUND},
        {{.target = "/api/channels/nobody/frame"}, 404, NOT_FOUND},
        {{.method = "HEAD", .target = "/api/channels/nightowl/frame"}, 404},
    };
    for (const auto& c : idle) check_case(port, c);
    // None of the refused clip requests left a record in the store.
    EXPECT_EQ(engine->store().size(), 0u);

    // Removed, running or not.
    for (const char* name : {"nightowl", "rivermoth"})
        check_case(port, {{.method = "DELETE", .target = std::string("/api/channels/") + name}, 200, OK});
    // rivermoth was switched off and had no runtime, so this also covers removing a channel that
    // exists only in the settings.
    EXPECT_EQ(channel_names(), Json::array());
    EXPECT_TRUE(engine->runtimes().empty());
    EXPECT_EQ(get("/api/state").json()["channels"], Json::array());
}

// A channel whose stream the fake library serves from a file: the watcher
// records it with the real segmenter, so the preview picture appears and
// "clip now" makes a clip.
TEST_F(ApiRoutes, FrameAndClipNowWhileRecording) {
    REQUIRE_TOOL("ffmpeg");
    fs::path ts = dir / "stream.ts";
    // Makes 21 seconds of test picture and tone. With 25 frames a second and -g 25 a key frame
    // comes at least once a second, which gives the segmenter regular places to cut. MPEG-TS can
    // be read from a pipe as it arrives.
    RunResult made = run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc2=size=320x180:rate=25", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "21",
                                  "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-f", "mpegts",
                                  ts.string()});
    ASSERT_EQ(made.code, 0) << made.err;
    // The bytes of 21 seconds at once, then an open stream that sends nothing more.
    auto variant = std::make_shared<ProcessVariant>(
        std::vector<std::string>{"/bin/sh", "-c", "cat \"$0\" && exec sleep 600", ts.string()});
    // Set before serve(), because the engine is made there and starts to watch the channel with
    // the library it was given.
    live = std::make_shared<FakeLibrary>(live_once({{"best", variant}}));
    // The long interval keeps a second check of the channel out of the test's running time.
    serve(Json{{"channels", Json::array({channel("twitch", "rivermoth")})}, {"check_interval", 3600}});

    auto rt = engine->find_runtime("rivermoth");
    ASSERT_TRUE(rt);
    // The watcher records on its own, so the test has to wait for the first picture. If none
    // comes, the worker's error is printed with the failure.
    ASSERT_TRUE(eventually([&] { return rt->worker->frame_path().has_value(); }, 60)) << rt->worker->error();
    HttpAnswer frame = check_case(port, {{.target = "/api/channels/rivermoth/frame"}, 200, std::nullopt, std::nullopt,
                                         {NO_CACHE, {"Content-Type", "image/jpeg"}}});
    // Compares the answer with the file read a moment later, which relies on the picture not being
    // replaced in between. The stream has stopped sending data, which helps here.
    EXPECT_EQ(frame.body, read_text(*rt->worker->frame_path()));
    EXPECT_EQ(get("/api/state").json()["channels"][0]["has_frame"], true);
    EXPECT_EQ(get("/api/state").json()["channels"][0]["status"], "recording");

    check_case(port, {{.method = "POST", .target = "/api/channels/rivermoth/clip"}, 200, OK});
    Json clips = get("/api/clips").json();
    ASSERT_EQ(clips.size(), 1u);
    // The clip is listed at once, before it has been cut: it waits, and its source tells that it
    // was asked for by hand.
    EXPECT_EQ(clips[0]["channel"], "rivermoth");
    EXPECT_EQ(clips[0]["source"], "manual");
    EXPECT_EQ(clips[0]["status"], "waiting");
    EXPECT_EQ(get("/api/state").json()["queue"], 1);  // the pending cut
}

// Checks that a change through the web API is converted, limited and saved, or refused as a whole.
// The starting file holds a switched-off channel, a credential and a key the program does not
// know, and all of them must outlive changes to other settings.
TEST_F(ApiRoutes, Settings) {
    serve(Json{{"channels", Json::array({channel("twitch", "rivermoth", false)})},
               {"min_gap", 45},
               {"twitch_chat_pass", "my-own-pass"},
               {"custom", "kept"}});
    const fs::path file = dir / "settings.json";
    // Asks the server each time, so a comparison sees the settings in force now.
    auto public_table = [&] { return get("/api/settings").json(); };
    const Json start = public_table();
    // Neither the channels nor the two credentials may appear in what the settings page gets,
    // whether or not they are set.
    EXPECT_FALSE(start.contains("channels"));
    EXPECT_FALSE(start.contains("twitch_chat_pass"));
    EXPECT_FALSE(start.contains("kick_app_key"));
    EXPECT_EQ(start["min_gap"], 45);
    EXPECT_EQ(start["layout_presets"], Json::object());

    // One request and its effect. `changed` lists only values that the public table shows, so the
    // row that stores credentials has an empty one although the store does change.
    struct Put {
        const char* what;
        std::string body;
        int status;
        Json changed;      // the keys whose stored value changes (200 only)
        std::string error = {};  // the 400 detail
    };
    // The rows run in order on one engine. min_gap goes from 45 to 30 and then to 12, and must
    // still be 12 at the end. Numbers are converted before their range is checked, dropping the
    // fraction: 4321.5 is refused as 4321 and -2.5 as -2.
    const Put puts[] = {
        {"nothing", "{}", 200, Json::object()},
        {"channels and keys without a default", R"({"channels":[],"nonsense":1,"custom":"x"})", 200, Json::object()},
        {"a whole number from text", R"({"min_gap":"30"})", 200, {{"min_gap", 30}}},
        {"a real number truncated", R"({"min_gap":12.9})", 200, {{"min_gap", 12}}},
        {"a boolean from text", R"({"captions":"False","remove_silence":"TRUE"})", 200,
         {{"captions", false}, {"remove_silence", true}}},
        {"a real number from text", R"({"sensitivity":"2.5"})", 200, {{"sensitivity", 2.5}}},
        {"one bad value changes nothing", R"({"sensitivity":5,"min_gap":"abc","captions":true})", 400, Json::object(),
         "Setting \"min_gap\" must be a whole number, not \"abc\""},
        {"a table that is not one", R"({"layout_presets":"blur"})", 400, Json::object(),
         "Setting \"layout_presets\" must be a table, not \"blur\""},
        {"a credential is stored but never shown", R"({"twitch_chat_pass":"another","kick_app_key":"abc123"})", 200,
         Json::object()},
        // Values the program would later fail on or spin with are refused
        // after conversion, naming the setting; nothing changes.
        {"a frame rate of 0", R"({"min_gap":30,"export_fps":0})", 400, Json::object(),
         "Setting \"export_fps\" must be a whole number from 1 to 240, not 0"},
        {"a frame rate above 240", R"({"export_fps":"241"})", 400, Json::object(),
         "Setting \"export_fps\" must be a whole number from 1 to 240, not 241"},
        {"a video height below 144", R"({"export_height":1})", 400, Json::object(),
         "Setting \"export_height\" must be a whole number from 144 to 4320, not 1"},
        {"a video height above 4320", R"({"export_height":4321.5})", 400, Json::object(),
         "Setting \"export_height\" must be a whole number from 144 to 4320, not 4321"},
        {"a check interval below 5 seconds", R"({"check_interval":4})", 400, Json::object(),
         "Setting \"check_interval\" must be a whole number of at least 5, not 4"},
        {"negative hours to keep", R"({"keep_hours":-5})", 400, Json::object(),
         "Setting \"keep_hours\" must be a whole number of at least 0, not -5"},
        {"a negative time", R"({"clip_before":-1})", 400, Json::object(),
         "Setting \"clip_before\" must be a whole number of at least 0, not -1"},
        {"a negative count", R"({"max_clips_per_hour":-2.5})", 400, Json::object(),
         "Setting \"max_clips_per_hour\" must be a whole number of at least 0, not -2"},
        {"the least and greatest values are taken", R"({"export_fps":1,"export_height":4320,"check_interval":5,
          "keep_hours":0,"clip_before":0,"clip_after":0,"max_clips_per_hour":0,"scan_max_clips":0})",
         200,
         {{"export_fps", 1}, {"export_height", 4320}, {"check_interval", 5}, {"keep_hours", 0}, {"clip_before", 0},
          {"clip_after", 0}, {"max_clips_per_hour", 0}, {"scan_max_clips", 0}}},
    };
    for (const Put& p : puts) {
        SCOPED_TRACE(p.what);
        Json table = public_table();
        // Kept so that the file can be put back after a refusal, since the checks below and the
        // next rows read it.
        std::string file_before = read_text(file);
        fs::remove(file);  // a change that is saved writes the file again
        HttpAnswer a = send_request(port, {.method = "PUT", .target = "/api/settings", .headers = JSON_TYPE, .body = p.body});
        EXPECT_EQ(a.status, p.status) << a.body;
        EXPECT_EQ(a.header("Cache-Control"), "no-cache");
        // The expected table is the one from before the request plus the changes of the row. For a
        // refused row nothing is added, so the table must be the same as before.
        Json want = table;
        for (const auto& [k, v] : p.changed.items()) want[k] = v;
        if (p.status == 200) {
            EXPECT_EQ(a.json(), want);
            // Ends the test if nothing was saved, because settings_file() could not read a missing
            // file.
            ASSERT_TRUE(fs::exists(file));
        } else {
            EXPECT_EQ(a.json(), detail(p.error.c_str()));
            // The file was removed before the request, so if it is still missing, the refusal
            // saved nothing.
            EXPECT_FALSE(fs::exists(file));
            write_text(file, file_before);
        }
        EXPECT_EQ(public_table(), want);
        Json stored = settings_file();
        // The public values must also be in the file, not only in the answer and in memory.
        for (const auto& [k, v] : want.items()) EXPECT_EQ(stored[k], v) << k;
        // One row sent an empty channel list and another value for "custom"; both must have been
        // ignored without the rest of that request being refused.
        EXPECT_EQ(stored["channels"], Json::array({channel("twitch", "rivermoth", false)}));
        EXPECT_EQ(stored["custom"], "kept");
    }
    // One credential is looked up in the file and the other in the running engine, since the
    // public table cannot show them.
    EXPECT_EQ(settings_file()["twitch_chat_pass"], "another");
    EXPECT_EQ(engine->settings().get_string("kick_app_key"), "abc123");

    // Layout presets keep only what a clip edit could store: the text that
    // could reach a filter graph is dropped, numbers are limited.
    HttpAnswer a = send_request(
        port, {.method = "PUT", .target = "/api/settings", .headers = JSON_TYPE,
               .body = R"({"layout_presets":{"rivermoth":{"layout":"split","crop_box":[0.1,"movie=x",0.5,0.5],
                  "face_box":[-1,0.25,2,0.123456],"game_box":null,"split_ratio":0.9,"extra":"drawtext=textfile=/etc/passwd"},
                  "nightowl":{"layout":"crop';movie=x","split_ratio":"0.5"},"odd":"blur"}})"});
    ASSERT_EQ(a.status, 200) << a.body;
    // In the face box -1 becomes 0, 2 becomes 1 and 0.123456 is rounded to 0.1235, while the split
    // ratio of 0.9 is limited to 0.7. One text among its numbers drops the whole crop box. A ratio
    // given as text is dropped too, and a preset that is not a table becomes an empty one.
    const Json presets = {{"rivermoth",
                           {{"layout", "split"}, {"face_box", {0.0, 0.25, 1.0, 0.1235}}, {"game_box", nullptr}, {"split_ratio", 0.7}}},
                          {"nightowl", Json::object()},
                          {"odd", Json::object()}};
    EXPECT_EQ(a.json()["layout_presets"], presets);
    EXPECT_EQ(settings_file()["layout_presets"], presets);

    // These requests fail before a setting is looked at: a body that is not an object, JSON that
    // is cut short, a missing content type, another site and a wrong method.
    const HttpCase shapes[] = {
        {{.method = "PUT", .target = "/api/settings", .headers = JSON_TYPE, .body = "[1]"}, 422,
         Json{{"detail",
               {{{"type", "dict_type"}, {"loc", {"body"}}, {"msg", "Input should be a valid dictionary"}, {"input", {1}}}}}},
         std::nullopt, {NO_CACHE}},
        {{.method = "PUT", .target = "/api/settings", .headers = JSON_TYPE, .body = R"({"min_gap":)"}, 422},
        {{.method = "PUT", .target = "/api/settings", .body = R"({"min_gap":1})"}, 422},
        {{.method = "PUT", .target = "/api/settings", .headers = {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}},
          .body = R"({"min_gap":1})"},
         403, detail("Forbidden")},
        {{.method = "POST", .target = "/api/settings", .headers = JSON_TYPE, .body = "{}"}, 405, detail("Method Not Allowed"),
         std::nullopt, {{"Allow", "GET, HEAD"}}},
    };
    for (const auto& c : shapes) check_case(port, c);
    Json invalid = send_request(port, {.method = "PUT", .target = "/api/settings", .headers = JSON_TYPE, .body = R"({"min_gap":)"}).json();
    EXPECT_EQ(invalid["detail"][0]["type"], "json_invalid");
    // The body has 11 characters, and the reported position is the one just after them, where a
    // value was expected.
    EXPECT_EQ(invalid["detail"][0]["loc"], Json({"body", 11}));
    // The value is still the one from the row with 12.9, so none of the refused requests above got
    // through.
    EXPECT_EQ(public_table()["min_gap"], 12);

    // A store that cannot write its file: the plain 500, and the next request is served.
    fs::create_directories(dir / "settings.tmp");
    // A directory in the place of the temporary file makes the write fail whatever rights the user
    // has, which a read-only file would not do for root.
    check_case(port, {{.method = "PUT", .target = "/api/settings", .headers = JSON_TYPE, .body = R"({"min_gap":50})"}, 500,
                      std::nullopt, std::string("Internal Server Error"), {NO_CACHE_HEADER}});
    check_case(port, {{.target = "/api/settings"}, 200, std::nullopt, std::nullopt, {NO_CACHE}});
    EXPECT_EQ(public_table()["min_gap"], 50);  // in force in memory; the file follows at the next save
    // The failed save must leave the old file whole, so it still holds the earlier value.
    EXPECT_EQ(settings_file()["min_gap"], 12);
    fs::remove(dir / "settings.tmp");
}

// The store bounds nothing: a settings file holding values that a change
// through the web API would be refused loads as it is, and other changes keep
// them.
TEST_F(ApiRoutes, SettingsOutsideTheRangesStillLoadFromTheFile) {
    // The first four lie below the least values the web API takes, which are 5, 0, 144 and 1.
    const Json odd = {{"check_interval", 1}, {"keep_hours", -5}, {"export_height", 1}, {"export_fps", 0},
                      {"scan_max_clips", -1}};
    Json file = odd;
    file["channels"] = Json::array();
    serve(file);
    const Json table = get("/api/settings").json();
    // The settings page shows the values as they are in the file, neither corrected nor replaced
    // by defaults.
    for (const auto& [k, v] : odd.items()) EXPECT_EQ(table[k], v) << k;
    EXPECT_EQ(engine->settings().get_int("check_interval"), 1);

    HttpAnswer a = send_request(port, {.method = "PUT", .target = "/api/settings", .headers = JSON_TYPE,
                                       .body = R"({"min_gap":30})"});
    ASSERT_EQ(a.status, 200) << a.body;
    // Saving writes the settings out again, so this shows that a change of min_gap neither checks
    // the other values nor alters them.
    for (const auto& [k, v] : odd.items()) {
        EXPECT_EQ(a.json()[k], v) << k;
        EXPECT_EQ(settings_file()[k], v) << k;
    }
    // Sends the value that is already stored. It is refused all the same, because the check looks
    // at what a request carries and not at whether it changes anything.
    a = send_request(port, {.method = "PUT", .target = "/api/settings", .headers = JSON_TYPE,
                            .body = R"({"export_fps":0})"});
    EXPECT_EQ(a.status, 400) << a.body;
    a = send_request(port, {.method = "PUT", .target = "/api/settings", .headers = JSON_TYPE,
                            .body = R"({"export_fps":30,"keep_hours":0})"});
    ASSERT_EQ(a.status, 200) << a.body;
    // A good value replaces an odd one, while the check interval, which the request did not name,
    // keeps its 1.
    EXPECT_EQ(settings_file()["keep_hours"], 0);
    EXPECT_EQ(settings_file()["check_interval"], 1);
}

// Runs first without a window hook and then with one that notes its calls, so both what the route
// answers and what it passes on can be compared.
TEST_F(ApiRoutes, WindowActions) {
    serve();
    const char* actions[] = {"minimize", "toggle_max", "close", "drag", "drag?hit=13", "maximize"};
    for (const char* a : actions)  // headless: no hook, every action is 404
        check_case(port, {{.method = "POST", .target = std::string("/api/window/") + a}, 404, NOT_FOUND, std::nullopt, {NO_CACHE}});

    // The hook is called while the server handles a request, on another thread than the test's, so
    // the list of calls has a lock.
    std::mutex mu;
    std::vector<Json> calls;
    // The hook refers to local variables of this test, so it has to be taken out again before they
    // go out of scope.
    engine->set_window_action([&](const std::string& action, const std::vector<Json>& args) {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back(Json{action, args});
        return Json("the operation's result, which the route does not pass on");
    });
    struct Call {
        std::string target;
        int status;
        Json call;  // what the hook got; null: not called
    };
    // The hits 10, 13 and 17 are passed on, while 3, 18 and -13 turn into 2, the value also used
    // without a hit. Text and fractions are refused. Other actions get no arguments, even if a hit
    // is sent, and their names must match in letter case.
    const Call table[] = {
        {"/api/window/drag", 200, {"drag", {2}}},
        {"/api/window/drag?hit=13", 200, {"drag", {13}}},
        {"/api/window/drag?hit=17", 200, {"drag", {17}}},
        {"/api/window/drag?hit=10", 200, {"drag", {10}}},
        {"/api/window/drag?hit=3", 200, {"drag", {2}}},
        {"/api/window/drag?hit=18", 200, {"drag", {2}}},
        {"/api/window/drag?hit=-13", 200, {"drag", {2}}},
        {"/api/window/drag?hit=abc", 422, nullptr},
        {"/api/window/drag?hit=1.5", 422, nullptr},
        {"/api/window/minimize?hit=13", 200, {"minimize", Json::array()}},
        {"/api/window/toggle_max", 200, {"toggle_max", Json::array()}},
        {"/api/window/close", 200, {"close", Json::array()}},
        {"/api/window/maximize", 404, nullptr},
        {"/api/window/Close", 404, nullptr},
        {"/api/window/pick_file", 404, nullptr},
    };
    for (const Call& c : table) {
        SCOPED_TRACE(c.target);
        // The count before the request shows whether the row added exactly one call or none.
        size_t before = calls.size();
        HttpAnswer a = send_request(port, {.method = "POST", .target = c.target});
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_EQ(a.header("Cache-Control"), "no-cache");
        if (c.status == 200) {
            EXPECT_EQ(a.json(), OK);
        }
        // The calls are looked at as soon as the answer is in, so the route must have run the hook
        // before it answered.
        std::lock_guard<std::mutex> g(mu);
        if (c.call.is_null()) {
            EXPECT_EQ(calls.size(), before);
        } else {
            ASSERT_EQ(calls.size(), before + 1);
            EXPECT_EQ(calls.back(), c.call);
        }
    }
    // Another site cannot close the window.
    check_case(port, {{.method = "POST", .target = "/api/window/close", .headers = {{"Sec-Fetch-Site", "cross-site"}}}, 403,
                      detail("Forbidden")});
    // Browsers send the origin "null" for pages without an origin of their own, such as sandboxed
    // frames, so it counts as another site.
    check_case(port, {{.method = "POST", .target = "/api/window/close", .headers = {{"Origin", "null"}}}, 403, detail("Forbidden")});
    // Ten rows of the table are answered with 200, so the two refused requests did not reach the
    // hook.
    EXPECT_EQ(calls.size(), 10u);
    engine->set_window_action(nullptr);
}

// Each record stands for one case of filling in a quote: good captions, unreadable ones, none, a
// clip without an end, a quote that is there but empty, and a start time of the wrong type.
TEST_F(ApiRoutes, ClipListFillsInQuotesOnce) {
    const std::string said = captions_json({"no", "way", "he", "hit", "that"});
    // The creation times fall by one second from record to record, so the list, which is sorted
    // newest first, has the same order as the ids.
    const Json made = clip_record("20250101-120000-0001", {{"created", 1700000005.0}});
    const Json broken = clip_record("20250101-120000-0002", {{"created", 1700000004.0}});
    const Json no_captions = clip_record("20250101-120000-0003", {{"created", 1700000003.0}});
    const Json not_cut = clip_record("20250101-120000-0004", {{"created", 1700000002.0}, {"out", nullptr}, {"status", "waiting"}});
    // An empty quote is still a quote: its captions hold words, yet they must not be used.
    const Json has_quote = clip_record("20250101-120000-0005", {{"created", 1700000001.0}, {"quote", ""}});
    const Json odd_in = clip_record("20250101-120000-0006", {{"created", 1700000000.0}, {"in", "8"}});
    write_clip(made, {{"captions.json", said}});
    write_clip(broken, {{"captions.json", "{\"words\": [tr"}});
    write_clip(no_captions);
    write_clip(not_cut, {{"captions.json", said}});
    write_clip(has_quote, {{"captions.json", said}});
    write_clip(odd_in, {{"captions.json", said}});
    // Started only now, so that the store reads all six folders.
    serve();

    HttpAnswer a = check_case(port, {{.target = "/api/clips"}, 200, std::nullopt, std::nullopt, {NO_CACHE}});
    Json list = a.json();
    ASSERT_EQ(list.size(), 6u);
    std::vector<std::string> ids;
    for (const Json& c : list) ids.push_back(c["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"20250101-120000-0001", "20250101-120000-0002", "20250101-120000-0003",
                                             "20250101-120000-0004", "20250101-120000-0005", "20250101-120000-0006"}));
    // All five words lie between the clip's start at 8 and its end at 20, so the quote is the
    // whole sentence.
    Json want_made = made;
    want_made["quote"] = "no way he hit that";
    EXPECT_EQ(list[0], want_made);  // the record as stored, with the quote at its end
    // Captions that cannot be read give an empty quote, which settles the matter for that clip. A
    // clip without captions, or without an end, gets no quote key and stays open for a later
    // listing.
    EXPECT_EQ(list[1]["quote"], "");
    EXPECT_FALSE(list[2].contains("quote"));
    EXPECT_FALSE(list[3].contains("quote"));
    EXPECT_EQ(list[4]["quote"], "");
    // A start time stored as text does not make the listing fail; the clip gets an empty quote.
    EXPECT_EQ(list[5]["quote"], "");
    // Stored, so that no later listing reads those captions again.
    EXPECT_EQ(meta_of(made["id"])["quote"], "no way he hit that");
    // The empty quote is saved as well, so the unreadable file is not parsed at every listing.
    EXPECT_EQ(meta_of(broken["id"])["quote"], "");
    EXPECT_FALSE(meta_of(no_captions["id"]).contains("quote"));
    EXPECT_FALSE(meta_of(not_cut["id"]).contains("quote"));

    // Captions that appear or get mended later: only a clip without a quote is tried again.
    write_text(CLIP_DIR / broken["id"].get<std::string>() / "captions.json", said);
    write_text(CLIP_DIR / no_captions["id"].get<std::string>() / "captions.json", captions_json({"gg"}));
    list = get("/api/clips").json();
    // The captions are readable now, but the stored empty quote counts as done. The clip that had
    // no captions before gets its quote.
    EXPECT_EQ(list[1]["quote"], "");
    EXPECT_EQ(list[2]["quote"], "gg");
    EXPECT_EQ(meta_of(no_captions["id"])["quote"], "gg");
    // With the quotes settled, two listings in a row are the same byte for byte.
    EXPECT_EQ(get("/api/clips").body, get("/api/clips").body);
}

// Follows three clips and a link through the file routes. The table comes first and must leave
// files and store alone; after it come one real reveal, one real deletion and a reveal without a
// file manager.
TEST_F(ApiRoutes, DeleteRevealAndDownload) {
    // The size is known, so the ranges can be worked out: from byte 4000 on, 4096 - 4000 = 96
    // bytes are left.
    const std::string video(4096, 'v');
    const Json ready = clip_record("20250101-120000-aaaa", {{"title", "Clutch"}});
    const Json unfinished = clip_record("20250101-120000-bbbb", {{"status", "rendering"}});
    const Json doomed = clip_record("20250101-120000-cccc");
    write_clip(ready, {{"vertical.mp4", video}, {"thumb.jpg", "jpeg"}});
    // Only the source is there and no vertical.mp4, so there is nothing to download or to reveal.
    write_clip(unfinished, {{"source.mp4", "src"}});
    write_clip(doomed, {{"vertical.mp4", video}});
    fs::create_directories(dir / "outside");
    write_text(dir / "outside" / "secret.txt", "secret");
    // The link lies among the clips but leads out of the clip folder. What is behind it must
    // neither be served nor be deleted.
    fs::create_symlink(dir / "outside", CLIP_DIR / "20250101-120000-dddd");  // a folder that is not a clip
    // A file manager that records what it was asked to open; no session bus to find another.
    const fs::path opened = dir / "opened.txt";
    // Appends one line per call, so the file shows how often the file manager was started as well
    // as what it was given.
    write_script(fake_bin / "xdg-open", "printf '%s\\n' \"$*\" >> '" + opened.string() + "'\n");
    EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    serve();

    // Ends with a slash, so it serves as the start of file paths and, used alone, as a request for
    // the folder itself.
    const std::string media = "/media/20250101-120000-aaaa/";
    const HttpCase cases[] = {
        // media files and downloads are not under the cache rule
        {{.target = media + "vertical.mp4"}, 200, std::nullopt, video, {NO_CACHE_HEADER, {"Content-Type", "video/mp4"}}},
        {{.target = media + "thumb.jpg"}, 200, std::nullopt, std::string("jpeg"), {NO_CACHE_HEADER, {"Content-Type", "image/jpeg"}}},
        {{.target = media + "vertical.mp4", .headers = {{"Range", "bytes=4000-"}}}, 206, std::nullopt, std::string(96, 'v'),
         {{"Content-Range", "bytes 4000-4095/4096"}}},
        {{.target = media + "vertical.mp4", .headers = {{"Range", "bytes=5000-"}}}, 416, std::nullopt, std::nullopt,
         {{"Content-Range", "bytes */4096"}, NO_CACHE_HEADER}},
        {{.target = media + "nothing.mp4"}, 404, NOT_FOUND, std::nullopt, {NO_CACHE_HEADER}},
        {{.target = media}, 404, NOT_FOUND},
        {{.target = "/media/20250101-120000-dddd/secret.txt"}, 404, NOT_FOUND},
        {{.target = "/media/%2E%2E/settings.json"}, 404, NOT_FOUND},
        {{.target = "/media/20250101-120000-aaaa/%2E%2E/%2E%2E/settings.json"}, 404, NOT_FOUND},
        {{.target = media + "vertical.mp4%00.jpg"}, 404, NOT_FOUND},
        {{.target = "/download/20250101-120000-aaaa"}, 200, std::nullopt, video,
         {NO_CACHE_HEADER,
          {"Content-Type", "video/mp4"},
          {"Content-Disposition", "attachment; filename=\"Clutch-aaaa.mp4\"; filename*=UTF-8''Clutch-aaaa.mp4"}}},
        {{.target = "/download/20250101-120000-bbbb"}, 404, NOT_FOUND, std::nullopt, {NO_CACHE_HEADER}},
        {{.target = "/download/20250101-120000-ffff"}, 404, NOT_FOUND},
        {{.target = "/download/20250101-120000-dddd"}, 404, NOT_FOUND},
        {{.target = "/download/%2E%2E"}, 404, NOT_FOUND},
        {{.target = "/download/"}, 404},
        {{.method = "POST", .target = "/download/20250101-120000-aaaa"}, 405, detail("Method Not Allowed"), std::nullopt,
         {{"Allow", "GET, HEAD"}}},
        // reveal and delete of ids the store does not hold: answered, nothing done
        {{.method = "POST", .target = "/api/clips/20250101-120000-ffff/reveal"}, 200, OK, std::nullopt, {NO_CACHE}},
        {{.method = "POST", .target = "/api/clips/20250101-120000-dddd/reveal"}, 200, OK},
        {{.method = "POST", .target = "/api/clips/%2E%2E/reveal"}, 200, OK},
        {{.method = "POST", .target = "/api/clips/20250101-120000-bbbb/reveal"}, 200, OK},  // no video yet
        {{.method = "DELETE", .target = "/api/clips/%2E%2E"}, 200, OK, std::nullopt, {NO_CACHE}},
        {{.method = "DELETE", .target = "/api/clips/.."}, 200, OK},
        {{.method = "DELETE", .target = "/api/clips/20250101-120000-dddd"}, 200, OK},
        {{.method = "DELETE", .target = "/api/clips/20250101-120000-ffff"}, 200, OK},
        {{.method = "DELETE", .target = "/api/clips/20250101-120000-cccc", .headers = {{"Sec-Fetch-Site", "cross-site"}}}, 403,
         detail("Forbidden")},
        {{.method = "POST", .target = "/api/clips/20250101-120000-aaaa/reveal", .headers = {{"Origin", "http://evil.example"}}},
         403, detail("Forbidden")},
    };
    // Deletions come near the end of the table, and the only one that names a real clip is refused
    // as coming from another site, so the files checked next must all be there.
    for (const auto& c : cases) check_case(port, c);
    EXPECT_TRUE(fs::exists(dir / "outside" / "secret.txt"));
    EXPECT_TRUE(fs::exists(dir / "settings.json"));
    EXPECT_TRUE(fs::exists(CLIP_DIR / "20250101-120000-cccc" / "vertical.mp4"));
    // The store holds the three clips that were written; the link was not taken for a fourth.
    EXPECT_EQ(engine->store().size(), 3u);

    // The file manager opens the clip's folder, once.
    check_case(port, {{.method = "POST", .target = "/api/clips/20250101-120000-aaaa/reveal"}, 200, OK});
    // The file manager runs on its own, so the test waits for it, and waits for the line end so as
    // not to read half a line.
    ASSERT_TRUE(eventually([&] { return fs::exists(opened) && read_text(opened).find('\n') != std::string::npos; }));
    // The whole text is compared, so this also shows that none of the reveals in the table opened
    // anything.
    EXPECT_EQ(read_text(opened), (CLIP_DIR / "20250101-120000-aaaa").string() + "\n");

    // A clip is deleted with its folder; what it names is gone from the list and the media.
    check_case(port, {{.method = "DELETE", .target = "/api/clips/20250101-120000-cccc"}, 200, OK});
    EXPECT_FALSE(fs::exists(CLIP_DIR / "20250101-120000-cccc"));
    // The store has to drop the record along with the folder, or the list would go on naming a
    // clip without files.
    EXPECT_FALSE(engine->store().contains("20250101-120000-cccc"));
    EXPECT_EQ(get("/api/clips").json().size(), 2u);
    EXPECT_EQ(get("/media/20250101-120000-cccc/vertical.mp4").status, 404);
    EXPECT_EQ(get("/download/20250101-120000-cccc").status, 404);
    // Deleting the same clip again is answered as a success, like any id the store does not hold.
    check_case(port, {{.method = "DELETE", .target = "/api/clips/20250101-120000-cccc"}, 200, OK});

    // Without any file manager the reveal is the plain 500, and the server goes on.
    fs::remove(fake_bin / "xdg-open");
    // The search path now has only the emptied fake folder, so an xdg-open installed on the
    // machine cannot be found either.
    EnvGuard path("PATH", fake_bin.string());
    check_case(port, {{.method = "POST", .target = "/api/clips/20250101-120000-aaaa/reveal"}, 500, std::nullopt,
                      std::string("Internal Server Error"), {NO_CACHE_HEADER}});
    // The failed reveal must not take the server down with it.
    check_case(port, {{.target = "/api/state"}, 200});
}

// The names a download is offered under, from the clip's title (else its channel).
TEST_F(ApiRoutes, DownloadNames) {
    // The title is JSON so that null can stand for a record without the key, which is a different
    // case from an empty title.
    struct Name {
        Json title;
        std::string channel;
        std::string name;         // the file name
        std::string disposition = {};  // the Content-Disposition, when checked
    };
    // A name is the cleaned title, a dash, the last four characters of the id and .mp4. An empty
    // or missing title falls back to the channel, but "!!!" is a title of which nothing is left,
    // so it gives "clip". In the plain filename each character outside ASCII becomes one
    // underscore: two Japanese characters give two.
    const Name names[] = {
        {"GG!! what a play \xF0\x9F\x8E\x89", "rivermoth", "GG what a play-a1b2.mp4",
         "attachment; filename=\"GG what a play-a1b2.mp4\"; filename*=UTF-8''GG%20what%20a%20play-a1b2.mp4"},
        {"", "river.otter", "riverotter-a1b2.mp4"},
        {"  Top  5  ", "rivermoth", "Top  5-a1b2.mp4"},
        {"!!!", "rivermoth", "clip-a1b2.mp4"},
        {nullptr, "river_otter-2", "river_otter-2-a1b2.mp4"},
        {"Caf\xC3\xA9 \xC2\xBD \xE6\x97\xA5\xE6\x9C\xAC", "rivermoth", "Caf\xC3\xA9 \xC2\xBD \xE6\x97\xA5\xE6\x9C\xAC-a1b2.mp4",
         "attachment; filename=\"Caf_ _ __-a1b2.mp4\"; filename*=UTF-8''Caf%C3%A9%20%C2%BD%20%E6%97%A5%E6%9C%AC-a1b2.mp4"},
        {"e\xCC\x81t\xC3\xA9", "rivermoth", "et\xC3\xA9-a1b2.mp4"},  // a combining mark is dropped
        {"tab\there\nnew\xC2\xA0line", "rivermoth", "tabherenewline-a1b2.mp4"},
        {"\"quoted\"\\; name=x.exe", "rivermoth", "quoted namexexe-a1b2.mp4",
         "attachment; filename=\"quoted namexexe-a1b2.mp4\"; filename*=UTF-8''quoted%20namexexe-a1b2.mp4"},
        {"", "", "clip-a1b2.mp4"},
    };
    int n = 0;
    for (const Name& nm : names) {
        char id[32];
        // Only the two digits for the seconds differ, so the ids are unique while the ending a1b2
        // is the same in each expected name.
        std::snprintf(id, sizeof id, "20250101-1200%02d-a1b2", n++);
        Json fields = {{"channel", nm.channel}};
        if (!nm.title.is_null()) fields["title"] = nm.title;
        Json rec = clip_record(id, fields);
        // clip_record() fills in an empty title by default, so the key has to be taken out for the
        // row without one.
        if (nm.title.is_null()) rec.erase("title");
        write_clip(rec, {{"vertical.mp4", "mp4"}});
        // Checks the naming function directly, before the same name is looked for in the header
        // below.
        EXPECT_EQ(server::download_name(rec, id), nm.name);
    }
    serve();
    // Counting starts again, so each row gets the id it was written under.
    n = 0;
    for (const Name& nm : names) {
        char id[32];
        std::snprintf(id, sizeof id, "20250101-1200%02d-a1b2", n++);
        SCOPED_TRACE(nm.name);
        HttpAnswer a = get(std::string("/download/") + id);
        ASSERT_EQ(a.status, 200);
        std::string cd = a.header("Content-Disposition").value_or("");
        if (!nm.disposition.empty()) {
            EXPECT_EQ(cd, nm.disposition);
        }
        // the exact name, percent-encoded as UTF-8, after filename*=UTF-8''
        size_t at = cd.find("filename*=UTF-8''");
        ASSERT_NE(at, std::string::npos);
        // The marker is 17 characters long, and the rest of the header is taken as the name, so
        // filename* has to stay the last parameter.
        EXPECT_EQ(server::percent_decode(cd.substr(at + 17)), nm.name);
        // One title holds a line break, which would end the header early if it were passed
        // through.
        EXPECT_EQ(cd.find_first_of("\r\n"), std::string::npos);
    }
}

// Listings from many connections while the render worker's kind of changes
// go on: every answer is a whole JSON list, and quotes are filled in once.
class ApiRoutesConcurrency : public ApiRoutes {};

// Six readers list the clips while the test adds, updates and deletes others. The readers' first
// requests also make the server fill in the quotes of the 40 stored clips, so several listings may
// come upon the same missing quote.
TEST_F(ApiRoutesConcurrency, ListingsWhileClipsChange) {
    const std::string said = captions_json({"no", "way"});
    for (int i = 0; i < 40; ++i) {
        char id[32];
        // The index appears twice, as seconds and in hex: clip 26 becomes 20250101-120026-001a.
        std::snprintf(id, sizeof id, "20250101-1200%02d-00%02x", i % 60, i);
        write_clip(clip_record(id, {{"created", 1700000000.0 + i}}), {{"captions.json", said}});
    }
    serve();
    std::atomic<bool> done{false};
    // The readers count what goes wrong instead of using test macros, and the total is checked
    // once they have ended.
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
        readers.emplace_back([&] {
            while (!done) {
                HttpAnswer a = send_request(port, {.target = "/api/clips"});
                try {
                    if (a.status != 200 || !a.json().is_array()) ++bad;
                } catch (...) {
                    ++bad;
                }
            }
        });
    }
    std::vector<std::string> made;
    for (int i = 0; i < 60; ++i) {
        made.push_back(engine->store().new_clip("rivermoth", Json{{"time", 1700000100.0 + i}})["id"]);
        engine->store().update(made.back(), Json{{"status", i % 2 ? "cutting" : "ready"}});
        // Each third pass deletes a clip from the middle of those made so far. The positions are
        // 0, 2, 3, 5 and so on, so none is picked twice, and 20 of the 60 new clips go.
        if (i % 3 == 0) engine->store().delete_clip(made[made.size() / 2]);
    }
    // The readers run for as long as the changes do; they must be joined before the lists are
    // compared, so that nothing is still filling in quotes.
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    Json list = get("/api/clips").json();
    // With everything at rest, the answer must match the store's own list, order included.
    EXPECT_EQ(list, engine->store().list());
    for (const Json& c : list) {
        if (c["channel"] == "rivermoth" && c["out"].is_null()) continue;  // the new ones, not cut yet
        // The stored clips must all have their quote by now. The default "?" makes a missing one
        // fail the comparison instead of throwing.
        EXPECT_EQ(c.value("quote", "?"), "no way") << c["id"];
    }
}
