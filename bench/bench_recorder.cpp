// Recorder figures (a plain program printing them; not run by CI):
//   soak     - hours of stream time fed faster than real time through the
//              watcher and the real segmenter: memory, threads, descriptors,
//              zombies over time;
//   latency  - delay from a row appearing in "index.csv" to its announcement;
//   cpu      - CPU our own process spends per recorded channel beside FFmpeg
//              at a given bit rate and real time, against the CPU of the
//              FFmpeg processes themselves.
// Usage: bench_recorder [soak_hours=3] [soak_speed=60] [latency_seconds=600]
//                       [latency_speed=10] [cpu_seconds=60] [cpu_mbit=6]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <poll.h>

#include "bench/bench_support.hpp"
#include "tests/recorder_fake.hpp"
#include "tests/watcher_events.hpp"
#include "varnick/config/config.hpp"
#include "varnick/util/clock.hpp"
#include "varnick/log.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/recorder/worker.hpp"

namespace fs = std::filesystem;
using namespace varnick;
using namespace varnick::test;
using varnick::bench::rss_kb;

namespace {

int thread_count() {
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

double cpu_self() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}
double cpu_children() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Watches "index.csv" of a folder and notes when each row appeared.
class RowWatcher {
public:
    void watch(const fs::path& folder) {
        fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        inotify_add_watch(fd_, folder.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
        list_ = folder / "index.csv";
        running_ = true;
        thread_ = std::thread([this] { loop(); });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::vector<double> times() {
        std::lock_guard<std::mutex> g(m_);
        return times_;
    }

private:
    void loop() {
        char buf[4096];
        while (running_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                while (::read(fd_, buf, sizeof buf) > 0) {
                }
            }
            double now = monotonic_now();
            std::ifstream f(list_);
            size_t rows = 0;
            std::string line;
            while (std::getline(f, line)) {
                if (!f.eof()) ++rows;
            }
            std::lock_guard<std::mutex> g(m_);
            while (times_.size() < rows) times_.push_back(now);
        }
    }
    int fd_ = -1;
    fs::path list_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::mutex m_;
    std::vector<double> times_;
};

struct RunResult2 {
    std::vector<double> announce;  // monotonic time of each announcement
    std::vector<double> appear;    // monotonic time each row appeared
    double wall = 0, self_cpu = 0, child_cpu = 0;
    size_t segments = 0;
};

// Records one broadcast whose bytes come from `feed` and returns the figures;
// `sample` is called about once a second while it records.
RunResult2 record_once(Settings& settings, const std::vector<std::string>& feed, const std::string& name,
                       const std::function<void(double)>& sample, bool watch_rows = true) {
    WatcherEvents ev;
    std::vector<double> announce;
    std::mutex am;
    auto variant = std::make_shared<ProcessVariant>(feed);
    auto lib = std::make_shared<FakeLibrary>(live_once({{"best", variant}}));
    Json ch = {{"url", "https://example.invalid/" + name}, {"name", name}, {"platform", "twitch"}};
    auto w = std::make_shared<ChannelWorker>(
        ch, settings, ev.on_live(),
        [&](ChannelWorker&, const std::string&, double, double) {
            std::lock_guard<std::mutex> g(am);
            announce.push_back(monotonic_now());
        },
        ev.on_status(), lib);
    RowWatcher rows;
    double cpu0 = cpu_self(), ch0 = cpu_children(), t0 = monotonic_now();
    w->start();
    ev.wait_status("recording", 60);
    auto rec = w->recording();
    if (rec && watch_rows) rows.watch(rec->folder);
    while (!ev.wait_status("offline", 1.0)) sample(monotonic_now() - t0);
    RunResult2 r;
    r.wall = monotonic_now() - t0;
    r.self_cpu = cpu_self() - cpu0;
    r.child_cpu = cpu_children() - ch0;
    rows.stop();
    w->stop();
    ev.wait_status("stopped", 10);
    {
        std::lock_guard<std::mutex> g(am);
        r.announce = announce;
    }
    r.appear = rows.times();
    r.segments = rec ? rec->segment_count() : 0;
    return r;
}

std::vector<double> latencies(const RunResult2& r) {
    std::vector<double> out;
    // The last row is written as the segmenter exits and announced in the
    // wind-down; the rows before it are what the poll thread announces.
    size_t n = std::min(r.announce.size(), r.appear.size());
    for (size_t i = 0; i + 1 < n; ++i) out.push_back(std::max(0.0, r.announce[i] - r.appear[i]));
    return out;
}

fs::path make_source(const fs::path& dir, const std::string& name, const std::string& size, const std::string& rate,
                     int seconds, bool cbr) {
    fs::path out = dir / name;
    std::vector<std::string> a = {find_ffmpeg(), "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc2=size=" + size + ":rate=30", "-f", "lavfi", "-i", "sine=frequency=440",
                                  "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-g",
                                  "60", "-b:v", rate, "-maxrate", rate, "-bufsize", rate};
    if (cbr) {
        for (const char* s : {"-minrate", "", "-x264-params", "nal-hrd=cbr"}) a.push_back(s);
        a[a.size() - 3] = rate;
    }
    for (const char* s : {"-c:a", "aac", "-b:a", "128k", "-f", "mpegts"}) a.push_back(s);
    a.push_back(out.string());
    varnick::RunResult r = run_process(a);
    if (r.code != 0) {
        std::fprintf(stderr, "making the source failed: %s\n", r.err.c_str());
        std::exit(1);
    }
    return out;
}

std::vector<std::string> loop_feed(const fs::path& src, double seconds, double speed) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", speed);
    return {find_ffmpeg(), "-hide_banner", "-loglevel", "error", "-nostdin", "-readrate", rate, "-stream_loop", "-1",
            "-i", src.string(), "-t", std::to_string(seconds), "-c", "copy", "-f", "mpegts", "pipe:1"};
}

}  // namespace

