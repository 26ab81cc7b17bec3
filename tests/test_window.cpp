// The real window under a virtual X display (Xvfb) with a small window
// manager (openbox), driven and inspected with xdotool, xprop, xwininfo and
// ImageMagick, as a user's desktop would: the program itself (lumaret, with
// its own data folder and the real page), and the window_host tool, which
// opens the window through the window module on a small test page for what
// the program's page cannot show (the file dialog, calls outside the window's
// life).
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "tests/support/http_client.hpp"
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

// The program itself (lumaret from the build folder) with its own data and
// home folders under `dir`, on a port of the system's choice: windowed on
// `display`, or without any display when `display` is null. Its standard
// error is collected as it comes. Its data folder is new, so no channel is
// watched, and streamlink and yt-dlp are stand-ins that find nothing: it never
// leaves this machine.
class Program {
public:
    Program(const TempDir& dir, const VirtualDisplay* display, const std::vector<std::string>& options = {},
            const std::vector<std::string>& env = {})
        : display_(display), data_(dir / "data") {
        fs::path home = dir / "home";
        fs::path fake_bin = dir / "fake-bin";
        fs::create_directories(fake_bin);
        for (const char* tool : {"streamlink", "yt-dlp"}) write_script(fake_bin / tool, "exit 1\n");
        std::vector<std::string> argv = {(build_dir() / "lumaret").string(), "--data", data_.string(), "--port", "0"};
        argv.insert(argv.end(), options.begin(), options.end());
        SpawnOptions so;
        so.out = StdStream::Null;
        so.err = StdStream::Pipe;
        if (display)
            so.env = display->program_env(home);
        else
            so.env = {"DISPLAY", "WAYLAND_DISPLAY", "HOME=" + home.string(),
                      "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_DATA_HOME=" + (home / "data").string(),
                      "XDG_CACHE_HOME=" + (home / "cache").string()};
        const char* path = std::getenv("PATH");
        so.env.push_back("PATH=" + fake_bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
        so.env.insert(so.env.end(), env.begin(), env.end());
        child_ = std::make_unique<Child>(argv, so);
        reader_ = std::thread([this] { read_stderr(); });
    }

    ~Program() {
        child_.reset();  // a program still running is ended with its group
        stop_ = true;
        reader_.join();
    }

    Child& child() { return *child_; }
    std::optional<int> wait_exit(double seconds = 30) { return child_->wait_for(seconds); }

    std::string err() {
        std::lock_guard<std::mutex> lock(mu_);
        return err_;
    }

    // The port of the "UI at" line.
    int port() {
        static const std::string announce = "UI at http://127.0.0.1:";
        std::string text;
        if (!eventually([&] {
                text = err();
                auto at = text.find(announce);
                return at != std::string::npos && text.find('/', at + announce.size()) != std::string::npos;
            }, 60))
            throw std::runtime_error("the program announced no page address:\n" + text);
        return std::atoi(text.c_str() + text.find(announce) + announce.size());
    }

    HttpAnswer post(const std::string& target) { return send_request(port(), {.method = "POST", .target = target}); }
    // POST that must be answered {"ok": true}.
    void act(const std::string& target) {
        HttpAnswer a = post(target);
        ASSERT_EQ(a.status, 200) << target << ": " << a.body;
        EXPECT_EQ(a.json(), Json::parse(R"({"ok":true})"));
    }

    // The one visible window titled with the application's name.
    std::string window() {
        if (!window_.empty()) return window_;
        std::vector<std::string> ids;
        if (!eventually([&] { return !(ids = display_->windows("^Lumaret$")).empty(); }, 60))
            throw std::runtime_error("no window titled Lumaret appeared:\n" + err());
        if (ids.size() != 1) throw std::runtime_error("more than one window titled Lumaret");
        window_ = ids[0];
        return window_;
    }
    Geometry geometry() { return display_->geometry(window()); }
    bool geometry_becomes(const Geometry& want) {
        return eventually([&] { return geometry() == want; }, 15);
    }
    std::string prop(const std::string& name) { return display_->prop(window(), name); }
    bool state_has(const std::string& atom) { return prop("_NET_WM_STATE").find(atom) != std::string::npos; }

    // Waits until the page, laid out in the window at `g`, shows its window
    // buttons: the close button turns red under the pointer.
    void wait_controls(const Geometry& g) {
        fs::path shot = data_.parent_path() / "controls.png";
        int step = 0;
        if (!eventually([&] {
                display_->pointer(g.x + g.width - 24 + step++ % 2, g.y + 26);
                display_->screenshot(shot);
                return display_->pixel(shot, g.x + g.width - 40, g.y + 8) == "#E0404F";
            }, 60))
            throw std::runtime_error("the page shows no window buttons at " + ::testing::PrintToString(g));
    }

    // Presses the left button at (x, y), where a move or resize is started
    // through the bridge (by the page, or by `then`), and nudges the pointer
    // between x and x + 1 until the window follows: `measure` (the window's x
    // for a move, its width for a resize from the right) changes by a pixel.
    // Returns the pointer's x at the moment the drag began; from there on the
    // window follows the pointer exactly.
    // A press that comes before the page has set up its handlers starts
    // nothing: the button is let go and pressed again.
    int press_until_it_follows(int x, int y, const std::function<int()>& measure,
                               const std::function<void()>& then = {}) {
        int before = measure();
        int moved = 0;
        for (int attempt = 0; attempt < 4 && moved == 0; ++attempt) {
            if (attempt > 0) display_->x({"xdotool", "mouseup", "1"});
            display_->x({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"});
            if (then) then();
            int step = 0;
            eventually([&] {
                display_->pointer(x + ++step % 2, y);
                moved = measure() - before;
                return moved != 0;
            }, 5);
        }
        if (moved == 0) throw std::runtime_error("the window did not follow the pointer");
        if (moved != 1 && moved != -1) throw std::runtime_error("the window jumped by " + std::to_string(moved));
        return moved == 1 ? x : x + 1;
    }

private:
    void read_stderr() {
        int fd = child_->stderr_fd();
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return;
            std::lock_guard<std::mutex> lock(mu_);
            err_.append(buf, static_cast<size_t>(n));
        }
    }

    const VirtualDisplay* display_;
    fs::path data_;
    std::unique_ptr<Child> child_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::string err_;
    std::string window_;
};

// How many different colours the screenshot `png` shows inside `g`.
size_t colours(const VirtualDisplay& display, const fs::path& png, const Geometry& g) {
    RunResult r = display.x({"convert", png.string(), "-crop",
                             std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) +
                                 "+" + std::to_string(g.y),
                             "+repage", "-format", "%k", "info:"});
    return static_cast<size_t>(std::strtoul(r.out.c_str(), nullptr, 10));
}

// The page's window buttons, 48 pixels wide at the right end of its 52-pixel
// title bar, and a spot of the bar with nothing on it (where a press moves the
// window), as points of the screen for the window at `g`.
struct TitleBar {
    Geometry g;
    int y() const { return g.y + 26; }
    int close() const { return g.x + g.width - 24; }
    int max() const { return g.x + g.width - 72; }
    int min() const { return g.x + g.width - 120; }
    int empty() const { return g.x + g.width / 2; }  // between the tabs and the status chips
};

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

