// The program itself, started as a child process the way a user starts it:
// its command line, data folder, log, port, stop signals, closed standard
// streams and a window that cannot open.
//
// Each test runs the built program from a program folder of its own: the
// executable and the window module linked in, the page copied, and bin/ with
// a fake streamlink and yt-dlp that answer as for offline channels and write
// down how they were called. The program looks in its bin/ first, so a build
// whose bin/ holds the current tools never reaches the sites from a test; the
// chat and site endpoints point at a closed local port as well.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/live_hls.hpp"
#include "tests/render_support.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/local_server.hpp"
#include "tests/support/slow_site.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/virtual_display.hpp"
#include "varnick/cutter/clip_store.hpp"
#include "varnick/cutter/vertical.hpp"
#include "varnick/platform/fd.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/platform/window_loader.hpp"
#include "varnick/startup/command_line.hpp"
#include "varnick/startup/free_port.hpp"
#include "varnick/util/clock.hpp"
#include "varnick/util/regex.hpp"

namespace fs = std::filesystem;
using namespace varnick;
using namespace varnick::test;

namespace {

const fs::path BUILT = LUMARET_PROGRAM;

const char* UI_LINE = R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} root: UI at http://127\.0\.0\.1:(\d+)/$)";
const char* NO_DISPLAY = "Cannot open the window: no graphical display (DISPLAY is not set). "
                         "Start with --headless to run without a window.";

bool is_ui_line(const std::string& line) {
    static const Regex re(UI_LINE);
    Regex::Match m;
    return re.find(line, 0, m);
}

// The port of an "UI at" line.
int port_of(const std::string& line) {
    size_t colon = line.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
}

std::vector<std::string> ui_lines(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : lines_of(text))
        if (l.find(" UI at ") != std::string::npos) out.push_back(l);
    return out;
}

// True when something answers HTTP on 127.0.0.1 at `port`.
bool answers(int port) {
    try {
        return send_request(port, {.target = "/api/state"}, 5).status != 0;
    } catch (const std::exception&) {
        return false;
    }
}

// A copy of the built program in a folder of its own.
class ProgramFolder {
public:
    explicit ProgramFolder(const fs::path& folder, bool with_page = true) : folder_(folder) {
        fs::create_directories(folder_ / "bin");
        link_or_copy(BUILT, exe());
        link_or_copy(BUILT.parent_path() / WINDOW_MODULE, folder_ / WINDOW_MODULE);
        if (with_page) {
            fs::create_directories(folder_ / "varnick");
            fs::copy(BUILT.parent_path() / "varnick" / "ui", folder_ / "varnick" / "ui", fs::copy_options::recursive);
        }
        const std::string calls = "printf '%s\\n' \"$*\" >> '" + this->calls().string() + "'\n";
        write_script(folder_ / "bin" / "streamlink",
                     calls +
                         "case \"$1\" in\n"
                         "  --version) echo \"VARNICK_HOME=$VARNICK_HOME\" >> '" + this->calls().string() + "'\n"
                         "             echo 'streamlink 0.0.0-test'; exit 0 ;;\n"
                         "  --can-handle-url=*) exit 0 ;;\n"
                         "esac\n"
                         "echo '{\"error\": \"No playable streams found on this URL: offline\"}'\n"
                         "exit 1\n");
        write_script(folder_ / "bin" / "yt-dlp", calls + "[ \"$1\" = --version ] && echo 2099.01.01 && exit 0\nexit 1\n");
    }
    fs::path exe() const { return folder_ / "lumaret"; }
    fs::path calls() const { return folder_ / "calls.txt"; }
    std::string called() const { return fs::exists(calls()) ? read_text(calls()) : ""; }

private:
    static void link_or_copy(const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::create_hard_link(from, to, ec);
        if (ec) fs::copy_file(from, to);
    }
    fs::path folder_;
};

// The environment every run starts from: no display, no data folder chosen,
// a home of its own, every outside service on a closed local port.
std::vector<std::string> base_env(const fs::path& home) {
    std::vector<std::string> env = {"DISPLAY", "WAYLAND_DISPLAY", "VARNICK_HOME", "APPDATA",
                                    "HOME=" + home.string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string()};
    for (const char* key : {"KICK_API", "KICK_PUSH", "TWITCH_CHAT", "YOUTUBE", "MODEL_HUB"})
        env.push_back(std::string("LUMARET_ENDPOINT_") + key + "=http://127.0.0.1:9");
    return env;
}

// One run of the program, its standard error read as it comes.
class ProgramRun {
public:
    ProgramRun(const ProgramFolder& program, const std::vector<std::string>& args, std::vector<std::string> env,
        StdStream out = StdStream::Null) {
        std::vector<std::string> argv = {program.exe().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        SpawnOptions so;
        so.out = out;
        so.err = StdStream::Pipe;
        so.env = std::move(env);
        child_ = std::make_unique<Child>(argv, so);
    }
    // As above, for a program started some other way (a shell around it).
    explicit ProgramRun(std::unique_ptr<Child> child) : child_(std::move(child)) {}
    ~ProgramRun() {
        if (child_ && !child_->exited()) child_->terminate();
    }

    // Reads standard error until a line holding `text` has come; that line,
    // or nothing at the end of the output or after `seconds`.
    std::optional<std::string> line_with(const std::string& text, double seconds = 60) {
        double end = monotonic_now() + seconds;
        for (;;) {
            for (const auto& l : lines_of(err_))
                if (l.find(text) != std::string::npos && err_.find(l + "\n") != std::string::npos) return l;
            double left = end - monotonic_now();
            if (left <= 0 || !read_some(left)) return std::nullopt;
        }
    }
    // The port of the "UI at" line (0 when none came).
    int port() {
        auto l = line_with(" UI at ");
        return l ? port_of(*l) : 0;
    }
    // Sends `sig` to the program alone and waits for its end; its status, or
    // nothing when it goes on running for `seconds`.
    std::optional<int> stop(int sig, double seconds = 20) {
        ::kill(child_->pid(), sig);
        return wait(seconds);
    }
    // Reads standard error to its end and waits for the program's status.
    std::optional<int> wait(double seconds = 60) {
        double end = monotonic_now() + seconds;
        while (monotonic_now() < end && read_some(end - monotonic_now())) {
        }
        return child_->wait_for(std::max(0.0, end - monotonic_now()));
    }
    const std::string& err() const { return err_; }
    Child& child() { return *child_; }

private:
    // False at the end of the output or when nothing came in `seconds`.
    bool read_some(double seconds) {
        int fd = child_->stderr_fd();
        if (fd < 0) return false;
        if (wait_readable(fd, -1, seconds) != 1) return false;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            child_->close_stderr();
            return false;
        }
        err_.append(buf, static_cast<size_t>(n));
        return true;
    }
    std::unique_ptr<Child> child_;
    std::string err_;
};

