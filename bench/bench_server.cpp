// Latency of the local web API frame under load: `wrk` at 64 connections
// against two JSON routes shaped like the real ones (a state report of 20
// channels, a list of 500 clip records), and, as the baseline in the same run,
// a bare cpp-httplib server with as many workers doing the same work per
// request (build the JSON, write it out) without the frame (no route table,
// guard, cache rule or connection loop of its own).
// Target (for the frame, on the state-report route): p99 under 20 ms with no
// errors. The clip list is shown for its size: built per request here, its cost
// is the JSON itself (the program's own route sends the text the clip store
// keeps; bench_program measures that).
//
//   bench_server [seconds per run, default 10] [connections, default 64]
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "bench/wrk.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/util/clock.hpp"
#include "varnick/server/http_server.hpp"
#include "varnick/version.hpp"

using namespace varnick;
using namespace varnick::server;
using namespace varnick::bench;

namespace {

Json state_report() {
    Json channels = Json::array();
    for (int i = 0; i < 20; ++i) {
        channels.push_back({{"name", "channel_" + std::to_string(i)},
                            {"url", "https://www.twitch.tv/channel_" + std::to_string(i)},
                            {"platform", i % 3 == 0 ? "twitch" : i % 3 == 1 ? "kick" : "youtube"},
                            {"enabled", true},
                            {"status", i % 4 == 0 ? "offline" : "recording"},
                            {"error", ""},
                            {"recording_seconds", 3600.5 + i},
                            {"last_check", 1700000000.25 + i},
                            {"title", "Late night ranked grind \xF0\x9F\x8E\xAE road to top 500 (day " + std::to_string(i) + ")"},
                            {"has_frame", i % 4 != 0},
                            {"chat_connected", true},
                            {"chat_rate", 12.5 + i}});
    }
    Json report = {{"channels", channels}, {"queue", 3}, {"scanning", Json::array()}};
    report["app"] = {{"name", APP_NAME}, {"version", APP_VERSION}};
    return report;
}

std::vector<Json> clip_records() {
    std::vector<Json> clips;
    for (int i = 0; i < 500; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "20250101-%06d-%04x", i, i);
        clips.push_back({{"id", id},
                         {"channel", "channel_" + std::to_string(i % 20)},
                         {"created", 1700000000.0 + i},
                         {"moment_time", 1700000000.0 + i - 30},
                         {"score", 4.25},
                         {"source", "chat"},
                         {"detail", "chat burst: 84 messages in 10 s"},
                         {"words", {"LUL", "clip it", "no way"}},
                         {"status", "ready"},
                         {"error", ""},
                         {"in", 8},
                         {"out", 45.0},
                         {"layout", "blur"},
                         {"crop_box", nullptr},
                         {"face_box", {0.1, 0.2, 0.3, 0.4}},
                         {"game_box", nullptr},
                         {"split_ratio", 0.4},
                         {"title", "what a play"},
                         {"remove_silence", nullptr},
                         {"favorite", i % 7 == 0},
                         {"duration", 37.0},
                         {"origin", nullptr},
                         {"source_duration", 53.0},
                         {"quote", "no way he hit that shot from across the map"}});
    }
    return clips;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    int connections = argc > 2 ? std::atoi(argv[2]) : 64;
    if (!have_wrk()) {
        std::fprintf(stderr, "wrk is not installed (scripts/deps.d/server.list)\n");
        return 1;
    }
    const std::vector<Json> clips = clip_records();
    const std::string state_bytes = state_report().dump();
    Json all = Json::array();
    for (const Json& c : clips) all.push_back(c);
    const std::string clips_bytes = all.dump();

    // The frame: each answer is built per request, as the real handlers do
    // (a new state report, copies of the clip records).
    auto app = std::make_shared<App>(APP_NAME, APP_VERSION);
    app->add({.method = "GET", .path = "/api/state", .name = "state"}, [](const Request&) { return state_report(); });
    app->add({.method = "POST", .path = "/api/channels/{name}/clip", .name = "clip_now"},
             [](const Request& rq) { return Json{{"ok", !rq.param("name").empty()}}; });
    app->add({.method = "GET", .path = "/api/clips", .name = "clips"}, [&clips](const Request&) {
        Json list = Json::array();
        for (const Json& c : clips) list.push_back(c);
        return list;
    });
    HttpServer server(app);
    int port = server.bind(0);
    server.start();

    // In process, one thread: the frame's answer to one request (guard, route
    // match, validation, JSON text, cache rule) for a route whose handler does
    // almost nothing, and the state report's own work for scale.
    {
        Incoming in;
        in.method = "POST";
        in.target = "/api/channels/some%20channel/clip";
        in.port = port;
        in.headers = {{"Host", "127.0.0.1:" + std::to_string(port)}, {"User-Agent", "bench"}, {"Accept", "*/*"}};
        const int n = 200000;
        size_t bytes = 0;
        double t0 = monotonic_now();
        for (int i = 0; i < n; ++i) bytes += app->respond(in).body.size();
        double t1 = monotonic_now();
        for (int i = 0; i < n / 10; ++i) bytes += state_report().dump().size();
        double t2 = monotonic_now();
        std::printf("in process: the frame's answer to a small route %.2f us; building and writing the state report "
                    "%.1f us (%zu)\n",
                    (t1 - t0) / n * 1e6, (t2 - t1) / (n / 10) * 1e6, bytes % 10);
    }

    // The baseline: the library alone, as many workers, the same work.
    httplib::Server bare;
    const int workers = ServerOptions{}.connections;
    bare.new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<size_t>(workers)); };
    bare.set_tcp_nodelay(true);
    bare.Get("/api/state", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(state_report().dump(), "application/json");
    });
    bare.Get("/api/clips", [&clips](const httplib::Request&, httplib::Response& res) {
        Json list = Json::array();
        for (const Json& c : clips) list.push_back(c);
        res.set_content(list.dump(), "application/json");
    });
    int bare_port = bare.bind_to_any_port("127.0.0.1");
    std::thread bare_thread([&] { bare.listen_after_bind(); });

    std::printf("wrk, %d connections, %d s per run; state report %zu bytes, clip list %zu bytes\n", connections,
                seconds, state_bytes.size(), clips_bytes.size());
    WrkFigures fs = run_wrk(port, "/api/state", seconds, connections);
    WrkFigures bs = run_wrk(bare_port, "/api/state", seconds, connections);
    WrkFigures fc = run_wrk(port, "/api/clips", seconds, connections);
    WrkFigures bc = run_wrk(bare_port, "/api/clips", seconds, connections);
    print_wrk("frame    GET /api/state (20 ch.)", fs);
    print_wrk("baseline GET /api/state", bs);
    print_wrk("frame    GET /api/clips (500)", fc);
    print_wrk("baseline GET /api/clips", bc);
    if (bs.p99_ms > 0 && bc.p99_ms > 0)
        std::printf("  p99 ratio frame/baseline: state %.2f, clips %.2f\n", fs.p99_ms / bs.p99_ms,
                    fc.p99_ms / bc.p99_ms);
    bool met = fs.ok && fs.p99_ms < 20 && fs.errors == 0;
    std::printf("target p99 < 20 ms, no errors (state report): %s\n", met ? "met" : "NOT met");
    std::printf("clip list of 500: p99 %.2f ms, %ld errors (%s)\n", fc.p99_ms, fc.errors,
                fc.ok && fc.p99_ms < 20 && fc.errors == 0 ? "under 20 ms" : "over 20 ms");

    bare.stop();
    bare_thread.join();
    server.stop();
    return met ? 0 : 2;
}