    Geometry geometry() { return display_.geometry(window()); }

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

TEST(Window, TheProgramOpensOneFramelessWindowOnItsPageAndCloseEndsIt) {
    REQUIRE_WINDOW_TOOLS();
    TempDir dir;
    VirtualDisplay display(dir / "wm");
    Program program(dir, &display);
    program.port();
    std::string w = program.window();

    Geometry g = program.geometry();
    EXPECT_EQ(g.width, 1440);
    EXPECT_EQ(g.height, 900);
    EXPECT_NE(program.prop("WM_NAME").find("= \"Lumaret\""), std::string::npos) << program.prop("WM_NAME");
    // No decorations asked for, and the window manager drew none.
    EXPECT_NE(program.prop("_MOTIF_WM_HINTS").find("= 0x2, 0x0, 0x0, 0x0, 0x0"), std::string::npos)
        << program.prop("_MOTIF_WM_HINTS");
    EXPECT_NE(program.prop("_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0"), std::string::npos)
        << program.prop("_NET_FRAME_EXTENTS");
    EXPECT_NE(program.prop("WM_NORMAL_HINTS").find("minimum size: 1000 by 640"), std::string::npos)
        << program.prop("WM_NORMAL_HINTS");

    // The screen shows the page with its own window buttons, not an empty
    // frame in the background colour.
    program.wait_controls(g);
    fs::path shot = dir / "screen.png";
    display.screenshot(shot);
    EXPECT_GT(colours(display, shot, g), 100u);

    // Smaller than the minimum size is refused.
    display.x({"xdotool", "windowsize", w, "500", "300"});
    EXPECT_TRUE(program.geometry_becomes({g.x, g.y, 1000, 640})) << program.geometry();

    // The program may end before its answer is out, also between the answer's
    // head and its body (two writes); an answer that does come whole is {"ok": true}.
    HttpAnswer closed = program.post("/api/window/close");
    if (closed.status != 0 && closed.complete) {
        EXPECT_EQ(closed.json(), Json::parse(R"({"ok":true})"));
    }
    EXPECT_EQ(program.wait_exit(), std::optional<int>(0)) << program.err();
    EXPECT_TRUE(display.windows("^Lumaret$").empty());
    // Nothing the window started is left running (the page's web processes
    // share the program's process group).
    pid_t group = program.child().pid();
    EXPECT_TRUE(eventually([&] { return live_members(group).empty(); }, 15))
        << ::testing::PrintToString(live_members(group));
    EXPECT_EQ(program.err().find(" root: close\n"), std::string::npos) << program.err();
}

TEST(Window, ToggleMaxMaximizesAndRestoresMinimizeHidesAndSigtermCloses) {
    REQUIRE_WINDOW_TOOLS();
    TempDir dir;
    VirtualDisplay display(dir / "wm");
    Program program(dir, &display);
    program.window();
    Geometry g = program.geometry();
    auto maximized = [&] {
        return eventually([&] {
            return program.state_has("_NET_WM_STATE_MAXIMIZED_VERT") && program.state_has("_NET_WM_STATE_MAXIMIZED_HORZ");
        }) && program.geometry_becomes({0, 0, 1920, 1080});
    };
    auto restored = [&] {
        return eventually([&] { return !program.state_has("MAXIMIZED"); }) && program.geometry_becomes(g);
    };

    program.act("/api/window/toggle_max");
    EXPECT_TRUE(maximized()) << program.prop("_NET_WM_STATE") << program.geometry();
    program.act("/api/window/toggle_max");
    EXPECT_TRUE(restored()) << program.prop("_NET_WM_STATE") << program.geometry();
    // The two calls left the bridge's flag false: the next one maximizes again.
    program.act("/api/window/toggle_max");
    EXPECT_TRUE(maximized()) << program.prop("_NET_WM_STATE") << program.geometry();
    program.act("/api/window/toggle_max");
    EXPECT_TRUE(restored()) << program.prop("_NET_WM_STATE") << program.geometry();

    // "hit" means nothing to the other actions.
    program.act("/api/window/minimize?hit=13");
    EXPECT_TRUE(eventually([&] { return program.state_has("_NET_WM_STATE_HIDDEN"); })) << program.prop("_NET_WM_STATE");
    EXPECT_NE(program.prop("WM_STATE").find("Iconic"), std::string::npos);
    EXPECT_EQ(program.geometry().width, 1440);

    // SIGTERM, to the program alone, closes the window and ends it normally.
    ASSERT_EQ(::kill(program.child().pid(), SIGTERM), 0);
    EXPECT_EQ(program.wait_exit(), std::optional<int>(0)) << program.err();
    pid_t group = program.child().pid();
    EXPECT_TRUE(eventually([&] { return live_members(group).empty(); }, 15))
        << ::testing::PrintToString(live_members(group));
}

TEST(Window, AStopSignalThatComesBeforeTheWindowExistsStillClosesIt) {
    REQUIRE_WINDOW_TOOLS();
    TempDir dir;
    VirtualDisplay display(dir / "wm");
    Program program(dir, &display);
    program.port();  // the window is made right after the page address is announced
    ASSERT_EQ(::kill(program.child().pid(), SIGINT), 0);
    EXPECT_EQ(program.wait_exit(60), std::optional<int>(0)) << program.err();
}

TEST(Window, ThePagesTitleBarButtonsCallTheBridge) {
    REQUIRE_WINDOW_TOOLS();
    TempDir dir;
    VirtualDisplay display(dir / "wm");
    Program program(dir, &display);
    std::string w = program.window();
    Geometry g = program.geometry();
    Geometry full{0, 0, 1920, 1080};
    auto press = [&](const Geometry& at, int (TitleBar::*button)() const) {
        program.wait_controls(at);
        TitleBar bar{at};
        display.click((bar.*button)(), bar.y());
    };

    press(g, &TitleBar::max);
    EXPECT_TRUE(program.geometry_becomes(full)) << program.geometry();
    // The page's bridge and the web API share the one flag: the route restores.
    program.act("/api/window/toggle_max");
    EXPECT_TRUE(program.geometry_becomes(g)) << program.geometry();
    press(g, &TitleBar::max);
    EXPECT_TRUE(program.geometry_becomes(full)) << program.geometry();
    press(full, &TitleBar::max);  // now the restore button
    EXPECT_TRUE(program.geometry_becomes(g)) << program.geometry();
    EXPECT_FALSE(program.state_has("MAXIMIZED")) << program.prop("_NET_WM_STATE");

    press(g, &TitleBar::min);
    EXPECT_TRUE(eventually([&] { return program.state_has("_NET_WM_STATE_HIDDEN"); })) << program.prop("_NET_WM_STATE");

    // Shown again by the window manager, the page's close button ends the program.
    display.x({"xdotool", "windowactivate", w});
    EXPECT_TRUE(eventually([&] { return !program.state_has("HIDDEN"); })) << program.prop("_NET_WM_STATE");
    program.wait_controls(g);
    EXPECT_TRUE(eventually([&] {
        display.click(TitleBar{g}.close(), TitleBar{g}.y());
        return program.wait_exit(1).has_value();
    }));
    EXPECT_EQ(program.child().exit_code(), std::optional<int>(0)) << program.err();
}

TEST(Window, DragsFromThePageMoveAndResizeTheWindow) {
    REQUIRE_WINDOW_TOOLS();
    TempDir dir;
    VirtualDisplay display(dir / "wm");
    Program program(dir, &display);
    std::string w = program.window();
    display.x({"xdotool", "windowmove", w, "100", "50"});
    ASSERT_TRUE(program.geometry_becomes({100, 50, 1440, 900})) << program.geometry();
    program.wait_controls({100, 50, 1440, 900});
    auto left = [&] { return program.geometry().x; };
    auto width = [&] { return program.geometry().width; };

    // A press on an empty spot of the page's title bar moves the window by
    // exactly the pointer's movement.
    int x = TitleBar{{100, 50, 1440, 900}}.empty(), y = 50 + 26;
    int from = program.press_until_it_follows(x, y, left);
    EXPECT_TRUE(display.drag_to(x + 150, y + 100, [&] {
        return program.geometry() == Geometry{100 + x + 150 - from, 150, 1440, 900};
    })) << program.geometry();
    display.x({"xdotool", "mouseup", "1"});
    Geometry moved = program.geometry();
    display.pointer(900, 700);
    EXPECT_EQ(program.geometry(), moved);

    // A press on the page's bottom-right corner resizes from that corner.
    display.x({"xdotool", "windowmove", w, "100", "50"});
    ASSERT_TRUE(program.geometry_becomes({100, 50, 1440, 900})) << program.geometry();
    program.wait_controls({100, 50, 1440, 900});
    x = 100 + 1440 - 5, y = 50 + 900 - 5;
    from = program.press_until_it_follows(x, y, width);
    EXPECT_TRUE(display.drag_to(x + 100, y + 80, [&] {
        return program.geometry() == Geometry{100, 50, 1440 + x + 100 - from, 980};
    })) << program.geometry();
    display.x({"xdotool", "mouseup", "1"});
    Geometry resized = program.geometry();
    display.pointer(900, 700);
    EXPECT_EQ(program.geometry(), resized);

    // Through the web API while the button is held over the page's content.
    x = 100 + 900, y = 50 + 700;
    from = program.press_until_it_follows(x, y, left, [&] { program.act("/api/window/drag?hit=2"); });
    EXPECT_TRUE(display.drag_to(x + 120, y + 90, [&] {
        return program.geometry() == Geometry{100 + x + 120 - from, 50 + 90, resized.width, resized.height};
    })) << program.geometry();
    display.x({"xdotool", "mouseup", "1"});

    // A drag whose button is already up starts nothing.
    display.pointer(900, 600);
    Geometry still = program.geometry();
    program.act("/api/window/drag?hit=2");
    program.act("/api/window/drag?hit=17");
    program.act("/api/window/toggle_max");  // carried onto the window's thread after both drags
    program.act("/api/window/toggle_max");
    EXPECT_TRUE(program.geometry_becomes(still)) << program.geometry();
    display.pointer(1000, 700);
    EXPECT_EQ(program.geometry(), still);

    ASSERT_EQ(::kill(program.child().pid(), SIGINT), 0);
    EXPECT_EQ(program.wait_exit(), std::optional<int>(0)) << program.err();
}

TEST(Window, TheWindowKeepsTheProgramsNumberFormat) {
    REQUIRE_WINDOW_TOOLS();
    REQUIRE_TOOL("localedef");
    if (!fs::exists("/usr/share/i18n/locales/de_DE")) {
        if (in_ci()) FAIL() << "the locale sources are not installed";
        GTEST_SKIP() << "the locale sources are not installed";
    }
    TempDir dir;
    // A user's locale with a decimal comma, built for this test.
    fs::create_directories(dir / "locale");
    RunResult made = run_process({"localedef", "-i", "de_DE", "-f", "UTF-8", (dir / "locale" / "de_DE.UTF-8").string()});
    ASSERT_EQ(made.code, 0) << made.err;
    VirtualDisplay display(dir / "wm");
    Program program(dir, &display, {}, {"LOCPATH=" + (dir / "locale").string(), "LC_ALL=de_DE.UTF-8"});
    program.window();
    HttpAnswer a = send_request(program.port(), {.method = "PUT",
                                                 .target = "/api/settings",
                                                 .headers = {{"Content-Type", "application/json"}},
                                                 .body = R"({"sensitivity": "2.5"})"});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["sensitivity"], Json(2.5));
}