int main(int argc, char** argv) {
    double soak_hours = argc > 1 ? std::atof(argv[1]) : 3.0;
    double soak_speed = argc > 2 ? std::atof(argv[2]) : 60.0;
    double lat_seconds = argc > 3 ? std::atof(argv[3]) : 600.0;
    double lat_speed = argc > 4 ? std::atof(argv[4]) : 10.0;
    double cpu_seconds = argc > 5 ? std::atof(argv[5]) : 60.0;
    double cpu_mbit = argc > 6 ? std::atof(argv[6]) : 6.0;

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    set_log_to_stderr(false);
    fs::path root = fs::temp_directory_path() / ("bench-recorder-" + std::to_string(::getpid()));
    fs::create_directories(root);
    set_data_dir(root / "data");
    fs::create_directories(REC_DIR);
    Settings settings(root / "data" / "settings.json");
    settings.update(Json{{"check_interval", 3600}});

    // --- soak ---------------------------------------------------------------
    if (soak_hours > 0) {
        fs::path src = make_source(root, "soak.ts", "640x360", "400k", 60, false);
        double stream = soak_hours * 3600;
        std::printf("soak: %.1f h of stream at %.0fx real time (640x360, ~0.5 Mbit/s)\n", soak_hours, soak_speed);
        struct Sample {
            double t;
            long rss;
            int threads, fds, zombies, children;
        };
        std::vector<Sample> samples;
        int base_threads = thread_count(), base_fds = open_descriptors();
        long base_rss = rss_kb();
        auto r = record_once(settings, loop_feed(src, stream, soak_speed), "soak", [&](double t) {
            int z = 0, c = 0;
            for (auto& [pid, st] : child_processes()) {
                ++c;
                if (st == 'Z') ++z;
            }
            samples.push_back({t, rss_kb(), thread_count(), open_descriptors(), z, c});
        });
        // Settle, then the process should be back where it started.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        int zombies_max = 0, thr_min = 1 << 30, thr_max = 0, fd_min = 1 << 30, fd_max = 0;
        for (auto& s : samples) {
            zombies_max = std::max(zombies_max, s.zombies);
            thr_min = std::min(thr_min, s.threads);
            thr_max = std::max(thr_max, s.threads);
            fd_min = std::min(fd_min, s.fds);
            fd_max = std::max(fd_max, s.fds);
        }
        auto at = [&](double frac) {
            size_t i = static_cast<size_t>(frac * static_cast<double>(samples.size() - 1));
            return samples.empty() ? Sample{} : samples[i];
        };
        std::printf("  wall %.0f s, %zu segments announced %zu\n", r.wall, r.segments, r.announce.size());
        std::printf("  RSS kB: before %ld, at 10%% %ld, 50%% %ld, 90%% %ld, end %ld, after %ld\n", base_rss,
                    at(0.1).rss, at(0.5).rss, at(0.9).rss, at(1.0).rss, rss_kb());
        std::printf("  threads while recording: %d..%d (before %d, after %d)\n", thr_min, thr_max, base_threads,
                    thread_count());
        std::printf("  descriptors while recording: %d..%d (before %d, after %d)\n", fd_min, fd_max, base_fds,
                    open_descriptors());
        std::printf("  zombies seen: max %d; children left after: %zu\n", zombies_max, child_processes().size());
        auto lat = latencies(r);
        std::printf("  announce delay (%zu rows): p50 %.3f s, p95 %.3f s, max %.3f s\n", lat.size(),
                    percentile(lat, 0.5), percentile(lat, 0.95), percentile(lat, 1.0));
        fs::remove_all(REC_DIR / "soak");
    }

    // --- latency ------------------------------------------------------------
    if (lat_seconds > 0) {
        fs::path src = make_source(root, "lat.ts", "1280x720", "3M", 60, false);
        std::printf("latency: %.0f s of stream at %.0fx real time\n", lat_seconds, lat_speed);
        auto r = record_once(settings, loop_feed(src, lat_seconds, lat_speed), "lat", [](double) {});
        auto lat = latencies(r);
        std::printf("  announce delay (%zu rows): p50 %.3f s, p95 %.3f s, max %.3f s (target p95 < 1.1 s)\n",
                    lat.size(), percentile(lat, 0.5), percentile(lat, 0.95), percentile(lat, 1.0));
        fs::remove_all(REC_DIR / "lat");
    }

    // --- cpu ----------------------------------------------------------------
    if (cpu_seconds > 0) {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%gM", cpu_mbit);
        fs::path src = make_source(root, "cpu.ts", "1280x720", rate, 60, true);
        double mbit = static_cast<double>(fs::file_size(src)) * 8 / 60 / 1e6;
        std::printf("cpu: %.0f s at real time, source %.2f Mbit/s (1280x720)\n", cpu_seconds, mbit);
        auto r = record_once(settings, loop_feed(src, cpu_seconds, 1.0), "cpu", [](double) {}, false);
        std::printf("  our process: %.2f s CPU over %.1f s = %.2f%% of one core (target < 2%%)\n", r.self_cpu, r.wall,
                    100 * r.self_cpu / r.wall);
        std::printf("  FFmpeg processes (feeder, segmenter, previews): %.2f s CPU = %.2f%% of one core\n",
                    r.child_cpu, 100 * r.child_cpu / r.wall);
        // Baseline: the same feed piped into the segmenter by FFmpeg alone.
        fs::path base = root / "baseline";
        fs::create_directories(base);
        SpawnOptions so;
        so.out = StdStream::Pipe;
        so.err = StdStream::Null;
        double c0 = cpu_children(), t0 = monotonic_now();
        {
            Child feeder(loop_feed(src, cpu_seconds, 1.0), so);
            SpawnOptions sg;
            sg.cwd = base;
            sg.in = StdStream::Pipe;
            sg.out = StdStream::Null;
            sg.err = StdStream::Null;
            Child seg(segmenter_command(find_ffmpeg()), sg);
            std::vector<char> buf(65536);
            double self0 = cpu_self();
            for (;;) {
                ssize_t k = ::read(feeder.stdout_fd(), buf.data(), buf.size());
                if (k <= 0) break;
                size_t off = 0;
                while (off < static_cast<size_t>(k)) {
                    ssize_t wr = ::write(seg.stdin_fd(), buf.data() + off, static_cast<size_t>(k) - off);
                    if (wr <= 0) break;
                    off += static_cast<size_t>(wr);
                }
            }
            double self_copy = cpu_self() - self0;
            seg.close_stdin();
            seg.wait();
            feeder.wait();
            double wall = monotonic_now() - t0;
            std::printf("  baseline (plain blocking copy into the same segmenter): copy %.2f%% of one core, "
                        "FFmpeg %.2f%%\n",
                        100 * self_copy / wall, 100 * (cpu_children() - c0) / wall);
        }
    }
    fs::remove_all(root);
    flush_log();
    std::fflush(stdout);
    std::_Exit(0);
}
