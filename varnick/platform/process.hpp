#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "varnick/platform/fd.hpp"
#include "varnick/platform/stop_signal.hpp"

namespace varnick {

// Child processes are always started from an argument vector, never through a
// shell. Every pipe is close-on-exec, the child gets its own process group and
// default signal handling, and standard input is /dev/null unless asked.
//
// Every child ends with the program unless it is started to outlive it: the
// system kills it (SIGKILL) when the thread that started it ends, which
// covers the program being killed; on the way out, end_children() kills each
// one with its group, and the watcher (start_child_watcher) kills the groups
// when the program is killed. A child must therefore be started by the thread that
// waits for it, never by one that ends before it.
enum class StdStream { Null, Pipe, Inherit };

struct SpawnOptions {
    std::filesystem::path cwd;                // empty: the program's current folder
    StdStream in = StdStream::Null;
    StdStream out = StdStream::Pipe;
    StdStream err = StdStream::Pipe;
    std::vector<std::string> env;             // "NAME=value" set or replaced; "NAME" unset
    int creation_flags = 0;                   // NO_WINDOW is accepted; it has no effect here
    bool outlives_program = false;            // true: not ended with the program (the file manager)
};

class Child {
public:
    // Starts the program; throws std::runtime_error ("cannot start <prog>: <reason>").
    Child(const std::vector<std::string>& argv, const SpawnOptions& opts = {});
    ~Child();  // a child still running is killed (with its group) and reaped
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    int stdin_fd() const { return in_; }
    int stdout_fd() const { return out_; }
    int stderr_fd() const { return err_; }
    void close_stdin();
    void close_stdout();
    void close_stderr();

    // Reaps the child when it has ended; its exit code (128 + signal number for
    // a signal), or nothing while it still runs.
    std::optional<int> try_wait();
    // Waits up to `seconds` (forever when negative) for the child to end, or
    // until `wake_fd` (when not -1, e.g. a stop signal's) is readable.
    std::optional<int> wait_for(double seconds, int wake_fd = -1);
    int wait() { return *wait_for(-1); }
    bool exited() const { return reaped_; }
    std::optional<int> exit_code() const { return reaped_ ? std::optional<int>(code_) : std::nullopt; }
    // Sends `sig` to the child's process group (nothing once it is reaped).
    void kill(int sig);
    // Kills and reaps.
    void terminate();

private:
    // Reaps the child once it has ended (waiting for that when `block`);
    // false while it runs.
    bool reap(bool block);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    int pidfd_ = -1;
    bool reaped_ = false;
    bool listed_ = false;  // on the list of children that end with the program
    int code_ = 0;
};

// Starts the watcher that ends, once this process has ended in whatever way
// (killed included), the process group of every child still tied to it: what
// the children started ends too. Called once at start-up, before any thread
// or child is started; throws std::system_error when it cannot be started.
void start_child_watcher();

// Kills every child that ends with the program, each with its process group
// (what it started too), and kills any child started after this call as soon
// as it starts. Called once, as the program ends.
void end_children();

struct RunOptions {
    std::filesystem::path cwd;
    double timeout = -1;                 // seconds; negative: none
    std::optional<std::string> input;    // fed to standard input, then closed
    bool capture_out = true;             // false: standard output is discarded
    bool capture_err = true;
    std::vector<std::string> env;        // as SpawnOptions::env
    int creation_flags = 0;
    // Once set, the child is killed (with its group) and reaped at once; a
    // signal already set starts nothing. Not owned; must outlive the call.
    const StopSignal* stop = nullptr;
    // Standard error keeps only its last `err_limit` bytes, so a child that
    // writes without end costs bounded memory (error texts use the tail).
    size_t err_limit = 64 * 1024;
};

struct RunResult {
    int code = 0;           // exit code, 128 + signal when killed by a signal
    bool timed_out = false; // killed at the time-out
    bool stopped = false;   // killed because the stop signal was set
    std::string out;
    std::string err;        // the tail, at most RunOptions::err_limit bytes
};

// Runs a program to its end, draining its output together so it can never
// block on a full pipe. A time-out or the stop signal kills it (with its
// group) and reaps it. Throws std::runtime_error when it cannot be started.
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Starts a program that goes on by itself (for example the file manager);
// it is reaped in the background when it ends.
void spawn_detached(const std::vector<std::string>& argv);

// Lookup of an executable: `extra_dir` first (when given), then the absolute
// entries of PATH; only executable regular files count.
std::optional<std::filesystem::path> find_executable(const std::string& name,
                                                     const std::filesystem::path& extra_dir = {});

}  // namespace varnick