// A socket listening on 127.0.0.1 at a port the system chose.
class Listener {
public:
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), 4) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no listening socket");
        port_ = ntohs(a.sin_port);
    }
    int port() const { return port_; }

private:
    UniqueFd fd_;
    int port_ = 0;
};

class ProgramTest : public ::testing::Test {
protected:
    std::vector<std::string> env(std::vector<std::string> more = {}) const {
        std::vector<std::string> e = base_env(dir / "home");
        e.insert(e.end(), more.begin(), more.end());
        return e;
    }
    // The data folder that nothing chose: the home folder's "Lumaret".
    fs::path default_data() const { return dir / "home" / "Lumaret"; }

    TempDir dir;
    ProgramFolder program{dir / "program"};
};

}  // namespace

TEST_F(ProgramTest, ABadCommandLineEndsWithStatus2BeforeAnythingIsCreated) {
    const fs::path data = dir / "data";
    const fs::path home_env = dir / "from-env";
    const std::vector<std::vector<std::string>> lines = {
        {"--port", "abc", "--data", data.string()},
        {"--data", data.string(), "--port", "8080x"},
        {"--data", data.string(), "--port"},
        {"--data", data.string(), "--bogus"},
        {"--data", data.string(), "extra"},
        {"--h", "--data", data.string()},
        {"--headless=yes", "--data", data.string()},
        {"--data", data.string(), "-x"},
    };
    for (const auto& args : lines) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        ProgramRun run(program, args, env({"VARNICK_HOME=" + home_env.string()}), StdStream::Pipe);
        std::string out;
        auto status = run.wait();
        char buf[256];
        ssize_t n;
        while ((n = ::read(run.child().stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(status, std::optional<int>(2));
        EXPECT_EQ(out, "");
        EXPECT_EQ(run.err().rfind(usage_line("lumaret"), 0), 0u) << run.err();
        EXPECT_NE(run.err().find("\nlumaret: error: "), std::string::npos) << run.err();
        EXPECT_FALSE(fs::exists(data));
        EXPECT_FALSE(fs::exists(home_env));
        EXPECT_FALSE(fs::exists(default_data()));
    }
}

TEST_F(ProgramTest, HelpGoesToStandardOutput) {
    const fs::path data = dir / "data";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-h"}, {"--help"}, {"--hel"}, {"--data", data.string(), "--help", "--port", "abc"}}) {
        SCOPED_TRACE(args[0]);
        ProgramRun run(program, args, env(), StdStream::Pipe);
        auto status = run.wait();
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = ::read(run.child().stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(status, std::optional<int>(0));
        EXPECT_EQ(out, help_text("lumaret"));
        EXPECT_EQ(run.err(), "");
        EXPECT_FALSE(fs::exists(data));
        EXPECT_FALSE(fs::exists(default_data()));
    }
}

TEST_F(ProgramTest, TheDataFolderComesFromDataThenTheEnvironmentThenHome) {
    const fs::path given = dir / "given";
    const fs::path from_env = dir / "from-env";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        fs::path data;
    };
    const Case cases[] = {
        {"--data over VARNICK_HOME", {"--data", given.string()}, {"VARNICK_HOME=" + from_env.string()}, given},
        {"--data= over VARNICK_HOME", {"--data=" + given.string()}, {"VARNICK_HOME=" + from_env.string()}, given},
        {"an empty --data leaves VARNICK_HOME", {"--data", ""}, {"VARNICK_HOME=" + from_env.string()}, from_env},
        {"an empty --data= leaves VARNICK_HOME", {"--data="}, {"VARNICK_HOME=" + from_env.string()}, from_env},
        {"neither: the home folder", {}, {}, default_data()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--headless", "--port", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        fs::remove(program.calls());
        ProgramRun run(program, args, env(c.env));
        ASSERT_GT(run.port(), 0) << run.err();
        for (const char* sub : {"app.log", "recordings", "clips", "scans", "uploads"})
            EXPECT_TRUE(fs::exists(c.data / sub)) << sub;
        for (const fs::path& other : {given, from_env, default_data()})
            if (other != c.data) {
                EXPECT_FALSE(fs::exists(other)) << other;
            }
        // Child processes see the data folder in VARNICK_HOME.
        std::string want = c.data == default_data() ? "VARNICK_HOME=\n" : "VARNICK_HOME=" + c.data.string() + "\n";
        EXPECT_TRUE(eventually([&] { return program.called().find("VARNICK_HOME=") != std::string::npos; }, 30));
        EXPECT_NE(program.called().find(want), std::string::npos) << program.called();
        EXPECT_EQ(run.stop(SIGINT), std::optional<int>(0));
        fs::remove_all(c.data);
    }
}

TEST_F(ProgramTest, APortInUseOrOutOfRangeGivesOneTheSystemChooses) {
    Listener busy;
    const fs::path data = dir / "data";
    struct Case {
        std::string port;
        int want;  // the port expected; 0: any other than the one asked for
    };
    std::optional<int> free = free_port(0);
    ASSERT_TRUE(free);
    const Case cases[] = {{std::to_string(busy.port()), 0}, {"70000", 0}, {"-1", 0}, {"0", 0}, {std::to_string(*free), *free}};
    for (const Case& c : cases) {
        SCOPED_TRACE("--port " + c.port);
        ProgramRun run(program, {"--headless", "--data", data.string(), "--port", c.port}, env());
        auto line = run.line_with(" UI at ");
        ASSERT_TRUE(line) << run.err();
        int port = port_of(*line);
        EXPECT_GT(port, 0);
        if (c.want) {
            EXPECT_EQ(port, c.want);
        }
        EXPECT_NE(port, busy.port());
        // The page address answers at once: the server was bound before the line.
        HttpAnswer a = send_request(port, {.target = "/api/state"});
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.json()["app"]["name"], "Lumaret");
        EXPECT_EQ(send_request(port, {.target = "/"}).status, 200);
        EXPECT_EQ(run.stop(SIGINT), std::optional<int>(0));
    }
}

TEST_F(ProgramTest, AQuickRestartKeepsThePortAfterAKeepAliveConnection) {
    const fs::path data = dir / "data";
    std::optional<int> free = free_port(0);
    ASSERT_TRUE(free);
    const std::string port = std::to_string(*free);
    {
        ProgramRun run(program, {"--headless", "--data", data.string(), "--port", port}, env());
        ASSERT_EQ(run.port(), *free) << run.err();
        // A page's connection: kept alive after its answer, open while the program stops.
        UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(*free));
        ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const std::string ask = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: keep-alive\r\n\r\n";
        ASSERT_EQ(::send(c.get(), ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
        std::string answer;
        char buf[4096];
        while (answer.find("\r\n\r\n") == std::string::npos && wait_readable(c.get(), -1, 10) == 1) {
            ssize_t n = ::read(c.get(), buf, sizeof buf);
            if (n <= 0) break;
            answer.append(buf, static_cast<size_t>(n));
        }
        ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
        EXPECT_EQ(run.stop(SIGINT), std::optional<int>(0)) << run.err();
        // The program's side ended the connection; the page's side follows.
        while (wait_readable(c.get(), -1, 10) == 1 && ::read(c.get(), buf, sizeof buf) > 0) {
        }
    }
    // Started again at once: the same port.
    ProgramRun again(program, {"--headless", "--data", data.string(), "--port", port}, env());
    EXPECT_EQ(again.port(), *free) << again.err();
    EXPECT_EQ(send_request(*free, {.target = "/api/state"}).status, 200);
    EXPECT_EQ(again.stop(SIGINT), std::optional<int>(0));
}

TEST_F(ProgramTest, TheLogLineOfThePageAddressAndAnAppendedLog) {
    const fs::path data = dir / "data";
    std::vector<std::string> ports;
    std::string first_log;
    for (int i = 0; i < 2; ++i) {
        ProgramRun run(program, {"--headless", "--port", "0", "--data", data.string()}, env());
        auto line = run.line_with(" UI at ");
        ASSERT_TRUE(line) << run.err();
        EXPECT_TRUE(is_ui_line(*line)) << *line;
        ports.push_back(std::to_string(port_of(*line)));
        EXPECT_EQ(run.stop(SIGINT), std::optional<int>(0));
        std::string log = read_text(data / "app.log");
        if (i == 0) {
            first_log = log;
            EXPECT_EQ(ui_lines(log), std::vector<std::string>{*line});
        } else {
            EXPECT_EQ(log.rfind(first_log, 0), 0u) << "the first run's lines stay at the start";
            std::vector<std::string> both = ui_lines(log);
            ASSERT_EQ(both.size(), 2u) << log;
            EXPECT_EQ(both[1], *line);
        }
        // Every line of the log has the same form (tool versions included).
        for (const auto& l : lines_of(log)) {
            static const Regex form(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} [a-z]+: .+$)");
            Regex::Match m;
            EXPECT_TRUE(form.find(l, 0, m)) << l;
        }
    }
}

TEST_F(ProgramTest, InterruptAndTerminateEndWithStatus0) {
    const fs::path data = dir / "data";
    fs::create_directories(data);
    write_text(data / "settings.json",
               R"({"channels": [{"url": "https://www.twitch.tv/rivermoth", "name": "rivermoth", "platform": "twitch", "enabled": true}]})");
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        ProgramRun run(program, {"--headless", "--port", "0", "--data", data.string()}, env());
        int port = run.port();
        ASSERT_GT(port, 0) << run.err();
        ASSERT_TRUE(eventually([&] { return program.called().find("--json -- https://www.twitch.tv/rivermoth") != std::string::npos; }, 30));
        EXPECT_EQ(send_request(port, {.target = "/api/state"}).status, 200);
        EXPECT_EQ(run.stop(sig), std::optional<int>(0)) << run.err();
        EXPECT_FALSE(answers(port));
    }
}

TEST_F(ProgramTest, AddsAnOfflineChannelWithItsOwnStreamlink) {
    const fs::path data = dir / "data";
    // A streamlink on PATH that must not be the one used.
    const fs::path other = dir / "path-bin";
    fs::create_directories(other);
    write_script(other / "streamlink", "echo used >> '" + (dir / "path-streamlink-used").string() + "'\nexit 1\n");
    std::string path = other.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    ProgramRun run(program, {"--headless", "--port", "0", "--data", data.string()}, env({"PATH=" + path}));
    int port = run.port();
    ASSERT_GT(port, 0) << run.err();
    HttpAnswer a = send_request(port, {.method = "POST", .target = "/api/channels",
                                       .headers = {{"Content-Type", "application/json"}},
                                       .body = R"({"url": "https://www.twitch.tv/RiverMoth"})"});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["name"], "rivermoth");
    ASSERT_TRUE(eventually([&] {
        Json st = send_request(port, {.target = "/api/state"}).json();
        return st["channels"].size() == 1 && st["channels"][0]["status"] == "offline";
    }, 30)) << send_request(port, {.target = "/api/state"}).body;
    std::string called = program.called();
    EXPECT_NE(called.find("--can-handle-url=https://www.twitch.tv/rivermoth\n"), std::string::npos) << called;
    EXPECT_NE(called.find("--json -- https://www.twitch.tv/rivermoth\n"), std::string::npos) << called;
    EXPECT_FALSE(fs::exists(dir / "path-streamlink-used"));
    Json saved = Json::parse(read_text(data / "settings.json"));
    EXPECT_EQ(saved["channels"][0]["url"], "https://www.twitch.tv/rivermoth");
    EXPECT_EQ(run.stop(SIGTERM), std::optional<int>(0));
}

// Sends a little to slow clients once a second, on a thread of its own, until
// it is destroyed: `step(n)` sends the n-th piece and says whether more come.
class Trickle {
public:
    explicit Trickle(std::function<bool(size_t)> step) : thread_([this, step = std::move(step)] {
        std::unique_lock<std::mutex> lock(mutex_);
        for (size_t n = 0; !done_ && step(n); ++n) cv_.wait_for(lock, std::chrono::seconds(1), [&] { return done_; });
    }) {}
    ~Trickle() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;  // last: it starts once the rest is made
};

// Clients that hold connections open without a request, or send one a byte a
// second, cost the API nothing: with 500 of the one kind and 200 of the other
// open, the page's requests are answered at once (the figure itself is the
// server benchmark's). The server ends the idle ones at the keep-alive limit
// and the slow ones at the deadline for a request's headers.
TEST_F(ProgramTest, IdleAndSlowConnectionsDoNotHoldUpTheApi) {
    ProgramRun run(program, {"--headless", "--port", "0", "--data", (dir / "data").string()}, env());
    const int port = run.port();
    ASSERT_GT(port, 0) << run.err();
    std::vector<UniqueFd> idle, slow;
    for (int i = 0; i < 500; ++i) idle.push_back(connect_to(port));
    for (int i = 0; i < 200; ++i) slow.push_back(connect_to(port));
    const std::string request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    // a byte of the request a second to each slow connection
    Trickle trickle([&](size_t at) {
        if (at >= request.size()) return false;
        for (const UniqueFd& fd : slow) ::send(fd.get(), &request[at], 1, MSG_NOSIGNAL);
        return true;
    });

    const double opened = monotonic_now();
    for (int i = 0; i < 20; ++i) {
        double t0 = monotonic_now();
        HttpAnswer a = send_request(port, {.target = "/api/state"}, 30);
        double took = monotonic_now() - t0;
        EXPECT_EQ(a.status, 200);
        EXPECT_LT(took, 1.0) << "request " << i;  // a generous bound: queued behind them it takes seconds
    }
    // the server closes them: no request came on the idle ones, none came whole on the slow ones
    auto closed_by_server = [](const UniqueFd& fd) {
        char c;
        ssize_t n = ::recv(fd.get(), &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    };
    auto all_closed = [&](const std::vector<UniqueFd>& fds) {
        return std::all_of(fds.begin(), fds.end(), closed_by_server);
    };
    EXPECT_TRUE(eventually([&] { return all_closed(idle); }, 30));
    EXPECT_TRUE(eventually([&] { return all_closed(slow); }, 30));
    EXPECT_LT(monotonic_now() - opened, request.size() - 10.0);  // before any slow request came whole
    EXPECT_EQ(send_request(port, {.target = "/api/state"}).status, 200);
    EXPECT_EQ(run.stop(SIGTERM), std::optional<int>(0));
}

// Bodies that come a byte at a time cost the API nothing either: forty uploads
// that trickle and forty refused requests that announce a large body (a
// foreign Host, some asking to continue) leave GET /api/state answered at
// once. The refused ones are answered at once, never invited to send their
// body, and closed; the uploads are cut for their slowness and leave no file.
TEST_F(ProgramTest, SlowBodiesDoNotHoldUpTheApi) {
    const fs::path data = dir / "data";
    ProgramRun run(program, {"--headless", "--port", "0", "--data", data.string()}, env());
    const int port = run.port();
    ASSERT_GT(port, 0) << run.err();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::vector<UniqueFd> uploads, refused;
    for (int i = 0; i < 40; ++i) {
        uploads.push_back(connect_to(port));
        std::string head = "PUT /api/upload?name=slow" + std::to_string(i) + ".mp4 HTTP/1.1\r\n" + host +
                           (i % 2 ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 2000000\r\n") + "\r\n" +
                           (i % 2 ? "1e8480\r\n" : "");
        ASSERT_EQ(::send(uploads.back().get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    }
    for (int i = 0; i < 40; ++i) {
        refused.push_back(connect_to(port));
        std::string head = "POST /api/channels HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json\r\n"
                           "Content-Length: 2000000\r\n" + std::string(i % 2 ? "Expect: 100-continue\r\n" : "") + "\r\n";
        ASSERT_EQ(::send(refused.back().get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    }
    // a byte a second to each upload
    Trickle trickle([&](size_t) {
        for (const UniqueFd& fd : uploads) ::send(fd.get(), "x", 1, MSG_NOSIGNAL);
        return true;
    });

    for (int i = 0; i < 10; ++i) {
        double t0 = monotonic_now();
        HttpAnswer a = send_request(port, {.target = "/api/state"}, 30);
        double took = monotonic_now() - t0;
        EXPECT_EQ(a.status, 200);
        EXPECT_LT(took, 2.0) << "request " << i;  // a generous bound: behind them it waits until they stop
    }
    // what a refused request gets, read until the server closes: 403 alone
    for (size_t i = 0; i < refused.size(); ++i) {
        std::string got;
        char buf[4096];
        double end = monotonic_now() + 10;
        for (;;) {
            if (wait_readable(refused[i].get(), -1, std::max(0.0, end - monotonic_now())) != 1) break;
            ssize_t n = ::recv(refused[i].get(), buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(got.rfind("HTTP/1.1 403 ", 0), 0u) << "request " << i << ": " << got;
        EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
        EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    }
    auto closed_by_server = [](const UniqueFd& fd) {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        }
        return n == 0 || (n < 0 && errno == ECONNRESET);
    };
    EXPECT_TRUE(eventually([&] { return std::all_of(uploads.begin(), uploads.end(), closed_by_server); }, 60));
    EXPECT_TRUE(eventually([&] { return fs::is_empty(data / "uploads"); }, 10)) << "a cut upload left a file";
    EXPECT_EQ(send_request(port, {.target = "/api/state"}).status, 200);
    EXPECT_EQ(run.stop(SIGTERM), std::optional<int>(0));
}

// Listings of past broadcasts of a site that hangs, more of them than the
// API has workers, all wait their turn (none is refused) while the state is
// answered; a few read the site at once. When the program stops, each is
// answered or closed, and no yt-dlp is left running.
TEST_F(ProgramTest, ListingsOfAHangingSiteWaitTheirTurnAndEndWithTheProgram) {
    const fs::path data = dir / "data", starts = dir / "starts";
    write_script(dir / "program" / "bin" / "yt-dlp", "[ \"$1\" = --version ] && echo 2099.01.01 && exit 0\n"
                                                     "echo $$ >> '" + starts.string() + "'\nexec sleep 600\n");
    auto started = [&] { return fs::exists(starts) ? lines_of(read_text(starts)) : std::vector<std::string>{}; };
    ProgramRun run(program, {"--headless", "--port", "0", "--data", data.string()}, env());
    const int port = run.port();
    ASSERT_GT(port, 0) << run.err();
    ASSERT_EQ(send_request(port, {.method = "POST", .target = "/api/channels",
                                  .headers = {{"Content-Type", "application/json"}},
                                  .body = R"({"url": "https://www.twitch.tv/rivermoth"})"})
                  .status,
              200);
    std::vector<UniqueFd> listings;
    for (int i = 0; i < 48; ++i) {
        listings.push_back(connect_to(port));
        const std::string rq = request_text(port, {.target = "/api/channels/rivermoth/vods"});
        ASSERT_EQ(::send(listings.back().get(), rq.data(), rq.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rq.size()));
    }
    ASSERT_TRUE(eventually([&] { return started().size() == 4; }, 30)) << run.err();
    EXPECT_EQ(send_request(port, {.target = "/api/state"}, 30).status, 200);
    for (const UniqueFd& fd : listings) EXPECT_NE(wait_readable(fd.get(), -1, 0), 1) << "a listing was answered";

    EXPECT_EQ(run.stop(SIGTERM), std::optional<int>(0));
    for (const UniqueFd& fd : listings) {
        std::string got;
        char buf[4096];
        ssize_t n;
        while (wait_readable(fd.get(), -1, 10) == 1 && (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0)
            got.append(buf, static_cast<size_t>(n));
        const std::vector<HttpAnswer> answers = parse_answers(got);
        if (answers.empty()) continue;  // closed as the program ended
        ASSERT_EQ(answers.size(), 1u) << got;
        EXPECT_EQ(answers[0].status, 400) << got;
        EXPECT_EQ(answers[0].json()["detail"], "Couldn't load past streams: stopped") << got;
    }
    EXPECT_TRUE(eventually([&] {
        for (const std::string& pid : started())
            if (::kill(std::stoi(pid), 0) == 0 || errno != ESRCH) return false;
        return true;
    }, 10)) << "a yt-dlp is left running";
}

// Started with a soft descriptor limit below the hard one, the program raises
// it to the hard one.
TEST_F(ProgramTest, TheDescriptorLimitIsRaisedToTheHardOne) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < 2048) GTEST_SKIP() << "a hard descriptor limit below 2048";
    SpawnOptions so;
    so.err = StdStream::Pipe;
    so.env = env();
    ProgramRun run(std::make_unique<Child>(
        std::vector<std::string>{"prlimit", "--nofile=1024:2048", "--", program.exe().string(), "--headless", "--port",
                                 "0", "--data", (dir / "data").string()},
        so));
    ASSERT_GT(run.port(), 0) << run.err();
    std::string limits = read_text("/proc/" + std::to_string(run.child().pid()) + "/limits");
    EXPECT_NE(limits.find("Max open files            2048                 2048"), std::string::npos) << limits;
    EXPECT_EQ(run.stop(SIGTERM), std::optional<int>(0));
}

// Under a descriptor limit of 1024 (soft and hard), 1,100 connections held
// open leave the program the descriptors its child processes need: a scan
// whose FFmpeg starts while they are open runs it.
TEST_F(ProgramTest, ManyConnectionsLeaveDescriptorsForChildren) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < 2048) GTEST_SKIP() << "a hard descriptor limit below 2048";
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);  // the test's own 1,100 sockets
    const fs::path video = dir / "short.mp4";
    make_source(video, SourceSpec(2, 64, 64));
    // FFprobe takes its time, so that FFmpeg starts only once the connections are open
    write_script(dir / "program/bin/ffprobe", "sleep 4\nexec '" + which("ffprobe") + "' \"$@\"\n");
    write_script(dir / "program/bin/ffmpeg", "exec '" + which("ffmpeg") + "' \"$@\"\n");
    SpawnOptions so;
    so.err = StdStream::Pipe;
    so.env = env();
    ProgramRun run(std::make_unique<Child>(
        std::vector<std::string>{"prlimit", "--nofile=1024:1024", "--", program.exe().string(), "--headless", "--port",
                                 "0", "--data", (dir / "data").string()},
        so));
    const int port = run.port();
    ASSERT_GT(port, 0) << run.err();
    HttpAnswer made = send_request(port, {.method = "POST", .target = "/api/scans",
                                          .headers = {{"Content-Type", "application/json"}},
                                          .body = Json{{"path", video.string()}, {"transcribe", false}}.dump()});
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string sid = made.json()["id"];
    // each connection begins a request and holds it, for as long as the
    // server waits for a request's headers
    // (a server that no longer accepts lets its queue of connections fill up)
    std::vector<UniqueFd> held;
    for (int i = 0; i < 1100; ++i) {
        try {
            held.push_back(connect_to(port));
        } catch (const std::exception&) {
            break;
        }
        ::send(held.back().get(), "GET /api/state HTTP/1.1\r\n", 25, MSG_NOSIGNAL);
    }
    Json job;
    EXPECT_TRUE(eventually(
        [&] {
            HttpAnswer a;
            try {
                a = send_request(port, {.target = "/api/scans"}, 5);
            } catch (const std::exception&) {
                return false;  // not taken yet
            }
            if (a.status != 200) return false;
            for (const Json& j : a.json())
                if (j["id"] == sid) job = j;
            return job.is_object() && (job["status"] == "failed" || job["status"] == "done");
        },
        90));
    // the two seconds are too short to scan: FFmpeg ran and made the audio
    EXPECT_EQ(job["error"], "That section is too short to scan") << job.dump();
    held.clear();
    EXPECT_EQ(run.stop(SIGTERM), std::optional<int>(0));
}

TEST_F(ProgramTest, ClosedStandardStreamsAreOpenedOnTheNullDevice) {
    const fs::path data = dir / "data";
    SpawnOptions so;
    so.out = StdStream::Null;
    so.err = StdStream::Null;
    so.env = env();
    auto child = std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" --headless --port 0 --data \"$1\" <&- >&- 2>&-",
                                 program.exe().string(), data.string()},
        so);
    ProgramRun run(std::move(child));
    ASSERT_TRUE(eventually([&] { return fs::exists(data / "app.log") && !ui_lines(read_text(data / "app.log")).empty(); }, 60));
    for (int fd = 0; fd <= 2; ++fd) {
        std::error_code ec;
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(run.child().pid()) + "/fd/" + std::to_string(fd), ec),
                  fs::path("/dev/null"))
            << fd;
    }
    int port = port_of(ui_lines(read_text(data / "app.log"))[0]);
    EXPECT_EQ(send_request(port, {.target = "/api/state"}).status, 200);
    EXPECT_EQ(run.stop(SIGINT), std::optional<int>(0));
}

TEST_F(ProgramTest, AWindowWithoutADisplayEndsWithStatus1AndLeavesNothingRunning) {
    const fs::path data = dir / "data";
    ProgramRun run(program, {"--port", "0", "--data", data.string()}, env());
    auto status = run.wait();
    EXPECT_EQ(status, std::optional<int>(1));
    EXPECT_NE(run.err().find(NO_DISPLAY), std::string::npos) << run.err();
    EXPECT_TRUE(eventually([&] { return live_members(run.child().pid()).empty(); }, 15))
        << ::testing::PrintToString(live_members(run.child().pid()));
    // The window is opened before anything else starts: the failure is on
    // standard error only, and no page address was ever announced.
    std::string log = fs::exists(data / "app.log") ? read_text(data / "app.log") : std::string();
    EXPECT_EQ(log.find("Cannot open the window"), std::string::npos) << log;
    EXPECT_TRUE(ui_lines(log).empty()) << log;
}

TEST_F(ProgramTest, WithoutItsPageFolderTheProgramDoesNotStart) {
    ProgramFolder bare(dir / "bare", false);
    const fs::path data = dir / "data";
    ProgramRun run(bare, {"--headless", "--port", "0", "--data", data.string()}, env());
    EXPECT_EQ(run.wait(), std::optional<int>(1));
    EXPECT_NE(run.err().find("Directory '" + (dir / "bare" / "varnick" / "ui").string() + "' does not exist"),
              std::string::npos)
        << run.err();
    EXPECT_TRUE(ui_lines(read_text(data / "app.log")).empty());
}

TEST_F(ProgramTest, WithNoPortToBindTheProgramSaysSoAndEndsWithStatus1) {
    // A network namespace of its own whose only port for the system to give
    // out is the one asked for, and that one is held (by a socket the program
    // inherits): nothing can be bound on 127.0.0.1 there.
    REQUIRE_TOOL("python3");
    if (run_process({"unshare", "-rn", "true"}).code != 0) GTEST_SKIP() << "no network namespaces here";
    const fs::path data = dir / "data";
    SpawnOptions so;
    so.out = StdStream::Null;
    so.err = StdStream::Pipe;
    so.env = env();
    const std::string hold_and_run =
        "import os, socket, sys\n"
        "s = socket.socket()\n"
        "s.bind(('127.0.0.1', 40000))\n"
        "s.listen()\n"
        "os.set_inheritable(s.fileno(), True)\n"
        "os.execv(sys.argv[1], sys.argv[1:])\n";
    ProgramRun run(std::make_unique<Child>(
        std::vector<std::string>{"unshare", "-rn", "/bin/sh", "-c",
                                 "echo '40000 40000' > /proc/sys/net/ipv4/ip_local_port_range && exec python3 -c \"$0\" \"$@\"",
                                 hold_and_run, program.exe().string(), "--headless", "--port", "40000", "--data",
                                 data.string()},
        so));
    EXPECT_EQ(run.wait(), std::optional<int>(1));
    EXPECT_NE(run.err().find(" root: no free port on 127.0.0.1\n"), std::string::npos) << run.err();
    std::string log = read_text(data / "app.log");
    EXPECT_NE(log.find(" root: no free port on 127.0.0.1\n"), std::string::npos) << log;
    EXPECT_TRUE(ui_lines(log).empty());
}

namespace {

// The processes working in `folder` (the FFmpeg runs of a clip).
std::vector<int> working_in(const fs::path& folder) {
    std::vector<int> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        if (fs::read_symlink(e.path() / "cwd", ec) == folder && !ec) out.push_back(std::stoi(name));
    }
    return out;
}

// The render's unfinished videos in a clip folder.
std::vector<std::string> temp_videos(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (is_render_temp(e.path().filename().string())) out.push_back(e.path().filename());
    return out;
}

Json clip_in_list(int port, const std::string& cid) {
    for (const Json& c : send_request(port, {.target = "/api/clips"}).json())
        if (c["id"] == cid) return c;
    return nullptr;
}

HttpAnswer edit_clip(int port, const std::string& cid, const std::string& body) {
    return send_request(port, {.method = "PATCH", .target = "/api/clips/" + cid,
                               .headers = {{"Content-Type", "application/json"}}, .body = body});
}

}  // namespace

TEST_F(ProgramTest, ARenderCutShortByKillingTheProgramSpoilsNoVideo) {
    REQUIRE_TOOL("ffmpeg");
    const fs::path data = dir / "data";
    fs::create_directories(data);
    write_text(data / "settings.json", R"({"captions": false})");
    // A clip rendered before, with a minute of source to render again.
    set_data_dir(data);
    fs::create_directories(CLIP_DIR);
    std::string cid;
    {
        ClipStore store;
        cid = store.new_clip("chan", Json{{"time", 1'700'000'000.0}, {"source", "chat"}})["id"].get<std::string>();
        store.update(cid, {{"in", 0}, {"out", 60}, {"source_duration", 60}, {"status", "ready"}});
    }
    const fs::path clip = clip_dir(cid);
    make_source(clip / "source.mp4", SourceSpec(60, 1280, 720));
    make_source(clip / "vertical.mp4", SourceSpec(3, 360, 640));
    ffmpeg_run({"-i", (clip / "vertical.mp4").string(), "-frames:v", "1", (clip / "thumb.jpg").string()});
    const std::string earlier = read_text(clip / "vertical.mp4"), still = read_text(clip / "thumb.jpg");

    {
        ProgramRun run(program, {"--headless", "--port", "0", "--data", data.string()}, env());
        int port = run.port();
        ASSERT_GT(port, 0) << run.err();
        ASSERT_EQ(edit_clip(port, cid, R"({"layout": "blur"})").status, 200);
        // Killed while FFmpeg writes the new video.
        ASSERT_TRUE(eventually([&] {
            std::vector<std::string> t = temp_videos(clip);
            std::error_code ec;
            return !t.empty() && fs::file_size(clip / t[0], ec) > 0 && !ec;
        }, 120)) << run.err();
        ::kill(run.child().pid(), SIGKILL);
        run.wait();
    }
    // Nothing goes on writing in the clip's folder.
    EXPECT_TRUE(eventually([&] { return working_in(clip).empty(); }, 10));

    // Started again at once: the earlier video is still whole, and what the
    // killed render left is gone.
    ProgramRun run(program, {"--headless", "--port", "0", "--data", data.string()}, env());
    int port = run.port();
    ASSERT_GT(port, 0) << run.err();
    EXPECT_EQ(temp_videos(clip), std::vector<std::string>{});
    EXPECT_TRUE(read_text(clip / "vertical.mp4") == earlier) << "the earlier video changed";
    EXPECT_TRUE(read_text(clip / "thumb.jpg") == still) << "the earlier still changed";
    ASSERT_EQ(clip_in_list(port, cid)["status"], "failed");

    // Rendered again, shorter: the new video is whole.
    ASSERT_EQ(edit_clip(port, cid, R"({"end": 3})").status, 200);
    Json rec;
    ASSERT_TRUE(eventually([&] {
        rec = clip_in_list(port, cid);
        return rec["status"] == "ready" || rec["status"] == "failed";
    }, 120));
    EXPECT_EQ(rec["status"], "ready") << rec.dump();
    RunResult decoded = run_process({which("ffmpeg"), "-v", "error", "-i", (clip / "vertical.mp4").string(), "-f", "null", "-"});
    EXPECT_EQ(decoded.code, 0);
    EXPECT_EQ(decoded.err, "");
    Json probe = ffprobe_json(clip / "vertical.mp4");
    EXPECT_EQ(stream_of(probe, "video")["height"], 1920);
    EXPECT_NEAR(format_duration(probe), 3.0, 0.1);
    EXPECT_TRUE(read_text(clip / "thumb.jpg") != still) << "the still was not made again";
    EXPECT_EQ(temp_videos(clip), std::vector<std::string>{});
    EXPECT_EQ(run.stop(SIGTERM), std::optional<int>(0));
}

// Quitting while a channel records: the segmenter, its input closed, finishes
// its last segment before the program ends, so every segment file on disk is
// listed in "index.csv" and the last one decodes to its end.
TEST_F(ProgramTest, QuittingWhileRecordingKeepsTheLastSegmentWholeAndListed) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("streamlink");
    LiveHlsChannel hls;
    hls.start();
    ASSERT_TRUE(hls.wait_playlist(2));
    write_script(dir / "program" / "bin" / "streamlink", "exec '" + which("streamlink") + "' \"$@\"\n");
    const fs::path data = dir / "data";
    fs::create_directories(data);
    write_text(data / "settings.json",
               Json{{"channels", Json::array({{{"url", hls.url()}, {"name", "beacon"}, {"platform", "twitch"},
                                              {"enabled", true}}})}}.dump());
    ProgramRun run(program, {"--headless", "--port", "0", "--data", data.string()}, env());
    ASSERT_GT(run.port(), 0) << run.err();

    // Stopped in the middle of the second segment.
    const fs::path channel = data / "recordings" / "beacon";
    fs::path folder;
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(channel, ec)) folder = e.path();
        return !folder.empty() && fs::file_size(folder / "seg_000001.ts", ec) > 0 && !ec;
    }, 120)) << run.err();
    EXPECT_EQ(run.stop(SIGTERM), std::optional<int>(0)) << run.err();

    std::vector<std::string> listed;
    for (const std::string& line : lines_of(read_text(folder / "index.csv"))) listed.push_back(line.substr(0, line.find(',')));
    std::vector<std::string> on_disk;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".ts") on_disk.push_back(e.path().filename().string());
    std::sort(on_disk.begin(), on_disk.end());
    ASSERT_GE(on_disk.size(), 2u);
    EXPECT_EQ(listed, on_disk);
    const fs::path last = folder / on_disk.back();
    RunResult decoded = run_process({which("ffmpeg"), "-v", "error", "-i", last.string(), "-f", "null", "-"});
    EXPECT_EQ(decoded.code, 0);
    EXPECT_EQ(decoded.err, "") << last;
}

