// Chat reader figures (a plain program printing them; not run by CI). A
// local secure-websocket peer (tests/tools/ws_peer.py, Python's websockets)
// sends Twitch chat lines to the real Twitch reader over TLS, which feeds a
// real chat-spike detector:
//   flood - `rate` lines a second for `seconds`: lines lost (target 0), the
//           CPU our process spends as a share of one core (target under 20 %),
//           beside the CPU the sending peer spends on the same lines;
//   stop  - `stops` stops, spread over a flowing chat, a quiet chat and the
//           pause after a failure: delay from stop() to the thread's end
//           (p50, p99, max; p99 target under 1.1 s);
//   huge  - `huge` lines of 1,000,000 bytes: the growth of our resident
//           memory once they are read, first into a sink that only counts
//           them (the baseline: what reading them costs), then into a real
//           chat-spike detector (target: flat, a few MB above the baseline).
// Usage: bench_chat [rate=5000] [seconds=30] [stops=120] [huge=300]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/bench_support.hpp"
#include "tests/chat_support.hpp"
#include "tests/support/local_server.hpp"
#include "tests/support/ws_peer.hpp"
#include "varnick/detector/chat_spikes.hpp"
#include "varnick/platform/http.hpp"

using namespace varnick;
using namespace varnick::test;
using varnick::bench::rss_kb;

namespace {

double cpu_self() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// CPU seconds of another process (user + system) from /proc.
double cpu_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    size_t pos = close + 2;
    while (pos < stat.size()) {
        size_t sp = stat.find(' ', pos);
        fields.push_back(stat.substr(pos, sp - pos));
        if (sp == std::string::npos) break;
        pos = sp + 1;
    }
    // Fields after the name start at "state" (3rd); utime and stime are the 14th and 15th.
    if (fields.size() < 13) return 0;
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    const double rate = argc > 1 ? std::atof(argv[1]) : 5000;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 30;
    const int stops = argc > 3 ? std::atoi(argv[3]) : 120;
    const int huge = argc > 4 ? std::atoi(argv[4]) : 300;
    if (websocket_python().empty()) {
        std::fprintf(stderr, "python3-websockets is not installed\n");
        return 1;
    }
    set_log_to_stderr(false);
    TempDir dir;
    open_log_file(dir / "app.log");
    Settings settings(dir / "settings.json");
    set_default_ca_file(test_ca().ca_cert.string());
    WsPeer peer;
    set_endpoint("twitch_chat", peer.url());

