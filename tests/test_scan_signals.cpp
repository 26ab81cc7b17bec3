// Rolling statistics of the scan signals: the moving means and the robust
// rolling score, against worked examples and against brute force.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "varnick/scanner/signals.hpp"

using namespace varnick;

namespace {

// A size mismatch ends only this helper, before the loop can read past the end of got; the calling
// test goes on. A tol of 0 asks for exact equality.
void expect_signal(const Signal& got, const Signal& want, double tol, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " at " << i;
}

// The "same"-length part of the full convolution of x with k weights of 1/k.
Signal brute_smooth(const Signal& x, int k) {
    // The lengths are signed so that m - j below can go negative and be tested; with size_t it
    // would wrap to a huge value.
    const long n = static_cast<long>(x.size());
    if (k <= 1 || n < k) return x;
    const long full = n + k - 1;
    Signal conv(static_cast<size_t>(full), 0.0);
    for (long m = 0; m < full; ++m)
        for (long j = 0; j < n; ++j)
            if (m - j >= 0 && m - j < k) conv[static_cast<size_t>(m)] += x[static_cast<size_t>(j)] * (1.0 / k);
    // Starting at (k - 1) / 2 centres the window. With k = 4 the offset is 1, so output i is
    // conv[i + 1], the sum over x[i - 2 .. i + 1].
    const long off = (k - 1) / 2;
    return Signal(conv.begin() + off, conv.begin() + off + n);
}

// Uses the same neighbours as brute_smooth but divides by how many of them exist. For {4, 8, 0, 4,
// 0} and k = 4, position 0 covers -2 .. 1, finds 4 and 8, and gives 12 / 2 = 6, where brute_smooth
// gives 12 / 4 = 3.
Signal brute_smooth_inside(const Signal& x, int k) {
    const long n = static_cast<long>(x.size());
    if (k <= 1 || n < k) return x;
    Signal out;
    for (long i = 0; i < n; ++i) {
        double sum = 0;
        int count = 0;
        for (long j = i - k / 2; j < i - k / 2 + k; ++j) {
            if (j < 0 || j >= n) continue;
            sum += x[static_cast<size_t>(j)];
            ++count;
        }
        // The count is at least 1 here, since for k of 2 or more the window holds position i
        // itself.
        out.push_back(sum / count);
    }
    return out;
}

// Takes its argument by value, so the sort leaves the caller's order alone. The vector must not be
// empty: the even branch would read before its start.
double sorted_median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Every sample scored with the statistics of its own block, recomputed from
// scratch with a full sort.
Signal brute_zscore(const Signal& x, int window) {
    const long n = static_cast<long>(x.size());
    const long half = window / 2;
    Signal out(x.size());
    for (long j = 0; j < n; ++j) {
        // Samples 10 to 19 share block start 10 and so one window, [10 - half, 10 + half), cut to
        // the signal. With a half of at least 1 it holds x[i] and is never empty.
        const long i = j - j % 10;
        const long a = std::max(0L, i - half), b = std::min(n, i + half);
        std::vector<double> w(x.begin() + a, x.begin() + b);
        const double med = sorted_median(w);
        // The median is already taken, so the window can be overwritten with the distances from
        // it.
        for (double& v : w) v = std::fabs(v - med);
        // 1.4826 scales the median deviation to a standard deviation for normal data. The small
        // addend keeps the divisor above zero when more than half of the window is equal.
        const double s = 1.4826 * sorted_median(w) + 0.000001;
        out[static_cast<size_t>(j)] = std::min(8.0, std::max(-3.0, (x[static_cast<size_t>(j)] - med) / s));
    }
    return out;
}

}  // namespace

TEST(ScanSignals, MovingMeanWorkedExamples) {
    struct Case {
        Signal x;
        int k;
        Signal want;
    };
    const Case cases[] = {
        {{3, 3, 3, 3, 3}, 3, {2, 3, 3, 3, 2}},   // missing neighbours count as 0
        {{0, 0, 6, 0, 0, 0}, 3, {0, 2, 2, 2, 0, 0}},
        {{4, 8, 0, 4, 0}, 4, {3, 3, 4, 3, 1}},   // even k: i - 2 .. i + 1
        {{1, 2}, 3, {1, 2}},                     // shorter than k: unchanged
        {{5, -1, 7}, 1, {5, -1, 7}},
        {{5, -1, 7}, 0, {5, -1, 7}},
        {{3, 3, 3}, 3, {2, 3, 2}},               // n = k is smoothed
        {{}, 3, {}},
        {{-30, -30, -30, -30}, 3, {-20, -30, -30, -20}},  // a steady level drifts toward 0 at both ends
    };
    for (const Case& c : cases) expect_signal(_smooth(c.x, c.k), c.want, 1e-12, "k=" + std::to_string(c.k));
}

TEST(ScanSignals, InsideMeanKeepsTheEndsOfASteadyLevel) {
    // Dividing by the neighbours present gives -60 / 2 = -30 at the ends, where _smooth gives -60
    // / 3 = -20.
    expect_signal(_smooth_inside({-30, -30, -30, -30}, 3), {-30, -30, -30, -30}, 1e-12, "steady");
    expect_signal(_smooth_inside({4, 8, 0, 4, 0}, 4), {6, 4, 4, 3, 4.0 / 3.0}, 1e-12, "even k");
    expect_signal(_smooth_inside({0, 0, 6, 0, 0, 0}, 3), {0, 2, 2, 2, 0, 0}, 1e-12, "inner values as _smooth");
    expect_signal(_smooth_inside({1, 2}, 3), {1, 2}, 0, "short");
}

