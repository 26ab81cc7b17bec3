// Scoring of a scanned section and picking of its moments.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "varnick/scanner/scoring.hpp"

using namespace varnick;

namespace {

// Transcript words {"w", "s", "e"} from (text, start) pairs.
Json words_of(std::initializer_list<std::pair<const char*, double>> list) {
    Json out = Json::array();
    for (const auto& [w, s] : list) out.push_back(Json{{"w", w}, {"s", s}, {"e", s + 0.2}});
    return out;
}

// Words of `text` split at blanks, all starting at second `at`.
Json words_at(const std::string& text, double at) {
    Json out = Json::array();
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find(' ', i);
        if (j == std::string::npos) j = text.size();
        out.push_back(Json{{"w", text.substr(i, j - i)}, {"s", at}, {"e", at + 0.1}});
        i = j + 1;
    }
    return out;
}

std::vector<double> times_of(const Json& picks) {
    std::vector<double> out;
    for (const Json& m : picks) out.push_back(m["time"].get<double>());
    return out;
}

Json pick(const Signal& score, int64_t max_clips = 8, double start = 0.0, const SlotWords& words = {}) {
    Signal zero(score.size(), 0.0);
    return pick_moments(score, zero, zero, zero, start, words, max_clips);
}

}  // namespace

TEST(ScanScoring, LoudnessOfOneSecond) {
    EXPECT_EQ(loudness_db(0.0), -140.0);  // digital silence, exactly
    // A sine with peak 0.5: mean square 0.125.
    EXPECT_NEAR(loudness_db(0.125), -9.03, 0.005);
    const double full = 32767.0 / 32768.0;
    EXPECT_NEAR(loudness_db(full * full), -0.0003, 0.00005);
}

TEST(ScanScoring, WordRateCountsEachWordInTheSecondItStarts) {
    Signal rate = word_rate(words_of({{"a", 100.0}, {"b", 100.99}, {"c", 101.0}, {"late", 160.0}, {"early", 98.0}}),
                            100.0, 60);
    ASSERT_EQ(rate.size(), 60u);
    EXPECT_EQ(rate[0], 2);
    EXPECT_EQ(rate[1], 1);
    double total = 0;
    for (double v : rate) total += v;
    EXPECT_EQ(total, 3);  // 160.0 and 98.0 lie outside the section
}

TEST(ScanScoring, PhraseHitsTable) {
    struct Case {
        const char* text;
        std::vector<int> hits_at;  // word index of each expected hit
    };
    const Case cases[] = {
        {"oh my god that was insane", {0, 5}},  // one hit per phrase, in its first word's second
        {"OH MY GOD", {0}},
        {"let's goooo", {0}},
        {"lets go", {0}},
        {"broooo", {0}},
        {"brother whatever yesterday running", {}},  // no word boundary after the phrase
        {"yesss no no", {0, 1}},
        {"well...what", {0}},                        // a match inside a word counts for that word
        {"no, way", {}},                             // the phrase needs the blank
        {"\xC3\xBC" "run run", {1}},                 // "ürun": ü is a letter, so no boundary before r
        {"are you serious", {0}},
        {"I can't even", {0}},
        {"", {}},
    };
    for (const Case& c : cases) {
        Json words = Json::array();
        // Word k starts at second 10 + 2k, so each word has its own second.
        size_t i = 0, k = 0;
        std::string text = c.text;
        while (i < text.size()) {
            size_t j = text.find(' ', i);
            if (j == std::string::npos) j = text.size();
            words.push_back(Json{{"w", text.substr(i, j - i)}, {"s", 10.0 + 2.0 * static_cast<double>(k)}});
            i = j + 1;
            ++k;
        }
        Signal hits = phrase_hits(words, 0.0, 60);
        Signal want(60, 0.0);
        for (int w : c.hits_at) want[static_cast<size_t>(10 + 2 * w)] += 1;
        EXPECT_EQ(hits, want) << c.text;
    }
}

TEST(ScanScoring, PhraseTermOfTheSpeechScore) {
    Signal rate(60, 0.0), hits(60, 0.0);
    hits[10] = 1;
    Signal speech = speech_score(rate, hits);
    for (size_t i = 0; i < 60; ++i) EXPECT_EQ(speech[i], (i >= 9 && i <= 12) ? 1.5 : 0.0) << i;
    hits[10] = 2;
    EXPECT_EQ(speech_score(rate, hits)[9], 3.0);
    hits[10] = 5;
    EXPECT_EQ(speech_score(rate, hits)[12], 4.0);  // at most 4
}

