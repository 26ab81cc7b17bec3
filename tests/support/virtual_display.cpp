/*
 * Starts an X server and a window manager as child processes, then drives and inspects the display
 * by running command-line X tools on it. The constructor sets the order: it waits for the server's
 * display number, then for an answer from the server, then for the window manager to announce
 * itself, so the other methods can count on a managed display. The query and input methods keep no
 * window state; they go through x(), which puts the display name in DISPLAY, and read back what
 * the tool prints. A window id stays the text xdotool printed, from windows() into geometry() and
 * prop().
 */
#include "tests/support/virtual_display.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace varnick::test {

// Each result is the start of the process's stat line, its pid and name, such as "1234 (sh)".
std::vector<std::string> live_members(pid_t pgid) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        // Only the all-digit entries of /proc are processes; others, such as "meminfo", are passed
        // over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(e.path() / "stat");
        std::string stat;
        // A process may end between the listing and this read. The line then stays empty, has no
        // ')' and is skipped below.
        std::getline(f, stat);
        // The last ')' ends the name, because a name may hold spaces and parentheses itself: in
        // "12 (a) b) S 1 12" the fields start after the second one.
        auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 > stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        // A zombie keeps its entry and its group until its parent collects it, so the state has to
        // be checked as well.
        if (pgrp == pgid && state != 'Z') out.push_back(stat.substr(0, close + 1));
    }
    return out;
}

// Writes size before position, as in "800x600+10+20"; GoogleTest uses this to print a Geometry in
// a failed comparison.
std::ostream& operator<<(std::ostream& os, const Geometry& g) {
    return os << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

VirtualDisplay::VirtualDisplay(const fs::path& home) {
    SpawnOptions so;
    so.out = StdStream::Pipe;
    so.err = StdStream::Null;
    // -displayfd: the server takes the first free display and names it
    // on standard output. -noreset: it would otherwise reset whenever its
    // last client leaves, and refuse the next one meanwhile.
    xvfb_ = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0",
                                                             "1920x1080x24", "-nolisten", "tcp", "-noreset"},
                                    so);
    std::string number;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Reads byte by byte up to the line break, so "12" and a break become ":12". The 100 ms poll
    // lets the deadline be checked while the server is silent. The loop also ends when the pipe
    // closes, so the break is looked for again afterwards.
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{xvfb_->stdout_fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        if (::read(xvfb_->stdout_fd(), &c, 1) != 1) break;
        number += c;
    }
    if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not start");
    name_ = ":" + number.substr(0, number.find('\n'));
    // A printed number does not yet show that clients are served, so a real client has to succeed
    // once. x() reads name_, which must be set by now.
    if (!eventually([&] { return x({"xprop", "-root", "_NET_SUPPORTED"}).code == 0; }, 30))
        throw std::runtime_error("Xvfb on " + name_ + " does not answer");

    fs::create_directories(home / "config");
    SpawnOptions wm;
    wm.out = StdStream::Null;
    wm.err = StdStream::Inherit;
    // Both folders lie under `home`, so that the user's own openbox settings do not change how
    // windows behave in a test.
    wm.env = {"DISPLAY=" + name_, "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string()};
    openbox_ = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"}, wm);
    // The window manager sets this root property once it is in charge. The text is checked and not
    // the exit code, because xprop also exits with 0 when the property is absent.
    if (!eventually([&] {
            return x({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") != std::string::npos;
        })) {
        auto ended = openbox_->try_wait();
        throw std::runtime_error("openbox did not start on " + name_ + " (Xvfb " +
                                 (xvfb_->try_wait() ? "has ended" : "runs") + ", openbox " +
                                 (ended ? "ended with status " + std::to_string(*ended) : "runs") + ")");
    }
}

VirtualDisplay::~VirtualDisplay() {
    // Asks politely first and gives the process ten seconds before forcing its end. The pointer
    // may be null.
    auto stop = [](Child* c) {
        if (!c) return;
        c->kill(SIGTERM);
        if (!c->wait_for(10)) c->terminate();
    };
    // The window manager is a client of the server, so it goes first and does not lose its
    // connection while running.
    stop(openbox_.get());
    stop(xvfb_.get());
}

// A failing tool does not throw here; a caller that cares must look at the code, as screenshot()
// does.
RunResult VirtualDisplay::x(const std::vector<std::string>& argv) const {
    RunOptions o;
    o.timeout = 30;
    o.env = {"DISPLAY=" + name_};
    return run_process(argv, o);
}

// With no match xdotool prints no ids, so the result is empty and not an error.
std::vector<std::string> VirtualDisplay::windows(const std::string& title) const {
    std::istringstream in(x({"xdotool", "search", "--onlyvisible", "--name", title}).out);
    std::vector<std::string> ids;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) ids.push_back(line);
    return ids;
}

// With --shell the tool prints lines such as "WIDTH=800". Other keys are ignored, and a field
// whose line is missing stays 0.
Geometry VirtualDisplay::geometry(const std::string& window) const {
    std::istringstream in(x({"xdotool", "getwindowgeometry", "--shell", window}).out);
    Geometry g;
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq);
        int v = std::atoi(line.c_str() + eq + 1);
        if (k == "X") g.x = v;
        if (k == "Y") g.y = v;
        if (k == "WIDTH") g.width = v;
        if (k == "HEIGHT") g.height = v;
    }
    return g;
}