TEST(Window, WithoutADisplayTheProgramFailsClearlyBeforeStartingAnything) {
    TempDir dir;
    Program program(dir, nullptr);
    EXPECT_EQ(program.wait_exit(60), std::optional<int>(1)) << program.err();
    const std::string message =
        "lumaret: Cannot open the window: no graphical display (DISPLAY is not set). "
        "Start with --headless to run without a window.\n";
    EXPECT_TRUE(eventually([&] { return program.err().find(message) != std::string::npos; }, 15)) << program.err();
    // Nothing was started: no web API announced, no process of the program left.
    EXPECT_EQ(program.err().find("UI at"), std::string::npos) << program.err();
    EXPECT_TRUE(live_members(program.child().pid()).empty())
        << ::testing::PrintToString(live_members(program.child().pid()));
}

TEST(Window, AHeadlessRunNeedsNoDisplayAndRefusesWindowActions) {
    TempDir dir;
    Program program(dir, nullptr, {"--headless"});
    int port = program.port();
    HttpAnswer page = send_request(port, {.target = "/"});
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<title>Lumaret</title>"), std::string::npos);
    for (const char* action : {"minimize", "toggle_max", "close", "drag"})
        EXPECT_EQ(program.post(std::string("/api/window/") + action).status, 404) << action;
    // The window module and its toolkit were never loaded.
    std::ifstream maps("/proc/" + std::to_string(program.child().pid()) + "/maps");
    std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(mapped.empty());
    for (const char* lib : {WINDOW_MODULE, "libgtk-3", "libwebkit2gtk"})
        EXPECT_EQ(mapped.find(lib), std::string::npos) << lib;

    ASSERT_EQ(::kill(program.child().pid(), SIGINT), 0);
    EXPECT_EQ(program.wait_exit(), std::optional<int>(0)) << program.err();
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

    // Keys reach the dialog only once it has the focus, which a busy machine
    // may give it late: each step is pressed again while the dialog stays open
    // and the page has not had its answer.
    auto answered = [&](size_t n) { return host.reports("pick").size() >= n; };

    pick_button();
    std::string id = dialog();
    for (int i = 0; i < 5 && !answered(1); ++i) {
        display.x({"xdotool", "windowactivate", "--sync", id});
        display.x({"xdotool", "key", "Escape"});
        eventually([&] { return answered(1); }, 3);
    }
    EXPECT_TRUE(host.wait_report("pick", 1).is_null());

    pick_button();
    id = dialog();
    for (int i = 0; i < 5 && !answered(2); ++i) {
        display.x({"xdotool", "windowactivate", "--sync", id});
        // The name box, emptied, then the whole path.
        display.x({"xdotool", "key", "ctrl+l", "ctrl+a"});
        display.x({"xdotool", "type", "--delay", "5", video.string()});
        // Enter closes the name's completion list first, when it shows.
        for (int k = 0; k < 2 && !answered(2); ++k) {
            display.x({"xdotool", "key", "Return"});
            eventually([&] { return answered(2); }, 3);
        }
    }
    EXPECT_EQ(host.wait_report("pick", 2), Json(video.string()));
    EXPECT_TRUE(host.reports("pick-error").empty());

    host.close_via_api();
    EXPECT_EQ(host.wait_exit(), std::optional<int>(0));
}