TEST(ScanScoring, SpeechScoreWithoutWordsIsZero) {
    EXPECT_EQ(speech_score(Json::array(), 0.0, 40), Signal(40, 0.0));
    // A transcript: the phrase second scores above 1.5 and gets the detail.
    Json words = words_at("oh my god that was insane", 30.0);
    Signal speech = speech_score(words, 0.0, 60);
    EXPECT_GT(speech[30], 1.5);
    EXPECT_EQ(speech[0], 0.0);
}

TEST(ScanScoring, ChatScoreOnlyWithMessages) {
    ChatScore none = chat_score(Signal(30, 0.0));
    EXPECT_EQ(none.weight, 0.0);
    EXPECT_EQ(none.z, Signal(30, 0.0));
    Signal chat(30, 1.0);
    chat[20] = 9;
    ChatScore some = chat_score(chat);
    EXPECT_EQ(some.weight, 1.3);
    EXPECT_EQ(some.z, _zscore(_smooth(chat, 4), 300));
}

TEST(ScanScoring, CombinedScoreWeighsAndSmooths) {
    // One second alone (shorter than the smoothing): the total itself.
    EXPECT_NEAR(combined_score({3}, {2}, {4}, 1.3)[0], 9.8, 1e-12);
    EXPECT_NEAR(combined_score({3}, {2}, {4}, 0.0)[0], 4.6, 1e-12);
    EXPECT_EQ(combined_score({-3}, {-1}, {-2}, 1.3)[0], 0.0);  // negative scores never lower the total

    Signal a(20, 0.0), zero(20, 0.0);
    a[10] = 5;
    Signal score = combined_score(a, zero, zero, 0.0);
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(score[i], (i >= 8 && i <= 12) ? 1.0 : 0.0) << i;
    Json picks = pick(score);
    ASSERT_EQ(picks.size(), 1u);
    EXPECT_EQ(picks[0]["score"], 1.6);
}

TEST(ScanScoring, MomentScoreRounding) {
    struct Case {
        double score;
        double want;
    };
    const Case cases[] = {{3.0, 4.8}, {0.84, 1.3}, {6.25, 10.0}, {9.0, 10.0}, {0.81, 1.3}, {1.0, 1.6}};
    for (const Case& c : cases) {
        Signal s(30, 0.0);
        s[15] = c.score;
        Json picks = pick(s);
        ASSERT_EQ(picks.size(), 1u) << c.score;
        EXPECT_EQ(picks[0]["score"].get<double>(), c.want) << c.score;
    }
    Signal s(30, 0.0);
    s[15] = 0.8;  // exactly the threshold stops the picking
    EXPECT_TRUE(pick(s).empty());
}

TEST(ScanScoring, DetailWordsAtTheThresholds) {
    struct Case {
        double audio, speech, chat;
        const char* detail;
    };
    const Case cases[] = {
        {2.0, 1.5, 2.0, "moment"},  // every test is strict
        {2.01, 0, 0, "loud"},
        {0, 1.51, 0, "reaction"},
        {0, 0, 2.01, "chat spike"},
        {3, 0, 3, "loud + chat spike"},
        {3, 2, 3, "loud + reaction + chat spike"},
    };
    for (const Case& c : cases) {
        Signal score(10, 0.0), a(10, 0.0), sp(10, 0.0), ch(10, 0.0);
        score[4] = 2;
        a[4] = c.audio;
        sp[4] = c.speech;
        ch[4] = c.chat;
        Json picks = pick_moments(score, a, sp, ch, 0.0, {}, 8);
        ASSERT_EQ(picks.size(), 1u);
        EXPECT_EQ(picks[0]["detail"], c.detail);
    }
}

TEST(ScanScoring, PicksKeepTheirSpacing) {
    struct Case {
        size_t second;
        bool picked;
    };
    // After a pick at second 100, 56 .. 145 are blocked.
    const Case cases[] = {{55, true}, {56, false}, {145, false}, {146, true}};
    for (const Case& c : cases) {
        Signal s(300, 0.0);
        s[100] = 5;
        s[c.second] = 4;
        std::vector<double> want = {100.0};
        if (c.picked) want.push_back(static_cast<double>(c.second));
        std::sort(want.begin(), want.end());
        EXPECT_EQ(times_of(pick(s)), want) << c.second;
    }
}

