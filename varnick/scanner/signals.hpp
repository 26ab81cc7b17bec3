#pragma once
// Rolling statistics over the per-second signals of a scan. A signal holds one
// number per second of the scanned section. Pure functions: no state, the
// input is never changed; called on the scanner thread.
#include <cstddef>
#include <vector>

namespace varnick {

using Signal = std::vector<double>;

// Moving mean over `k` samples: output i is the sum of inputs
// i - k/2 .. i - k/2 + k - 1 divided by `k`, samples outside the signal
// counting as 0 (so both ends are pulled toward 0). An even `k` reaches one
// sample further back than forward (k = 4: i - 2 .. i + 1). When k <= 1 or
// the signal is shorter than `k`, the input is returned as it is.
Signal _smooth(const Signal& x, int k);

// The same window as _smooth, but each output is the mean of the samples of
// its window that lie inside the signal, so the ends are not pulled toward 0.
// The loudness uses it: a level in decibels pulled toward 0 would make the
// first and last seconds of every section look loud. Same early return.
Signal _smooth_inside(const Signal& x, int k);

// Robust rolling score, in blocks of 10 samples. For the block starting at i
// the statistics come from x[max(0, i - window/2) .. min(n, i + window/2) - 1]:
// med = median, s = 1.4826 * median(|x - med|) + 1e-6, and each sample j of
// the block scores (x[j] - med) / s. Results are clipped to -3 .. 8. A window
// below 2 leaves no statistics: every score is then 0.
Signal _zscore(const Signal& x, int window);

// Each element limited to lo .. hi.
Signal clip(const Signal& x, double lo, double hi);

// Median of `v` (mean of the two middle values for an even count); reorders
// `v`. `v` must not be empty.
double median_in_place(std::vector<double>& v);

}  // namespace varnick
