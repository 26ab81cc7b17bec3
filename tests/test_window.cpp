// The real window under a virtual X display (Xvfb) with a small window
// manager (openbox), opened through the window module by the window_host tool
// on its test page, and driven and inspected with xdotool, xprop, xwininfo
// and ImageMagick, as a user's desktop would.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

#include "tests/support/test_support.hpp"
#include "tests/support/virtual_display.hpp"
#include "varnick/json.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/platform/window_loader.hpp"

namespace fs = std::filesystem;
using namespace varnick;
using namespace varnick::test;

namespace {

fs::path build_dir() { return tools_dir().parent_path(); }

// Reads from `fd` until end of file or `seconds` have passed.
std::string read_until_eof(int fd, double seconds) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return out;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// The window_host tool with its window on `display`.
class WindowHost {
public:
    WindowHost(const VirtualDisplay& display, const TempDir& dir, std::vector<std::string> extra = {})
        : display_(display), dir_(dir) {
        std::vector<std::string> argv = {(tools_dir() / "window_host").string(),
                                         "--module",
                                         (build_dir() / WINDOW_MODULE).string(),
                                         "--port-file",
                                         (dir / "port").string(),
                                         "--log",
                                         (dir / "app.log").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        SpawnOptions so;
        so.out = StdStream::Null;
        so.err = StdStream::Inherit;
        so.env = display.program_env(dir.path());
        child_ = std::make_unique<Child>(argv, so);
        if (!eventually([&] { return fs::exists(dir / "port"); })) throw std::runtime_error("window_host did not start");
        port_ = std::stoi(read_text(dir / "port"));
    }

    Child& child() { return *child_; }

    Json get(const std::string& path) {
        httplib::Client c("127.0.0.1", port_);
        auto r = c.Get(path.c_str());
        if (!r || r->status != 200) throw std::runtime_error("GET " + path + " failed");
        return Json::parse(r->body);
    }
    Json post(const std::string& path) {
        httplib::Client c("127.0.0.1", port_);
        auto r = c.Post(path.c_str(), "", "application/json");
        if (!r || r->status != 200) throw std::runtime_error("POST " + path + " failed");
        return Json::parse(r->body);
    }
    // POST /api/window/close: the program may end before its answer is out;
    // an answer that does come is {"ok": true}.
    void close_via_api() {
        httplib::Client c("127.0.0.1", port_);
        auto r = c.Post("/api/window/close", "", "application/json");
        if (r) {
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(Json::parse(r->body, nullptr, false), Json::parse(R"({"ok":true})"));
        }
    }
    bool max_flag() { return get("/state")["max"].get<bool>(); }

    // The page's reports named `what`.
    std::vector<Json> reports(const std::string& what) {
        std::vector<Json> out;
        for (const Json& r : get("/reports"))
            if (r.value("what", "") == what) out.push_back(r.value("value", Json()));
        return out;
    }
    // Waits for the page's `n`th report named `what`; its value.
    Json wait_report(const std::string& what, size_t n = 1) {
        Json value;
        bool ok = eventually([&] {
            auto r = reports(what);
            if (r.size() < n) return false;
            value = r[n - 1];
            return true;
        });
        if (!ok) throw std::runtime_error("the page did not report " + what);
        return value;
    }

    // The one visible window titled with the application's name, once the
    // page has loaded in it.
    std::string window() {
        if (!window_.empty()) return window_;
        std::vector<std::string> ids;
        if (!eventually([&] { return !(ids = display_.windows("^Lumaret$")).empty(); }))
            throw std::runtime_error("no window titled Lumaret appeared");
        if (ids.size() != 1) throw std::runtime_error("more than one window titled Lumaret");
        wait_report("ready");
        window_ = ids[0];
        return window_;
    }

    // Waits until the page has been laid out at `width` x `height`, so that
    // its controls are where a click will look for them.
    void wait_page_size(int width, int height) {
        Json want = Json::array({width, height});
        if (!eventually([&] {
                auto sizes = reports("size");
                return !sizes.empty() && sizes.back() == want;
            }))
            throw std::runtime_error("the page was not laid out at " + want.dump());
    }

    Geometry geometry() { return display_.geometry(window()); }
    bool geometry_becomes(const Geometry& want) {
        return eventually([&] { return geometry() == want; }, 15);
    }
    std::string prop(const std::string& name) { return display_.prop(window(), name); }

    // Exit status once the window has closed.
    std::optional<int> wait_exit(double seconds = 30) { return child_->wait_for(seconds); }

    std::string log() { return fs::exists(dir_ / "app.log") ? read_text(dir_ / "app.log") : ""; }

private:
    const VirtualDisplay& display_;
    const TempDir& dir_;
    std::unique_ptr<Child> child_;
    int port_ = 0;
    std::string window_;
};

}  // namespace

TEST(Window, OpensOneFramelessWindowOnThePageAndCloseEndsIt) {
    REQUIRE_WINDOW_TOOLS();
    TempDir dir;
    VirtualDisplay display(dir / "wm");
    WindowHost host(display, dir);
    std::string w = host.window();

    // The page's bridge is there: window.api with the five operations.
    EXPECT_EQ(host.wait_report("ready"), Json::parse(R"(["minimize","toggle_max","close","drag","pick_file"])"));

    Geometry g = host.geometry();
    EXPECT_EQ(g.width, 1440);
    EXPECT_EQ(g.height, 900);
    // No decorations asked for, and the window manager drew none.
    EXPECT_NE(host.prop("_MOTIF_WM_HINTS").find("= 0x2, 0x0, 0x0, 0x0, 0x0"), std::string::npos)
        << host.prop("_MOTIF_WM_HINTS");
    EXPECT_NE(host.prop("_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0"), std::string::npos)
        << host.prop("_NET_FRAME_EXTENTS");
    EXPECT_NE(host.prop("WM_NORMAL_HINTS").find("minimum size: 1000 by 640"), std::string::npos)
        << host.prop("WM_NORMAL_HINTS");

    // The screen shows the page itself (its title bar, content and resize
    // grip), not an empty frame in the background colour.
    // (The page reports "ready" when it has loaded, which may be a moment
    // before its first picture reaches the screen.)
    fs::path shot = dir / "screen.png";
    EXPECT_TRUE(eventually([&] {
        display.screenshot(shot);
        return display.pixel(shot, g.x + 300, g.y + 20) == "#2B6CB0";
    }, 15)) << display.pixel(shot, g.x + 300, g.y + 20);
    EXPECT_EQ(display.pixel(shot, g.x + g.width / 2, g.y + g.height / 2), "#38A169");
    EXPECT_EQ(display.pixel(shot, g.x + g.width - 5, g.y + g.height - 5), "#E53E3E");

    // Smaller than the minimum size is refused.
    display.x({"xdotool", "windowsize", w, "500", "300"});
    EXPECT_TRUE(host.geometry_becomes({g.x, g.y, 1000, 640})) << host.geometry();

    host.close_via_api();
    EXPECT_EQ(host.wait_exit(), std::optional<int>(0));
    EXPECT_NE(host.log().find("root: window closed, max false"), std::string::npos) << host.log();
    // Nothing the window started is left running.
    pid_t group = host.child().pid();
    EXPECT_TRUE(eventually([&] { return live_members(group).empty(); }, 15))
        << ::testing::PrintToString(live_members(group));
}

TEST(Window, ToggleMaxMaximizesAndRestoresAndMinimizeHides) {
    REQUIRE_WINDOW_TOOLS();
    TempDir dir;
    VirtualDisplay display(dir / "wm");
    WindowHost host(display, dir);
    Geometry g = host.geometry();

    host.post("/api/window/toggle_max");
    EXPECT_TRUE(eventually([&] {
        auto s = host.prop("_NET_WM_STATE");
        return s.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
               s.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
    })) << host.prop("_NET_WM_STATE");
    EXPECT_TRUE(host.geometry_becomes({0, 0, 1920, 1080})) << host.geometry();
    EXPECT_TRUE(host.max_flag());

    host.post("/api/window/toggle_max");
    EXPECT_TRUE(eventually([&] { return host.prop("_NET_WM_STATE").find("MAXIMIZED") == std::string::npos; }))
        << host.prop("_NET_WM_STATE");
    EXPECT_TRUE(host.geometry_becomes(g)) << host.geometry();
    EXPECT_FALSE(host.max_flag());

    // "hit" means nothing to the other actions.
    host.post("/api/window/minimize?hit=13");
    EXPECT_TRUE(eventually([&] { return host.prop("_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos; }))
        << host.prop("_NET_WM_STATE");
    EXPECT_NE(host.prop("WM_STATE").find("Iconic"), std::string::npos);
    EXPECT_EQ(host.geometry().width, 1440);

    host.close_via_api();
    EXPECT_EQ(host.wait_exit(), std::optional<int>(0));
}

TEST(Window, ThePagesTitleBarControlsCallTheBridge) {
    REQUIRE_WINDOW_TOOLS();
    TempDir dir;
    VirtualDisplay display(dir / "wm");
    WindowHost host(display, dir);
    std::string w = host.window();
    Geometry g = host.geometry();
    // The page's buttons: 40 x 40 at the right end of its 40-pixel title bar.
    auto max_button = [&](const Geometry& at) {
        host.wait_page_size(at.width, at.height);
        display.click(at.x + at.width - 60, at.y + 20);
    };

    max_button(g);
    EXPECT_TRUE(host.geometry_becomes({0, 0, 1920, 1080})) << host.geometry();
    EXPECT_TRUE(host.max_flag());
    host.wait_report("toggle_max", 1);
    max_button({0, 0, 1920, 1080});
    EXPECT_TRUE(host.geometry_becomes(g)) << host.geometry();
    EXPECT_FALSE(host.max_flag());
    host.wait_report("toggle_max", 2);

    // The page and the web API share the one flag.
    host.post("/api/window/toggle_max");
    EXPECT_TRUE(host.geometry_becomes({0, 0, 1920, 1080})) << host.geometry();
    max_button({0, 0, 1920, 1080});
    EXPECT_TRUE(host.geometry_becomes(g)) << host.geometry();
    EXPECT_FALSE(host.max_flag());

    host.wait_page_size(g.width, g.height);
    display.click(g.x + g.width - 100, g.y + 20);  // minimize
    EXPECT_TRUE(host.wait_report("minimize").is_null());
    EXPECT_TRUE(eventually([&] { return host.prop("_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos; }))
        << host.prop("_NET_WM_STATE");

    // Shown again by the window manager, the page's close button ends the loop.
    display.x({"xdotool", "windowactivate", w});
    EXPECT_TRUE(eventually([&] { return host.prop("_NET_WM_STATE").find("HIDDEN") == std::string::npos; }));
    EXPECT_TRUE(eventually([&] {
        display.click(g.x + g.width - 20, g.y + 20);
        return host.wait_exit(1).has_value();
    }));
    EXPECT_EQ(host.child().exit_code(), std::optional<int>(0));
}

TEST(Window, DragsFromThePageMoveAndResizeTheWindow) {
    REQUIRE_WINDOW_TOOLS();
    TempDir dir;
    VirtualDisplay display(dir / "wm");
    WindowHost host(display, dir);
    std::string w = host.window();
    display.x({"xdotool", "windowmove", w, "100", "50"});
    ASSERT_TRUE(host.geometry_becomes({100, 50, 1440, 900})) << host.geometry();

    // Press on the page's title bar: the page calls drag() (a move); the
    // window follows the pointer by exactly its movement.
    display.x({"xdotool", "mousemove", "400", "70", "mousedown", "1"});
    host.wait_report("drag");
    EXPECT_TRUE(display.drag_to(400 + 200, 70 + 150, [&] { return host.geometry() == Geometry{300, 200, 1440, 900}; }))
        << host.geometry();
    display.x({"xdotool", "mouseup", "1"});
    display.pointer(900, 700);
    EXPECT_EQ(host.geometry(), (Geometry{300, 200, 1440, 900}));

    // Press on the page's bottom-right grip: drag(17) resizes from that corner.
    display.x({"xdotool", "windowmove", w, "100", "50"});
    ASSERT_TRUE(host.geometry_becomes({100, 50, 1440, 900})) << host.geometry();
    int gx = 100 + 1440 - 12, gy = 50 + 900 - 12;
    display.x({"xdotool", "mousemove", std::to_string(gx), std::to_string(gy), "mousedown", "1"});
    host.wait_report("resize");
    EXPECT_TRUE(display.drag_to(gx + 100, gy + 80, [&] { return host.geometry() == Geometry{100, 50, 1540, 980}; }))
        << host.geometry();
    display.x({"xdotool", "mouseup", "1"});
    display.pointer(900, 700);
    EXPECT_EQ(host.geometry(), (Geometry{100, 50, 1540, 980}));

    // Through the web API while the button is held over the page: the move
    // starts once the window's thread has taken the posted drag, so the
    // pointer wanders by a pixel until the window follows it; from then on
    // the window moves by exactly the pointer's movement.
    display.x({"xdotool", "mousemove", "700", "500", "mousedown", "1"});
    host.wait_report("press");  // as the page would, it calls the web API once it has seen the press
    host.post("/api/window/drag?hit=2");
    Geometry started;
    int from = 0, step = 0;
    ASSERT_TRUE(eventually([&] {
        from = 700 + step++ % 3;
        display.pointer(from, 500);
        started = host.geometry();
        return started.x != 100;
    }, 15)) << host.geometry();
    EXPECT_TRUE(display.drag_to(from + 120, 500 + 90, [&] {
        return host.geometry() == Geometry{started.x + 120, started.y + 90, 1540, 980};
    })) << host.geometry();
    display.x({"xdotool", "mouseup", "1"});
    EXPECT_EQ(host.geometry().width, 1540);

    // A drag whose button is already up starts nothing.
    display.pointer(900, 600);
    Geometry still = host.geometry();
    host.post("/api/window/drag?hit=2");
    host.post("/api/window/drag?hit=17");
    host.post("/api/window/toggle_max");  // carried onto the window's thread after both drags
    host.post("/api/window/toggle_max");
    EXPECT_TRUE(host.geometry_becomes(still)) << host.geometry();
    display.pointer(1000, 700);
    EXPECT_EQ(host.geometry(), still);

    host.close_via_api();
    EXPECT_EQ(host.wait_exit(), std::optional<int>(0));
}

TEST(Window, PickFileAnswersTheChosenPathOrNothing) {
    REQUIRE_WINDOW_TOOLS();
    TempDir dir;
    VirtualDisplay display(dir / "wm");
    WindowHost host(display, dir);
    host.window();
    Geometry g = host.geometry();
    fs::path video = dir / "Night Stream.MKV";
    write_text(video, "");
    auto dialog = [&] {
        std::vector<std::string> ids;
        if (!eventually([&] { return !(ids = display.windows("^Open$")).empty(); }))
            throw std::runtime_error("no file dialog appeared");
        display.x({"xdotool", "windowactivate", "--sync", ids[0]});
        return ids[0];
    };
    auto pick_button = [&] { display.click(g.x + 80, g.y + 40 + 40); };

    pick_button();
    dialog();
    display.x({"xdotool", "key", "Escape"});
    EXPECT_TRUE(host.wait_report("pick", 1).is_null());

    pick_button();
    std::string id = dialog();
    display.x({"xdotool", "key", "ctrl+l"});
    display.x({"xdotool", "type", "--delay", "5", video.string()});
    // Enter closes the name's completion list first, when it shows.
    for (int i = 0; i < 5 && host.reports("pick").size() < 2; ++i) {
        display.x({"xdotool", "windowactivate", "--sync", id});
        display.x({"xdotool", "key", "Return"});
        eventually([&] { return host.reports("pick").size() >= 2; }, 3);
    }
    EXPECT_EQ(host.wait_report("pick", 2), Json(video.string()));
    EXPECT_TRUE(host.reports("pick-error").empty());

    host.close_via_api();
    EXPECT_EQ(host.wait_exit(), std::optional<int>(0));
}

TEST(Window, CallsBeforeTheWindowExistsAndAfterItClosedAreLogged) {
    REQUIRE_WINDOW_TOOLS();
    TempDir dir;
    VirtualDisplay display(dir / "wm");
    WindowHost host(display, dir, {"--calls-outside"});
    std::string w = host.window();
    // Closed by the user through the window manager (openbox closes the
    // active window on Alt+F4): the loop ends as it does for Api.close.
    for (int i = 0; i < 5 && !host.child().exited(); ++i) {
        display.x({"xdotool", "windowactivate", "--sync", w, "key", "alt+F4"});
        host.wait_exit(3);
    }
    EXPECT_EQ(host.child().exit_code(), std::optional<int>(0));
    std::string log = host.log();
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    for (const char* message : {" root: minimize\n", " root: maximize\n", " root: close\n", " root: drag\n"})
        EXPECT_EQ(count(message), 2u) << message << log;
    EXPECT_EQ(count("std::runtime_error: no window is open yet"), 4u) << log;
    EXPECT_EQ(count("std::runtime_error: the window has closed"), 4u) << log;
    // The failed toggles left the flag as it was.
    EXPECT_NE(log.find("root: window closed, max false"), std::string::npos) << log;
}

TEST(Window, WithoutADisplayOpeningFailsClearlyAndLeavesNothingRunning) {
    TempDir dir;
    SpawnOptions so;
    so.out = StdStream::Null;
    so.err = StdStream::Pipe;
    so.env = {"DISPLAY", "WAYLAND_DISPLAY", "HOME=" + dir.path().string(),
              "XDG_CACHE_HOME=" + (dir / "cache").string(), "XDG_DATA_HOME=" + (dir / "data").string()};
    Child host({(tools_dir() / "window_host").string(), "--module", (build_dir() / WINDOW_MODULE).string(),
                "--port-file", (dir / "port").string()},
               so);
    std::string err = read_until_eof(host.stderr_fd(), 60);
    EXPECT_EQ(host.wait_for(30), std::optional<int>(1));
    EXPECT_NE(err.find("Cannot open the window: no graphical display (DISPLAY is not set). "
                       "Start with --headless to run without a window."),
              std::string::npos)
        << err;
    EXPECT_TRUE(live_members(host.pid()).empty()) << ::testing::PrintToString(live_members(host.pid()));
}

TEST(Window, TheProgramDoesNotLinkTheToolkit) {
    REQUIRE_TOOL("ldd");
    auto ldd = [](const fs::path& p) {
        RunResult r = run_process({"ldd", p.string()});
        EXPECT_EQ(r.code, 0) << p << r.err;
        return r.out;
    };
    for (const fs::path& p : {build_dir() / "lumaret", tools_dir() / "window_host"}) {
        std::string libs = ldd(p);
        // GLib itself is allowed: the program shows clips in the file manager over D-Bus with GIO.
        for (const char* lib : {"gtk", "gdk", "webkit", "javascriptcore"})
            EXPECT_EQ(libs.find(lib), std::string::npos) << p << " links " << lib << ":\n" << libs;
    }
    std::string module = ldd(build_dir() / WINDOW_MODULE);
    EXPECT_NE(module.find("libwebkit2gtk-4.1.so"), std::string::npos) << module;
    EXPECT_NE(module.find("libgtk-3.so"), std::string::npos) << module;
}
