#include "varnick/platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "varnick/platform/thread.hpp"
#include "varnick/util/clock.hpp"

extern char** environ;

namespace varnick {

namespace {

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}

std::vector<std::string> merged_env(const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    for (const auto& kv : extra) {
        bool unset = kv.find('=') == std::string::npos;
        auto name = kv.substr(0, kv.find('='));
        bool replaced = false;
        for (auto it = out.begin(); it != out.end(); ++it) {
            if (it->compare(0, name.size() + 1, name + "=") == 0) {
                if (unset) {
                    out.erase(it);
                } else {
                    *it = kv;
                }
                replaced = true;
                break;
            }
        }
        if (!replaced && !unset) out.push_back(kv);
    }
    return out;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const SpawnOptions& opts) {
    if (argv.empty()) throw std::runtime_error("cannot start a program without a name");
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    auto cleanup = [&] {
        for (int* p : {in_pipe, out_pipe, err_pipe}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    auto fail = [&](const std::string& why) {
        cleanup();
        throw std::runtime_error("cannot start " + argv[0] + ": " + why);
    };
    if (opts.in == StdStream::Pipe && pipe2(in_pipe, O_CLOEXEC) != 0) fail(std::strerror(errno));
    if (opts.out == StdStream::Pipe && pipe2(out_pipe, O_CLOEXEC) != 0) fail(std::strerror(errno));
    if (opts.err == StdStream::Pipe && pipe2(err_pipe, O_CLOEXEC) != 0) fail(std::strerror(errno));

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    auto setup = [&](StdStream mode, int target, int pipe_end, int flags) {
        if (mode == StdStream::Pipe) {
            posix_spawn_file_actions_adddup2(&fa, pipe_end, target);
        } else if (mode == StdStream::Null) {
            posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
        }
    };
    setup(opts.in, 0, in_pipe[0], O_RDONLY);
    setup(opts.out, 1, out_pipe[1], O_WRONLY);
    setup(opts.err, 2, err_pipe[1], O_WRONLY);
    if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
    // Nothing but the three standard streams reaches the child, not even
    // descriptors this process inherited without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    std::vector<std::string> envs;
    std::vector<char*> cenv;
    char** envp = environ;
    if (!opts.env.empty()) {
        envs = merged_env(opts.env);
        for (auto& e : envs) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        envp = cenv.data();
    }
    pid_t pid = -1;
    int rc;
    if (argv[0].find('/') != std::string::npos) {
        rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), envp);
    } else {
        rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), envp);
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) fail(std::strerror(rc));

    pid_ = pid;
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    in_ = in_pipe[1];
    out_ = out_pipe[0];
    err_ = err_pipe[0];
#ifdef SYS_pidfd_open
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ >= 0) ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
#endif
}

Child::~Child() {
    if (!reaped_) terminate();
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    close_fd(pidfd_);
}

void Child::close_stdin() { close_fd(in_); }
void Child::close_stdout() { close_fd(out_); }
void Child::close_stderr() { close_fd(err_); }

std::optional<int> Child::try_wait() {
    if (reaped_) return code_;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        reaped_ = true;
        code_ = decode_status(status);
        return code_;
    }
    if (r < 0) {  // not our child any more (someone else reaped it)
        reaped_ = true;
        code_ = 255;
        return code_;
    }
    return std::nullopt;
}

std::optional<int> Child::wait_for(double seconds) {
    if (reaped_) return code_;
    if (seconds < 0) {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &status, 0);
        } while (r < 0 && errno == EINTR);
        reaped_ = true;
        code_ = r == pid_ ? decode_status(status) : 255;
        return code_;
    }
    double deadline = monotonic_now() + seconds;
    for (;;) {
        if (auto c = try_wait()) return c;
        double left = deadline - monotonic_now();
        if (left <= 0) return std::nullopt;
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(left > 0.01 ? 10 : 1));
        }
    }
}

void Child::kill(int sig) {
    if (reaped_) return;
    // The child leads its own group: reach whatever it started too.
    if (::kill(-pid_, sig) != 0) ::kill(pid_, sig);
}

void Child::terminate() {
    if (reaped_) return;
    kill(SIGKILL);
    wait_for(-1);
}

