// Engine figures (a plain program printing them; not run by CI):
//   cycle - the work of one engine-loop cycle (ticks and the pending pass,
//           without the cleanup walk and the pause) with 50 channels that
//           are recording and chatting (target: under 5 ms);
//   state - the state report with 50 channels (target: p99 under 5 ms);
//   delay - with the real recorder (streamlink and the segmenter on a live
//           HLS channel served on 127.0.0.1 in real time) and the real engine
//           loop: the delay from each moment to its cut being handed to the
//           render worker, against its lower bound ("clip_after" + PAD, when
//           the window's end is broadcast) and that bound plus one segment
//           (the segment holding the window's end is listed when it is
//           complete); split into the wait for that segment's row and what
//           the recording's poll and the engine loop add after it.
// Usage: bench_engine [channels=50] [rounds=2000]
//        bench_engine delay [moments=20] [spacing_seconds=7.3]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/live_hls.hpp"
#include "tests/recorder_fake.hpp"
#include "varnick/config/config.hpp"
#include "varnick/cutter/clip_store.hpp"
#include "varnick/engine/engine.hpp"
#include "varnick/log.hpp"
#include "varnick/recorder/worker.hpp"
#include "varnick/util/clock.hpp"

namespace fs = std::filesystem;
using namespace varnick;

namespace {

struct QuietRenderer : RenderQueue {
    void start() override {}
    void submit(const std::string&, const std::string&, const Json&) override {
        std::lock_guard<std::mutex> g(mu);
        ++count;
    }
    size_t waiting() const override {
        std::lock_guard<std::mutex> g(mu);
        return count;
    }
    std::set<fs::path> cut_folders() const override { return {}; }
    mutable std::mutex mu;
    size_t count = 0;
};

struct QuietScans : ScanList {
    void start() override {}
    Json list() const override { return Json::array(); }
    Json create(const ScanRequest&) override { return nullptr; }
    void delete_scan(const std::string&) override {}
    std::optional<Json> clip_from_scan(const std::string&, double) override { return std::nullopt; }
};

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void report(const char* what, std::vector<double>& ms, double target) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[static_cast<size_t>(q * static_cast<double>(ms.size() - 1))]; };
    std::printf("%-6s n=%zu  p50 %.3f ms  p99 %.3f ms  max %.3f ms  (target %.1f ms: %s)\n", what, ms.size(),
                at(0.5), at(0.99), ms.back(), target, at(0.99) < target ? "met" : "NOT met");
}

// Notes when each cut is handed over, and its job.
struct SubmitTimes : RenderQueue {
    struct Taken {
        double at;
        Json args;
    };
    void start() override {}
    void submit(const std::string& kind, const std::string& clip, const Json& args) override {
        std::lock_guard<std::mutex> g(mu);
        if (kind == "cut") jobs[clip] = Taken{wall_now(), args};
    }
    size_t waiting() const override { return 0; }
    std::set<fs::path> cut_folders() const override { return {}; }
    std::map<std::string, Taken> taken() const {
        std::lock_guard<std::mutex> g(mu);
        return jobs;
    }
    mutable std::mutex mu;
    std::map<std::string, Taken> jobs;
};

struct QuietChat : LiveChat {
    void start() override {}
    void stop() override {}
    bool connected() const override { return false; }
};

