/*
 * Feeds an audio peak detector with made-up levels, raw samples and decoded segments, and checks
 * which moments it reports. Fixture's callbacks supply the sensitivity and collect the moments;
 * the tests take the number of sensitivity calls as the number of evaluations. A typical case lays
 * down 220 quiet half-second levels as the baseline and then 20 recent ones with a loud run in
 * them, 240 in all, with the times running on from one feed to the next. Later tests put a shell
 * script in ffmpeg's place, and the final one decodes sound made by the real program.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "tests/support/test_support.hpp"
#include "tests/support/tools_at.hpp"
#include "varnick/config/config.hpp"
#include "varnick/detector/audio_peaks.hpp"
#include "varnick/platform/process.hpp"

using namespace varnick;
namespace fs = std::filesystem;

namespace {

// At this size a double still holds half seconds exactly, so the tests can compare times with
// EXPECT_EQ.
constexpr double T0 = 1'700'000'000.0;
using Level = AudioPeaks::Level;

// The callbacks hold `this`, so a Fixture must stay where it was built. `peaks` comes last, so
// that the members its callbacks use exist before it and outlive it.
struct Fixture {
    double sens = 9.0;
    int sens_calls = 0;
    std::vector<Json> moments;
    AudioPeaks peaks{[this] {
                         ++sens_calls;
                         return sens;
                     },
                     [this](const Json& m) { moments.push_back(m); }};

    // `n` levels at `db`, continuing the half-second time line from `t`.
    static std::vector<Level> flat(double t, size_t n, double db) {
        std::vector<Level> v;
        for (size_t i = 0; i < n; ++i) v.push_back({t + 0.5 * static_cast<double>(i), db});
        return v;
    }
    // A history of 220 levels at -40 dB, then 20 recent windows at -40 dB plus
    // the given offsets (index in the recent ten seconds -> dB above -40).
    void history_and_recent(const std::vector<std::pair<int, double>>& loud, double t = T0) {
        // These 220 levels are too few for an evaluation, so the second feed, which completes the
        // 240, brings the only one. 220 windows of 0.5 s put its start at t + 110.
        peaks.feed_levels(flat(t, 220, -40.0));
        auto recent = flat(t + 110.0, 20, -40.0);
        for (auto [i, above] : loud) recent[static_cast<size_t>(i)].level = -40.0 + above;
        peaks.feed_levels(recent);
    }
};

// Low byte first. The cast to unsigned comes before the shift, so -32768 becomes 0x8000 and the
// bytes 00 80.
std::string pcm(const std::vector<int16_t>& s) {
    std::string out;
    for (int16_t v : s) {
        out += static_cast<char>(static_cast<uint16_t>(v) & 0xFF);
        out += static_cast<char>(static_cast<uint16_t>(v) >> 8);
    }
    return out;
}

}  // namespace

using varnick::test::ToolsAt;

// Levels follow the root mean square: full scale is 0 dB, and a sine of half amplitude is about
// -9.03 dB. Silence must give the floor of -180 and not minus infinity.
TEST(AudioPeaks, WindowLevels) {
    std::vector<float> silence(4000, 0.0f), square(4000), half_sine(4000);
    for (size_t i = 0; i < 4000; ++i) {
        // The largest positive 16-bit sample is 32767, a little under 1.0, which the tolerance of
        // 0.001 dB absorbs.
        square[i] = (i % 2) ? -1.0f : 32767.0f / 32768.0f;
        // 400 Hz at 8000 samples a second is 20 samples a cycle, so 4000 samples hold 200 whole
        // cycles and no cut-off part shifts the mean.
        half_sine[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 400.0 * static_cast<double>(i) / 8000.0));
    }
    EXPECT_NEAR(AudioPeaks::window_level(silence.data(), 4000), -180.0, 1e-3);
    EXPECT_NEAR(AudioPeaks::window_level(square.data(), 4000), 0.0, 1e-3);
    EXPECT_NEAR(AudioPeaks::window_level(half_sine.data(), 4000), 20 * std::log10(0.5 / std::sqrt(2.0)), 1e-3);
}

TEST(AudioPeaks, SamplesBecomeHalfSecondLevels) {
    // A window is 4000 samples of two bytes. 79,999 samples fill 19 windows and leave 3,999 over;
    // 8,001 bytes are one window and half a sample.
    struct Case { size_t bytes; size_t levels; };
    const Case cases[] = {
        {79'999 * 2, 19},  // the incomplete last window is dropped
        {80'000 * 2, 20},
        {3'999 * 2, 0},
        {8'001, 1},        // a stray last byte is no sample
    };
    for (const auto& c : cases) {
        Fixture f;
        f.peaks.feed_pcm(std::string(c.bytes, '\0'), T0);
        auto lv = f.peaks.levels();
        ASSERT_EQ(lv.size(), c.levels) << c.bytes;
        for (size_t i = 0; i < lv.size(); ++i) {
            // A level carries the time at which its window starts, counted from the time given
            // with the samples.
            EXPECT_EQ(lv[i].time, T0 + 0.5 * static_cast<double>(i));
            EXPECT_NEAR(lv[i].level, -180.0, 1e-3);
        }
    }
    // Sample values are signed little-endian: full scale both ways is 0 dB.
    Fixture f;
    // Swapped bytes would show: 32767 is stored as FF 7F, which read the other way round is -129,
    // far below full scale.
    std::vector<int16_t> s(4000);
    for (size_t i = 0; i < s.size(); ++i) s[i] = (i % 2) ? int16_t(-32768) : int16_t(32767);
    f.peaks.feed_pcm(pcm(s), T0);
    ASSERT_EQ(f.peaks.levels().size(), 1u);
    EXPECT_NEAR(f.peaks.levels()[0].level, 0.0, 1e-3);
}

TEST(AudioPeaks, EvaluationNeeds240LevelsAndRunsEvenWithoutNewLevels) {
    Fixture f;
    f.peaks.feed_levels(Fixture::flat(T0, 219, -40.0));
    // Starts at 219 * 0.5 = 109.5 s, right after the first feed.
    f.peaks.feed_levels(Fixture::flat(T0 + 109.5, 20, 0.0));  // 239 levels, very loud
    EXPECT_TRUE(f.moments.empty());
    // Quiet levels would leave the moments empty too; the untouched counter shows that no
    // evaluation took place.
    EXPECT_EQ(f.sens_calls, 0);
    f.peaks.feed_pcm(std::string(3'999 * 2, '\0'), T0 + 119.5);  // no level: still nothing
    EXPECT_EQ(f.sens_calls, 0);
    f.peaks.feed_levels(Fixture::flat(T0 + 119.5, 1, 0.0));       // the 240th
    ASSERT_EQ(f.moments.size(), 1u);
    int calls = f.sens_calls;
    // One sample short of a window, so nothing is added to the history, yet the counter must go
    // up.
    f.peaks.feed_pcm(std::string(3'999 * 2, '\0'), T0 + 120.0);  // evaluated once more
    EXPECT_EQ(f.sens_calls, calls + 1);
}

// The run has to reach three loud windows, and only windows from the third on can be chosen. Among
// those the loudest wins, the earlier one on a tie. That is why 30, 40, 35 gives the 35: the 40
// was only the second of its run.
TEST(AudioPeaks, RunsThresholdsAndTheChosenWindow) {
    // Recent windows (index -> dB above a -40 dB baseline), sensitivity, and the
    // expected best index (-1: no moment), detail and score.
    struct Case {
        const char* what;
        std::vector<std::pair<int, double>> loud;
        double sens;
        // An index into the 20 recent windows, so index 7 stands for the time T0 + 110 + 3.5.
        int best;
        // The number is rounded to whole dB, with a half going to the even neighbour: 12.5 gives
        // 12 and 13.5 gives 14.
        const char* detail;
        // The expected values fit 5 * dB / sensitivity, rounded to one decimal and capped at 10.
        // With sensitivity 9, 15 dB gives 8.33, so 8.3, and 20 dB gives 11.1, so 10.
        double score;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"two loud windows never emit", {{5, 20}, {6, 20}}, 9.0, -1, "", 0},
        {"three emit with the third", {{5, 20}, {6, 20}, {7, 20}}, 9.0, 7, "audio +20 dB", 10.0},
        {"a broken run starts again", {{3, 20}, {4, 20}, {6, 20}, {7, 20}}, 9.0, -1, "", 0},
        {"30, 40, 35: the third is chosen", {{2, 30}, {3, 40}, {4, 35}}, 9.0, 4, "audio +35 dB", 10.0},
        {"equal levels: the earlier stays", {{2, 15}, {3, 15}, {4, 15}, {5, 15}}, 9.0, 4, "audio +15 dB", 8.3},
        {"a louder later window wins", {{2, 15}, {3, 15}, {4, 15}, {5, 16}}, 9.0, 5, "audio +16 dB", 8.9},
        {"level equal to the threshold is loud", {{0, 9}, {1, 9}, {2, 9}}, 9.0, 2, "audio +9 dB", 5.0},
        {"just under the threshold is quiet", {{0, 8.999}, {1, 9}, {2, 9}}, 9.0, -1, "", 0},
        {"12.5 dB is written 12", {{10, 12.5}, {11, 12.5}, {12, 12.5}}, 9.0, 12, "audio +12 dB", 6.9},
        {"13.5 dB is written 14", {{10, 13.5}, {11, 13.5}, {12, 13.5}}, 9.0, 12, "audio +14 dB", 7.5},
        {"the last window can be chosen", {{17, 10}, {18, 10}, {19, 11}}, 9.0, 19, "audio +11 dB", 6.1},
        {"sensitivity 0 counts as 9", {{0, 8}, {1, 8}, {2, 8}}, 0.0, -1, "", 0},
        {"negative sensitivity counts as 9", {{0, 9}, {1, 9}, {2, 9}}, -3.0, 2, "audio +9 dB", 5.0},
        {"NaN sensitivity counts as 9", {{0, 9}, {1, 9}, {2, 9}}, nan, 2, "audio +9 dB", 5.0},
        {"a lower sensitivity", {{0, 4}, {1, 4}, {2, 4}}, 4.0, 2, "audio +4 dB", 5.0},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.sens = c.sens;
        f.history_and_recent(c.loud);
        // Checked before moments[0] is touched, which would not exist in these rows.
        if (c.best < 0) {
            EXPECT_TRUE(f.moments.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(f.moments.size(), 1u) << c.what;
        const Json& m = f.moments[0];
        const double best_time = T0 + 110.0 + 0.5 * c.best;
        // The moment is placed two seconds before the chosen window, while last_fire() keeps the
        // window's own time: for index 7, T0 + 111.5 and T0 + 113.5.
        EXPECT_EQ(m["time"].get<double>(), best_time - 2.0) << c.what;
        EXPECT_EQ(m["score"].get<double>(), c.score) << c.what;
        EXPECT_EQ(m["source"], "audio");
        EXPECT_EQ(m["detail"], c.detail) << c.what;
        EXPECT_EQ(m["words"], Json::array());
        EXPECT_EQ(f.peaks.last_fire(), best_time) << c.what;
    }
}

// Four loud windows follow each other in time, but only two lie in the recent part, and the run is
// counted from there.
TEST(AudioPeaks, RunBeforeTheRecentWindowsCountsFromTheirStart) {
    Fixture f;
    auto older = Fixture::flat(T0, 220, -40.0);
    // Two loud levels among 220 leave the median at -40 dB, so the baseline is not what holds the
    // moment back.
    older[218].level = older[219].level = -10.0;  // a run ending just before the recent ten seconds
    f.peaks.feed_levels(older);
    auto recent = Fixture::flat(T0 + 110.0, 20, -40.0);
    recent[0].level = recent[1].level = -10.0;
    f.peaks.feed_levels(recent);
    EXPECT_TRUE(f.moments.empty());
}

TEST(AudioPeaks, BaselineIsTheMedianOfTheOlderHistory) {
    // 110 levels at -40 and 110 at -30: an even count, median -35.
    struct Case { double level; const char* detail; };
    const Case cases[] = {{-26.5, nullptr}, {-26.0, "audio +9 dB"}, {-20.6, "audio +14 dB"}};
    for (const auto& c : cases) {
        Fixture f;
        auto older = Fixture::flat(T0, 220, -40.0);
        // Neither middle value alone would pass: a baseline of -30 would miss the -26.0 case, and
        // one of -40 would let -26.5 through.
        for (size_t i = 0; i < 110; ++i) older[2 * i].level = -30.0;
        f.peaks.feed_levels(older);
        auto recent = Fixture::flat(T0 + 110.0, 20, -40.0);
        recent[0].level = recent[1].level = recent[2].level = c.level;
        f.peaks.feed_levels(recent);
        if (!c.detail) {
            EXPECT_TRUE(f.moments.empty()) << c.level;
            continue;
        }
        ASSERT_EQ(f.moments.size(), 1u) << c.level;
        EXPECT_EQ(f.moments[0]["detail"], c.detail);
    }
}

TEST(AudioPeaks, ThirtySecondsBetweenMoments) {
    Fixture f;
    // The three windows are equally loud, so the third is chosen and the best time is t + 1.0.
    auto loud_at = [&](double t) {  // ten seconds whose windows 0..2 are 20 dB loud
        auto seg = Fixture::flat(t, 20, -40.0);
        for (int i = 0; i < 3; ++i) seg[static_cast<size_t>(i)].level = -20.0;
        f.peaks.feed_levels(seg);
    };
    // Enough quiet history that the loud windows added later stay a small minority and the median
    // remains at -40 dB.
    f.peaks.feed_levels(Fixture::flat(T0 - 300.0, 600, -40.0));
    loud_at(T0);  // best at T0 + 1.0: the first moment of a detector is never held back
    ASSERT_EQ(f.moments.size(), 1u);
    EXPECT_EQ(f.moments[0]["time"].get<double>(), T0 + 1.0 - 2.0);
    EXPECT_EQ(f.peaks.last_fire(), T0 + 1.0);
    // The best time is T0 + 31, exactly 30 s after the last one; the gap has to be longer than
    // that.
    loud_at(T0 + 30.0);  // best exactly 30.0 s later: nothing
    EXPECT_EQ(f.moments.size(), 1u);
    // A moment that was held back must not restart the wait.
    EXPECT_EQ(f.peaks.last_fire(), T0 + 1.0);
    // The best time is T0 + 31.5. Had the held-back one at T0 + 31 been recorded, this would come
    // only half a second later and be dropped as well.
    loud_at(T0 + 30.5);  // 30.5 s later
    ASSERT_EQ(f.moments.size(), 2u);
    EXPECT_EQ(f.peaks.last_fire(), T0 + 31.5);
}

// The time of the moment is recorded before the callback runs, so a callback that throws cannot
// bring the same loud passage back at the next feed.
TEST(AudioPeaks, RefusedOrFailedMomentStillHoldsTheDetectorBack) {
    int calls = 0;
    AudioPeaks peaks([] { return 9.0; }, [&](const Json&) {
        ++calls;
        throw std::runtime_error("engine refused");
    });
    peaks.feed_levels(Fixture::flat(T0, 220, -40.0));
    auto seg = Fixture::flat(T0 + 110.0, 20, -40.0);
    seg[0].level = seg[1].level = seg[2].level = -20.0;
    // The detector does not swallow the callback's exception; whoever feeds it receives it.
    EXPECT_THROW(peaks.feed_levels(seg), std::runtime_error);
    EXPECT_EQ(peaks.last_fire(), T0 + 111.0);
    seg = Fixture::flat(T0 + 120.0, 20, -40.0);
    seg[0].level = seg[1].level = seg[2].level = -20.0;
    // Best at T0 + 121, only 10 s after the failed one, so the callback is not reached and nothing
    // throws. `calls` staying at 1 confirms it.
    EXPECT_NO_THROW(peaks.feed_levels(seg));
    EXPECT_EQ(calls, 1);
}

TEST(AudioPeaks, HistoryIsBoundedAndCarriesOver) {
    Fixture f;
    // 1200 half-second levels, ten minutes, are the most that is kept.
    f.peaks.feed_levels(Fixture::flat(T0, 1200, -40.0));
    f.peaks.feed_levels({{T0 + 600.0, -41.0}});  // the 1201st pushes the oldest out
    auto lv = f.peaks.levels();
    ASSERT_EQ(lv.size(), 1200u);
    // The level at T0 is gone, so the history now starts one window later.
    EXPECT_EQ(lv.front().time, T0 + 0.5);
    EXPECT_EQ(lv.back().level, -41.0);

    // After a long silence the baseline is digital silence: ordinary sound
    // emits, and the previous recording's levels count for the next one.
    Fixture s;
    s.peaks.feed_levels(Fixture::flat(T0, 240, -180.0));
    EXPECT_TRUE(s.moments.empty());
    // A jump of more than an hour in the times clears nothing: the 240 silent levels still form
    // the baseline, and -50 is 130 dB above -180.
    s.peaks.feed_levels(Fixture::flat(T0 + 5000.0, 20, -50.0));  // next recording
    ASSERT_EQ(s.moments.size(), 1u);
    EXPECT_EQ(s.moments[0]["detail"], "audio +130 dB");
    // The cap holds however far above the baseline the sound is.
    EXPECT_EQ(s.moments[0]["score"].get<double>(), 10.0);
}

TEST(AudioPeaks, DecodeArguments) {
    // Mono, 8000 samples a second and signed 16-bit little-endian are what feed_pcm() takes: 4000
    // samples are half a second.
    EXPECT_EQ(AudioPeaks::decode_command("ff", "/rec/ch/seg_000001.ts"),
              (std::vector<std::string>{"ff", "-hide_banner", "-loglevel", "error", "-i", "file:/rec/ch/seg_000001.ts",
                                        "-vn", "-ac", "1", "-ar", "8000", "-f", "s16le", "pipe:1"}));
    // A name that looks like a protocol or an option stays a file.
    auto args = AudioPeaks::decode_command("ff", "http:x.ts");
    // Index 5 is the value after "-i". The "file:" prefix keeps FFmpeg from reading "http:" as a
    // protocol, and a relative name is made absolute first.
    EXPECT_EQ(args[5], "file:" + (fs::current_path() / "http:x.ts").string());
}

TEST(AudioPeaks, WithoutFfmpegNothingHappens) {
    test::TempDir empty_path, empty_base;
    // Both places of the lookup, PATH and BASE_DIR/bin, must come up empty, or an installed ffmpeg
    // would be found.
    ToolsAt tools(empty_path.path().string(), empty_base.path());
    Fixture f;
    f.peaks.feed_levels(Fixture::flat(T0, 240, -40.0));
    // Filling the history has already caused an evaluation, so later counts are compared with this
    // number and not with zero.
    int calls = f.sens_calls;
    EXPECT_NO_THROW(f.peaks.feed_segment(empty_base / "seg_000000.ts", T0 + 120.0));
    EXPECT_EQ(f.peaks.levels().size(), 240u);
    EXPECT_EQ(f.sens_calls, calls);  // no evaluation either
    EXPECT_TRUE(f.moments.empty());
}

// The exit status does not decide, the bytes do. 8000 bytes are exactly one window; 100 bytes give
// no level but still lead to an evaluation; no bytes at all lead to none.
TEST(AudioPeaks, WhateverFfmpegWroteIsUsedAndEmptyOutputIsSkipped) {
    // Stand-in FFmpeg programs in BASE_DIR/bin: each row's script body, and the
    // levels and evaluations that feeding one segment gives.
    struct Case { const char* what; std::string body; size_t levels; int evaluations; };
    const Case cases[] = {
        {"output then failure", "head -c 8000 /dev/zero\nexit 1\n", 1, 1},
        {"nothing written", "exit 0\n", 0, 0},
        {"less than a window", "head -c 100 /dev/zero\n", 0, 1},
    };
    for (const auto& c : cases) {
        test::TempDir base;
        fs::create_directories(base / "bin");
        test::write_script(base / "bin" / "ffmpeg", c.body);
        // The system folders stay on PATH because the script itself needs `head`. Declared after
        // `base`, so the lookup is put back before the folder is removed.
        ToolsAt tools("/usr/bin:/bin", base.path());  // the stand-in in BASE_DIR/bin comes first
        Fixture f;
        f.peaks.feed_levels(Fixture::flat(T0, 240, -40.0));
        int calls = f.sens_calls;
        f.peaks.feed_segment(base / "seg.ts", T0 + 120.0);
        EXPECT_EQ(f.peaks.levels().size(), 240u + c.levels) << c.what;
        // The difference leaves out the evaluation made while the history was filled.
        EXPECT_EQ(f.sens_calls - calls, c.evaluations) << c.what;
    }
}

TEST(AudioPeaks, RunsFfmpegWithExactlyTheDecodeArguments) {
    test::TempDir base;
    fs::create_directories(base / "bin");
    const fs::path log = base / "args.txt";
    // Writes each argument on a line of its own, then one window of silence, so that the call also
    // yields a level.
    test::write_script(base / "bin" / "ffmpeg", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() +
                                                    "'; done\nhead -c 8000 /dev/zero\n");
    ToolsAt tools("/usr/bin:/bin", base.path());  // the stand-in in BASE_DIR/bin comes first
    Fixture f;
    f.peaks.feed_segment(base / "seg_000003.ts", T0);
    std::string expected;
    auto argv = AudioPeaks::decode_command("ffmpeg", base / "seg_000003.ts");
    // Starts at 1 because "$@" in the script does not include the program's name.
    for (size_t i = 1; i < argv.size(); ++i) expected += argv[i] + "\n";
    EXPECT_EQ(test::read_text(log), expected);
    EXPECT_EQ(f.peaks.levels().size(), 1u);
}

// Quiet recorded segments followed by one with a loud passage give exactly
// one moment, at the loudest window of the run.
TEST(AudioPeaks, RealSegmentsGiveOneMoment) {
    REQUIRE_TOOL("ffmpeg");
    test::TempDir dir;
    const std::string tone = "sin(2*PI*440*t)";
    // Makes an MPEG-TS file with AAC sound from an expression for the amplitude over time t.
    auto make = [&](const std::string& name, const std::string& expr, int seconds) {
        RunOptions opts;
        opts.timeout = 60;
        auto r = run_process({test::which("ffmpeg"), "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                              "aevalsrc=" + expr + ":s=16000:d=" + std::to_string(seconds), "-c:a", "aac",
                              "-aac_coder", "fast", "-b:a", "64k", "-f", "mpegts", (dir / name).string()},
                             opts);
        ASSERT_EQ(r.code, 0) << r.err;
    };
    // 60 seconds are 120 windows, so feeding this file twice gives the 240 levels an evaluation
    // needs.
    make("quiet.ts", "0.01*" + tone, 60);
    // Loud from 4 to 6 s, louder in every half second: 0.2, 0.3, 0.4, 0.5.
    make("loud.ts", "if(between(t\\,4\\,6)\\,0.2+0.1*floor((t-4)*2)\\,0.01)*" + tone, 10);

    Fixture f;
    f.peaks.feed_segment(dir / "quiet.ts", T0);
    f.peaks.feed_segment(dir / "quiet.ts", T0 + 60.0);
    ASSERT_EQ(f.peaks.levels().size(), 240u);
    EXPECT_TRUE(f.moments.empty());
    f.peaks.feed_segment(dir / "loud.ts", T0 + 120.0);
    // Quiet sound after the loud passage must not add a second moment.
    f.peaks.feed_segment(dir / "quiet.ts", T0 + 130.0);
    ASSERT_EQ(f.moments.size(), 1u);
    // The loudest half second starts 5.5 s into the file, and the moment lies two seconds before
    // it.
    EXPECT_EQ(f.moments[0]["time"].get<double>(), T0 + 120.0 + 5.5 - 2.0);
    // 20 * log10(0.5 / 0.01) is 33.98 dB. Both are sines, so the ratio of their amplitudes is
    // enough.
    EXPECT_EQ(f.moments[0]["detail"], "audio +34 dB");  // 0.5 against 0.01 amplitude
    EXPECT_EQ(f.moments[0]["score"].get<double>(), 10.0);
}