TEST(ScanScoring, PicksAreFoundByScoreAndReturnedByTime) {
    Signal s(400, 0.0);
    s[300] = 9.1 / 1.6;
    s[200] = 10.0 / 1.6;
    s[50] = 6.0 / 1.6;
    s[120] = 7.0 / 1.6;
    Json picks = pick(s, 3, 12.5, {{130, {"pog", "lol"}}});
    EXPECT_EQ(times_of(picks), (std::vector<double>{132.5, 212.5, 312.5}));  // second 50 lost to the limit
    EXPECT_EQ(picks[0]["words"], Json::array({"pog", "lol"}));               // slot of 132.5 is 130
    EXPECT_EQ(picks[1]["words"], Json::array());
    EXPECT_EQ(picks[0].dump(), R"({"time":132.5,"score":7.0,"source":"scan","detail":"moment","words":["pog","lol"]})");

    EXPECT_TRUE(pick(s, 0).empty());
    EXPECT_EQ(pick(s, 100).size(), 4u);  // the threshold ends it, not the limit
}

TEST(ScanScoring, SlotKeys) {
    EXPECT_EQ(slot_key(123.7), 120);
    EXPECT_EQ(slot_key(9.99), 0);
    EXPECT_EQ(slot_key(22.5), 20);
    EXPECT_EQ(slot_key(99.5), 90);
    EXPECT_EQ(slot_key(150.0), 150);
}

// Sixty seconds of digital silence. With the loudness means taken over the
// seconds inside the section, nothing stands out and nothing is picked.
TEST(ScanScoring, SilenceGivesNoMoment) {
    const Signal loud(60, -140.0);
    Signal audio_z = audio_score(loud);
    EXPECT_EQ(audio_z, Signal(60, 0.0));
    Signal zero(60, 0.0);
    EXPECT_TRUE(pick_moments(combined_score(audio_z, zero, zero, 0.0), audio_z, zero, zero, 0, {}, 8).empty());
}

// The same silence scored with a mean whose missing neighbours count as 0:
// both end seconds look loud and two moments come out of nothing. The
// picking itself is checked on these numbers.
TEST(ScanScoring, ZeroPaddedLoudnessMakesTheEdgesLoud) {
    const Signal loud(60, -140.0);
    Signal audio_z = _zscore(_smooth(loud, 3), 240);
    for (size_t i = 0; i < 60; ++i) EXPECT_EQ(audio_z[i], (i == 0 || i == 59) ? 8.0 : 0.0) << i;
    Signal zero(60, 0.0);
    Signal score = combined_score(audio_z, zero, zero, 0.0);
    for (size_t i = 0; i < 60; ++i) EXPECT_NEAR(score[i], (i <= 2 || i >= 57) ? 1.6 : 0.0, 1e-12) << i;
    Json picks = pick_moments(score, audio_z, zero, zero, 0, {}, 8);
    ASSERT_EQ(picks.size(), 2u);
    const double first = picks[0]["time"], second = picks[1]["time"];
    EXPECT_LE(first, 2);
    EXPECT_GE(second, 57);
    for (const Json& m : picks) {
        EXPECT_EQ(m["score"], 2.6);
        const double t = m["time"];
        EXPECT_EQ(m["detail"], (t == 0 || t == 59) ? "loud" : "moment");
    }
}

// A wavering floor with one loud burst: the burst is picked, the section's
// first and last seconds are not (a zero-padded mean would pick them too).
TEST(ScanScoring, LoudBurstIsPickedAndTheEdgesAreNot) {
    Signal loud(300);
    for (size_t i = 0; i < loud.size(); ++i) loud[i] = -45 + 0.6 * std::sin(0.7 * static_cast<double>(i));
    for (size_t i = 100; i < 104; ++i) loud[i] = -17;
    Signal zero(300, 0.0);
    Signal audio_z = audio_score(loud);
    Json picks = pick_moments(combined_score(audio_z, zero, zero, 0.0), audio_z, zero, zero, 1000.0, {}, 8);
    ASSERT_EQ(picks.size(), 1u) << picks.dump();
    EXPECT_NEAR(picks[0]["time"].get<double>(), 1101.5, 3);
    EXPECT_EQ(picks[0]["detail"], "loud");

    Signal padded_z = _zscore(_smooth(loud, 3), 240);
    std::vector<double> padded =
        times_of(pick_moments(combined_score(padded_z, zero, zero, 0.0), padded_z, zero, zero, 1000.0, {}, 8));
    ASSERT_EQ(padded.size(), 3u);
    EXPECT_LE(padded.front(), 1002.0);
    EXPECT_GE(padded.back(), 1297.0);
}