std::string VirtualDisplay::prop(const std::string& window, const std::string& name) const {
    return x({"xprop", "-id", window, name}).out;
}

void VirtualDisplay::pointer(int px, int py) const {
    x({"xdotool", "mousemove", std::to_string(px), std::to_string(py)});
}

void VirtualDisplay::click(int px, int py) const {
    x({"xdotool", "mousemove", std::to_string(px), std::to_string(py), "click", "1"});
}

// The button is neither pressed nor released here; the caller does both. Gives up after 15 seconds
// and returns false.
bool VirtualDisplay::drag_to(int px, int py, const std::function<bool()>& done) const {
    int step = 0;
    return eventually(
        [&] {
            // For px = 100 the first round goes to 100 and 100, the second to 101 and back to 100.
            // The pointer is at the target whenever done() looks.
            pointer(px + (step++ % 2 ? 1 : 0), py);
            pointer(px, py);
            return done();
        },
        15);
}

void VirtualDisplay::screenshot(const fs::path& png) const {
    RunResult r = x({"import", "-window", "root", png.string()});
    if (r.code != 0) throw std::runtime_error("screenshot failed: " + r.err);
}

std::string VirtualDisplay::pixel(const fs::path& png, int px, int py) const {
    RunResult r = x({"convert", png.string(), "-crop", "1x1+" + std::to_string(px) + "+" + std::to_string(py), "txt:-"});
    // The output's first line is a header that itself starts with '#', so the search begins after
    // it. Seven characters keep "#1A2B3C" of "#1A2B3CFF", dropping the alpha. Without a colour the
    // whole output is returned, which shows up in a failed comparison.
    auto hash = r.out.find('#', r.out.find('\n'));
    return hash == std::string::npos ? r.out : r.out.substr(hash, 7);
}

std::vector<std::string> VirtualDisplay::program_env(const fs::path& home) const {
    // getenv gives null when the variable is unset, and a std::string must not be built from null.
    // Options already set are kept in front of the suppressions.
    const char* ubsan = std::getenv("UBSAN_OPTIONS");
    return {"DISPLAY=" + name_,
            "WAYLAND_DISPLAY",
            "HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(),
            "GSETTINGS_BACKEND=memory",
            "WEBKIT_DISABLE_COMPOSITING_MODE=1",
            "LIBGL_ALWAYS_SOFTWARE=1",
            "UBSAN_OPTIONS=" + std::string(ubsan ? ubsan : "") +
                ":suppressions=" + (source_dir() / "tests" / "support" / "window_ubsan.supp").string()};
}

}  // namespace varnick::test
