// The web API frame under load against a plain server of the same bytes:
// `wrk` at 64 connections on the page's index.html (a static folder of the
// frame), a state report of 20 channels and a list of 500 clip records (JSON
// routes answering text written once), and, as the baseline in the same run,
// a plain Boost.Beast server (bench/plain_server.hpp) answering the same paths
// with the same bytes from memory, closing a connection after as many
// requests as the frame (100). Short runs of frame
// and baseline alternate; the medians over the rounds are compared as ratios
// frame / plain (req/s, p50, p99). Targets: index.html at least 0.8 x and the
// state report at least 0.9 x the plain server's req/s; the state report's p99
// under 20 ms with no errors. Then the state report's latency, one request at
// a time on a new connection, with 500 idle connections and 200 that send a
// request a byte a second open beside it, against the same requests with none
// open (target: under 50 ms).
//
//   bench_server [seconds per run, default 5] [connections, default 64] [rounds, default 3]
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/plain_server.hpp"
#include "bench/wrk.hpp"
#include "varnick/platform/fd.hpp"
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

UniqueFd connect_local(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
    return fd;
}

// One GET on a new connection, read until the server closes it: its time in
// ms, or a negative number when no whole answer came.
double timed_get(int port, const std::string& path) {
    double t0 = monotonic_now();
    UniqueFd fd = connect_local(port);
    if (!fd) return -1;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n\r\n";
    if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return -1;
    std::string got;
    char buf[16384];
    for (;;) {
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    if (got.rfind("HTTP/1.1 200", 0) != 0) return -1;
    return (monotonic_now() - t0) * 1000;
}

struct Latency {
    double p50 = 0, p99 = 0, max = 0;
    int failed = 0;
};

Latency sequential_gets(int port, const std::string& path, int n) {
    std::vector<double> ms;
    Latency l;
    for (int i = 0; i < n; ++i) {
        double t = timed_get(port, path);
        if (t < 0) ++l.failed;
        else ms.push_back(t);
    }
    if (ms.empty()) return l;
    std::sort(ms.begin(), ms.end());
    l.p50 = ms[ms.size() / 2];
    l.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    l.max = ms.back();
    return l;
}

// `idle` connections that send nothing and `slow` ones that send a request a
// byte a second, open until the object goes.
class QuietClients {
public:
    QuietClients(int port, int idle, int slow) {
        for (int i = 0; i < idle; ++i) idle_.push_back(connect_local(port));
        for (int i = 0; i < slow; ++i) slow_.push_back(connect_local(port));
        request_ = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            for (size_t at = 0; at < request_.size() && !done_; ++at) {
                for (const UniqueFd& fd : slow_) ::send(fd.get(), &request_[at], 1, MSG_NOSIGNAL);
                cv_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; });
            }
        });
    }
    ~QuietClients() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::vector<UniqueFd> idle_, slow_;
    std::string request_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    int connections = argc > 2 ? std::atoi(argv[2]) : 64;
    int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    if (!have_wrk()) {
        std::fprintf(stderr, "wrk is not installed (scripts/deps.d/server.list)\n");
        return 1;
    }
    const std::string state_bytes = state_report().dump();
    Json all = Json::array();
    for (const Json& c : clip_records()) all.push_back(c);
    const std::string clips_bytes = all.dump();

    // The frame: its JSON routes answer text written once, the same bytes the
    // plain server sends, so that the two differ only by the frame and the
    // transport (what building a state report costs is shown in process
    // below; bench_program measures the program's own routes).
    auto app = std::make_shared<App>(APP_NAME, APP_VERSION);
    app->add({.method = "GET", .path = "/api/state", .name = "state"},
             [&state_bytes](const Request&) { return Reply::json_text(state_bytes); });
    app->add({.method = "POST", .path = "/api/channels/{name}/clip", .name = "clip_now"},
             [](const Request& rq) { return Json{{"ok", !rq.param("name").empty()}}; });
    app->add({.method = "GET", .path = "/api/clips", .name = "clips"},
             [&clips_bytes](const Request&) { return Reply::json_text(clips_bytes); });
    // the page's index.html in a static folder of its own
    std::string page;
    {
        std::ifstream in(std::filesystem::path(LUMARET_UI_DIR) / "index.html", std::ios::binary);
        page.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string folder = (std::filesystem::temp_directory_path() / "lumaret-bench-ui-XXXXXX").string();
    if (page.empty() || !::mkdtemp(folder.data())) {
        std::fprintf(stderr, "cannot read %s/index.html or make a folder for it\n", LUMARET_UI_DIR);
        return 1;
    }
    std::ofstream(std::filesystem::path(folder) / "index.html", std::ios::binary) << page;
    app->mount("/", "ui", folder, true);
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

    // The baseline: the same bytes from memory.
    PlainServer plain({{"/", {"text/html; charset=utf-8", page}},
                       {"/api/state", {"application/json", state_bytes}},
                       {"/api/clips", {"application/json", clips_bytes}}},
                      ServerOptions{}.loops, ServerOptions{}.keep_alive_requests);

    std::printf("wrk, %d connections, %d rounds of %d s runs (frame and plain server alternating); index.html %zu "
                "bytes, state report %zu bytes, clip list %zu bytes\n",
                connections, rounds, seconds, page.size(), state_bytes.size(), clips_bytes.size());
    std::vector<Compared> routes = {{"GET / (index.html)", "/"}, {"GET /api/state (20 ch.)", "/api/state"},
                                    {"GET /api/clips (500)", "/api/clips"}};
    for (int i = 0; i < rounds; ++i) {
        for (Compared& c : routes) {
            c.program.runs.push_back(run_wrk(port, c.path, seconds, connections));
            c.plain.runs.push_back(run_wrk(plain.port(), c.path, seconds, connections));
        }
    }
    std::printf("  medians (min..max) over the rounds; ratios frame / plain server:\n");
    for (const Compared& c : routes) print_compared(c, "frame");
    double index_ratio = routes[0].ratio(&WrkFigures::rps), state_ratio = routes[1].ratio(&WrkFigures::rps);
    double fs99 = routes[1].program.of(&WrkFigures::p99_ms).median, fc99 = routes[2].program.of(&WrkFigures::p99_ms).median;
    bool ratios_met = index_ratio >= 0.8 && state_ratio >= 0.9;
    std::printf("target req/s >= 0.8 x plain (index.html: %.2f) and >= 0.9 x plain (state report: %.2f): %s\n",
                index_ratio, state_ratio, ratios_met ? "met" : "NOT met");
    bool met = routes[1].program.ok() && fs99 < 20 && routes[1].program.errors() == 0;
    std::printf("target p99 < 20 ms, no errors (state report): %s\n", met ? "met" : "NOT met");
    std::printf("clip list of 500: p99 %.2f ms, %ld errors (%s)\n", fc99, routes[2].program.errors(),
                routes[2].program.ok() && fc99 < 20 && routes[2].program.errors() == 0 ? "under 20 ms" : "over 20 ms");

    // Idle and slow clients beside the page's requests (the frame only: the
    // baseline keeps a thread per connection, so its requests wait behind them).
    const int samples = 200;
    Latency quiet = sequential_gets(port, "/api/state", samples);
    Latency crowded;
    {
        QuietClients clients(port, 500, 200);
        crowded = sequential_gets(port, "/api/state", samples);
    }
    std::printf("GET /api/state one at a time, %d requests on new connections:\n", samples);
    std::printf("  nothing else open:            p50 %.2f ms, p99 %.2f ms, max %.2f ms, %d failed\n", quiet.p50,
                quiet.p99, quiet.max, quiet.failed);
    std::printf("  500 idle + 200 slow open:     p50 %.2f ms, p99 %.2f ms, max %.2f ms, %d failed\n", crowded.p50,
                crowded.p99, crowded.max, crowded.failed);
    bool crowd_met = crowded.failed == 0 && crowded.p99 < 50;
    std::printf("target p99 under 50 ms with 500 idle and 200 slow connections open: %s\n", crowd_met ? "met" : "NOT met");

    server.stop();
    std::filesystem::remove_all(folder);
    return met && ratios_met && crowd_met ? 0 : 2;
}
