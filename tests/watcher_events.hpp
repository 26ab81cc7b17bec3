#pragma once
// Records what a channel watcher reports, for tests.
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "varnick/recorder/worker.hpp"

namespace varnick::test {

struct WatcherEvents {
    struct Seg {
        std::string path;
        double start, end;
        std::thread::id thread;
        bool poll_thread_running;  // the recording had not ended yet
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> order;     // "status:<s>", "live", "none", "seg"
    std::vector<std::string> statuses;
    std::vector<std::string> errors;    // error text with each status
    std::vector<Seg> segs;
    std::vector<std::shared_ptr<Recording>> lives;
    std::thread::id watcher_thread;
    std::function<void(size_t)> on_seg_hook;  // called with the segment's index (may throw)

    ChannelWorker::OnLive on_live() {
        return [this](ChannelWorker&, std::shared_ptr<Recording> rec) {
            std::lock_guard<std::mutex> g(m);
            order.push_back(rec ? "live" : "none");
            lives.push_back(rec);
            cv.notify_all();
        };
    }
    ChannelWorker::OnSegment on_segment() {
        return [this](ChannelWorker&, const std::string& path, double s, double e) {
            size_t idx;
            {
                std::lock_guard<std::mutex> g(m);
                bool running = !lives.empty() && lives.back() && !lives.back()->is_ended();
                segs.push_back({path, s, e, std::this_thread::get_id(), running});
                order.push_back("seg");
                idx = segs.size() - 1;
                cv.notify_all();
            }
            if (on_seg_hook) on_seg_hook(idx);
        };
    }
    ChannelWorker::OnStatus on_status() {
        return [this](ChannelWorker& w) {
            std::lock_guard<std::mutex> g(m);
            watcher_thread = std::this_thread::get_id();
            statuses.push_back(w.status());
            errors.push_back(w.error());
            order.push_back("status:" + w.status());
            cv.notify_all();
        };
    }
    // The poll thread announces while the recording runs; whatever it has not
    // announced when the recording ends is announced afterwards on the watcher
    // thread, after the poll thread has ended. Which thread gets the last row
    // depends on timing (the segmenter lists it as it exits, and a poll cycle
    // may fall just before the end is marked), so check the split, not the thread.
    // Call with `m` held.
    // Returns what is wrong, or an empty text.
    std::string announcement_split_problem() const {
        bool watcher_seen = false;
        for (size_t i = 0; i < segs.size(); ++i) {
            bool on_watcher = segs[i].thread == watcher_thread;
            if (on_watcher) {
                watcher_seen = true;
                if (segs[i].poll_thread_running)
                    return "segment " + std::to_string(i) + " announced by the watcher while recording";
            } else {
                if (watcher_seen)
                    return "poll thread announced segment " + std::to_string(i) + " after the watcher";
                if (!segs[i].poll_thread_running)
                    return "poll thread announced segment " + std::to_string(i) + " after the end";
            }
        }
        return "";
    }
    // Waits until `pred` holds (checked under the lock); false at the time-out.
    bool wait(const std::function<bool()>& pred, double seconds) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::duration<double>(seconds), pred);
    }
    bool wait_status(const std::string& s, double seconds) {
        return wait([&] { return !statuses.empty() && statuses.back() == s; }, seconds);
    }
};

// Processes whose parent is this process ("Z" for a zombie).
inline std::vector<std::pair<int, char>> child_processes() {
    std::vector<std::pair<int, char>> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        size_t rp = line.rfind(')');
        if (rp == std::string::npos || rp + 4 > line.size()) continue;
        char state = line[rp + 2];
        int ppid = std::atoi(line.c_str() + rp + 4);
        if (ppid == ::getpid()) out.emplace_back(pid, state);
    }
    ::closedir(d);
    return out;
}

inline int open_descriptors() {
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
         ++it)
        ++n;
    return n;
}

}  // namespace varnick::test
