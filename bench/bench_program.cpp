// The program itself, as a user runs it (a plain program printing figures;
// build it in a Release build, e.g. build/rel):
//   start - from starting `lumaret --headless` on an empty data folder to its
//           "UI at" line; baseline: `lumaret --help` run to its end (the
//           process start, loading and exit without any start-up work);
//   stop  - from SIGINT to the program's end; baseline: the same for
//           `sleep`, which ends at once on the signal;
//   wrk   - 64 connections against the page (GET /, its index.html), GET
//           /api/state with 20 watched channels and GET /api/clips with 500
//           clips (targets: p99 under 20 ms and no errors on the two routes);
//           baseline for each: a plain Boost.Beast server (bench/plain_server.hpp)
//           answering the same path with the bytes the program gave once, from
//           memory, closing a connection after as many requests (100). Short
//           runs of program and plain server alternate; medians over the
//           rounds, and their ratios program / plain (req/s, p50, p99).
// The program runs from a program folder of its own with a fake streamlink
// (every channel offline) in bin/, so nothing reaches the sites.
//
//   bench_program [runs, default 10] [seconds per wrk run, default 5] [connections, default 64]
//                 [wrk rounds, default 3]
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/plain_server.hpp"
#include "bench/program.hpp"
#include "bench/wrk.hpp"
#include "varnick/json.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/server/http_server.hpp"
#include "varnick/util/clock.hpp"

namespace fs = std::filesystem;
using namespace varnick;
using namespace varnick::bench;

