#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>

#include "varnick/detector/chat_spikes.hpp"

using namespace varnick;

namespace {

constexpr int64_t T0 = 1'700'000'000;

// A detector with a settable sensitivity and clock that records its moments.
struct Fixture {
    double sens = 3.0;
    int sens_calls = 0;
    double clock = static_cast<double>(T0);
    std::vector<Json> moments;
    ChatSpikes chat{[this] {
                        ++sens_calls;
                        return sens;
                    },
                    [this](const Json& m) { moments.push_back(m); }, [this] { return clock; }};

    // `count` messages with text `text` spread inside second `sec`.
    void fill(int64_t sec, int count, const std::string& text = "hello") {
        for (int i = 0; i < count; ++i) chat.add(static_cast<double>(sec) + (i % 100) / 100.0, "a", text);
    }
    // One evaluation of the last complete second `sec` (so "now" is sec + 1.5).
    void tick_second(int64_t sec) { chat.tick(static_cast<double>(sec) + 1.5); }
};

}  // namespace

TEST(ChatSpikes, HypePatternMatchesAnywhereIgnoringCase) {
    struct Case { const char* text; bool hype; };
    const Case cases[] = {
        {"clip it", true}, {"eclipse", true}, {"BROKEN", true}, {"pogchamp", true},
        {"www", true}, {"Ww", true}, {"w", true}, {"W", true}, {"w\n", true},
        {"w ", false}, {" w", false}, {"w\n\n", false}, {"hello", false}, {"", false},
        {"??", false}, {"???", true}, {"!!", false}, {"wait!!!", true},
        {"no way", true}, {"NO WAY", true}, {"no  way", false}, {"noway", false},
        {"LMAOOOO", true}, {"lolll", true}, {"xD", true}, {"holy", true}, {"bro", true},
        {"brb", false}, {"KEKW", true}, {"haha", true}, {"insane", true}, {"wtf", true},
        {"good game", false}, {"\xC3\xA9l\xC3\xA8ve", false},           // élève
        {"\xD0\x9F\xD0\xBE\xD0\xB3 POG", true},                          // Пог POG
        {"\xFF\xFEpog", true},                                           // broken bytes, then a match
        {"\xFF\xFE", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_hype(c.text), c.hype) << '"' << c.text << '"';
}

TEST(ChatSpikes, HypeMessagesWeighMoreAndBucketsKeepTenMinutes) {
    Fixture f;
    f.chat.add(T0 + 0.2, "a", "POG");
    f.chat.add(T0 + 0.7, "b", "hello");
    f.chat.add(T0 + 0.9, "c", "");
    EXPECT_DOUBLE_EQ(f.chat._rate(T0, T0 + 1), 3.6);
    EXPECT_DOUBLE_EQ(f.chat._rate(T0, T0 + 4), 0.9);   // divided by the width of the window
    EXPECT_DOUBLE_EQ(f.chat._rate(T0 + 1, T0 + 1), 0.0);

    f.chat.add(T0 + 600.5, "a", "x");  // T0 is exactly 600 s older: kept
    EXPECT_DOUBLE_EQ(f.chat._rate(T0, T0 + 1), 3.6);
    f.chat.add(T0 + 601.0, "a", "x");  // now older than 600 s: removed
    EXPECT_DOUBLE_EQ(f.chat._rate(T0, T0 + 1), 0.0);
    EXPECT_DOUBLE_EQ(f.chat._rate(T0 + 600, T0 + 602), 1.0);
}

TEST(ChatSpikes, OpeningRules) {
    // Each row: messages as (second offset from the evaluated second, count,
    // text), the sensitivity, and whether the evaluation opens a spike. The
    // evaluated second is S = T0 + 1000.
    struct Msg { int64_t off; int count; const char* text; };
    struct Case {
        const char* what;
        std::vector<Msg> msgs;
        double sens;
        bool opens;
    };
    const Case cases[] = {
        {"history of 60 s is not enough", {{-60, 1, "x"}, {0, 20, "x"}}, 3.0, false},
        {"history of 61 s is enough", {{-61, 1, "x"}, {0, 20, "x"}}, 3.0, true},
        // The clock went back: the history starts at the second that arrived first.
        {"history counts from the first second to arrive", {{-60, 1, "x"}, {-200, 1, "x"}, {0, 20, "x"}}, 3.0, false},
        {"eight plain messages in five seconds", {{-100, 1, "x"}, {-4, 4, "x"}, {0, 4, "x"}}, 3.0, true},
        {"seven plain messages never", {{-100, 1, "x"}, {-2, 7, "x"}}, 0.5, false},
        {"five hype messages weigh 8.0", {{-100, 1, "x"}, {0, 5, "pog"}}, 3.0, true},
        {"a message older than five seconds is out", {{-100, 1, "x"}, {-5, 1, "x"}, {0, 7, "x"}}, 3.0, false},
        {"a message of the current second is not yet counted", {{-100, 1, "x"}, {0, 7, "x"}, {1, 1, "x"}}, 3.0, false},
        // Baseline weight 71 is under the floor: base 0.25, ratio 6.4 < 6.41.
        {"floor applies below 71.25", {{-100, 71, "x"}, {0, 8, "x"}}, 6.41, false},
        {"on the floor the ratio is four times the short rate", {{-100, 1, "x"}, {0, 8, "x"}}, 6.4, true},
        // Baseline 285 (base 1.0): 14 messages give ratio 2.8, 15 give 3.0.
        {"ratio below the sensitivity", {{-100, 285, "x"}, {0, 14, "x"}}, 3.0, false},
        {"ratio equal to the sensitivity", {{-100, 285, "x"}, {0, 15, "x"}}, 3.0, true},
        {"baseline window ends 16 s back", {{-100, 1, "x"}, {-15, 285, "x"}, {0, 8, "x"}}, 6.4, true},
    };
    const int64_t S = T0 + 1000;
    for (const auto& c : cases) {
        Fixture f;
        f.sens = c.sens;
        for (const auto& m : c.msgs) f.fill(S + m.off, m.count, m.text);
        f.tick_second(S);
        EXPECT_EQ(f.chat.has_open_spike(), c.opens) << c.what;
        EXPECT_TRUE(f.moments.empty()) << c.what;
    }
}

TEST(ChatSpikes, NoBaseMeansNothingHappensAndSensitivityIsNotRead) {
    Fixture f;
    f.chat.tick(T0 + 5.0);  // empty detector
    f.fill(T0, 30);
    f.tick_second(T0 + 10);
    EXPECT_FALSE(f.chat.has_open_spike());
    EXPECT_EQ(f.sens_calls, 0);
}

TEST(ChatSpikes, ClosingRulesAndTheMomentRecord) {
    const int64_t S = T0 + 1000;
    // A burst in second S opens at the evaluation of S; its short window holds
    // it until S + 4 (last hot), so with an evaluation every second it closes
    // at S + 8 and its moment time is S - 4 - 3.
    {
        Fixture f;
        f.fill(S - 100, 1);
        f.fill(S, 20, "gg wp");
        for (int64_t s = S; s <= S + 7; ++s) {
            f.tick_second(s);
            EXPECT_TRUE(f.moments.empty()) << s - S;
        }
        EXPECT_TRUE(f.chat.has_open_spike());
        f.tick_second(S + 8);
        ASSERT_EQ(f.moments.size(), 1u);
        const Json& m = f.moments[0];
        EXPECT_EQ(m.dump(), R"({"time":)" + std::to_string(S - 7) +
                                R"(,"score":10.0,"source":"chat","detail":"chat x16.0","words":["gg","wp"]})");
        EXPECT_TRUE(m["time"].is_number_integer());
        EXPECT_FALSE(f.chat.has_open_spike());
        for (int64_t s = S + 9; s <= S + 30; ++s) f.tick_second(s);
        EXPECT_EQ(f.moments.size(), 1u);
    }
    // Skipped evaluations: the first evaluation of a second at least last hot + 4 closes.
    {
        Fixture f;
        f.fill(S - 100, 1);
        f.fill(S, 20);
        f.tick_second(S);
        f.tick_second(S + 4);  // still hot: last hot becomes S + 4
        f.tick_second(S + 7);
        EXPECT_TRUE(f.moments.empty());
        f.tick_second(S + 11);
        EXPECT_EQ(f.moments.size(), 1u);
    }
    // A spike that stays hot closes at the first evaluation more than 40 s
    // after its start, with the words of every second up to then.
    {
        Fixture f;
        f.fill(S - 100, 1);
        for (int64_t s = S; s <= S + 60; ++s) f.fill(s, 10, s == S + 36 ? "late" : "early");
        for (int64_t s = S; s <= S + 36; ++s) f.tick_second(s);
        EXPECT_TRUE(f.moments.empty());
        f.tick_second(S + 37);  // S + 37 - (S - 4) = 41 > 40
        ASSERT_EQ(f.moments.size(), 1u);
        EXPECT_EQ(f.moments[0]["time"], S - 7);
        EXPECT_EQ(f.moments[0]["words"], Json::parse(R"(["early","late"])"));
    }
}

TEST(ChatSpikes, ScoreAndDetailRoundHalfToEven) {
    // Rows: baseline messages (base = count / 285), burst messages (short =
    // count / 5), sensitivity, expected score and detail.
    struct Case { int base_msgs; int burst; double sens; double score; const char* detail; };
    const Case cases[] = {
        {570, 21, 2.0, 5.2, "chat x2.1"},     // ratio 2.1: 5.25 before rounding
        {1140, 65, 3.0, 5.4, "chat x3.2"},    // ratio exactly 3.25
        {285, 15, 3.0, 5.0, "chat x3.0"},
        {1, 20, 3.0, 10.0, "chat x16.0"},     // twice the sensitivity or more
    };
    const int64_t S = T0 + 1000;
    for (const auto& c : cases) {
        Fixture f;
        f.sens = c.sens;
        f.fill(S - 100, c.base_msgs);
        f.fill(S, c.burst);
        for (int64_t s = S; s <= S + 8; ++s) f.tick_second(s);
        ASSERT_EQ(f.moments.size(), 1u) << c.detail;
        EXPECT_EQ(f.moments[0]["score"].get<double>(), c.score) << c.detail;
        EXPECT_EQ(f.moments[0]["detail"], c.detail);
    }
}

TEST(ChatSpikes, UnusableSensitivityCountsAsTheDefault) {
    const double bad[] = {0.0, -2.0, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity()};
    const int64_t S = T0 + 1000;
    for (double v : bad) {
        Fixture f;
        f.sens = v;
        f.fill(S - 100, 285);  // base 1.0
        f.fill(S, 14);         // ratio 2.8: below 3.0
        f.tick_second(S);
        EXPECT_FALSE(f.chat.has_open_spike()) << v;
        f.fill(S + 1, 1);      // ratio 3.0
        for (int64_t s = S + 1; s <= S + 9; ++s) f.tick_second(s);
        ASSERT_EQ(f.moments.size(), 1u) << v;
        EXPECT_EQ(f.moments[0]["score"].get<double>(), 5.0) << v;
        EXPECT_GE(f.moments[0]["score"].get<double>(), 0.0);
        EXPECT_LE(f.moments[0]["score"].get<double>(), 10.0);
    }
}

TEST(ChatSpikes, DroppedSpikeNeverBecomesAMoment) {
    const int64_t S = T0 + 1000;
    Fixture f;
    f.fill(S - 100, 1);
    f.fill(S, 20);
    f.tick_second(S);
    ASSERT_TRUE(f.chat.has_open_spike());
    f.chat.drop_open_spike();  // the recording ended
    EXPECT_FALSE(f.chat.has_open_spike());
    // The next recording's first evaluations see the old entries, no spike.
    for (int64_t s = S + 200; s <= S + 260; ++s) f.tick_second(s);
    EXPECT_TRUE(f.moments.empty());
    // A new burst opens and closes normally.
    f.fill(S + 300, 20);
    for (int64_t s = S + 300; s <= S + 308; ++s) f.tick_second(s);
    ASSERT_EQ(f.moments.size(), 1u);
    EXPECT_EQ(f.moments[0]["time"], S + 300 - 7);
}

TEST(ChatSpikes, FailingSinkDoesNotHandTheSpikeOnTwice) {
    const int64_t S = T0 + 1000;
    int calls = 0;
    ChatSpikes chat([] { return 3.0; }, [&](const Json&) {
        ++calls;
        throw std::runtime_error("sink failed");
    });
    chat.add(S - 100, "a", "x");
    for (int i = 0; i < 20; ++i) chat.add(S + 0.01 * i, "a", "x");
    for (int64_t s = S; s <= S + 7; ++s) chat.tick(s + 1.5);
    EXPECT_THROW(chat.tick(S + 8 + 1.5), std::runtime_error);
    for (int64_t s = S + 9; s <= S + 20; ++s) EXPECT_NO_THROW(chat.tick(s + 1.5));
    EXPECT_EQ(calls, 1);
}

TEST(ChatSpikes, WordsOfAMessage) {
    struct Case { const char* text; std::vector<std::string> words; };
    const Case cases[] = {
        {"POG pog Pog!!!", {"pog", "pog!!!"}},
        {"w i what what? it's", {"what?", "it's"}},
        {"the THE you and I", {}},
        {"well-played, gg.gg", {"well", "played", "gg"}},
        {"gg\xF0\x9F\x94\xA5gg 1v1 snake_case", {"gg", "1v1", "snake_case"}},
        {"", {}},
        // Non-ASCII: Unicode lower case, Unicode letters and digits.
        {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2 "
         "\xD0\xBC\xD0\xB8\xD1\x80",
         {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xD0\xBC\xD0\xB8\xD1\x80"}},  // привет, мир
        {"\xC3\x87" "A VA \xC3\xA9l\xC3\xA8ve", {"\xC3\xA7" "a", "va", "\xC3\xA9l\xC3\xA8ve"}},  // ça va élève
        {"STRASSE Stra\xC3\x9F" "e", {"strasse", "stra\xC3\x9F" "e"}},
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}},  // ΟΔΟΣ -> οδος (final sigma)
        {"\xC4\xB0stanbul", {"stanbul"}},  // İ -> i + combining dot, which is no word character
        {"\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87",
         {"\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8"}},  // marks are no word characters
        {"\xE3\x81\x99\xE3\x81\x94\xE3\x81\x84!", {"\xE3\x81\x99\xE3\x81\x94\xE3\x81\x84!"}},  // すごい!
        {"\xC3\xA9 \xC3\xA9\xC3\xA9", {"\xC3\xA9\xC3\xA9"}},  // one code point is too short
        {"\xD9\xA3\xD9\xA4 x", {"\xD9\xA3\xD9\xA4"}},        // Arabic-Indic digits
        {"caf\xFF ok", {"caf", "ok"}},                        // broken bytes separate words
    };
    for (const auto& c : cases) EXPECT_EQ(message_words(c.text), c.words) << c.text;
}

TEST(ChatSpikes, AsciiShortcutAgreesWithTheUnicodeTokens) {
    // The same message with a non-ASCII tail takes the Unicode path; the words
    // of the ASCII part must be the same.
    std::mt19937 gen(7);
    const std::string alphabet = "abcXYZ019_?!'- .,:;\"#@~";
    for (int i = 0; i < 2000; ++i) {
        std::string s;
        int len = static_cast<int>(gen() % 20);
        for (int k = 0; k < len; ++k) s += alphabet[gen() % alphabet.size()];
        auto ascii = message_words(s);
        auto uni = message_words(s + " \xC3\xA9");  // "é" is one code point: never a word
        EXPECT_EQ(ascii, uni) << s;
    }
}

TEST(ChatSpikes, TopWordsWindowCountsAndTies) {
    Fixture f;
    f.chat.add(T0 + 9.999, "a", "before");
    f.chat.add(T0 + 10.0, "a", "beta alpha");
    f.chat.add(T0 + 10.5, "a", "alpha beta beta");
    f.chat.add(T0 + 11.2, "a", "gamma");
    f.chat.add(T0 + 11.999, "a", "gamma delta");
    f.chat.add(T0 + 12.0, "a", "after");
    EXPECT_EQ(f.chat.top_words(T0 + 10, T0 + 12),
              (std::vector<std::string>{"beta", "alpha", "gamma", "delta"}));
    EXPECT_EQ(f.chat.top_words(T0 + 10, T0 + 12, 2), (std::vector<std::string>{"beta", "alpha"}));
    EXPECT_TRUE(f.chat.top_words(T0 + 20, T0 + 30).empty());
}

TEST(ChatSpikes, OnlyTheLast4000MessagesKeepTheirWords) {
    Fixture f;
    f.chat.add(T0, "a", "oldest");
    for (int i = 0; i < 3999; ++i) f.chat.add(T0 + 1, "a", "x");
    EXPECT_EQ(f.chat.top_words(T0, T0 + 1), (std::vector<std::string>{"oldest"}));
    f.chat.add(T0 + 2, "a", "newest");
    EXPECT_TRUE(f.chat.top_words(T0, T0 + 1).empty());
    EXPECT_EQ(f.chat.top_words(T0 + 2, T0 + 3), (std::vector<std::string>{"newest"}));
}

TEST(ChatSpikes, OnlyTheFirst500CodePointsOfATextAreKept) {
    auto times = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    const std::string zhe = "\xD0\xB6";  // U+0436, two bytes
    struct Row {
        std::string text;
        std::vector<std::string> words;
    };
    const Row rows[] = {
        {std::string(600, 'a'), {std::string(500, 'a')}},
        {times(zhe, 600), {times(zhe, 500)}},  // code points, never inside a character
        {std::string(499, 'x') + " yz", {std::string(499, 'x')}},
        {std::string(497, 'x') + " yz", {std::string(497, 'x'), "yz"}},
        {times("ab ", 100), {"ab"}},
    };
    for (const Row& row : rows) {
        Fixture f;
        f.chat.add(T0, "a", row.text);
        EXPECT_EQ(f.chat.top_words(T0, T0 + 1), row.words) << row.text.substr(0, 20);
    }
    // A hype word past the cut still makes a hype message.
    Fixture f;
    f.chat.add(T0, "a", std::string(600, ' ') + "KEKW");
    EXPECT_DOUBLE_EQ(f.chat._rate(T0, T0 + 1), 1.6);

    // Huge texts leave a few kilobytes, also in reused slots of the ring.
    const std::string huge(1'000'000, 'h');
    for (int i = 0; i < 3; ++i) f.chat.add(T0 + 1, "a", huge);
    for (size_t i = 0; i < ChatSpikes::MAX_TEXTS; ++i) f.chat.add(T0 + 2, "a", "x");
    for (int i = 0; i < 3; ++i) f.chat.add(T0 + 3, "a", huge);
    EXPECT_LE(f.chat.text_bytes(), ChatSpikes::MAX_TEXTS * 32 + 3 * 1024);
}

TEST(ChatSpikes, RateNowUsesTheElevenSecondsUpToTheLastCompleteOne) {
    Fixture f;
    f.clock = T0 + 100.7;  // last complete second: T0 + 99
    EXPECT_EQ(f.chat.rate_now(), 0.0);
    for (int64_t s = T0 + 89; s <= T0 + 99; ++s) f.chat.add(s + 0.5, "a", "x");
    f.chat.add(T0 + 100.1, "a", "x");  // current second: not counted
    f.chat.add(T0 + 88.9, "a", "x");   // before the window
    EXPECT_EQ(f.chat.rate_now(), 1.0);
    f.chat.add(T0 + 95.0, "a", "pog");  // 12.6 / 11 = 1.1454...
    EXPECT_EQ(f.chat.rate_now(), 1.15);
    f.clock = T0 + 200.0;
    EXPECT_EQ(f.chat.rate_now(), 0.0);
}

// Several chat threads add while the engine thread ticks and API threads read
// the rate; the recording may end at any time.
TEST(ChatSpikesConcurrency, AddTickRateNow) {
    std::atomic<int64_t> now{T0 + 100};
    std::atomic<int> moments{0};
    auto chat = std::make_shared<ChatSpikes>([] { return 2.0; }, [&](const Json&) { ++moments; },
                                             [&] { return static_cast<double>(now.load()); });
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 20000; ++i) {
                double t = static_cast<double>(now.load()) + (i % 10) / 10.0;
                chat->add(t, "user", (i + w) % 7 == 0 ? "POG clip" : "hello there chat");
                if (i % 500 == 0) now.fetch_add(1);
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) chat->tick(static_cast<double>(now.load()) + 0.5);
    });
    threads.emplace_back([&] {
        double sum = 0;
        while (!stop) sum += chat->rate_now();
        EXPECT_GE(sum, 0.0);
    });
    threads.emplace_back([&] {
        while (!stop) {
            chat->drop_open_spike();
            (void)chat->top_words(T0, now.load() + 1);
            std::this_thread::yield();
        }
    });
    for (int w = 0; w < 4; ++w) threads[w].join();
    stop = true;
    for (size_t i = 4; i < threads.size(); ++i) threads[i].join();
    EXPECT_GT(chat->_rate(T0, now.load() + 2), 0.0);
}