TEST(ScanSignals, RobustScoreOfARampUsesOneWindowPerBlock) {
    Signal ramp;
    for (int i = 0; i < 25; ++i) ramp.push_back(i);
    // The first block uses ramp[0 .. 4]: median 2, deviation 1, so sample 0 scores -2 / 1.4826 =
    // -1.349. The second uses 5 .. 14: median 9.5, deviation 2.5, so sample 10 scores 0.5 / 3.7065
    // = 0.1349. Hence the drop from 4.7214 between the blocks.
    const Signal want = {-1.349,  -0.6745, 0,      0.6745, 1.349,  2.0235, 2.698,  3.3725, 4.0469,
                         4.7214,  0.1349,  0.4047, 0.6745, 0.9443, 1.2141, 1.4839, 1.7537, 2.0235,
                         2.2933,  2.5631,  0.1349, 0.4047, 0.6745, 0.9443, 1.2141};
    expect_signal(_zscore(ramp, 10), want, 0.00005, "ramp");
}

TEST(ScanSignals, RobustScoreEdgeCases) {
    Signal spikes(30, 0.0);
    spikes[12] = 5;
    spikes[27] = -5;
    Signal want(30, 0.0);
    want[12] = 8;   // clipped at the top
    want[27] = -3;  // and at the bottom
    // Each window holds at most one spike among zeros, so median and deviation are 0 and the
    // divisor is 0.000001. A spike of 5 then scores 5 million before the clip.
    expect_signal(_zscore(spikes, 20), want, 0, "spikes over a zero deviation");

    expect_signal(_zscore(Signal(37, -140.0), 240), Signal(37, 0.0), 0, "constant");
    EXPECT_TRUE(_zscore({}, 240).empty());

    // Shorter than a block: one block, statistics from x[0 .. half - 1] = 1, 2, 3.
    const double s = 1.4826 + 0.000001;
    // The last sample would score 98 / s, about 66, and is clipped to 8.
    expect_signal(_zscore({1, 2, 3, 4, 100}, 6), {-1 / s, 0, 1 / s, 2 / s, 8}, 1e-12, "short");

    // Windows too small for any statistics leave zeros.
    expect_signal(_zscore({1, 9, 4}, 1), {0, 0, 0}, 0, "window 1");
}

TEST(ScanSignals, MovingMeansMatchBruteForceOnRandomSignals) {
    std::mt19937 gen(7);
    // The range of k takes in -1, 0 and 1, which return the signal unchanged, and lengths start at
    // 0 for the empty signal.
    std::uniform_int_distribution<int> len(0, 400), kd(-1, 8);
    std::normal_distribution<double> val(-40, 12);
    for (int round = 0; round < 300; ++round) {
        Signal x(static_cast<size_t>(len(gen)));
        for (double& v : x) v = val(gen);
        const int k = kd(gen);
        const std::string what = "round " + std::to_string(round) + " n=" + std::to_string(x.size()) +
                                 " k=" + std::to_string(k);
        expect_signal(_smooth(x, k), brute_smooth(x, k), 1e-9, what);
        expect_signal(_smooth_inside(x, k), brute_smooth_inside(x, k), 1e-9, what);
    }
}

TEST(ScanSignals, RobustScoreMatchesBruteForceOnRandomSignals) {
    std::mt19937 gen(11);
    // Windows start at 2 because a half of 0 would hand sorted_median an empty vector. They may
    // also exceed the signal, which tests the cut at both ends.
    std::uniform_int_distribution<int> len(0, 900), wd(2, 400), kind(0, 2);
    std::normal_distribution<double> val(0, 3);
    std::uniform_int_distribution<int> small(0, 3);
    for (int round = 0; round < 200; ++round) {
        Signal x(static_cast<size_t>(len(gen)));
        const int how = kind(gen);
        for (double& v : x) {
            if (how == 0) v = val(gen);                        // all distinct
            else if (how == 1) v = small(gen);                 // many ties: even medians, zero deviations
            else v = small(gen) == 0 ? val(gen) * 20 : 0.0;    // sparse spikes
        }
        const int window = wd(gen);
        const std::string what = "round " + std::to_string(round) + " n=" + std::to_string(x.size()) +
                                 " window=" + std::to_string(window);
        expect_signal(_zscore(x, window), brute_zscore(x, window), 1e-9, what);
    }
}

TEST(ScanSignals, InputIsNeverChanged) {
    const Signal x = {1, 5, 2, 8, 3, 9, 4, 7, 6, 0, 11, 12};
    // The copy is not const, so a function that took it by plain reference and wrote to it would
    // show up in the comparison with x.
    Signal copy = x;
    (void)_smooth(copy, 3);
    (void)_smooth_inside(copy, 4);
    (void)_zscore(copy, 6);
    (void)clip(copy, 2, 5);
    EXPECT_EQ(copy, x);
    expect_signal(clip(x, 2, 5), {2, 5, 2, 5, 3, 5, 4, 5, 5, 2, 5, 5}, 0, "clip");
}