    // ---- flood ----
    ChatSpikes spikes([] { return 3.0; }, [](const Json&) {});
    std::atomic<long> received{0}, out_of_order{0};
    long expected_next = 0;
    MessageFn sink = [&](double t, std::string_view author, std::string_view text) {
        spikes.add(t, author, text);
        // "message N ..." numbered from 0 by the peer.
        long n = std::atol(std::string(text.substr(8, text.find(' ', 8) - 8)).c_str());
        if (n != expected_next) ++out_of_order;
        expected_next = n + 1;
        ++received;
    };
    // A Twitch reader of the channel, started and connected to the peer as
    // its connection number `conn`.
    int conn = 0;
    auto connected_reader = [&](MessageFn to) {
        auto r = std::make_shared<ChatReader>(channel_record("bench_chan", "twitch"), std::move(to), settings);
        r->start();
        peer.expect("open");
        ++conn;
        if (!wait_connected(*r)) varnick::bench::die("the reader did not connect");
        return r;
    };
    auto reader = connected_reader(sink);
    double cpu0 = cpu_self(), peer0 = cpu_of(peer.pid()), t0 = monotonic_now();
    peer.command({{"cmd", "flood"}, {"conn", conn}, {"rate", rate}, {"seconds", seconds}, {"channel", "bench_chan"}});
    Json flooded = peer.expect("flooded", seconds + 120);
    long sent = flooded["sent"].get<long>();
    double send_seconds = flooded["seconds"].get<double>();
    double until = monotonic_now() + 10;
    while (received.load() < sent && monotonic_now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double wall = monotonic_now() - t0;
    double cpu = cpu_self() - cpu0, peer_cpu = cpu_of(peer.pid()) - peer0;
    reader->stop();
    reader->wait_ended(5);
    reader.reset();
    std::printf("flood: %ld lines sent in %.1f s (%.0f a second), %ld received, %ld lost, %ld out of order\n", sent,
                send_seconds, static_cast<double>(sent) / send_seconds, received.load(), sent - received.load(),
                out_of_order.load());
    std::printf("flood: our CPU %.2f s over %.1f s = %.1f %% of one core (target < 20 %%); "
                "the sending peer's CPU %.1f %% (our/peer %.2f)\n",
                cpu, wall, 100 * cpu / wall, 100 * peer_cpu / wall, peer_cpu > 0 ? cpu / peer_cpu : 0.0);

    // ---- stop ----
    std::vector<double> delays[3];
    const char* states[3] = {"flowing chat", "quiet chat", "pause after a failure"};
    for (int i = 0; i < stops; ++i) {
        int state = i % 3;
        std::atomic<long> got{0};
        auto r = connected_reader([&](double, std::string_view, std::string_view) { ++got; });
        if (state == 0) {
            peer.command({{"cmd", "flood"}, {"conn", conn}, {"rate", rate}, {"seconds", 2}, {"channel", "bench_chan"}});
            while (got.load() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else if (state == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300 + 37 * (i % 20)));
        } else {
            peer.command({{"cmd", "binary"}, {"conn", conn}, {"hex", "00"}});
            while (r->connected()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(50 + 31 * (i % 20)));
        }
        double s0 = monotonic_now();
        r->stop();
        r->wait_ended(10);
        delays[state].push_back(monotonic_now() - s0);
        peer.expect("closed", 10);
    }
    std::vector<double> all;
    for (int s = 0; s < 3; ++s) {
        all.insert(all.end(), delays[s].begin(), delays[s].end());
        std::printf("stop (%s, %zu): p50 %.3f s, p99 %.3f s, max %.3f s\n", states[s], delays[s].size(),
                    percentile(delays[s], 0.5), percentile(delays[s], 0.99),
                    delays[s].empty() ? 0.0 : *std::max_element(delays[s].begin(), delays[s].end()));
    }
    std::printf("stop (all %zu): p99 %.3f s (target < 1.1 s)\n", all.size(), percentile(all, 0.99));

    // ---- huge ----
    const long huge_size = 1000000;
    ChatSpikes kept([] { return 3.0; }, [](const Json&) {});
    long growth[2] = {0, 0};
    for (int with_detector = 0; with_detector < 2; ++with_detector) {
        std::atomic<long> got{0};
        MessageFn to = [&](double t, std::string_view a, std::string_view x) {
            if (with_detector) kept.add(t, a, x);
            ++got;
        };
        long before = rss_kb();
        auto r = connected_reader(to);
        peer.command({{"cmd", "huge"}, {"conn", conn}, {"count", huge}, {"size", huge_size}, {"channel", "bench_chan"}});
        long sent_huge = peer.expect("flooded", 600)["sent"].get<long>();
        double limit = monotonic_now() + 60;
        while (got.load() < sent_huge && monotonic_now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        r->stop();
        r->wait_ended(5);
        r.reset();
        peer.expect("closed", 10);
        growth[with_detector] = rss_kb() - before;
        std::printf("huge (%s): %ld of %ld lines of %ld bytes read; resident memory %+.1f MB\n",
                    with_detector ? "into the detector" : "baseline, counted only", got.load(), sent_huge, huge_size,
                    growth[with_detector] / 1024.0);
    }
    std::printf("huge: the detector keeps %.1f MB of text; resident memory %+.1f MB beside the baseline "
                "(target: a few MB)\n",
                kept.text_bytes() / 1048576.0, (growth[1] - growth[0]) / 1024.0);
    std::fflush(stdout);
    std::_Exit(0);
}
