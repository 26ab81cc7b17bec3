#pragma once
// Shared pieces of the chat reader tests: what a reader hands on, its pauses,
// a settable clock, the "chat" log lines, open descriptors, and the fixture
// the readers of the three sites are tested in.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/local_server.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/ws_peer.hpp"
#include "varnick/chat/reader.hpp"
#include "varnick/config/settings.hpp"
#include "varnick/log.hpp"
#include "varnick/platform/http.hpp"
#include "varnick/util/clock.hpp"

namespace varnick::test {

struct ChatMsg {
    double time;
    std::string author, text;
    bool operator==(const ChatMsg&) const = default;
};

inline void PrintTo(const ChatMsg& m, std::ostream* os) {
    *os << "{" << std::fixed << m.time << ", \"" << m.author << "\", \"" << m.text << "\"}";
}

// Messages handed to on_message, with a wait for a count.
struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ChatMsg> msgs;
    std::function<void(const ChatMsg&)> hook;  // runs on the reader's thread (may throw)

    MessageFn fn() {
        return [this](double t, std::string_view a, std::string_view x) {
            ChatMsg m{t, std::string(a), std::string(x)};
            if (hook) hook(m);
            std::lock_guard<std::mutex> g(mu);
            msgs.push_back(std::move(m));
            cv.notify_all();
        };
    }
    bool wait_count(size_t n, double seconds = 10) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::duration<double>(seconds), [&] { return msgs.size() >= n; });
    }
    std::vector<ChatMsg> all() {
        std::lock_guard<std::mutex> g(mu);
        return msgs;
    }
};

// The reader's pauses: each is recorded; then it either returns at once
// (until `stop_after` pauses have been made, which stops the reader) or, with
// `hold`, lasts until the reader is stopped.
struct Pauses {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<double> seconds;
    bool hold = true;
    size_t stop_after = 0;  // with hold == false: stop at this many pauses (0: never)

    PauseFn fn() {
        return [this](const StopSignal& stop, double s) {
            size_t n;
            {
                std::lock_guard<std::mutex> g(mu);
                seconds.push_back(s);
                n = seconds.size();
                cv.notify_all();
            }
            if (hold) return stop.wait_for(-1);
            if (stop_after && n >= stop_after) return true;
            return stop.is_set();
        };
    }
    bool wait_count(size_t n, double secs = 10) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::duration<double>(secs), [&] { return seconds.size() >= n; });
    }
    std::vector<double> all() {
        std::lock_guard<std::mutex> g(mu);
        return seconds;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mu);
        seconds.clear();
    }
};

struct FakeClock {
    std::shared_ptr<std::atomic<double>> t = std::make_shared<std::atomic<double>>(1700000000.0);
    ClockFn fn() const {
        return [t = t] { return t->load(); };
    }
    void set(double v) { t->store(v); }
};

// A data folder with its settings file and "app.log".
struct ChatEnv {
    TempDir dir;
    std::unique_ptr<Settings> settings;
    ChatEnv() {
        settings = std::make_unique<Settings>(dir / "settings.json");
        open_log_file(dir / "app.log");
    }
    void clear_log() {
        flush_log();
        write_text(dir / "app.log", "");
    }
    // Lines of "app.log" written by the "chat" logger, without their time.
    std::vector<std::string> chat_lines() const {
        flush_log();
        std::vector<std::string> out;
        for (const std::string& line : lines_of(read_text(dir / "app.log"))) {
            size_t at = line.find(" chat: ");
            if (at != std::string::npos) out.push_back(line.substr(at + 7));
        }
        return out;
    }
};

inline ChatReaderHooks hooks(PauseFn wait, YouTubeOpenFn youtube = {}, ClockFn clock = {}) {
    ChatReaderHooks h;
    if (clock) h.clock = std::move(clock);
    h.wait = std::move(wait);
    h.youtube = std::move(youtube);
    return h;
}