namespace {

const fs::path BUILT = LUMARET_PROGRAM;

void print_spread(const char* what, const Spread& s, const Spread& base) {
    std::printf("  %-34s median %7.1f ms (min %6.1f, max %6.1f)   baseline %6.1f ms   ratio %.1f\n", what,
                s.median * 1000, s.min * 1000, s.max * 1000, base.median * 1000,
                base.median > 0 ? s.median / base.median : 0.0);
}

// 20 channels, all watched (the fake streamlink finds them offline).
void write_channels(const fs::path& data) {
    Json channels = Json::array();
    for (int i = 0; i < 20; ++i) {
        std::string name = "channel_" + std::to_string(i);
        channels.push_back({{"url", "https://www.twitch.tv/" + name}, {"name", name}, {"platform", "twitch"},
                            {"enabled", true}});
    }
    fs::create_directories(data);
    write_file(data / "settings.json", Json{{"channels", channels}}.dump(2));
}

// 500 finished clips as the clip store keeps them; a third with captions
// (their quote is made by the first listing), a third with a quote.
void write_clips(const fs::path& data) {
    double now = wall_now();
    for (int i = 0; i < 500; ++i) {
        double created = now - i * 90.0;
        char id[32];
        std::snprintf(id, sizeof id, "%s-%04x", local_time_text(created, "%Y%m%d-%H%M%S").c_str(), i);
        Json rec = {{"id", id},
                    {"channel", "channel_" + std::to_string(i % 20)},
                    {"created", created},
                    {"moment_time", created - 30},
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
                    {"title", "what a play \xF0\x9F\x8E\xAE number " + std::to_string(i)},
                    {"remove_silence", nullptr},
                    {"favorite", i % 7 == 0},
                    {"duration", 37.0},
                    {"origin", {{"kind", "live"}, {"t", created - 30}}},
                    {"source_duration", 53.0},
                    {"source_w", 1920},
                    {"source_h", 1080},
                    {"rendered", created + 60}};
        if (i % 3 == 1) rec["quote"] = "no way he hit that shot from across the map";
        fs::path folder = data / "clips" / id;
        fs::create_directories(folder);
        write_file(folder / "meta.json", rec.dump(2));
        if (i % 3 == 2) {
            Json words = Json::array();
            for (int w = 0; w < 40; ++w) words.push_back({{"w", "word" + std::to_string(w)}, {"s", 8.0 + w}, {"e", 8.5 + w}});
            write_file(folder / "captions.json", Json{{"language", "en"}, {"words", words}}.dump());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    int connections = argc > 3 ? std::atoi(argv[3]) : 64;
    int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
    if (!have_wrk()) {
        std::fprintf(stderr, "wrk is not installed (scripts/deps.d/server.list)\n");
        return 1;
    }
    Place place(BUILT);

    // Start and stop, on a fresh empty data folder each time.
    std::vector<double> start, stop, help, sleep_stop;
    for (int i = 0; i < runs; ++i) {
        fs::path data = place.root / ("empty-" + std::to_string(i));
        Running r = start_program(place, data);
        start.push_back(r.started);
        stop.push_back(time_to_end(*r.child, SIGINT));
        if (r.child->exit_code() != 0) std::fprintf(stderr, "the program ended with status %d\n", *r.child->exit_code());

        double t0 = monotonic_now();
        RunOptions ro;
        ro.env = program_env(place.root);
        run_process({place.exe.string(), "--help"}, ro);
        help.push_back(monotonic_now() - t0);

        SpawnOptions so;
        so.out = StdStream::Null;
        so.err = StdStream::Null;
        Child sleeper({"sleep", "60"}, so);
        ::usleep(20000);
        sleep_stop.push_back(time_to_end(sleeper, SIGINT));
    }
    std::printf("lumaret %s, %d runs\n", BUILT.c_str(), runs);
    print_spread("start to \"UI at\" (0 clips)", spread(start), spread(help));
    print_spread("SIGINT to exit", spread(stop), spread(sleep_stop));

    // Load on the two polled routes.
    fs::path data = place.root / "loaded";
    write_channels(data);
    write_clips(data);
    Running r = start_program(place, data);
    std::printf("with 20 channels and 500 clips: \"UI at\" after %.1f ms\n", r.started * 1000);
    // The first listing makes the quotes from the captions; wait for the
    // watchers' first checks.
    RunOptions quick;
    quick.timeout = 30;
    run_process({"wrk", "-t1", "-c1", "-d1s", "http://127.0.0.1:" + std::to_string(r.port) + "/api/clips"}, quick);
    ::sleep(2);
    // The baseline: each path's answer as the program gave it, from memory.
    httplib::Client http("127.0.0.1", r.port);
    std::vector<Compared> routes = {{"GET / (index.html)", "/"}, {"GET /api/state (20 channels)", "/api/state"},
                                    {"GET /api/clips (500 clips)", "/api/clips"}};
    std::map<std::string, PlainServer::Page> pages;
    for (const Compared& c : routes) {
        httplib::Result got = http.Get(c.path);
        if (!got || got->status != 200) {
            std::fprintf(stderr, "GET %s failed\n", c.path.c_str());
            return 1;
        }
        pages[c.path] = {got->get_header_value("Content-Type"), got->body};
        std::printf("%s: %zu bytes\n", c.path.c_str(), got->body.size());
    }
    server::ServerOptions defaults;
    PlainServer plain(std::move(pages), defaults.loops, defaults.keep_alive_requests);
    std::printf("wrk, %d connections, %d rounds of %d s runs (program and plain server alternating)\n", connections,
                rounds, seconds);
    for (int i = 0; i < rounds; ++i) {
        for (Compared& c : routes) {
            c.program.runs.push_back(run_wrk(r.port, c.path, seconds, connections));
            c.plain.runs.push_back(run_wrk(plain.port(), c.path, seconds, connections));
        }
    }
    std::printf("  medians (min..max) over the rounds; ratios program / plain server:\n");
    bool met = true;
    for (const Compared& c : routes) {
        print_compared(c, "program");
        if (c.path == "/") continue;
        met = met && c.program.ok() && c.program.of(&WrkFigures::p99_ms).median < 20 && c.program.errors() == 0;
    }
    std::printf("target p99 (median) < 20 ms and no errors on both routes: %s\n", met ? "met" : "NOT met");
    time_to_end(*r.child, SIGINT);
    return met ? 0 : 2;
}
