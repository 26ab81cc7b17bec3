// The reader's loop, pauses, stop and YouTube hand-over, with a scripted chat
// source in place of the site.
#include <gtest/gtest.h>

#include <deque>

#include "tests/chat_support.hpp"

using namespace varnick;
using namespace varnick::test;

namespace {

// One scripted attempt: the items it gives, then how it ends.
struct Script {
    // Handed out before the ending takes effect, so a script can deliver messages and then fail.
    std::vector<ChatItem> items;
    // Ends returns an empty optional, Fails throws, and Blocks waits for the stop. NoChat acts
    // earlier: the opener returns null and the script's items are not used.
    enum { Ends, Fails, NoChat, Blocks } end = Ends;
};

// Runs one Script: next() empties the queue first and then acts out the ending.
struct ScriptedSource : ChatItemSource {
    std::deque<ChatItem> items;
    int end;
    const StopSignal* stop;
    StopWaitFn wait;
    std::optional<ChatItem> next() override {
        if (!items.empty()) {
            ChatItem it = items.front();
            items.pop_front();
            return it;
        }
        if (end == Script::Fails) throw std::runtime_error("the live chat broke");
        if (end == Script::Blocks) {
            // The wait is the one the reader passed in, so a stop can cut the hour short; the
            // source then reports a plain end.
            wait(3600);  // a quiet chat until the stop
            return std::nullopt;
        }
        return std::nullopt;
    }
};

// Stands in for the opener of a YouTube chat and takes one script per attempt. The lock covers the
// queue, the count and the links; the tests read them unlocked only after wait_ended.
struct ScriptedYouTube {
    std::mutex mu;
    std::deque<Script> scripts;
    int opened = 0;
    std::vector<std::string> urls;
    // The returned function keeps a pointer to this object, which therefore has to outlive the
    // reader's last attempt.
    YouTubeOpenFn fn() {
        return [this](const std::string& url, const StopSignal* stop, StopWaitFn wait) -> std::unique_ptr<ChatItemSource> {
            Script s;
            {
                std::lock_guard<std::mutex> g(mu);
                ++opened;
                urls.push_back(url);
                if (!scripts.empty()) {
                    s = scripts.front();
                    scripts.pop_front();
                } else {
                    // An attempt beyond the scripts fails, so a reader that tries too often shows
                    // up in the log lines and pauses.
                    s.end = Script::Fails;
                }
            }
            // Null tells the reader that the page has no live chat.
            if (s.end == Script::NoChat) return nullptr;
            auto src = std::make_unique<ScriptedSource>();
            src->items.assign(s.items.begin(), s.items.end());
            src->end = s.end;
            src->stop = stop;
            src->wait = std::move(wait);
            return src;
        };
    }
};

const char* YT_URL = "https://www.youtube.com/@quill/live";

}  // namespace

TEST(ChatReader, PausesDoubleUpTo120AndEveryFailureIsLogged) {
    ChatEnv env;
    Pauses pauses;
    pauses.hold = false;
    // The reader is stopped at the eighth pause, which is what ends its otherwise endless loop.
    pauses.stop_after = 8;
    Inbox inbox;
    // "foo" is no known site, so every attempt fails at once and no source has to be scripted.
    auto reader = std::make_shared<ChatReader>(channel_record("quill", "foo"), inbox.fn(), *env.settings,
                                               hooks(pauses.fn()));
    reader->start();
    ASSERT_TRUE(reader->wait_ended(10));
    // Doubling from 3 gives 96 at the sixth pause; the next would be 192 and is capped at 120. The
    // listed pauses add up to 429 s, so the 10 s limit above also shows that they are not really
    // slept.
    EXPECT_EQ(pauses.all(), (std::vector<double>{3, 6, 12, 24, 48, 96, 120, 120}));
    EXPECT_EQ(env.chat_lines(), std::vector<std::string>(8, "chat quill: 'foo'"));
    EXPECT_FALSE(reader->connected());
}