namespace {

// Appends `data` to `into`, keeping at most `limit` bytes: the newest ones.
void append_tail(std::string& into, const char* data, size_t n, size_t limit) {
    if (n >= limit) {
        into.assign(data + (n - limit), limit);
        return;
    }
    if (into.size() + n > limit) into.erase(0, into.size() + n - limit);
    into.append(data, n);
}

}  // namespace

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& opts) {
    RunResult res;
    if (opts.stop && opts.stop->is_set()) {
        res.stopped = true;
        res.code = 128 + SIGKILL;
        return res;
    }
    SpawnOptions so;
    so.cwd = opts.cwd;
    so.in = opts.input ? StdStream::Pipe : StdStream::Null;
    so.out = opts.capture_out ? StdStream::Pipe : StdStream::Null;
    so.err = opts.capture_err ? StdStream::Pipe : StdStream::Null;
    so.env = opts.env;
    so.creation_flags = opts.creation_flags;
    Child child(argv, so);

    std::string input = opts.input.value_or("");
    size_t fed = 0;
    if (child.stdin_fd() >= 0) {
        ::fcntl(child.stdin_fd(), F_SETFL, ::fcntl(child.stdin_fd(), F_GETFL) | O_NONBLOCK);
        if (input.empty()) child.close_stdin();
    }
    const int stop = stop_fd(opts.stop);
    double deadline = opts.timeout >= 0 ? monotonic_now() + opts.timeout : -1;
    auto ms_left = [&]() -> int {  // -1: no deadline; 0: passed
        if (deadline < 0) return -1;
        double left = deadline - monotonic_now();
        return left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
    };
    auto stop_seen = [&](const pollfd* fds, int idx) {
        return idx >= 0 && (fds[idx].revents & (POLLIN | POLLERR | POLLHUP));
    };
    char buf[65536];
    while (child.stdout_fd() >= 0 || child.stderr_fd() >= 0 || child.stdin_fd() >= 0) {
        pollfd fds[4];
        int n = 0;
        int idx_out = -1, idx_err = -1, idx_in = -1, idx_stop = -1;
        if (child.stdout_fd() >= 0) { idx_out = n; fds[n++] = {child.stdout_fd(), POLLIN, 0}; }
        if (child.stderr_fd() >= 0) { idx_err = n; fds[n++] = {child.stderr_fd(), POLLIN, 0}; }
        if (child.stdin_fd() >= 0) { idx_in = n; fds[n++] = {child.stdin_fd(), POLLOUT, 0}; }
        if (stop >= 0) { idx_stop = n; fds[n++] = {stop, POLLIN, 0}; }
        int wait_ms = ms_left();
        if (wait_ms == 0) {
            res.timed_out = true;
            break;
        }
        int r = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) continue;
        if (stop_seen(fds, idx_stop)) {
            res.stopped = true;
            break;
        }
        auto drain = [&](int idx, bool is_out) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t k = ::read(fds[idx].fd, buf, sizeof buf);
            if (k > 0) {
                if (is_out) {
                    res.out.append(buf, static_cast<size_t>(k));
                } else {
                    append_tail(res.err, buf, static_cast<size_t>(k), opts.err_limit);
                }
            } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (is_out) child.close_stdout(); else child.close_stderr();
            }
        };
        drain(idx_out, true);
        drain(idx_err, false);
        if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t k = ::write(child.stdin_fd(), input.data() + fed, input.size() - fed);
            if (k > 0) fed += static_cast<size_t>(k);
            if ((k < 0 && errno != EAGAIN && errno != EINTR) || fed >= input.size()) child.close_stdin();
        }
    }
    // The pipes are closed; the child may still run (or have handed them on).
    while (!res.timed_out && !res.stopped && !child.try_wait()) {
        int left = ms_left();
        if (opts.stop && opts.stop->is_set()) {
            res.stopped = true;
        } else if (left == 0) {
            res.timed_out = true;
        } else {
            // With a stop signal, short steps keep it heard while the child ends.
            double step = left < 0 ? -1 : left / 1000.0;
            if (stop >= 0) step = step < 0 ? 0.05 : std::min(step, 0.05);
            child.wait_for(step);
        }
    }
    if (res.timed_out || res.stopped) child.terminate();
    res.code = *child.exit_code();
    return res;
}

void spawn_detached(const std::vector<std::string>& argv) {
    SpawnOptions so;
    so.out = StdStream::Null;
    so.err = StdStream::Null;
    auto child = std::make_shared<Child>(argv, so);
    start_thread("reaper", [child] { child->wait(); });
}

std::optional<std::filesystem::path> find_executable(const std::string& name,
                                                     const std::filesystem::path& extra_dir) {
    auto usable = [](const std::filesystem::path& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    if (!extra_dir.empty() && usable(extra_dir / name)) return extra_dir / name;
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string p = path;
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string dir = p.substr(start, end - start);
        if (!dir.empty() && dir[0] == '/') {
            std::filesystem::path cand = std::filesystem::path(dir) / name;
            if (usable(cand)) return cand;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace varnick
