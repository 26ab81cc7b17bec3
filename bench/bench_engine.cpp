// Engine figures (a plain program printing them; not run by CI):
//   cycle - the work of one engine-loop cycle (ticks and the pending pass,
//           without the cleanup walk and the pause) with 50 channels that
//           are recording and chatting (target: under 5 ms);
//   state - the state report with 50 channels (target: p99 under 5 ms).
// Usage: bench_engine [channels=50] [rounds=2000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "tests/recorder_fake.hpp"
#include "varnick/config/config.hpp"
#include "varnick/engine/engine.hpp"
#include "varnick/log.hpp"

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

}  // namespace

int main(int argc, char** argv) {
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
    parts.renderer = [](ClipStore&, Settings&) { return std::make_shared<QuietRenderer>(); };
    parts.scanner = [](Engine&) { return std::make_shared<QuietScans>(); };
    auto* engine = new Engine(std::move(parts));  // lives as long as its watcher threads
    engine->settings.update(Json{{"check_interval", 3600}});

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
