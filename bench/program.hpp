#pragma once
// Runs the built program as a user does, for the benchmarks that measure it
// whole: a temporary program folder of its own (the executable, its page and
// a fake streamlink that finds every channel offline, so nothing reaches the
// sites, unless the benchmark serves its channels itself), and
// `lumaret --headless` started on a data folder until its "UI at" line gives
// the page's port.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "varnick/platform/fd.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/util/clock.hpp"

namespace varnick::bench {

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

inline void write_script(const std::filesystem::path& p, const std::string& body) {
    namespace fs = std::filesystem;
    write_file(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
}

// A temporary folder with a program folder made from the executable `built`
// (and the page beside it), and room for data folders. Removed with all it
// holds when it goes. Without `fake_streamlink`, the program finds the
// streamlink on PATH.
struct Place {
    explicit Place(const std::filesystem::path& built, bool fake_streamlink = true) {
        namespace fs = std::filesystem;
        std::string tmpl = (fs::temp_directory_path() / "lumaret-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        root = tmpl;
        fs::path prog = root / "program";
        fs::create_directories(prog / "bin");
        std::error_code ec;
        fs::create_hard_link(built, prog / "lumaret", ec);
        if (ec) fs::copy_file(built, prog / "lumaret");
        fs::create_directories(prog / "varnick");
        fs::copy(built.parent_path() / "varnick" / "ui", prog / "varnick" / "ui", fs::copy_options::recursive);
        if (fake_streamlink)
            write_script(prog / "bin" / "streamlink",
                         "case \"$1\" in --version) echo 0.0.0-bench; exit 0 ;; --can-handle-url=*) exit 0 ;; esac\n"
                         "echo '{\"error\": \"No playable streams found on this URL\"}'\nexit 1\n");
        write_script(prog / "bin" / "yt-dlp", "exit 1\n");
        exe = prog / "lumaret";
    }
    ~Place() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    std::filesystem::path root, exe;
};

// The program's environment: no display, a home inside `root`, no session
// bus, and every outside service pointed at a closed local port.
inline std::vector<std::string> program_env(const std::filesystem::path& root) {
    std::vector<std::string> env = {"DISPLAY", "WAYLAND_DISPLAY", "VARNICK_HOME", "HOME=" + root.string(),
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string()};
    for (const char* key : {"KICK_API", "KICK_PUSH", "TWITCH_CHAT", "YOUTUBE", "MODEL_HUB"})
        env.push_back(std::string("LUMARET_ENDPOINT_") + key + "=http://127.0.0.1:9");
    return env;
}

// One headless run on `data`; `started` is the time from the start to the
// "UI at" line, `port` the page's port.
struct Running {
    std::unique_ptr<Child> child;
    double started = 0;
    int port = 0;
    std::string err;
};

inline Running start_program(const Place& place, const std::filesystem::path& data) {
    SpawnOptions so;
    so.out = StdStream::Null;
    so.err = StdStream::Pipe;
    so.env = program_env(place.root);
    Running r;
    double t0 = monotonic_now();
    r.child = std::make_unique<Child>(std::vector<std::string>{place.exe.string(), "--headless", "--port", "0",
                                                               "--data", data.string()},
                                      so);
    char buf[4096];
    while (wait_readable(r.child->stderr_fd(), -1, 60) == 1) {
        ssize_t n = ::read(r.child->stderr_fd(), buf, sizeof buf);
        if (n <= 0) break;
        r.err.append(buf, static_cast<size_t>(n));
        size_t at = r.err.find(" UI at http://127.0.0.1:");
        if (at != std::string::npos && r.err.find('\n', at) != std::string::npos) {
            r.started = monotonic_now() - t0;
            r.port = std::atoi(r.err.c_str() + at + std::strlen(" UI at http://127.0.0.1:"));
            break;
        }
    }
    if (!r.port) throw std::runtime_error("the program printed no \"UI at\" line:\n" + r.err);
    return r;
}

// Seconds from `sig` to the end of `child`.
inline double time_to_end(Child& child, int sig) {
    double t0 = monotonic_now();
    ::kill(child.pid(), sig);
    child.wait_for(30);
    return monotonic_now() - t0;
}

}  // namespace varnick::bench
