/*
 * Measures how loud recorded sound is and looks for a loud stretch that stands out from what came
 * before it. A segment runs through feed_segment, feed_pcm and feed_levels, and the later two
 * steps can also be entered directly. Levels gather in a bounded queue whose older part gives a
 * median baseline, against which the newest part is compared. The queue and the last firing time
 * share one mutex, and a found moment goes to the sink after that mutex is released.
 */
#include "varnick/detector/audio_peaks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "varnick/config/config.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;

namespace varnick {
namespace {

// The threshold in decibels when the getter gives nothing usable.
double default_sensitivity() { return DEFAULTS().at("audio_sensitivity").get<double>(); }

constexpr size_t MIN_LEVELS = 240;  // two minutes of sound before any evaluation
constexpr size_t RECENT = 20;       // the newest ten seconds
constexpr int MIN_RUN = 3;
constexpr double MIN_SPACING = 30.0;

}  // namespace

AudioPeaks::AudioPeaks(SensitivityFn sensitivity_fn, MomentFn on_moment)
    : sensitivity_fn_(std::move(sensitivity_fn)), on_moment_(std::move(on_moment)) {}

std::vector<std::string> AudioPeaks::decode_command(const std::string& ffmpeg, const fs::path& path) {
    // The file is named through the "file:" protocol with its absolute path, so
    // no name can be taken for another protocol or an option.
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) abs = path;
    // The rate, channel count and sample format must match what feed_pcm reads, since raw output
    // has no header that would show a difference.
    return ffmpeg_command(
        ffmpeg, {"-i", "file:" + abs.string(), "-vn", "-ac", "1", "-ar", "8000", "-f", "s16le", "pipe:1"}, false);
}

void AudioPeaks::feed_segment(const fs::path& path, double wall_start) {
    RunResult r;
    try {
        std::vector<std::string> argv = decode_command(find_ffmpeg(), path);
        RunOptions opts;
        opts.timeout = FFMPEG_TIMEOUT;
        opts.capture_err = false;  // the error output is never read
        opts.creation_flags = NO_WINDOW;
        r = run_process(argv, opts);
    } catch (...) {
        return;  // no FFmpeg, or it could not be started: the segment is skipped
    }
    // A timeout discards even the part already decoded, so a run that was cut off adds no levels.
    if (r.timed_out || r.out.empty()) return;
    feed_pcm(r.out, wall_start);
}

double AudioPeaks::window_level(const float* x, size_t n) {
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) acc[k] += x[i + k] * x[i + k];
    for (; i < n; ++i) acc[i % 8] += x[i] * x[i];
    float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    // The added 1e-9 keeps the logarithm finite: silence gives 20 · log10(1e-9), which is -180 dB,
    // and so does an empty window.
    float rms = std::sqrt(sum / static_cast<float>(n == 0 ? 1 : n)) + 1e-9f;
    return 20.0 * std::log10(static_cast<double>(rms));
}

void AudioPeaks::feed_pcm(std::string_view pcm, double wall_start) {
    const size_t samples = pcm.size() / 2;
    const size_t windows = samples / WINDOW;
    std::vector<Level> out;
    out.reserve(windows);
    float buf[WINDOW];
    const auto* bytes = reinterpret_cast<const unsigned char*>(pcm.data());
    for (size_t w = 0; w < windows; ++w) {
        const size_t first = w * WINDOW;
        const unsigned char* p = bytes + first * 2;
        for (size_t k = 0; k < WINDOW; ++k) {
            int16_t v = static_cast<int16_t>(static_cast<uint16_t>(p[2 * k] | (p[2 * k + 1] << 8)));
            buf[k] = static_cast<float>(v) / 32768.0f;
        }
        out.push_back(Level{wall_start + static_cast<double>(first) / SAMPLE_RATE, window_level(buf, WINDOW)});
    }
    feed_levels(out);
}

void AudioPeaks::append_locked(double time, double level) {
    if (levels_.size() >= MAX_LEVELS) levels_.pop_front();
    levels_.push_back(Level{time, level});
}

void AudioPeaks::feed_levels(const std::vector<Level>& levels) {
    Json moment;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (const Level& l : levels) append_locked(l.time, l.level);
        moment = scan_locked();
    }
    if (!moment.is_null()) on_moment_(moment);
}

Json AudioPeaks::scan_locked() {
    const size_t n = levels_.size();
    if (n < MIN_LEVELS) return nullptr;
    std::vector<double> older;
    older.reserve(n - RECENT);
    // The newest RECENT windows stay out of the baseline, so a peak does not raise its own
    // threshold. With 240 levels, 220 go into the median.
    for (size_t i = 0; i + RECENT < n; ++i) older.push_back(levels_[i].level);
    const size_t m = older.size();
    std::nth_element(older.begin(), older.begin() + m / 2, older.end());
    double base = older[m / 2];
    // nth_element puts only position m / 2 in its sorted place, with nothing larger before it. For
    // an even count the other middle value is therefore the maximum of the front half.
    if (m % 2 == 0) {
        double lower = *std::max_element(older.begin(), older.begin() + m / 2);
        base = (lower + base) / 2.0;
    }
    const double thresh = base + usable_sensitivity(sensitivity_fn_(), default_sensitivity());

    int run = 0;
    const Level* best = nullptr;
    for (size_t i = n - RECENT; i < n; ++i) {
        const Level& l = levels_[i];
        if (l.level >= thresh) {
            ++run;
            // Runs are counted within the newest windows only, and the peak is taken from the
            // third loud window of a run onward.
            if (run >= MIN_RUN && (!best || l.level > best->level)) best = &l;
        } else {
            run = 0;
        }
    }
    // The same peak stays among the newest windows over several feeds, and the spacing keeps it
    // from firing again.
    if (!best || !(best->time - last_fire_ > MIN_SPACING)) return nullptr;
    last_fire_ = best->time;
    const double s = usable_sensitivity(sensitivity_fn_(), default_sensitivity());
    const double above = best->level - base;
    // A peak exactly s above the baseline scores 5.0. With s = 10 and a peak 15 dB above, the
    // score is 7.5.
    return make_moment(Json(best->time - 2.0), Json(moment_score(above / s * 5.0)), "audio",
                       "audio +" + fixed(above, 0) + " dB");
}

std::vector<AudioPeaks::Level> AudioPeaks::levels() const {
    std::lock_guard<std::mutex> g(lock_);
    return {levels_.begin(), levels_.end()};
}

double AudioPeaks::last_fire() const {
    std::lock_guard<std::mutex> g(lock_);
    return last_fire_;
}

}  // namespace varnick
