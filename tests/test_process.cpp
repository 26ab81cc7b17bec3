#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/support/env_guard.hpp"
#include "tests/support/test_support.hpp"
#include "varnick/platform/fd.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/util/text.hpp"

using namespace varnick;
using namespace varnick::test;
namespace fs = std::filesystem;

namespace {
bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
// True while `pid` runs (a zombie has ended; whoever reaps it is not us).
bool running(int pid) {
    std::string stat;
    try {
        stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
        return false;
    }
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}
std::vector<int> pids_in(const fs::path& file) {
    std::vector<int> out;
    for (const std::string& line : lines_of(read_text(file))) out.push_back(std::stoi(line));
    return out;
}
}  // namespace

TEST(Process, CapturesBothStreamsWithoutBlockingAndFeedsInput) {
    // 1 MiB on each stream at once would block a reader that drains one at a time.
    // Standard error keeps only its tail, whatever the child writes there.
    RunResult r = run_process(
        {"/bin/sh", "-c", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; echo the end >&2; exit 7"});
    EXPECT_EQ(r.code, 7);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.size(), 1048576u);
    EXPECT_EQ(r.err.size(), RunOptions{}.err_limit);
    EXPECT_TRUE(r.err.ends_with("the end\n"));

    RunOptions o;
    o.input = std::string(300000, 'z');
    RunResult fed = run_process({"/bin/sh", "-c", "wc -c"}, o);
    EXPECT_EQ(varnick::trim(fed.out), "300000");

    RunResult none = run_process({"/bin/sh", "-c", "cat; echo done"});
    EXPECT_EQ(none.out, "done\n");  // standard input is /dev/null unless fed
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
    TempDir d;
    RunResult r = run_process({"/bin/echo", "$(touch " + (d / "pwned").string() + ")", "; rm -rf /", "*"});
    EXPECT_EQ(r.out, "$(touch " + (d / "pwned").string() + ") ; rm -rf / *\n");
    EXPECT_FALSE(fs::exists(d / "pwned"));
}

TEST(Process, TimeOutKillsTheChildAndWhatItStartedAndReapsThem) {
    TempDir d;
    fs::path pids = d / "pids";
    RunOptions o;
    o.timeout = 0.5;
    auto t0 = std::chrono::steady_clock::now();
    RunResult r = run_process({"/bin/sh", "-c", "sleep 60 & echo $! > " + pids.string() + "; echo $$ >> " +
                                                     pids.string() + "; wait"},
                              o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_LT(seconds_since(t0), 5.0);
    EXPECT_EQ(r.code, 128 + SIGKILL);
    std::string text = read_text(pids);
    int grandchild = std::stoi(text);
    int child = std::stoi(text.substr(text.find('\n') + 1));
    EXPECT_TRUE(process_gone(child));
    // The grandchild was killed with the group; it is reaped by init.
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }, 10));
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child of ours left, zombie or not
}

TEST(Process, StopSignalKillsTheChildAndItsGroupAtOnce) {
    TempDir d;
    fs::path pids = d / "pids";
    StopSignal stop;
    RunOptions o;
    o.stop = &stop;
    auto lines_in = [](const fs::path& p) { return fs::exists(p) ? std::ranges::count(read_text(p), '\n') : 0; };
    std::thread setter([&] {
        eventually([&] { return lines_in(pids) == 2; });  // both are running
        stop.set();
    });
    auto t0 = std::chrono::steady_clock::now();
    RunResult r = run_process({"/bin/sh", "-c", "sleep 60 & echo $! > " + pids.string() + "; echo $$ >> " +
                                                     pids.string() + "; wait"},
                              o);
    setter.join();
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(seconds_since(t0), 5.0);
    std::string text = read_text(pids);
    int grandchild = std::stoi(text);
    EXPECT_TRUE(process_gone(std::stoi(text.substr(text.find('\n') + 1))));
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }, 10));

    // A child that closed its pipes is still stopped; a signal already set starts nothing.
    StopSignal later;
    RunOptions quiet;
    quiet.stop = &later;
    fs::path started = d / "started";
    std::thread late([&] {
        eventually([&] { return lines_in(started) == 1; });
        later.set();
    });
    RunResult closed = run_process(
        {"/bin/sh", "-c", "exec >/dev/null 2>&1; echo $$ > " + started.string() + "; exec sleep 60"}, quiet);
    late.join();
    EXPECT_TRUE(closed.stopped);
    RunResult never = run_process({"/bin/sh", "-c", "touch " + (d / "ran").string()}, quiet);
    EXPECT_TRUE(never.stopped);
    EXPECT_FALSE(fs::exists(d / "ran"));
}

TEST(Process, DescriptorsAreNotInheritedAndStartFailuresAreClear) {
    int leak[2];
    ASSERT_EQ(::pipe2(leak, O_CLOEXEC), 0);
    RunResult r = run_process({(tools_dir() / "fd_lister").string()});
    EXPECT_EQ(r.out, "0\n1\n2\n");
    ::close(leak[0]);
    ::close(leak[1]);
    try {
        run_process({"/no/such/program"});
        ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/no/such/program"), std::string::npos);
    }
    // A missing working folder is a start failure too, not a silent run elsewhere.
    RunOptions o;
    o.cwd = "/no/such/folder";
    EXPECT_THROW(run_process({"/bin/true"}, o), std::runtime_error);
}

