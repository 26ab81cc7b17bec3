// The window's script bridge (Api and the window hook) against a scripted
// window, and the loader's failures. No display is needed.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/test_support.hpp"
#include "varnick/log.hpp"
#include "varnick/platform/window_api.hpp"
#include "varnick/platform/window_loader.hpp"

using namespace varnick;
using namespace varnick::test;

namespace {

// Records what the bridge asks of the window; fails every call while closed.
class ScriptedWindow : public NativeWindow {
public:
    // Creation and the event loop do nothing here; the handler is dropped because the tests call
    // the hook directly.
    void create(const WindowOptions&, BridgeHandler) override {}
    void run() override {}
    void minimize() override { act("minimize"); }
    void maximize() override { act("maximize"); }
    void restore() override { act("restore"); }
    // act() has to return before the lock is taken here: it locks the same non-recursive mutex, so
    // holding it across the call would deadlock. Once open_ is false, later actions throw until
    // set_open(true).
    void destroy() override {
        act("destroy");
        std::lock_guard<std::mutex> lock(mu_);
        open_ = false;
    }
    void begin_drag(int hit) override { act("drag " + std::to_string(hit)); }
    // A closed window throws in act(), so the filters from an earlier call stay in place.
    std::optional<std::string> pick_file(const std::vector<FileFilter>& filters) override {
        act("pick_file");
        std::lock_guard<std::mutex> lock(mu_);
        filters_ = filters;
        return picked_;
    }

    void set_open(bool open) {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = open;
    }
    void set_picked(std::optional<std::string> p) {
        std::lock_guard<std::mutex> lock(mu_);
        picked_ = std::move(p);
    }
    // Returns a copy made under the lock, so a test can examine it while other threads keep
    // recording.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mu_);
        return calls_;
    }
    std::vector<FileFilter> filters() {
        std::lock_guard<std::mutex> lock(mu_);
        return filters_;
    }

private:
    // The open check and the record share one lock, and the throw comes first, so a refused call
    // never appears in calls_.
    void act(const std::string& what) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!open_) throw std::runtime_error("no window is open yet");
        calls_.push_back(what);
    }

    std::mutex mu_;
    bool open_ = true;
    std::optional<std::string> picked_;
    std::vector<std::string> calls_;
    std::vector<FileFilter> filters_;
};

class WindowApiTest : public ::testing::Test {
protected:
    // Log output goes to a file in the test's own temporary directory, where the tests can count
    // entries; TearDown turns stderr logging back on.
    void SetUp() override {
        open_log_file(dir / "app.log");
        set_log_to_stderr(false);
    }
    void TearDown() override { set_log_to_stderr(true); }
    // Flushes first, so that entries still waiting to be written are in the text that is read
    // back.
    std::string log_text() {
        flush_log();
        return read_text(dir / "app.log");
    }

    TempDir dir;
    std::shared_ptr<ScriptedWindow> window = std::make_shared<ScriptedWindow>();
    std::shared_ptr<WindowState> state = std::make_shared<WindowState>();
    // Must stay declared after window and state: members are initialised in declaration order, and
    // the hook is built from both.
    BridgeHandler hook = window_action_hook(window, state);
};

// Counts overlapping matches too, since the search resumes one character after each hit: "aa"
// occurs twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST_F(WindowApiTest, ToggleMaxMaximizesThenRestoresAndEveryApiSharesTheFlag) {
    EXPECT_FALSE(state->max);
    hook("toggle_max", {});  // through the web API's hook
    EXPECT_TRUE(state->max);
    // This Api is a temporary, so the maximised flag has to live in the shared WindowState for the
    // next hook call to see it.
    Api(window, state).toggle_max();  // the page's own Api
    EXPECT_FALSE(state->max);
    hook("toggle_max", {});
    EXPECT_EQ(window->calls(), (std::vector<std::string>{"maximize", "restore", "maximize"}));
    EXPECT_TRUE(state->max);
}