// Notes the wall-clock time at which each row of "index.csv" appears
// (checked every 10 ms on its own thread), by the row's stream end.
class RowTimes {
public:
    void watch(const fs::path& list) {
        thread_ = std::thread([this, list] {
            size_t seen = 0;
            while (!done_) {
                std::string text;
                if (std::FILE* f = std::fopen(list.c_str(), "r")) {
                    char buf[4096];
                    size_t n;
                    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
                    std::fclose(f);
                }
                double now = wall_now();
                size_t pos = 0, line = 0;
                for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1, ++line) {
                    if (line < seen) continue;
                    auto fields = split_csv_line(std::string_view(text).substr(pos, nl - pos));
                    std::lock_guard<std::mutex> g(mu_);
                    if (fields.size() >= 3) rows_.emplace_back(std::atof(fields[2].c_str()), now);
                    seen = line + 1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // When the first row ending at or after stream time `t` appeared.
    std::optional<double> first_reaching(double t) const {
        std::lock_guard<std::mutex> g(mu_);
        for (const auto& [end, at] : rows_)
            if (end >= t) return at;
        return std::nullopt;
    }

private:
    std::thread thread_;
    std::atomic<bool> done_{false};
    mutable std::mutex mu_;
    std::vector<std::pair<double, double>> rows_;  // (stream end, wall time it appeared)
};

void summary(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return;
    auto at = [&](double q) { return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)]; };
    std::printf("  %-34s min %6.2f  p50 %6.2f  max %6.2f s\n", what, v.front(), at(0.5), v.back());
}

int delay_bench(int moments, double spacing) {
    set_log_to_stderr(false);
    fs::path dir = fs::temp_directory_path() / ("bench_engine_delay." + std::to_string(::getpid()));
    set_data_dir(dir);
    fs::create_directories(REC_DIR);
    fs::create_directories(CLIP_DIR);
    auto hls = std::make_unique<test::LiveHlsChannel>();
    hls->start("640x360", 1200);
    if (!hls->wait_playlist(2)) {
        std::fprintf(stderr, "the HLS channel did not start\n");
        return 1;
    }
    Json settings = {{"channels", Json::array({{{"url", hls->url()}, {"name", "bench"}, {"platform", "twitch"}}})},
                     {"check_interval", 3600}};
    { std::FILE* f = std::fopen((dir / "settings.json").c_str(), "w"); std::fputs(settings.dump().c_str(), f); std::fclose(f); }

    auto submits = std::make_shared<SubmitTimes>();
    EngineParts parts;
    parts.settings_file = dir / "settings.json";
    parts.chat = [](const Json&, MessageFn, Settings&) { return std::make_shared<QuietChat>(); };
    parts.renderer = [submits](std::shared_ptr<ClipStore>, std::shared_ptr<Settings>) { return submits; };
    auto* engine = new Engine(std::move(parts));  // lives as long as its threads
    engine->start();
    const double after = engine->settings().number("clip_after");

    std::shared_ptr<ChannelRuntime> rt = engine->find_runtime("bench");
    std::shared_ptr<Recording> rec;
    double until = monotonic_now() + 120;
    while (monotonic_now() < until && !(rec = rt->recording()))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!rec) {
        std::fprintf(stderr, "the channel was not recorded\n");
        std::_Exit(1);
    }
    RowTimes rows;
    rows.watch(rec->folder / "index.csv");
    while (monotonic_now() < until && !rec->offset()) std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // The moments: the user's own picks, `spacing` seconds apart.
    double next = monotonic_now();
    for (int i = 0; i < moments; ++i) {
        while (monotonic_now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        engine->clip_now("bench");
        next += spacing;
    }
    until = monotonic_now() + 200;
    while (monotonic_now() < until && engine->pending_count() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rows.stop();

    std::vector<double> delay, segment_wait, after_row;
    std::map<std::string, SubmitTimes::Taken> taken = submits->taken();
    std::map<std::string, double> starts;  // segment file -> stream start
    for (const Segment& seg : rec->segments()) starts[seg.path] = seg.start;
    for (const Json& clip : engine->store().list()) {
        auto it = taken.find(clip["id"].get<std::string>());
        if (it == taken.end()) continue;
        const double m = clip["moment_time"].get<double>();
        const Json& job = it->second.args;
        delay.push_back(it->second.at - m);
        // The window's end as the pass placed it: the first file's start plus the offset and the duration.
        auto first = starts.find(job["files"][0].get<std::string>());
        if (first == starts.end()) continue;
        double t1 = first->second + job["offset"].get<double>() + job["duration"].get<double>();
        if (std::optional<double> row = rows.first_reaching(t1 - 1e-6)) {
            segment_wait.push_back(*row - m);
            after_row.push_back(it->second.at - *row);
        }
    }
    const double bound = after + PAD;
    std::printf("moment to cut handed over, %zu of %d moments, \"clip_after\" %.0f, %d-second segments\n",
                delay.size(), moments, after, SEG_SECONDS);
    std::printf("  lower bound (window end broadcast) %.1f s; with one segment %.1f s\n", bound,
                bound + SEG_SECONDS);
    summary("moment to hand-over", delay);
    summary("moment to the covering row on disk", segment_wait);
    summary("row on disk to hand-over", after_row);
    if (!delay.empty()) {
        std::vector<double> r;
        for (double d : delay) r.push_back(d / (bound + SEG_SECONDS));
        summary("hand-over / (bound + one segment)", r);
    }
    // The broadcast ends; once its recording has wound down, the channel's
    // server and folder go.
    hls->end();
    until = monotonic_now() + 60;
    while (monotonic_now() < until && !rec->finalized) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    engine->shutdown();
    hls.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    flush_log();
    std::fflush(stdout);
    std::_Exit(delay.size() == static_cast<size_t>(moments) ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "delay") == 0)
        return delay_bench(argc > 2 ? std::atoi(argv[2]) : 20, argc > 3 ? std::atof(argv[3]) : 7.3);
    int channels = argc > 1 ? std::atoi(argv[1]) : 50;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
    set_log_to_stderr(false);
    fs::path dir = fs::temp_directory_path() / ("bench_engine." + std::to_string(::getpid()));
    set_data_dir(dir);
    fs::create_directories(REC_DIR);
    fs::create_directories(CLIP_DIR);

    const double T0 = 1'700'000'000.0;
    double now = T0;
    EngineParts parts;
    parts.settings_file = dir / "settings.json";
    parts.clock = [&now] { return now; };
    parts.live = std::make_shared<test::FakeLibrary>([](const std::string&) { return StreamMap{}; });
    parts.renderer = [](std::shared_ptr<ClipStore>, std::shared_ptr<Settings>) {
        return std::make_shared<QuietRenderer>();
    };
    parts.scanner = [](std::shared_ptr<Settings>, std::shared_ptr<ClipStore>, std::shared_ptr<RenderQueue>) {
        return std::make_shared<QuietScans>();
    };
    auto* engine = new Engine(std::move(parts));  // lives as long as its watcher threads
    engine->settings().update(Json{{"check_interval", 3600}});

    // Each channel records: an hour of ten-second segments, and chat at ten
    // messages a second for the last ten minutes.
    for (int c = 0; c < channels; ++c) {
        engine->add_channel("twitch.tv/chan" + std::to_string(c));
        auto rt = engine->find_runtime("chan" + std::to_string(c));
        fs::path folder = REC_DIR / ("chan" + std::to_string(c)) / "rec";
        fs::create_directories(folder);
        std::string csv;
        for (int s = 0; s < 360; ++s) {
            char name[32];
            std::snprintf(name, sizeof name, "seg_%06d.ts", s);
            csv += std::string(name) + "," + std::to_string(s * 10.0) + "," + std::to_string(s * 10.0 + 10) + "\n";
        }
        { std::FILE* f = std::fopen((folder / "index.csv").c_str(), "w"); std::fputs(csv.c_str(), f); std::fclose(f); }
        auto rec = std::make_shared<Recording>(folder, [&] { return T0 + 3600.0; });
        rec->poll_index();
        rt->_on_live(*rt->worker, rec);
        for (int s = 0; s < 600; ++s)
            for (int i = 0; i < 10; ++i) rt->spikes.add(T0 - 600 + s + i / 10.0, "u", "gg that was close");
    }

    std::vector<double> cycle_ms, state_ms;
    engine->_cycle(now);  // the first cycle cleans: keep the walk out of the figures
    for (int r = 0; r < rounds; ++r) {
        now += 1.0;
        auto t0 = std::chrono::steady_clock::now();
        engine->_cycle(now);
        cycle_ms.push_back(ms_since(t0));
        t0 = std::chrono::steady_clock::now();
        Json st = engine->state();
        state_ms.push_back(ms_since(t0));
        if (st["channels"].size() != static_cast<size_t>(channels)) return 1;
    }
    std::printf("engine with %d recording channels\n", channels);
    report("cycle", cycle_ms, 5.0);
    report("state", state_ms, 5.0);
    engine->shutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
    flush_log();
    std::fflush(stdout);
    std::_Exit(0);
}
