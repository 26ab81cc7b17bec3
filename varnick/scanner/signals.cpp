#include "varnick/scanner/signals.hpp"

#include <algorithm>
#include <cmath>

namespace varnick {

namespace {

// The moving mean of _smooth (`inside` false: every sum divided by `k`) and of
// _smooth_inside (`inside` true: divided by the number of window samples that
// lie inside the signal). Both sum the same window.
Signal moving_mean(const Signal& x, int k, bool inside) {
    const long n = static_cast<long>(x.size());
    if (k <= 1 || n < k) return x;
    const long lead = k / 2;
    Signal out(x.size());
    for (long i = 0; i < n; ++i) {
        const long a = std::max(0L, i - lead);
        const long b = std::min(n, i - lead + k);
        double sum = 0.0;
        for (long j = a; j < b; ++j) sum += x[static_cast<size_t>(j)];
        out[static_cast<size_t>(i)] = sum / static_cast<double>(inside ? b - a : k);
    }
    return out;
}

}  // namespace

Signal _smooth(const Signal& x, int k) { return moving_mean(x, k, false); }

Signal _smooth_inside(const Signal& x, int k) { return moving_mean(x, k, true); }

double median_in_place(std::vector<double>& v) {
    const size_t n = v.size();
    const size_t mid = n / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(mid), v.end());
    const double upper = v[mid];
    if (n % 2 == 1) return upper;
    // The lower middle value is the largest of the part before `mid`.
    const double lower = *std::max_element(v.begin(), v.begin() + static_cast<long>(mid));
    return (lower + upper) / 2.0;
}

Signal _zscore(const Signal& x, int window) {
    const size_t n = x.size();
    Signal out(n, 0.0);
    const size_t half = window > 0 ? static_cast<size_t>(window / 2) : 0;
    std::vector<double> scratch;
    scratch.reserve(2 * half);
    for (size_t i = 0; i < n; i += 10) {
        const size_t a = i > half ? i - half : 0;
        const size_t b = std::min(n, i + half);
        const size_t end = std::min(n, i + 10);
        if (a >= b) continue;  // no statistics: the block keeps its zeros
        scratch.assign(x.begin() + static_cast<long>(a), x.begin() + static_cast<long>(b));
        const double med = median_in_place(scratch);
        for (size_t j = a; j < b; ++j) scratch[j - a] = std::fabs(x[j] - med);
        const double s = 1.4826 * median_in_place(scratch) + 0.000001;
        for (size_t j = i; j < end; ++j) out[j] = std::clamp((x[j] - med) / s, -3.0, 8.0);
    }
    return out;
}

Signal clip(const Signal& x, double lo, double hi) {
    Signal out(x.size());
    for (size_t i = 0; i < x.size(); ++i) out[i] = std::clamp(x[i], lo, hi);
    return out;
}

}  // namespace varnick