TEST_F(WindowApiTest, ActionsWithoutAWindowAreLoggedAndRaiseNothing) {
    window->set_open(false);
    struct Case {
        std::string action;
        std::vector<Json> args;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{{"minimize", {}, "minimize"},
                                           {"toggle_max", {}, "maximize"},
                                           {"close", {}, "close"},
                                           {"drag", {}, "drag"},
                                           {"drag", {Json(17)}, "drag"}}) {
        // A failed action still answers null, so the caller cannot tell it from success; only the
        // log shows the error.
        EXPECT_NO_THROW(EXPECT_TRUE(hook(c.action, c.args).is_null())) << c.action;
    }
    // A failed window call leaves the flag as it was.
    EXPECT_FALSE(state->max);
    std::string log = log_text();
    // The " root: " prefix and the newline pin the whole message. toggle_max is logged as
    // "maximize" because the flag was false, and "drag" appears twice because two of the cases
    // drag. Together that makes the five exception texts counted below.
    EXPECT_EQ(count(log, " root: minimize\n"), 1u) << log;
    EXPECT_EQ(count(log, " root: maximize\n"), 1u) << log;
    EXPECT_EQ(count(log, " root: close\n"), 1u) << log;
    EXPECT_EQ(count(log, " root: drag\n"), 2u) << log;
    EXPECT_EQ(count(log, "std::runtime_error: no window is open yet"), 5u) << log;

    // Once the window is there the same flag works as usual.
    window->set_open(true);
    hook("toggle_max", {});
    EXPECT_TRUE(state->max);
}

// No argument means 2. The accepted codes tested are 2 and values from 10 to 17, with 9 and 18 as
// the refused neighbours. A whole-valued 17.0 counts as 17, while 17.5, the string "17" and null
// are refused without an exception reaching the caller.
TEST_F(WindowApiTest, DragPassesTheHitTestCodesOfMovesAndResizes) {
    struct Case {
        std::vector<Json> args;
        std::string call;  // empty: nothing reaches the window, "drag" is logged
    };
    const std::vector<Case> cases = {
        {{}, "drag 2"},           {{Json(2)}, "drag 2"},        {{Json(10)}, "drag 10"},
        {{Json(13)}, "drag 13"},  {{Json(17)}, "drag 17"},      {{Json(17.0)}, "drag 17"},
        {{Json(3)}, ""},          {{Json(18)}, ""},             {{Json(9)}, ""},
        {{Json(17.5)}, ""},       {{Json("17")}, ""},           {{Json(nullptr)}, ""},
    };
    size_t refused = 0;
    for (const Case& c : cases) {
        auto before = window->calls().size();
        EXPECT_NO_THROW(hook("drag", c.args)) << Json(c.args).dump();
        auto calls = window->calls();
        if (c.call.empty()) {
            EXPECT_EQ(calls.size(), before) << Json(c.args).dump();
            ++refused;
        } else {
            // ASSERT leaves the test on a mismatch, so back() is never called on an empty list.
            ASSERT_EQ(calls.size(), before + 1) << Json(c.args).dump();
            EXPECT_EQ(calls.back(), c.call);
        }
    }
    // Each refused case leaves exactly one log entry, and the accepted ones leave none.
    EXPECT_EQ(count(log_text(), " root: drag\n"), refused);
    // Api::drag() without an argument moves.
    Api(window, state).drag();
    EXPECT_EQ(window->calls().back(), "drag 2");
}

// Unlike a failing window, a bad call throws to the caller. Names are case-sensitive, "maximize"
// is not callable although the window has such a method, and surplus arguments are rejected before
// anything reaches the window.
TEST_F(WindowApiTest, CallsByNameCheckTheNameAndArguments) {
    EXPECT_THROW(hook("maximize", {}), std::invalid_argument);
    EXPECT_THROW(hook("Minimize", {}), std::invalid_argument);
    EXPECT_THROW(hook("minimize", {Json(1)}), std::invalid_argument);
    EXPECT_THROW(hook("drag", {Json(2), Json(2)}), std::invalid_argument);
    EXPECT_THROW(hook("pick_file", {Json("x")}), std::invalid_argument);
    EXPECT_TRUE(window->calls().empty());
    hook("minimize", {});
    // Has to come last: "close" maps to destroy(), after which the scripted window records nothing
    // more.
    hook("close", {});
    EXPECT_EQ(window->calls(), (std::vector<std::string>{"minimize", "destroy"}));
}

