#include "varnick/platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <mutex>
#include <sched.h>
#include <set>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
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

// ---- Starting a child ----------------------------------------------------------
//
// The child is made with clone(CLONE_VM | CLONE_VFORK): it runs on a stack of
// its own in this process's memory while the starting thread waits, until it
// has called execve or failed. Until then it may only make system calls (no
// allocation, no locks, no sanitizer runtime): everything it needs is
// prepared here first, and a failed step leaves its errno in the plan.

namespace {

constexpr int KEEP = -1;       // the stream stays as this process has it
constexpr int DEV_NULL = -2;   // the stream is /dev/null

struct SpawnPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;          // nullptr: this process's folder
    int source[3] = {KEEP, KEEP, KEEP}; // descriptor for 0, 1, 2, or KEEP or DEV_NULL
    bool tie = true;                    // killed when the starting thread ends
    pid_t parent = 0;
    int error = 0;                      // written by the child when a step fails
};

// The kernel's struct sigaction (64 bytes leave room on every architecture).
struct KernelSigaction {
    unsigned long handler;
    unsigned long flags;
    unsigned long rest[6];
};

#ifndef SYS_close_range
#define SYS_close_range 436
#endif

// Runs in the child until execve. Written with system calls alone, and with
// no lambda or helper, so that nothing instrumented runs on its stack.
__attribute__((no_sanitize("address", "thread", "undefined"), noinline)) int spawned_child(void* arg) {
    SpawnPlan* plan = static_cast<SpawnPlan*>(arg);
    int source[3] = {plan->source[0], plan->source[1], plan->source[2]};
    unsigned long none = 0;
    // Signal handling as a new program expects it: handlers of this process
    // (which would run here, in its memory) and the ignored ones that matter
    // go back to the default; the mask, all blocked by the parent, is cleared.
    for (int sig = 1; sig < 65; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        KernelSigaction old{};
        if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, 8) != 0) continue;
        bool reset = old.handler != reinterpret_cast<unsigned long>(SIG_DFL) &&
                     old.handler != reinterpret_cast<unsigned long>(SIG_IGN);
        if (sig == SIGPIPE || sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT || sig == SIGCHLD)
            reset = true;
        if (!reset) continue;
        KernelSigaction dfl{};
        dfl.handler = reinterpret_cast<unsigned long>(SIG_DFL);
        ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
    }
    if (::syscall(SYS_setpgid, 0, 0) != 0) goto failed;
    if (plan->tie) {
        if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) goto failed;
        // The program ended before the tie was made: end with it.
        if (::syscall(SYS_getppid) != plan->parent) ::syscall(SYS_exit, 127);
    }
    // A pipe end that sits on a standard number moves out of the way first.
    for (int i = 0; i < 3; ++i) {
        if (source[i] >= 0 && source[i] < 3) {
            source[i] = static_cast<int>(::syscall(SYS_fcntl, source[i], F_DUPFD_CLOEXEC, 3));
            if (source[i] < 0) goto failed;
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (source[i] == DEV_NULL) {
            source[i] = static_cast<int>(
                ::syscall(SYS_openat, AT_FDCWD, "/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC, 0));
            if (source[i] < 0) goto failed;
        }
        if (source[i] == KEEP) continue;
        if (source[i] == i) {
            if (::syscall(SYS_fcntl, i, F_SETFD, 0) != 0) goto failed;
        } else if (::syscall(SYS_dup3, source[i], i, 0) < 0) {
            goto failed;
        }
    }
    if (plan->cwd && ::syscall(SYS_chdir, plan->cwd) != 0) goto failed;
    // Nothing but the three standard streams reaches the program, not even
    // descriptors this process inherited without close-on-exec.
    if (::syscall(SYS_close_range, 3, ~0U, 0) != 0) {
        for (int fd = 3; fd < 65536; ++fd) ::syscall(SYS_close, fd);
    }
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
    ::syscall(SYS_execve, plan->path, plan->argv, plan->envp);
failed:
    plan->error = errno ? errno : EINVAL;
    ::syscall(SYS_exit, 127);
    return 127;
}

// The C library's own clone. Its public name `clone` may be taken over by a
// thread checker, which treats the call as a fork and would run its fork
// bookkeeping in a child that shares this process's memory.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

// Starts `plan`'s program; its pid, or throws with the errno of what failed.
pid_t clone_child(SpawnPlan& plan) {
    constexpr size_t STACK = 64 * 1024;
    void* stack = ::mmap(nullptr, STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) throw std::system_error(errno, std::generic_category());
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    plan.parent = ::getpid();
    plan.error = 0;
    pid_t pid = __clone(spawned_child, static_cast<char*>(stack) + STACK, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    int clone_error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::munmap(stack, STACK);
    if (pid < 0) throw std::system_error(clone_error, std::generic_category());
    if (plan.error != 0) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw std::system_error(plan.error, std::generic_category());
    }
    return pid;
}

// The children that end with the program, by pid (each leads its group).
struct LiveChildren {
    std::mutex lock;
    std::set<pid_t> pids;
    bool closing = false;
    int watcher = -1;  // the socket to the watcher of the groups, when one runs
};

LiveChildren& live_children() {
    static LiveChildren* live = new LiveChildren();  // never destroyed: threads may outlive main
    return *live;
}

void kill_group(pid_t pid, int sig) {
    // The child leads its own group: reach whatever it started too.
    if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

// ---- The watcher of the groups ----------------------------------------------
//
// The system ends a tied child when the program ends, but not what the child
// started (yt-dlp's own FFmpeg). A small process forked at start-up holds
// one end of a socket pair; the program tells it each group as its leader
// starts (+pid) and before its leader is reaped (-pid), so a listed group id
// always belongs to a leader the program has not reaped yet and cannot have
// been given to another process. When the program ends, however it ends,
// the watcher reads the end of the stream, kills every group still listed
// and exits. It is in a session of its own and ignores the stop signals, so
// only its reading of that end (or SIGKILL) ends it.

constexpr size_t WATCHED_MAX = 16384;

// Runs in the forked watcher: system calls only, no allocation (another
// thread of the program may have held the allocator's lock at the fork).
__attribute__((no_sanitize("address", "thread", "undefined"), noinline, noreturn)) void watch_groups(int in) {
    ::syscall(SYS_setsid);
    KernelSigaction ign{};
    ign.handler = reinterpret_cast<unsigned long>(SIG_IGN);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2})
        ::syscall(SYS_rt_sigaction, sig, &ign, nullptr, 8);
    // The socket moves to 3; the standard streams go to /dev/null, so that
    // nobody reading the program's output waits for the watcher; nothing else
    // of the program stays open, and no folder is held.
    if (in != 3) {
        if (::syscall(SYS_dup3, in, 3, 0) < 0) ::syscall(SYS_exit_group, 1);
        in = 3;
    }
    int null_fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR, 0));
    for (int fd = 0; fd < 3 && null_fd >= 0; ++fd) ::syscall(SYS_dup3, null_fd, fd, 0);
    if (::syscall(SYS_close_range, 4, ~0U, 0) != 0) {
        for (int fd = 4; fd < 65536; ++fd) ::syscall(SYS_close, fd);
    }
    ::syscall(SYS_chdir, "/");
    unsigned long none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);

    pid_t groups[WATCHED_MAX];
    size_t count = 0;
    for (;;) {
        int32_t message = 0;
        long n = ::syscall(SYS_recvfrom, in, &message, sizeof message, 0, nullptr, nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<long>(sizeof message)) break;  // the program has ended
        if (message > 0) {
            if (count < WATCHED_MAX) groups[count++] = message;
        } else {
            for (size_t i = 0; i < count; ++i) {
                if (groups[i] == -message) {
                    groups[i] = groups[--count];
                    break;
                }
            }
        }
    }
    for (size_t i = 0; i < count; ++i) ::syscall(SYS_kill, -groups[i], SIGKILL);
    ::syscall(SYS_exit_group, 0);
    __builtin_unreachable();
}