namespace {

// The processes at work in `folder`: their folder, an open file or their
// command line is in it.
std::vector<int> processes_in(const fs::path& folder) {
    const std::string prefix = folder.string() + "/";
    auto inside = [&](const std::string& p) { return p == folder.string() || p.rfind(prefix, 0) == 0; };
    std::vector<int> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        bool in = inside(fs::read_symlink(e.path() / "cwd", ec).string());
        for (fs::directory_iterator fd(e.path() / "fd", ec), end; !in && !ec && fd != end; fd.increment(ec)) {
            std::error_code ec2;
            in = inside(fs::read_symlink(fd->path(), ec2).string());
        }
        try {
            in = in || read_text(e.path() / "cmdline").find(prefix) != std::string::npos;
        } catch (const std::exception&) {
            // ended meanwhile
        }
        if (in) out.push_back(std::stoi(name));
    }
    return out;
}

}  // namespace

// yt-dlp downloads a section through an FFmpeg of its own, which the program
// did not start. Killed mid-download, the program leaves nothing running: a
// second run finds no process at work in the data folder.
TEST_F(ProgramTest, AKilledProgramLeavesNothingOfItsChildrenRunning) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("yt-dlp");
    const fs::path data = dir / "data";
    fs::create_directories(data);
    // The real yt-dlp, as the program finds it.
    write_script(dir / "program" / "bin" / "yt-dlp", "exec '" + which("yt-dlp") + "' \"$@\"\n");
    // Four minutes of video, sent slowly (200 kB/s) with ranges from a page
    // that describes it: the section takes a minute to come.
    const fs::path src = dir / "src.mp4";
    RunResult made = run_process({which("ffmpeg"), "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=240",
                                  "-f", "lavfi", "-i", "sine=f=440:r=16000:d=240", "-c:v", "libx264", "-preset",
                                  "ultrafast", "-g", "10", "-c:a", "aac", "-movflags", "+faststart", src.string()});
    ASSERT_EQ(made.code, 0) << made.err;
    SlowVideoSite site(read_text(src), 240, 4096);

    struct Reap {  // what is still at work in the data folder ends with the test
        fs::path data;
        ~Reap() {
            for (int pid : processes_in(data)) ::kill(pid, SIGKILL);
        }
    } reap{data};
    {
        ProgramRun run(program, {"--headless", "--port", "0", "--data", data.string()}, env());
        const int port = run.port();
        ASSERT_GT(port, 0) << run.err();
        HttpAnswer a = send_request(port, {.method = "POST", .target = "/api/scans",
                                           .headers = {{"Content-Type", "application/json"}},
                                           .body = Json{{"url", site.watch_url()}, {"start", 60},
                                                        {"end", 200}, {"transcribe", false}}.dump()});
        ASSERT_EQ(a.status, 200) << a.body;
        const fs::path folder = data / "scans" / a.json()["id"].get<std::string>();
        // yt-dlp's FFmpeg writes the section.
        ASSERT_TRUE(eventually([&] {
            for (int pid : processes_in(folder)) {
                std::string cmd;
                try {
                    cmd = read_text("/proc/" + std::to_string(pid) + "/cmdline");
                } catch (const std::exception&) {
                    continue;
                }
                if (fs::path(cmd.substr(0, cmd.find('\0'))).filename() == "ffmpeg") return true;
            }
            return false;
        }, 120)) << run.err();
        ::kill(run.child().pid(), SIGKILL);
        run.wait();
    }
    ProgramRun again(program, {"--headless", "--port", "0", "--data", data.string()}, env());
    ASSERT_GT(again.port(), 0) << again.err();
    std::vector<int> left;
    EXPECT_TRUE(eventually([&] {
        left = processes_in(data);
        std::erase_if(left, [&](int pid) { return pid == again.child().pid(); });
        return left.empty();
    }, 3)) << "still at work in the data folder: " << ::testing::PrintToString(left);
    EXPECT_EQ(again.stop(SIGTERM), std::optional<int>(0));
}
