// Recorder figures (a plain program printing them; not run by CI):
//   soak     - hours of stream time fed faster than real time through the
//              watcher and the real segmenter: memory, threads, descriptors,
//              zombies over time;
//   latency  - delay from a row appearing in "index.csv" to its announcement;
//   cpu      - the share of one core that watching a live channel costs, for
//              1 and 4 channels: the built program (its own threads,
//              streamlink, the segmenter and the per-segment sound analysis
//              and preview) watching local HLS channels served on 127.0.0.1
//              in real time, against plain FFmpeg segmenters (the same
//              segmenter reading each channel's playlist itself). Each is
//              the CPU of the process and all its children over the same
//              stretch of steady recording; the two alternate, `cpu_runs`
//              times, and the medians are printed with their spread.
// Usage: bench_recorder [soak_hours=3] [soak_speed=60] [latency_seconds=600]
//                       [latency_speed=10] [cpu_seconds=60] [cpu_mbit=6]
//                       [cpu_runs=3]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <mutex>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <poll.h>
#include <httplib.h>

#include "bench/bench_support.hpp"
#include "bench/program.hpp"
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
using namespace varnick::bench;

namespace {

// Each entry under /proc/self/task is one thread of this process, so the count includes the caller
// and, while a recording runs, the RowWatcher thread.
int thread_count() {
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

// Nearest-rank percentile with `p` as a fraction from 0 to 1. The vector is taken by value, so
// sorting leaves the caller's order alone. For 10 values, p = 0.5 gives 0.5 * 9 + 0.5 = 5, the
// sixth smallest; p = 0.95 gives 9.05, cut to 9, the largest. With an even count the median is the
// upper of the two middle values. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Watches "index.csv" of a folder and notes when each row appeared.
class RowWatcher {
public:
    // Watches the folder and not the file, because the list need not exist yet when recording
    // starts. The thread is started last: loop() reads fd_, list_ and running_ at once and would
    // end immediately if running_ were still false.
    void watch(const fs::path& folder) {
        // Non-blocking, so that the draining read in loop() returns once the queue is empty
        // instead of hanging there.
        fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        inotify_add_watch(fd_, folder.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
        list_ = folder / "index.csv";
        running_ = true;
        thread_ = std::thread([this] { loop(); });
    }
    // Joins before closing, since loop() polls fd_ until it ends; that takes about one 50 ms poll
    // at most. It also works when watch() was never called: the thread is not joinable and fd_ is
    // still -1.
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
    // Counts the rows afresh on each pass and gives the new ones the time of that pass. The events
    // only wake it early; the 50 ms timeout makes it look again even if none arrives.
    void loop() {
        char buf[4096];
        while (running_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                // The events are read and dropped, since what they say is not used. Left unread,
                // they would make the next poll return at once and the loop spin.
                while (::read(fd_, buf, sizeof buf) > 0) {
                }
            }
            // Taken before the file is read, so the time spent reading a long list does not make a
            // row look later than it was.
            double now = monotonic_now();
            std::ifstream f(list_);
            size_t rows = 0;
            std::string line;
            while (std::getline(f, line)) {
                // A last line without its newline sets eof and is not counted, so a half-written
                // row gets its time only once it is complete.
                if (!f.eof()) ++rows;
            }
            // Entry i of times_ belongs to row i, and rows found in the same pass share one time.
            // The lock is needed because times() may copy the vector from another thread.
            std::lock_guard<std::mutex> g(m_);
            while (times_.size() < rows) times_.push_back(now);
        }
    }
    int fd_ = -1;
    fs::path list_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    // Guards times_ alone; fd_ and list_ are set before the thread starts and left unchanged until
    // it has been joined.
    std::mutex m_;
    std::vector<double> times_;
};

// Entry i of `announce` and entry i of `appear` are taken as the same segment; latencies() pairs
// them by index. Both use the monotonic clock, so they can be subtracted.
struct RunResult2 {
    std::vector<double> announce;  // monotonic time of each announcement
    std::vector<double> appear;    // monotonic time each row appeared
    double wall = 0;
    size_t segments = 0;
};

// Records one broadcast whose bytes come from `feed` and returns the figures;
// `sample` is called about once a second while it records.
RunResult2 record_once(Settings& settings, const std::vector<std::string>& feed, const std::string& name,
                       const std::function<void(double)>& sample) {
    // The callbacks below refer to these locals, so they are declared before the worker: locals
    // are destroyed in reverse order.
    WatcherEvents ev;
    std::vector<double> announce;
    std::mutex am;
    auto variant = std::make_shared<ProcessVariant>(feed);
    auto lib = std::make_shared<FakeLibrary>(live_once({{"best", variant}}));
    Json ch = {{"url", "https://example.invalid/" + name}, {"name", name}, {"platform", "twitch"}};
    auto w = std::make_shared<ChannelWorker>(
        ch, settings, ev.on_live(),
        [&](ChannelWorker&, const std::string&, double, double) {
            // The callback can run on a thread of the worker, while this function later copies the
            // vector, hence the mutex.
            std::lock_guard<std::mutex> g(am);
            announce.push_back(monotonic_now());
        },
        ev.on_status(), lib);
    RowWatcher rows;
    double t0 = monotonic_now();
    w->start();
    // The recording is asked for after this wait, as its folder is needed for the row watcher. If
    // there is none, no rows are timed and the segment count stays 0.
    ev.wait_status("recording", 60);
    auto rec = w->recording();
    if (rec) rows.watch(rec->folder);
    while (!ev.wait_status("offline", 1.0)) sample(monotonic_now() - t0);
    RunResult2 r;
    // Runs from just before start() until "offline" is seen, so it includes the start-up and the
    // wind-down as well as the recording.
    r.wall = monotonic_now() - t0;
    rows.stop();
    w->stop();
    ev.wait_status("stopped", 10);
    {
        std::lock_guard<std::mutex> g(am);
        r.announce = announce;
    }
    r.appear = rows.times();
    // `rec` is still held here, so the count can be read after the worker has stopped.
    r.segments = rec ? rec->segment_count() : 0;
    return r;
}

// Pairs announcements with rows by index, up to the shorter of the two lists.
std::vector<double> latencies(const RunResult2& r) {
    std::vector<double> out;
    // The last row is written as the segmenter exits and announced in the
    // wind-down; the rows before it are what the poll thread announces.
    size_t n = std::min(r.announce.size(), r.appear.size());
    // Writing i + 1 < n leaves out the last pair and also copes with n = 0, where n - 1 would wrap
    // around. A row can be noticed up to a poll interval late, so an announcement at 12.30 s for a
    // row seen at 12.34 s counts as 0 and not as -0.04.
    for (size_t i = 0; i + 1 < n; ++i) out.push_back(std::max(0.0, r.announce[i] - r.appear[i]));
    return out;
}

// Makes a test picture with a tone as MPEG-TS. Both inputs are endless, so `-t` sets the length. A
// keyframe every 60 frames at 30 per second means one every 2 seconds, which lets later steps cut
// by copy at those points. With `cbr` the rate is held constant, so the load does not depend on
// how simple the picture is.
fs::path make_source(const fs::path& dir, const std::string& name, const std::string& size, const std::string& rate,
                     int seconds, bool cbr) {
    fs::path out = dir / name;
    std::vector<std::string> a = {find_ffmpeg(), "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc2=size=" + size + ":rate=30", "-f", "lavfi", "-i", "sine=frequency=440",
                                  "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-g",
                                  "60", "-b:v", rate, "-maxrate", rate, "-bufsize", rate};
    if (cbr) {
        for (const char* s : {"-minrate", "", "-x264-params", "nal-hrd=cbr"}) a.push_back(s);
        // The loop above takes plain C strings, so an empty place was left for the rate. After its
        // four items, size - 3 is the one right after "-minrate".
        a[a.size() - 3] = rate;
    }
    for (const char* s : {"-c:a", "aac", "-b:a", "128k", "-f", "mpegts"}) a.push_back(s);
    a.push_back(out.string());
    varnick::RunResult r = run_process(a);
    if (r.code != 0) {
        std::fprintf(stderr, "making the source failed: %s\n", r.err.c_str());
        // Without a source there is nothing to measure, so the whole program ends here.
        std::exit(1);
    }
    return out;
}

// Command that repeats the source endlessly and writes it to its standard output at `speed` times
// real time. `seconds` is stream time, not waiting time: 10800 s at speed 60 takes about 180 s.
// Copying instead of encoding keeps the feed itself cheap.
std::vector<std::string> loop_feed(const fs::path& src, double seconds, double speed) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", speed);
    return {find_ffmpeg(), "-hide_banner", "-loglevel", "error", "-nostdin", "-readrate", rate, "-stream_loop", "-1",
            "-i", src.string(), "-t", std::to_string(seconds), "-c", "copy", "-f", "mpegts", "pipe:1"};
}

// CPU seconds so far of process `root` and all its descendants, each with
// the children it has waited for; `own` is the root's own threads, `reaped`
// the children the root has waited for (and theirs).
struct TreeCpu {
    // `all` is `own` plus `reaped` plus the same sums for the descendants still present, so all -
    // own - reaped is the share of those descendants.
    double own = 0, reaped = 0, all = 0;
};
// Reads /proc once to collect each process's parent and times, then walks down from `root`. A
// process that ends during the pass is simply left out.
TreeCpu tree_cpu(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> kids;
    std::map<pid_t, double> ticks, own, reaped;
    for (auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(e.path() / "stat");
        std::string text;
        std::getline(f, text);
        // The command name stands in parentheses and may itself hold spaces or ')', so the fields
        // are split after the last one. An empty line, from a process that has just gone, has none
        // and is skipped.
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream in(text.substr(close + 1));
        std::string skip;
        long ppid = 0;
        double u = 0, s = 0, cu = 0, cs = 0;
        in >> skip >> ppid;
        for (int i = 0; i < 9; ++i) in >> skip;  // pgrp .. cmajflt
        in >> u >> s >> cu >> cs;
        pid_t pid = std::atoi(name.c_str());
        kids[static_cast<pid_t>(ppid)].push_back(pid);
        // cu and cs hold the time of children already waited for. A child moves into them when it
        // is reaped, so its CPU neither drops out of the total nor counts twice.
        ticks[pid] = u + s + cu + cs;
        own[pid] = u + s;
        reaped[pid] = cu + cs;
    }
    // The times in stat are clock ticks: at 100 per second, 250 ticks are 2.5 s.
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    TreeCpu t;
    // Looking up a process that was not found yields 0, so a root that has gone gives zero figures
    // instead of an error.
    t.own = own[root] / hz;
    t.reaped = reaped[root] / hz;
    std::vector<pid_t> todo = {root};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        t.all += ticks[p] / hz;
        for (pid_t k : kids[p]) todo.push_back(k);
    }
    return t;
}