inline Json channel_record(const std::string& name, const std::string& platform, const std::string& url = "") {
    return Json{{"url", url}, {"name", name}, {"platform", platform}, {"enabled", true}};
}

inline size_t open_fds() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Waits (for in-process peers to close their ends) until exactly `n`
// descriptors are open; the count at the end.
inline size_t fds_settle_to(size_t n, double seconds = 3) {
    size_t now = 0;
    eventually([&] { return (now = open_fds()) == n; }, seconds);
    return now;
}

// Waits until `r` says it is connected; false when `seconds` pass first.
inline bool wait_connected(const ChatReader& r, double seconds = 10) {
    return eventually([&] { return r.connected(); }, seconds);
}

// Stops `reader`, checks that its thread ends within `limit` seconds, and
// waits for the last reference the thread held to go. Returns the seconds
// from the stop to the end.
// `keepers`: references held elsewhere (a test fixture's list).
inline double stop_and_measure(std::shared_ptr<ChatReader>& reader, double limit = 1.5, long keepers = 0) {
    std::weak_ptr<ChatReader> weak = reader;
    double t0 = monotonic_now();
    reader->stop();
    bool ended = reader->wait_ended(limit + 5);
    double took = monotonic_now() - t0;
    EXPECT_TRUE(ended) << "the reader's thread did not end";
    EXPECT_LT(took, limit) << "the reader took " << took << " s to end after the stop";
    if (std::getenv("CHAT_SHOW_STOP")) std::fprintf(stderr, "stop took %.3f s\n", took);
    reader.reset();
    eventually([&] { return weak.use_count() <= keepers; }, 5);
    EXPECT_EQ(weak.use_count(), keepers);
    return took;
}

// A chat reader test: a data folder, a settable clock, the reader's pauses
// and messages, the test CA trusted. Every reader made through `keep` is
// stopped at the end, so that a failed check leaves no thread behind that
// uses the fixture; the endpoints are reset.
struct ChatFixture : ::testing::Test {
    ChatEnv env;
    FakeClock clock;
    Pauses pauses;
    Inbox inbox;
    std::vector<std::weak_ptr<ChatReader>> made;

    void SetUp() override { set_default_ca_file(test_ca().ca_cert.string()); }
    void TearDown() override {
        stop_readers();
        clear_endpoints();
        set_default_ca_file("");
    }
    // A reader of `channel` that hands on to `inbox`, pauses through `pauses`
    // and reads `clock`.
    std::shared_ptr<ChatReader> make_reader(const Json& channel) {
        return keep(std::make_shared<ChatReader>(channel, inbox.fn(), *env.settings,
                                                 hooks(pauses.fn(), {}, clock.fn())));
    }
    std::shared_ptr<ChatReader> keep(std::shared_ptr<ChatReader> r) {
        made.push_back(r);
        return r;
    }
    // Stops every reader still alive and waits for its thread to end.
    void stop_readers() {
        for (auto& w : made)
            if (auto r = w.lock()) {
                r->stop();
                EXPECT_TRUE(r->wait_ended(10));
            }
        made.clear();
    }
    // With `r` started against `peer` (the log and the pauses cleared
    // before): waits for its connection, the peer's number `conn`, has the
    // peer carry out `cmd` on it, and waits for the pause that follows the
    // failed attempt, after which `r` is no longer connected.
    ::testing::AssertionResult fail_connection(const ChatReader& r, WsPeer& peer, Json cmd, int conn) {
        peer.expect("open");
        if (!wait_connected(r)) return ::testing::AssertionFailure() << "the reader did not connect";
        cmd["conn"] = conn;
        peer.command(cmd);
        if (!pauses.wait_count(1)) return ::testing::AssertionFailure() << "the reader made no pause";
        if (r.connected()) return ::testing::AssertionFailure() << "the reader still says it is connected";
        return ::testing::AssertionSuccess();
    }
};

}  // namespace varnick::test
