/*
 * Checks how pauses in a clip are found and cut out. Raw 16-bit samples become one level per 0.1 s
 * window, levels and word times mark windows as busy, runs of busy windows become the pieces to
 * keep, and word times are then moved onto the shortened clip. The table tests feed these steps
 * with invented levels, so the expected seconds can be worked out on paper. The later tests run
 * silence_cuts on generated files and need ffmpeg. An empty optional means that the clip stays
 * whole.
 */
#include <gtest/gtest.h>

#include "tests/render_support.hpp"
#include "tests/support/tools_at.hpp"
#include "varnick/cutter/silence.hpp"

using namespace varnick;
using namespace varnick::test;
namespace fs = std::filesystem;

namespace {

Json word(double s, double e) { return Json{{"w", "x"}, {"s", s}, {"e", e}}; }

// `n` quiet windows (-60 dB) with loud ones (-10 dB) at the given ranges [a, b).
std::vector<double> levels(size_t n, std::initializer_list<std::pair<size_t, size_t>> loud = {}) {
    std::vector<double> v(n, -60.0);
    for (auto [a, b] : loud)
        for (size_t i = a; i < b && i < n; ++i) v[i] = -10.0;
    return v;
}

std::vector<size_t> busy_list(const std::vector<double>& lv, const Json& words) {
    std::vector<char> b = busy_windows(lv, words);
    std::vector<size_t> out;
    for (size_t i = 0; i < b.size(); ++i)
        if (b[i]) out.push_back(i);
    return out;
}

// An empty `want` stands for no cut, which the code reports as an empty optional and not as an
// empty list. The ASSERT lines leave just this helper, before the loop could index `got` out of
// range.
void expect_pieces(const std::optional<PieceList>& got, const PieceList& want, const std::string& what) {
    if (want.empty()) {
        EXPECT_FALSE(got.has_value()) << what;
        return;
    }
    ASSERT_TRUE(got.has_value()) << what;
    ASSERT_EQ(got->size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR((*got)[i].first, want[i].first, 1e-9) << what << " piece " << i;
        EXPECT_NEAR((*got)[i].second, want[i].second, 1e-9) << what << " piece " << i;
    }
}

}  // namespace

TEST(Silence, WindowLevels) {
    // Digital silence measures -140 dB; a full-scale square wave 0 dB; a
    // trailing part window is ignored.
    std::string pcm(2 * 800, '\0');
    // 800 samples fill one window, 0.1 s at 8000 Hz. Swinging between the two extremes puts the
    // mean square at almost 1, hence 0 dB within 0.001. The low byte goes first, as in s16le.
    for (int i = 0; i < 800; ++i) {
        int16_t v = (i % 2) ? 32767 : -32768;
        pcm.push_back(static_cast<char>(v & 0xff));
        pcm.push_back(static_cast<char>((v >> 8) & 0xff));
    }
    // One sample short of a window and not silent, so a third level would appear if the rest were
    // measured.
    pcm += std::string(2 * 799, '\x01');
    std::vector<double> lv = window_levels(pcm);
    ASSERT_EQ(lv.size(), 2u);
    EXPECT_NEAR(lv[0], -140.0, 1e-9);
    EXPECT_NEAR(lv[1], 0.0, 0.001);
}

TEST(Silence, BusyWindowTable) {
    // The window holding a word's end is marked too: 1.57 s falls in window 15, and an end of
    // exactly 0.1 marks window 1. The even row sorts to -40, -30, -22, -10, so its median is -26
    // and the line is -22; the window at -22 is not above it, the one at -10 is.
    struct Row {
        std::string what;
        std::vector<double> lv;
        Json words;
        std::vector<size_t> busy;
    } rows[] = {
        {"word 1.23-1.57 marks 12 to 15", levels(30), Json::array({word(1.23, 1.57)}), {12, 13, 14, 15}},
        {"word from -0.15 to 0.1 marks 0 and 1", levels(30), Json::array({word(-0.15, 0.1)}), {0, 1}},
        {"word past the end is clipped", levels(12), Json::array({word(1.0, 5.0)}), {10, 11}},
        {"word starting past the end marks nothing", levels(12), Json::array({word(3.0, 5.0)}), {}},
        {"word ending before it starts marks nothing", levels(30), Json::array({word(2.0, 1.0)}), {}},
        {"more than 4 dB over the median", {-30, -30, -30, -26, -25.9, -30}, Json::array(), {4}},
        {"even count: median of the middle two, strictly above the line", {-40, -22, -30, -10}, Json::array(), {3}},
    };
    for (const Row& r : rows) {
        std::vector<size_t> got = busy_list(r.lv, r.words);
        EXPECT_EQ(got, r.busy) << r.what;
    }
}