TEST(ChatReader, OnlyANormalEndBringsThePauseBackTo3) {
    ChatEnv env;
    ScriptedYouTube yt;
    // Traced through: two failures pause 3 and 6, the normal end pauses 3 again, and the three
    // failures after it go on with 6, 12 and 24.
    yt.scripts = {{{}, Script::Fails}, {{}, Script::Fails}, {{{"a", "one"}}, Script::Ends}, {{}, Script::Fails},
                  {{}, Script::NoChat}, {{}, Script::Fails}};
    Pauses pauses;
    pauses.hold = false;
    pauses.stop_after = 6;
    Inbox inbox;
    auto reader = std::make_shared<ChatReader>(channel_record("@quill", "youtube", YT_URL), inbox.fn(), *env.settings,
                                               hooks(pauses.fn(), yt.fn()));
    reader->start();
    ASSERT_TRUE(reader->wait_ended(10));
    // A page without a live chat is a failure like any other.
    EXPECT_EQ(pauses.all(), (std::vector<double>{3, 6, 3, 6, 12, 24}));
    const std::string broke = "chat @quill: the live chat broke";
    // Six attempts but five lines, because the normal end is not logged.
    EXPECT_EQ(env.chat_lines(),
              (std::vector<std::string>{broke, broke, broke, "chat @quill: the channel's page has no live chat", broke}));
    EXPECT_EQ(yt.urls, std::vector<std::string>(6, YT_URL));  // the channel's link, unchanged, at every attempt
    ASSERT_EQ(inbox.all().size(), 1u);
}

TEST(ChatReader, StopBeforeStartRunsNoAttempt) {
    ChatEnv env;
    ScriptedYouTube yt;
    Pauses pauses;
    Inbox inbox;
    auto reader = std::make_shared<ChatReader>(channel_record("@quill", "youtube", YT_URL), inbox.fn(), *env.settings,
                                               hooks(pauses.fn(), yt.fn()));
    // The stop is remembered, so a later start() ends without opening a chat, and wait_ended still
    // comes true.
    reader->stop();
    reader->stop();  // harmless again
    reader->start();
    reader->start();  // one thread only
    ASSERT_TRUE(reader->wait_ended(5));
    EXPECT_EQ(yt.opened, 0);
    EXPECT_TRUE(pauses.all().empty());
    EXPECT_TRUE(env.chat_lines().empty());
}

TEST(ChatReader, YouTubeItemsInOrderWithTheClockTimeAndAStopDropsTheNext) {
    ChatEnv env;
    FakeClock clock;
    clock.set(1234.5);
    ScriptedYouTube yt;
    yt.scripts = {{{{"alice", "hello"}, {"", "no author"}, {"bob", ""}, {"carol", "never handed on"}}, Script::Ends}};
    Pauses pauses;
    Inbox inbox;
    // Declared before the hook, which captures it by reference, and filled in before start(), so
    // the hook never sees it empty.
    std::shared_ptr<ChatReader> reader;
    bool connected_seen = true;
    inbox.hook = [&](const ChatMsg& m) {
        connected_seen = connected_seen && reader->connected();
        // Stops the reader from inside its own delivery of a message, so stop() must not wait
        // there for the reader to end.
        if (m.author == "bob") reader->stop();
    };
    reader = std::make_shared<ChatReader>(channel_record("@quill", "youtube", YT_URL), inbox.fn(), *env.settings,
                                          hooks(pauses.fn(), yt.fn(), clock.fn()));
    reader->start();
    ASSERT_TRUE(reader->wait_ended(5));
    // Empty authors and empty texts are handed on as they are. "carol" is already queued in the
    // source, but the stop is noticed before she is delivered.
    EXPECT_EQ(inbox.all(), (std::vector<ChatMsg>{{1234.5, "alice", "hello"}, {1234.5, "", "no author"}, {1234.5, "bob", ""}}));
    EXPECT_TRUE(connected_seen);
    EXPECT_FALSE(reader->connected());
    EXPECT_TRUE(pauses.all().empty());  // a stop during an attempt: no pause, no log line
    EXPECT_TRUE(env.chat_lines().empty());
}