// Tells the watcher (when one runs) that group `pid` starts (+) or ends (-).
// Called with the list's lock held, so the messages keep the list's order.
void tell_watcher(LiveChildren& live, int32_t message) {
    if (live.watcher < 0) return;
    while (::send(live.watcher, &message, sizeof message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

}  // namespace

void start_child_watcher() {
    LiveChildren& live = live_children();
    std::lock_guard<std::mutex> g(live.lock);
    if (live.watcher >= 0) return;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot start the watcher of child processes");
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(pair[0]);
        ::close(pair[1]);
        throw std::system_error(err, std::generic_category(), "cannot start the watcher of child processes");
    }
    if (pid == 0) {
        ::syscall(SYS_close, pair[1]);
        watch_groups(pair[0]);
    }
    ::close(pair[0]);
    live.watcher = pair[1];
    for (pid_t child : live.pids) tell_watcher(live, child);
}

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
    std::string path = argv[0];
    if (path.find('/') == std::string::npos) {
        auto found = find_executable(path);
        if (!found) fail(std::strerror(ENOENT));
        path = found->string();
    }
    if (opts.in == StdStream::Pipe && pipe2(in_pipe, O_CLOEXEC) != 0) fail(std::strerror(errno));
    if (opts.out == StdStream::Pipe && pipe2(out_pipe, O_CLOEXEC) != 0) fail(std::strerror(errno));
    if (opts.err == StdStream::Pipe && pipe2(err_pipe, O_CLOEXEC) != 0) fail(std::strerror(errno));

    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    std::vector<std::string> envs = merged_env(opts.env);
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    SpawnPlan plan;
    plan.path = path.c_str();
    plan.argv = cargv.data();
    plan.envp = cenv.data();
    if (!opts.cwd.empty()) plan.cwd = opts.cwd.c_str();
    auto source = [](StdStream mode, int pipe_end) {
        return mode == StdStream::Pipe ? pipe_end : mode == StdStream::Null ? DEV_NULL : KEEP;
    };
    plan.source[0] = source(opts.in, in_pipe[0]);
    plan.source[1] = source(opts.out, out_pipe[1]);
    plan.source[2] = source(opts.err, err_pipe[1]);
    plan.tie = !opts.outlives_program;
    try {
        pid_ = clone_child(plan);
    } catch (const std::system_error& e) {
        fail(std::strerror(e.code().value()));
    }

    if (plan.tie) {
        LiveChildren& live = live_children();
        std::lock_guard<std::mutex> g(live.lock);
        if (live.closing) kill_group(pid_, SIGKILL);  // the program is ending
        live.pids.insert(pid_);
        tell_watcher(live, pid_);
        listed_ = true;
    }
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

void end_children() {
    LiveChildren& live = live_children();
    std::lock_guard<std::mutex> g(live.lock);
    live.closing = true;
    for (pid_t pid : live.pids) kill_group(pid, SIGKILL);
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

bool Child::reap(bool block) {
    if (reaped_) return true;
    // Seen ended but left a zombie first, so that its pid (and group id)
    // cannot be taken by another process while it is still on the list.
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid != pid_) return false;  // still running
    if (listed_) {
        LiveChildren& live = live_children();
        std::lock_guard<std::mutex> g(live.lock);
        live.pids.erase(pid_);
        tell_watcher(live, -pid_);
        listed_ = false;
    }
    int status = 0;
    pid_t w = -1;
    if (r == 0) {
        do {
            w = ::waitpid(pid_, &status, 0);
        } while (w < 0 && errno == EINTR);
    }
    reaped_ = true;
    code_ = w == pid_ ? decode_status(status) : 255;  // 255: someone else reaped it
    return true;
}

std::optional<int> Child::try_wait() {
    if (reap(false)) return code_;
    return std::nullopt;
}

std::optional<int> Child::wait_for(double seconds, int wake_fd) {
    if (reaped_) return code_;
    if (seconds < 0 && wake_fd < 0) {
        reap(true);
        return code_;
    }
    const double deadline = seconds < 0 ? -1 : monotonic_now() + seconds;
    for (;;) {
        if (auto c = try_wait()) return c;
        int wait_ms = -1;
        if (deadline >= 0) {
            double left = deadline - monotonic_now();
            if (left <= 0) return std::nullopt;
            wait_ms = static_cast<int>(left * 1000) + 1;
        }
        pollfd p[2];
        nfds_t n = 0;
        if (pidfd_ >= 0) p[n++] = {pidfd_, POLLIN, 0};
        if (wake_fd >= 0) p[n++] = {wake_fd, POLLIN, 0};
        // Without a pidfd the child's end is looked for in short steps.
        if (pidfd_ < 0) wait_ms = wait_ms < 0 || wait_ms > 10 ? 10 : wait_ms;
        const int r = ::poll(p, n, wait_ms);
        if (r > 0 && wake_fd >= 0 && (p[n - 1].revents & (POLLIN | POLLERR | POLLHUP))) return try_wait();
    }
}

void Child::kill(int sig) {
    if (!reaped_) kill_group(pid_, sig);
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
            // The child's end and the stop signal are waited for together.
            child.wait_for(left < 0 ? -1 : left / 1000.0, stop);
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
    so.outlives_program = true;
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