TEST(Silence, CutTable) {
    // A piece starts 0.15 s before its first busy window and ends 0.05 s after its last one
    // closes. Windows 10 to 29 give 1.0 - 0.15 = 0.85 and 3.0 + 0.05 = 3.05. Quiet windows 30 to
    // 36 make seven and split the piece; 30 to 35 do not. In the last two rows the piece ends at
    // 5.05, so 0.45 s or 0.55 s would go.
    struct Row {
        std::string what;
        std::vector<double> lv;
        Json words;
        double dur;
        PieceList want;  // empty: no cut
    } rows[] = {
        {"uniform level, words 0-2 and 5-8 in 8 s", std::vector<double>(80, -30.0),
         Json::array({word(0.0, 2.0), word(5.0, 8.0)}), 8.0, {{0.0, 2.15}, {4.85, 8.0}}},
        {"all digital silence, no words", std::vector<double>(100, -140.0), Json::array(), 10.0, {}},
        {"sound from start to end", std::vector<double>(100, -30.0), Json::array({word(0.0, 10.0)}), 10.0, {}},
        {"pause of exactly seven windows splits", levels(100, {{10, 30}, {37, 57}}), Json::array(), 10.0,
         {{0.85, 3.05}, {3.55, 5.75}}},
        {"pause of six windows does not", levels(100, {{10, 30}, {36, 56}}), Json::array(), 10.0, {{0.85, 5.65}}},
        {"lone busy window in the middle gives 0.3 s", levels(100, {{50, 51}}), Json::array(), 10.0, {{4.85, 5.15}}},
        {"lone busy window 0 gives (0, 0.15), dropped", levels(100, {{0, 1}}), Json::array(), 10.0, {}},
        {"open piece closed at dur however quiet its end", levels(100, {{90, 95}}), Json::array(), 10.0,
         {{8.85, 10.0}}},
        {"less than a second of windows", levels(9, {{2, 4}}), Json::array(), 1.0, {}},
        {"less than half a second would go", std::vector<double>(60, -30.0), Json::array({word(0.0, 4.9)}), 5.5, {}},
        {"just over half a second goes", std::vector<double>(60, -30.0), Json::array({word(0.0, 4.9)}), 5.6,
         {{0.0, 5.05}}},
    };
    for (const Row& r : rows) expect_pieces(cuts_from_levels(r.lv, r.words, r.dur), r.want, r.what);
}

TEST(Silence, RemapWordsTable) {
    // The second piece starts at 2.0 on the new clip. Word a is clipped at 3.0 and becomes 1.5 to
    // 2.0; b starts at 5.2 - 5.0 + 2.0 = 2.2. Words c and d start outside both pieces and are
    // dropped, although c ends inside one.
    PieceList keep = {{1.0, 3.0}, {5.0, 6.0}};
    Json words = Json::array({Json{{"w", "a"}, {"s", 2.5}, {"e", 3.4}, {"extra", 1}}, Json{{"w", "b"}, {"s", 5.2}, {"e", 5.5}},
                              Json{{"w", "c"}, {"s", 4.0}, {"e", 5.5}}, Json{{"w", "d"}, {"s", -0.1}, {"e", 0.5}}});
    const Json before = words;
    Json out = remap_words(words, keep);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["w"], "a");
    EXPECT_NEAR(out[0]["s"].get<double>(), 1.5, 1e-12);
    EXPECT_NEAR(out[0]["e"].get<double>(), 2.0, 1e-12);
    EXPECT_EQ(out[0]["extra"], 1);  // every field is carried, in its order
    EXPECT_EQ(out[0].begin().key(), "w");
    EXPECT_EQ(out[1]["w"], "b");
    EXPECT_NEAR(out[1]["s"].get<double>(), 2.2, 1e-12);
    EXPECT_NEAR(out[1]["e"].get<double>(), 2.5, 1e-12);
    EXPECT_EQ(words, before);
    EXPECT_TRUE(remap_words(words, {}).empty());
}

TEST(Silence, RealDecodeOfGatedAudio) {
    REQUIRE_TOOL("ffmpeg");
    TempDir t;
    // Half a second of tone every two seconds, digital silence between.
    ffmpeg_run({"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t)*lt(mod(t\\,2)\\,0.5):s=8000:d=8", "-c:a",
                "pcm_s16le", (t / "gated.wav").string()});
    std::optional<PieceList> keep = silence_cuts(t / "gated.wav", 0.0, 8.0, Json::array());
    expect_pieces(keep, {{0.0, 0.55}, {1.85, 2.55}, {3.85, 4.55}, {5.85, 6.55}}, "gated");

    // From 2 s on, for 4 s: the same rhythm, on the clip's own time.
    expect_pieces(silence_cuts(t / "gated.wav", 2.0, 4.0, Json::array()), {{0.0, 0.55}, {1.85, 2.55}}, "offset");

    // The decode arguments as the render runs them.
    std::vector<std::string> args = silence_decode_args(t / "gated.wav", 8, 12.345);
    // Times are written with two decimals. The file: prefix keeps ffmpeg from reading a colon in a
    // path as a protocol.
    std::vector<std::string> want = {"-ss", "8.00",  "-t", "12.35", "-i",    "file:" + (t / "gated.wav").string(),
                                     "-vn", "-ac",   "1",  "-ar",   "8000",  "-f",
                                     "s16le", "pipe:1"};
    EXPECT_EQ(args, want);
}

TEST(Silence, NoCutWithoutUsableAudio) {
    REQUIRE_TOOL("ffmpeg");
    TempDir t;
    make_source(t / "silent.mp4", SourceSpec(3, 160, 90, "testsrc2", ""));
    EXPECT_FALSE(silence_cuts(t / "silent.mp4", 0.0, 3.0, Json::array({word(0.5, 1.0)})));
    EXPECT_FALSE(silence_cuts(t / "missing.mp4", 0.0, 3.0, Json::array()));
    // Shorter than a second of audio.
    ffmpeg_run({"-f", "lavfi", "-i", "sine=d=0.9:sample_rate=8000", "-c:a", "pcm_s16le", (t / "short.wav").string()});
    EXPECT_FALSE(silence_cuts(t / "short.wav", 0.0, 0.9, Json::array({word(0.1, 0.3)})));
    // No FFmpeg to be found: no cut and no error.
    ffmpeg_run({"-f", "lavfi", "-i", "sine=d=4:sample_rate=8000", "-c:a", "pcm_s16le", (t / "tone.wav").string()});
    // A named local lasts to the end of the test, so it still holds during the call below. With
    // ffmpeg present this clip would be cut, since the word keeps just the first 0.45 s.
    ToolsAt none("", t / "nobin");
    EXPECT_FALSE(silence_cuts(t / "tone.wav", 0.0, 4.0, Json::array({word(0.1, 0.3)})));
}