TEST(Process, LongLivedChildWithFedInputAndEnvironment) {
    SpawnOptions so;
    so.in = StdStream::Pipe;
    so.err = StdStream::Null;
    so.env = {"LUMARET_X=hello", "HOME"};
    Child c({"/bin/sh", "-c", "echo \"$LUMARET_X ${HOME:-nohome}\"; cat"}, so);
    const char msg[] = "bytes";
    ASSERT_EQ(::write(c.stdin_fd(), msg, 5), 5);
    c.close_stdin();
    std::string out;
    char buf[256];
    while (wait_readable(c.stdout_fd(), -1, 5) == 1) {
        ssize_t n = ::read(c.stdout_fd(), buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(out, "hello nohome\nbytes");
    EXPECT_EQ(c.wait(), 0);
}

TEST(Process, DestroyingARunningChildKillsAndReapsIt) {
    int pid;
    {
        Child c({"/bin/sleep", "60"});
        pid = c.pid();
        EXPECT_FALSE(c.try_wait());
        EXPECT_FALSE(c.wait_for(0.05));
    }
    EXPECT_TRUE(process_gone(pid));
}

TEST(Process, ChildrenEndWithTheProgramAndOnlyTheDetachedOneOutlivesIt) {
    // "end": the way out of the program ends each child with its group.
    // "hold": the program is killed; the system ends each child it started,
    // and the watcher each child's group.
    for (const std::string mode : {"end", "hold"}) {
        SCOPED_TRACE(mode);
        TempDir d;
        SpawnOptions so;
        so.err = StdStream::Inherit;
        Child holder({(tools_dir() / "child_holder").string(), mode, d.path().string()}, so);
        std::string said;
        const std::string awaited = mode == "end" ? "ended\n" : "ready\n";
        while (said.find(awaited) == std::string::npos) {
            ASSERT_EQ(wait_readable(holder.stdout_fd(), -1, 60), 1) << said;
            char buf[64];
            ssize_t n = ::read(holder.stdout_fd(), buf, sizeof buf);
            ASSERT_GT(n, 0) << said;
            said.append(buf, static_cast<size_t>(n));
        }
        if (mode == "hold") {
            ::kill(holder.pid(), SIGKILL);
            holder.wait();
        }
        const std::vector<int> tied = pids_in(d / "tied");
        ASSERT_EQ(tied.size(), 2u);
        const int grandchild = tied[0], child = tied[1], detached = pids_in(d / "detached").at(0);
        // What the child started ends with it, also when the program is killed.
        EXPECT_TRUE(eventually([&] { return !running(child); }, 10));
        EXPECT_TRUE(eventually([&] { return !running(grandchild); }, 10));
        // The file manager's kind of child goes on.
        EXPECT_TRUE(running(detached));
        for (int pid : {grandchild, detached}) ::kill(pid, SIGKILL);
    }
}

TEST(Process, AChildEndsWithTheThreadThatStartedIt) {
    // So a child is started by the thread that waits for it; one meant to
    // outlive the program is not tied to any thread.
    std::unique_ptr<Child> tied, free;
    std::thread starter([&] {
        tied = std::make_unique<Child>(std::vector<std::string>{"sleep", "60"});
        SpawnOptions so;
        so.outlives_program = true;
        free = std::make_unique<Child>(std::vector<std::string>{"sleep", "60"}, so);
    });
    starter.join();
    EXPECT_EQ(tied->wait_for(10), std::optional<int>(128 + SIGKILL));
    EXPECT_FALSE(free->wait_for(0.2));
}

TEST(Process, DetachedChildIsReapedWhenItEnds) {
    TempDir d;
    spawn_detached({"/bin/sh", "-c", "echo $$ > " + (d / "pid").string()});
    std::string text;
    eventually([&] {
        text = fs::exists(d / "pid") ? read_text(d / "pid") : "";
        return text.find('\n') != std::string::npos;
    }, 10);
    int pid = std::stoi(text);
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 10));  // gone entirely: no zombie left
}

TEST(Process, FindExecutableUsesOnlyAbsolutePathEntries) {
    TempDir d;
    fs::create_directories(d / "a");
    write_script(d / "a" / "tool", "exit 0\n");
    fs::create_directories(d / "extra");
    write_script(d / "extra" / "tool", "exit 0\n");
    EnvGuard path("PATH", ".:a:");
    fs::current_path(d / "a");
    EXPECT_FALSE(find_executable("tool"));
    path.set((d / "a").string());
    EXPECT_EQ(*find_executable("tool"), d / "a" / "tool");
    EXPECT_EQ(*find_executable("tool", d / "extra"), d / "extra" / "tool");
    EXPECT_FALSE(find_executable("../a/tool"));
}
