/*
 * Tests the logger through the file it writes. Each test opens app.log in a fresh temporary
 * folder, turns output to standard error off, logs, flushes and then compares the text read back.
 * The log file and the standard error switch are set by free functions, not per logger, so each
 * test ends by turning standard error on again.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "tests/support/test_support.hpp"
#include "varnick/log.hpp"
#include "varnick/platform/thread.hpp"

using namespace varnick;
using namespace varnick::test;

TEST(Log, LinesFromManyThreadsAreWholeAndWellFormed) {
    TempDir d;
    open_log_file(d / "app.log");
    set_log_to_stderr(false);
    const char* names[] = {"root", "engine", "recorder", "chat", "cutter", "captions", "scanner"};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        // The loop changes t, so it is captured by value; names may go by reference because the
        // threads are joined while it is still in scope. The run of t * 7 x's gives each thread
        // its own line length, from 0 for thread 0 to 105 for thread 15, so text mixed from two
        // threads fails the parse.
        threads.emplace_back([t, &names] {
            auto log = logger(names[t % 7]);
            for (int i = 0; i < 300; ++i) log->info("thread {} line {} caf\xC3\xA9 {}", t, i, std::string(t * 7, 'x'));
        });
    }
    for (auto& th : threads) th.join();
    // If this were written, the parse below would fail on it: the word after the logger name is
    // "below", not "thread".
    logger("engine")->debug("below INFO: not written");
    flush_log();
    std::istringstream in(read_text(d / "app.log"));
    std::string line;
    int count = 0;
    std::vector<int> per_thread(16, 0);
    auto digits = [](const std::string& l, size_t at, size_t n) {
        for (size_t i = at; i < at + n; ++i)
            if (i >= l.size() || l[i] < '0' || l[i] > '9') return false;
        return true;
    };
    while (std::getline(in, line)) {
        // "YYYY-MM-DD HH:MM:SS,mmm name: thread T line I café xxx"
        ASSERT_GT(line.size(), 24u) << line;
        ASSERT_TRUE(digits(line, 0, 4) && line[4] == '-' && digits(line, 5, 2) && line[7] == '-' &&
                    digits(line, 8, 2) && line[10] == ' ' && digits(line, 11, 2) && line[13] == ':' &&
                    digits(line, 14, 2) && line[16] == ':' && digits(line, 17, 2) && line[19] == ',' &&
                    digits(line, 20, 3) && line[23] == ' ')
            << line;
        // The timestamp takes 23 characters and a space follows, so the logger name starts at
        // index 24.
        std::istringstream rest(line.substr(24));
        std::string name, word_thread, word_line, cafe, xs;
        int t = -1, i = -1;
        rest >> name >> word_thread >> t >> word_line >> i >> cafe;
        std::getline(rest, xs);
        // t comes from the file and indexes names and per_thread below, so its range is checked
        // first.
        ASSERT_TRUE(t >= 0 && t < 16) << line;
        EXPECT_EQ(name, std::string(names[t % 7]) + ":") << line;
        EXPECT_EQ(word_thread, "thread");
        EXPECT_EQ(word_line, "line");
        EXPECT_EQ(cafe, "caf\xC3\xA9");
        // Reading cafe stops before the next space, so xs begins with it; for thread 0 that space
        // is all there is.
        EXPECT_EQ(xs, t == 0 ? std::string(" ") : " " + std::string(t * 7, 'x')) << line;
        EXPECT_EQ(i, per_thread[t]++);  // each thread's lines in its own order
        ++count;
    }
    EXPECT_EQ(count, 16 * 300);
    set_log_to_stderr(true);
}

TEST(Log, ErrorWithTraceAndFileAppended) {
    TempDir d;
    write_text(d / "app.log", "earlier run\n");
    open_log_file(d / "app.log");
    set_log_to_stderr(false);
    try {
        try {
            throw std::runtime_error("disk full");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("cannot save clip"));
        }
    } catch (...) {
        log_error_trace(logger("cutter"), "clip 20261217-113654-0a1f failed");
    }
    // A thread whose work throws: logged, and only that thread ends.
    start_thread("worker-x", [] { throw std::logic_error("boom"); });
    // The worker is not joined here, so the file is flushed and read repeatedly until the
    // exception's text appears.
    eventually([&] {
        flush_log();
        return read_text(d / "app.log").find("boom") != std::string::npos;
    }, 5);
    std::string text = read_text(d / "app.log");
    // With position 0, rfind can match only at the start of the text: the old line must have
    // survived the opening.
    EXPECT_EQ(text.rfind("earlier run\n", 0), 0u);
    // Each nested exception is indented two spaces more than the one that wraps it.
    EXPECT_NE(text.find(" cutter: clip 20261217-113654-0a1f failed\n  std::runtime_error: cannot save clip\n"
                        "    std::runtime_error: disk full\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" root: thread worker-x ended by an error\n  std::logic_error: boom\n"), std::string::npos)
        << text;
    set_log_to_stderr(true);
}

TEST(Log, LineBreaksInsideAMessageAreEscaped) {
    TempDir d;
    open_log_file(d / "app.log");
    set_log_to_stderr(false);
    // Outside text (a chat peer's failure text, a channel name) cannot start
    // a line of its own.
    logger("chat")->info("chat {}: {}", "quill\r\n2026-01-01 00:00:00,000 root: forged", "bye\nnext\rline");
    try {
        throw std::runtime_error("peer said\r\nroot: forged too");
    } catch (...) {
        log_error_trace(logger("cutter"), "clip x\nfailed");
    }
    flush_log();
    std::string text = read_text(d / "app.log");
    EXPECT_NE(text.find(" chat: chat quill\\r\\n2026-01-01 00:00:00,000 root: forged: bye\\nnext\\rline\n"),
              std::string::npos)
        << text;
    // The trace keeps its own line breaks; the texts inside it are escaped.
    EXPECT_NE(text.find(" cutter: clip x\\nfailed\n  std::runtime_error: peer said\\r\\nroot: forged too\n"),
              std::string::npos)
        << text;
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    // One line for the chat message and two for the trace. The texts passed in hold four \n, so
    // writing them raw would give 7.
    EXPECT_EQ(lines, 3u);
    set_log_to_stderr(true);
}