// Rows listed so far in each "index.csv" under `folder`.
std::vector<size_t> listed_rows(const fs::path& folder) {
    std::vector<size_t> out;
    std::error_code ec;
    // The error-code forms are used because the folder may not exist yet and may change while it
    // is walked; an error then ends the walk with what was found so far.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path().filename() != "index.csv") continue;
        std::ifstream f(it->path());
        size_t rows = 0;
        std::string line;
        // Unlike RowWatcher, this also counts a last line that has no newline yet.
        while (std::getline(f, line))
            if (!line.empty()) ++rows;
        out.push_back(rows);
    }
    return out;
}
// Times `what` occurs in the file `p`.
int count_of(const fs::path& p, const std::string& what) {
    // A file that does not exist reads as empty text and gives 0, so callers can poll for one that
    // is still to be made.
    std::ifstream f(p);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}
size_t total(const std::vector<size_t>& v) {
    size_t n = 0;
    for (size_t x : v) n += x;
    return n;
}

// Waits until `n` recordings under `folder` have each listed a segment.
bool wait_recording(const fs::path& folder, int n, double seconds) {
    double until = monotonic_now() + seconds;
    while (monotonic_now() < until) {
        auto rows = listed_rows(folder);
        // Counts the lists that have a row, not the rows, so one channel with many segments cannot
        // stand in for another that has none.
        if (std::count_if(rows.begin(), rows.end(), [](size_t r) { return r > 0; }) >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

// One stretch of steady recording: the CPU of the processes `roots` and
// their children over `seconds`, once `n` recordings under `folder` list a
// segment.
struct Stretch {
    // When `ok` is false no recording was measured and the other figures are 0; `wall` must not be
    // divided by then.
    double own = 0, reaped = 0, all = 0, wall = 0;
    size_t segments = 0;
    bool ok = false;
};
// Waits up to 90 s for the recordings to get going, then takes the difference of two readings, so
// the start-up is not counted. A child that ends and is waited for in between stays in `all` but
// moves into `reaped`.
Stretch measure(const std::vector<pid_t>& roots, const fs::path& folder, int n, double seconds) {
    Stretch st;
    if (!wait_recording(folder, n, 90)) return st;
    auto sum = [&] {
        TreeCpu t;
        for (pid_t p : roots) {
            TreeCpu one = tree_cpu(p);
            t.own += one.own;
            t.reaped += one.reaped;
            t.all += one.all;
        }
        return t;
    };
    size_t rows0 = total(listed_rows(folder));
    TreeCpu c0 = sum();
    double t0 = monotonic_now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    TreeCpu c1 = sum();
    // The measured time is used and not `seconds`, since the sleep and the second reading can take
    // longer than asked.
    st.wall = monotonic_now() - t0;
    st.own = c1.own - c0.own;
    st.reaped = c1.reaped - c0.reaped;
    st.all = c1.all - c0.all;
    st.segments = total(listed_rows(folder)) - rows0;
    st.ok = true;
    return st;
}

// The program watching channels 0..n-1 of the local server at `port`.
Stretch watch_with_program(const Place& place, const fs::path& data, int port, int n, double seconds) {
    Json channels = Json::array();
    for (int i = 0; i < n; ++i)
        channels.push_back({{"url", "hls://http://127.0.0.1:" + std::to_string(port) + "/c" + std::to_string(i) + "/live.m3u8"},
                            {"name", "local_" + std::to_string(i)},
                            {"platform", "twitch"},
                            {"enabled", true}});
    // The folder and its settings have to be in place before the program is started on them.
    fs::create_directories(data);
    write_file(data / "settings.json", Json{{"channels", channels}}.dump(2));
    Running r = start_program(place, data);
    Stretch st = measure({r.child->pid()}, data, n, seconds);
    time_to_end(*r.child, SIGINT);
    std::error_code ec;
    if (fs::exists(data / "clips", ec) && !fs::is_empty(data / "clips", ec))
        std::printf("    (the program made clips while it watched; their renders count too)\n");
    return st;
}

// Plain FFmpeg segmenters, one per channel, each reading the playlist.
Stretch watch_with_ffmpeg(const fs::path& dir, int port, int n, double seconds) {
    std::vector<std::unique_ptr<Child>> segmenters;
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        // The recorder's own segmenter command with its input changed from the pipe to the
        // playlist address, so both sides of the comparison cut segments with the same options.
        std::vector<std::string> argv = segmenter_command(find_ffmpeg());
        *std::find(argv.begin(), argv.end(), "pipe:0") =
            "http://127.0.0.1:" + std::to_string(port) + "/c" + std::to_string(i) + "/live.m3u8";
        SpawnOptions so;
        // A folder per channel keeps their lists apart, and measure() counts recordings by those
        // lists. It has to be created before the child starts in it.
        so.cwd = dir / std::to_string(i);
        so.out = StdStream::Null;
        so.err = StdStream::Null;
        fs::create_directories(so.cwd);
        segmenters.push_back(std::make_unique<Child>(argv, so));
        pids.push_back(segmenters.back()->pid());
    }
    Stretch st = measure(pids, dir, n, seconds);
    for (auto& c : segmenters) time_to_end(*c, SIGINT);
    return st;
}

}  // namespace

// A section runs when its first figure is above 0, so "0 60 0" skips the soak and the latency part
// and leaves the CPU one. Text that is not a number reads as 0. The number of CPU runs is raised
// to at least 1.
int main(int argc, char** argv) {
    double soak_hours = argc > 1 ? std::atof(argv[1]) : 3.0;
    double soak_speed = argc > 2 ? std::atof(argv[2]) : 60.0;
    double lat_seconds = argc > 3 ? std::atof(argv[3]) : 600.0;
    double lat_speed = argc > 4 ? std::atof(argv[4]) : 10.0;
    double cpu_seconds = argc > 5 ? std::atof(argv[5]) : 60.0;
    double cpu_mbit = argc > 6 ? std::atof(argv[6]) : 6.0;
    int cpu_runs = argc > 7 ? std::max(1, std::atoi(argv[7])) : 3;

    // Line buffering shows each figure as soon as it is printed, even when the output goes to a
    // file or a pipe during hours of running.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    set_log_to_stderr(false);
    fs::path root = fs::temp_directory_path() / ("bench-recorder-" + std::to_string(::getpid()));
    fs::create_directories(root);
    // Set before REC_DIR and the settings are first used below.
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
        // Taken before record_once makes its worker and row watcher, so that the "after" figures
        // can be compared with them.
        int base_threads = thread_count(), base_fds = open_descriptors();
        long base_rss = rss_kb();
        // Called on this same thread between two waits in record_once, so `samples` needs no lock.
        // The counts include the row watcher's thread and descriptor.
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
        // The minimums start far above any real count, so the first sample replaces them.
        int zombies_max = 0, thr_min = 1 << 30, thr_max = 0, fd_min = 1 << 30, fd_max = 0;
        for (auto& s : samples) {
            zombies_max = std::max(zombies_max, s.zombies);
            thr_min = std::min(thr_min, s.threads);
            thr_max = std::max(thr_max, s.threads);
            fd_min = std::min(fd_min, s.fds);
            fd_max = std::max(fd_max, s.fds);
        }
        // Picks the sample at a fraction of the run, rounding down: with 200 samples, 0.5 gives
        // 0.5 * 199 = 99.5, so sample 99.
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
        // No sampling is needed here. By default 600 s of stream at speed 10 take about a minute.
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
        // The real rate, with sound and container included, from the size of the 60 s file:
        // 48,000,000 bytes would be 6.4 Mbit/s.
        double mbit = static_cast<double>(fs::file_size(src)) * 8 / 60 / 1e6;
        // The live channel: the source looped in real time into 2-second HLS
        // segments, served on 127.0.0.1 under /c0/, /c1/, ... (one stream,
        // a link per channel).
        fs::path hls = root / "hls";
        fs::create_directories(hls);
        SpawnOptions po;
        po.cwd = hls;
        po.out = StdStream::Null;
        po.err = StdStream::Null;
        // The list keeps 10 segments of 2 s, about 20 s of stream, and older files are deleted, so
        // the folder stays small. Each segment is written under a temporary name and then renamed,
        // so a reader does not fetch a half-written one.
        Child producer({find_ffmpeg(), "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-stream_loop", "-1",
                        "-i", src.string(), "-c", "copy", "-f", "hls", "-hls_time", "2", "-hls_list_size", "10",
                        "-hls_flags", "delete_segments+temp_file", "live.m3u8"},
                       po);
        httplib::Server server;
        for (int i = 0; i < 4; ++i) server.set_mount_point("/c" + std::to_string(i), hls.string());
        // The system picks a free port. Binding happens here and not in the thread, so the number
        // is known before the links are built; listening then blocks and needs a thread of its
        // own.
        int port = server.bind_to_any_port("127.0.0.1");
        std::thread serving([&] { server.listen_after_bind(); });
        // Waits up to 60 s (600 times 100 ms) until the playlist lists three segments, so the
        // first watcher does not meet an empty channel.
        for (int i = 0; i < 600 && count_of(hls / "live.m3u8", "#EXTINF") < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Place place(LUMARET_PROGRAM, false);
        std::printf("cpu: live HLS channels on 127.0.0.1, source %.2f Mbit/s (1280x720), %.0f s of steady recording "
                    "per run, %d runs, the program and plain FFmpeg alternating\n",
                    mbit, cpu_seconds, cpu_runs);
        struct Runs {
            std::vector<double> all, own, running, reaped, segments;
        };
        std::map<std::pair<int, bool>, Runs> got;  // (channels, program?)
        int failed = 0;
        for (int run = 0; run < cpu_runs; ++run) {
            for (int n : {1, 4}) {
                for (int k = 0; k < 2; ++k) {
                    // Swaps the order from run to run: in run 0 the program goes first, in run 1
                    // FFmpeg does, so neither always gets the same place.
                    bool program = (k == 0) == (run % 2 == 0);
                    // A fresh folder for each run, because measure() counts the rows of whatever
                    // lists it finds beneath it.
                    fs::path dir = root / ("watch-" + std::to_string(run) + "-" + std::to_string(n) +
                                           (program ? "-program" : "-ffmpeg"));
                    Stretch st = program ? watch_with_program(place, dir, port, n, cpu_seconds)
                                         : watch_with_ffmpeg(dir, port, n, cpu_seconds);
                    // A failed stretch is reported and left out of the medians; its zero wall time
                    // could not be divided by.
                    if (!st.ok) {
                        std::printf("  run %d, %d channel(s), %s: no segment listed in time\n", run + 1, n,
                                    program ? "program" : "FFmpeg");
                        ++failed;
                        continue;
                    }
                    Runs& r = got[{n, program}];
                    // CPU as a percentage of one core, shared among the channels: 24 CPU seconds
                    // in 60 s with 4 channels give 100 * 24 / 60 / 4 = 10.
                    r.all.push_back(100 * st.all / st.wall / n);
                    r.own.push_back(100 * st.own / st.wall / n);
                    // What remains after the program's own threads and its reaped children: the
                    // descendants that are still there at the readings.
                    r.running.push_back(100 * (st.all - st.own - st.reaped) / st.wall / n);
                    r.reaped.push_back(100 * st.reaped / st.wall / n);
                    r.segments.push_back(static_cast<double>(st.segments));
                    fs::remove_all(dir);
                }
            }
        }
        auto line = [](const std::vector<double>& v) {
            char out[96];
            std::snprintf(out, sizeof out, "%.2f (%.2f..%.2f)", percentile(v, 0.5), percentile(v, 0), percentile(v, 1));
            return std::string(out);
        };
        std::printf("  %% of one core per channel, median (min..max):\n");
        for (int n : {1, 4}) {
            // If all runs of a kind failed, the lookup makes an empty entry and its figures print
            // as 0. The reference stays valid when the next lookup adds one, as a map does not
            // move its elements.
            const Runs& p = got[{n, true}];
            const Runs& f = got[{n, false}];
            std::printf("  %d channel(s): program %s; plain FFmpeg segmenter %s\n", n, line(p.all).c_str(),
                        line(f.all).c_str());
            std::printf("                of it: its own threads %s (target under 2), children running throughout "
                        "(streamlink, segmenter) %s, per-segment children (sound analysis, preview) %s\n",
                        line(p.own).c_str(), line(p.running).c_str(), line(p.reaped).c_str());
            if (!p.all.empty() && !f.all.empty())
                std::printf("                segments listed per run: program %s, FFmpeg %s\n",
                            line(p.segments).c_str(), line(f.segments).c_str());
        }
        if (failed) std::printf("  %d run(s) failed\n", failed);
        // Stopping the server makes the blocking listen call return; joining first would wait for
        // ever.
        server.stop();
        serving.join();
        producer.kill(SIGINT);
        producer.wait_for(10);
    }
    fs::remove_all(root);
    // _Exit runs no destructors or exit handlers and does not flush the standard streams, so the
    // folder, the log and stdout are dealt with by hand first.
    flush_log();
    std::fflush(stdout);
    std::_Exit(0);
}