TEST(Window, ADownloadFromThePageNeverReplacesAFile) {
    REQUIRE_WINDOW_TOOLS();
    TempDir dir;
    VirtualDisplay display(dir / "wm");
    // The user's download folder already holds a file of the name the server suggests.
    fs::path downloads = dir / "Downloads";
    fs::create_directories(downloads);
    fs::create_directories(dir / "config");
    write_text(dir / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    write_text(downloads / "Night Stream.mp4", "the user's own file");
    WindowHost host(display, dir);
    host.window();
    Geometry g = host.geometry();
    const std::string served = "the clip's bytes\n";
    auto holds = [&](const std::string& name) {
        return eventually([&] { return fs::exists(downloads / name) && read_text(downloads / name) == served; });
    };

    // Each finished download is told to the page, with the name it got and its folder.
    auto told = [&](size_t n, const std::string& name) {
        Json d = host.wait_report("download", n);
        EXPECT_EQ(d.value("name", ""), name) << d;
        EXPECT_EQ(d.value("folder", ""), downloads.string()) << d;
        EXPECT_EQ(d.value("error", "?"), "") << d;
    };
    display.click(g.x + 80, g.y + 40 + 100);  // the page's download link
    EXPECT_TRUE(holds("Night Stream (2).mp4"));
    told(1, "Night Stream (2).mp4");
    display.click(g.x + 80, g.y + 40 + 100);
    EXPECT_TRUE(holds("Night Stream (3).mp4"));
    told(2, "Night Stream (3).mp4");
    EXPECT_EQ(read_text(downloads / "Night Stream.mp4"), "the user's own file");
    EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 3);

    host.close_via_api();
    EXPECT_EQ(host.wait_exit(), std::optional<int>(0));
    EXPECT_NE(host.log().find(" window: downloaded " + (downloads / "Night Stream (3).mp4").string() + "\n"),
              std::string::npos)
        << host.log();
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