TEST(ChatReader, AFailingSinkFailsOnlyTheAttempt) {
    ChatEnv env;
    ScriptedYouTube yt;
    yt.scripts = {{{{"a", "boom"}}, Script::Ends}, {{{"b", "odd"}}, Script::Ends}, {{{"c", "fine"}}, Script::Ends}};
    Pauses pauses;
    pauses.hold = false;
    pauses.stop_after = 3;
    Inbox inbox;
    // The hook throws before the inbox stores the message, which is why only "fine" is found there
    // at the end.
    inbox.hook = [](const ChatMsg& m) {
        if (m.text == "boom") throw std::runtime_error("the detector broke");
        // Not a std::exception, so it has no text of its own and is logged as "unknown error".
        if (m.text == "odd") throw 42;
    };
    auto reader = std::make_shared<ChatReader>(channel_record("@quill", "youtube", YT_URL), inbox.fn(), *env.settings,
                                               hooks(pauses.fn(), yt.fn()));
    reader->start();
    ASSERT_TRUE(reader->wait_ended(5));
    EXPECT_EQ(env.chat_lines(),
              (std::vector<std::string>{"chat @quill: the detector broke", "chat @quill: unknown error"}));
    // Both throws count as failed attempts, with pauses of 3 and 6; the third attempt ends
    // normally and brings the pause back to 3.
    EXPECT_EQ(pauses.all(), (std::vector<double>{3, 6, 3}));
    ASSERT_EQ(inbox.all().size(), 1u);
    EXPECT_EQ(inbox.all()[0].text, "fine");
}

TEST(ChatReader, ConnectedOnlyWhileTheChatIsOpen) {
    ChatEnv env;
    ScriptedYouTube yt;
    yt.scripts = {{{{"a", "x"}}, Script::Blocks}};
    Pauses pauses;
    Inbox inbox;
    auto reader = std::make_shared<ChatReader>(channel_record("@quill", "youtube", YT_URL), inbox.fn(), *env.settings,
                                               hooks(pauses.fn(), yt.fn()));
    reader->start();
    // Once the item has arrived the chat is open and the source blocks, so connected() cannot
    // change before the stop.
    ASSERT_TRUE(inbox.wait_count(1));
    EXPECT_TRUE(reader->connected());
    stop_and_measure(reader);
}

TEST(ChatReaderConcurrency, StopFromManyThreadsWhileMessagesFlow) {
    ChatEnv env;
    for (int round = 0; round < 5; ++round) {
        ScriptedYouTube yt;
        Script s;
        // Enough messages that the stops below arrive while delivery is likely still under way.
        for (int i = 0; i < 20000; ++i) s.items.push_back({"u" + std::to_string(i % 7), "message " + std::to_string(i)});
        // Should the items run out first, the chat stays open and the reader still needs the stop
        // to end.
        s.end = Script::Blocks;
        yt.scripts = {s};
        Inbox inbox;
        // Atomic because the reader's thread counts while this one polls.
        std::atomic<long> seen{0};
        auto reader = std::make_shared<ChatReader>(
            channel_record("@quill", "youtube", YT_URL), [&](double, std::string_view, std::string_view) { ++seen; },
            *env.settings, hooks({}, yt.fn()));
        reader->start();
        while (seen.load() < 100) std::this_thread::yield();
        std::vector<std::thread> others;
        std::atomic<int> connected_reads{0};
        for (int t = 0; t < 4; ++t)
            others.emplace_back([&] {
                // The sum is not checked; the reads are there to run connected() against the
                // stop() calls of the other threads.
                for (int i = 0; i < 100; ++i) connected_reads += reader->connected() ? 1 : 0;
                reader->stop();
            });
        // The threads use `reader` and `connected_reads` by reference, so they are joined before
        // either goes away.
        for (auto& t : others) t.join();
        ASSERT_TRUE(reader->wait_ended(5));
        // Taken only after wait_ended, so that any later increase means a message was delivered
        // after the reader reported its end.
        long after = seen.load();
        // A short while in which a late message would show; there is no event to wait for.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(seen.load(), after);  // nothing is handed on after the end
        EXPECT_FALSE(reader->connected());
    }
}
