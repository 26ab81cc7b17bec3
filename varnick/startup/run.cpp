#include "varnick/startup/run.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <sys/resource.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "varnick/config/config.hpp"
#include "varnick/cutter/vertical.hpp"
#include "varnick/engine/engine.hpp"
#include "varnick/log.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/platform/thread.hpp"
#include "varnick/platform/window_api.hpp"
#include "varnick/platform/window_loader.hpp"
#include "varnick/scanner/folders.hpp"
#include "varnick/scanner/vods.hpp"
#include "varnick/server/create_app.hpp"
#include "varnick/server/http_server.hpp"
#include "varnick/startup/command_line.hpp"
#include "varnick/startup/free_port.hpp"
#include "varnick/startup/tool_versions.hpp"

namespace varnick {

namespace {

// Standard streams that were closed when the program started are opened on
// /dev/null, so that no file the program opens later takes their numbers.
void reopen_closed_std_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n >= 0 && n != fd) {
            ::dup2(n, fd);
            ::close(n);
        }
    }
}

// SIGINT and SIGTERM, blocked in every thread (they inherit the mask) and
// taken by sigwait on one thread only.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// The soft descriptor limit raised to the hard one: every open connection
// costs one, and child processes and files need theirs too.
void raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

int wait_for_stop_signal() {
    sigset_t set = stop_signals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    return sig;
}

std::string program_name(int argc, char** argv) {
    if (argc < 1 || !argv[0]) return "lumaret";
    std::string p = argv[0];
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// How long, in all, the way out waits for the recordings' segmenters.
constexpr double SEGMENTER_GRACE = 5.0;

// Ends the process: nothing waits for the threads that still run, and the
// child processes end with it.
[[noreturn]] void finish(int status) {
    end_children();
    flush_log();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace

int run_program(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is an error to handle, never a reason to die
    reopen_closed_std_streams();
    raise_descriptor_limit();
    sigset_t stops = stop_signals();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);  // before any thread starts

    // 1. The command line.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    ParseResult parsed = parse_command_line(program_name(argc, argv), args);
    if (!parsed.options) {
        std::fputs(parsed.out.c_str(), stdout);
        std::fputs(parsed.err.c_str(), stderr);
        finish(parsed.exit_code);
    }
    const CommandLine& cl = *parsed.options;

    try {
        // Before any thread or child: what the children start ends with the
        // program even when it is killed.
        start_child_watcher();
        // 2. --data goes into the environment, unchanged, for the whole process.
        if (cl.data && !cl.data->empty()) ::setenv("VARNICK_HOME", cl.data->c_str(), 1);
        // 3. The folders.
        init_config();
        init_scan_folders();
        remove_leftover_renders();
        // 4. The log.
        open_log_file(DATA_DIR / "app.log");
        auto root = logger("root");
        // The window module and the display come first: without a display the
        // program ends here, before any channel, child process or server runs.
        std::shared_ptr<NativeWindow> window;
        if (!cl.headless) window = load_window(BASE_DIR / WINDOW_MODULE);
        // 5. The engine.
        auto* engine = new Engine();  // lives until the process ends
        engine->start();
        // 6-8. The web API on 127.0.0.1: bound here, so a port that cannot be
        // had is known before the page address is announced.
        int wanted = free_port(cl.port).value_or(0);
        auto app = server::create_app(*engine);
        auto* server = new server::HttpServer(app);  // lives until the process ends
        int port = 0;
        try {
            port = server->bind(wanted);
        } catch (const std::runtime_error& e) {
            root->error("{}", e.what());  // "no free port on 127.0.0.1": on standard error and in app.log
            finish(1);
        }
        server->start();
        // 9. The page address.
        std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
        root->info("UI at {}", url);
        start_thread("tools", [] {
            for (const std::string& line : tool_versions()) logger("root")->info("{}", line);
        });

        if (cl.headless) {
            // 10. Until Ctrl+C or SIGTERM.
            wait_for_stop_signal();
        } else {
            // 11. The window (loaded above), on the main thread.
            auto state = std::make_shared<WindowState>();
            BridgeHandler hook = window_action_hook(window, state);
            engine->set_window_action(hook);
            window->create(window_options(url), hook);
            // Ctrl+C or SIGTERM closes the window. Taken only once it exists: a
            // signal that came earlier has waited, blocked, until now.
            start_thread("signals", [window, state] {
                for (;;) {
                    wait_for_stop_signal();
                    Api(window, state).close();
                }
            });
            window->run();
        }
        // 12-14. Stop the channels and the listings of past broadcasts, and
        // end; nothing waits for the threads. The segmenters, whose input is
        // closed now, get a short while to write their last segment and list
        // it before the children end.
        engine->shutdown();
        stop_vod_listings();
        engine->wait_segmenters(SEGMENTER_GRACE);
        finish(0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", program_name(argc, argv).c_str(), e.what());
        try {
            std::rethrow_if_nested(e);
        } catch (const std::exception& inner) {
            std::fprintf(stderr, "  caused by: %s\n", inner.what());
        } catch (...) {
            // a cause that is no std::exception has no text: the line above is all
        }
        finish(1);
    } catch (...) {
        std::fprintf(stderr, "%s: unknown error\n", program_name(argc, argv).c_str());
        finish(1);
    }
}

}  // namespace varnick