TEST_F(WindowApiTest, PickFileAnswersThePathOrNothingAndLetsFailuresThrough) {
    // The bytes C3 A9 are one UTF-8 letter; they, the space and the upper-case extension must come
    // back unchanged.
    window->set_picked(std::string("/home/u/Videos/caf\xC3\xA9 night.MKV"));
    EXPECT_EQ(hook("pick_file", {}), Json("/home/u/Videos/caf\xC3\xA9 night.MKV"));
    ASSERT_EQ(window->filters().size(), 2u);
    EXPECT_EQ(window->filters()[0].name, "Video files (*.mp4;*.mkv;*.mov;*.ts;*.webm;*.flv;*.m4v)");
    EXPECT_EQ(window->filters()[1].name, "All files (*.*)");

    window->set_picked(std::nullopt);
    EXPECT_TRUE(hook("pick_file", {}).is_null());

    // Not guarded: the page's script sees the failure, and nothing is logged.
    window->set_open(false);
    EXPECT_THROW(hook("pick_file", {}), std::runtime_error);
    EXPECT_EQ(log_text().find("pick"), std::string::npos);
}

// Each letter becomes a bracket pair, lower case first, whatever its case in the input; digits,
// dots and stars pass through. So "*.M4V" gives "*.[mM]4[vV]", and an empty pattern stays empty.
TEST(WindowFilters, VideoPatternsMatchAnyLetterCase) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"*.mp4", "*.[mM][pP]4"}, {"*.M4V", "*.[mM]4[vV]"}, {"*.ts", "*.[tT][sS]"}, {"*", "*"}, {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(any_case_pattern(in), out) << in;
    const auto& f = pick_file_filters();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].patterns, (std::vector<std::string>{"*.[mM][pP]4", "*.[mM][kK][vV]", "*.[mM][oO][vV]",
                                                        "*.[tT][sS]", "*.[wW][eE][bB][mM]", "*.[fF][lL][vV]",
                                                        "*.[mM]4[vV]"}));
    EXPECT_EQ(f[1].patterns, (std::vector<std::string>{"*"}));
}

TEST(WindowOptionsTest, TheApplicationsWindow) {
    WindowOptions o = window_options("http://127.0.0.1:47615/");
    EXPECT_EQ(o.title, "Lumaret");
    EXPECT_EQ(o.url, "http://127.0.0.1:47615/");
    EXPECT_EQ(o.width, 1440);
    EXPECT_EQ(o.height, 900);
    EXPECT_EQ(o.min_width, 1000);
    EXPECT_EQ(o.min_height, 640);
    EXPECT_EQ(o.background, "#1b1a1c");
}

TEST(WindowLoader, AModuleThatCannotBeLoadedIsAClearError) {
    TempDir d;
    write_text(d / "liblumaret_window.so", "not a library");
    // Covers two different failures: a path that does not exist, and a file that exists but is not
    // a loadable library.
    for (const auto& path : {d / "missing" / "liblumaret_window.so", d / "liblumaret_window.so"}) {
        try {
            load_window(path);
            // Reached only if load_window returns. An exception of a type not derived from
            // std::runtime_error would escape the handler and fail the test as well.
            ADD_FAILURE() << path;
        } catch (const std::runtime_error& e) {
            std::string what = e.what();
            // rfind with position 0 can match only at the start, which makes this a prefix check.
            EXPECT_EQ(what.rfind("Cannot open the window: ", 0), 0u) << what;
            EXPECT_NE(what.find(path.string()), std::string::npos) << what;
            EXPECT_NE(what.find("Start with --headless to run without a window."), std::string::npos) << what;
        }
    }
}

// Page calls and web API calls at once: every toggle reaches the window, and
// the shared flag is only ever touched atomically.
TEST(WindowApiConcurrency, ManyCallersShareOneWindowAndFlag) {
    set_log_to_stderr(false);
    auto window = std::make_shared<ScriptedWindow>();
    auto state = std::make_shared<WindowState>();
    BridgeHandler hook = window_action_hook(window, state);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while threads run; the rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                // Odd threads go through the shared hook and even ones build their own Api, four
                // of each, all on one state.
                if (t % 2)
                    hook("toggle_max", {});
                else
                    Api(window, state).toggle_max();
                // Cycles through 10 to 17, all accepted codes, so no drag is refused and the total
                // below is exact.
                hook("drag", {Json(10 + i % 8)});
            }
        });
    }
    for (auto& th : threads) th.join();
    size_t toggles = 0, drags = 0;
    for (const auto& c : window->calls()) {
        if (c == "maximize" || c == "restore") ++toggles;
        if (c.rfind("drag ", 0) == 0) ++drags;
    }
    // 8 threads times 100 rounds. Only the sum of maximize and restore is checked, as a lost or
    // doubled toggle would change it.
    EXPECT_EQ(toggles, 800u);
    EXPECT_EQ(drags, 800u);
    set_log_to_stderr(true);
}
