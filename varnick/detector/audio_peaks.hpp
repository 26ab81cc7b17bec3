#pragma once
#include <deque>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "varnick/detector/moment.hpp"

namespace varnick {

// Audio-peak detector of one channel: measures the loudness of each recorded
// segment in half-second windows and hands on an "audio" moment when the
// newest ten seconds hold a run of loud windows. Calls are serialised per
// detector; the moment sink runs on the feeding thread, outside that lock.
class AudioPeaks {
public:
    struct Level {
        double time;   // wall-clock start of the half-second window
        double level;  // dBFS
    };

    static constexpr size_t MAX_LEVELS = 1200;
    static constexpr int SAMPLE_RATE = 8000;
    static constexpr size_t WINDOW = 4000;        // samples: half a second
    static constexpr double FFMPEG_TIMEOUT = 30.0;

    AudioPeaks(SensitivityFn sensitivity_fn, MomentFn on_moment);

    // Decodes the segment's sound with FFmpeg (at most 30 seconds), appends its
    // levels and evaluates once. A segment that cannot be decoded, or FFmpeg
    // missing, changes nothing. Errors of the sensitivity getter or the moment
    // sink pass on to the caller.
    void feed_segment(const std::filesystem::path& path, double wall_start);

    // The measuring step of feed_segment on raw signed 16-bit little-endian
    // mono samples at 8000 Hz: appends one level per whole window, then
    // evaluates (also when no whole window was present).
    void feed_pcm(std::string_view s16le, double wall_start);

    // Appends levels as they are and evaluates once (the step after measuring).
    void feed_levels(const std::vector<Level>& levels);

    // The FFmpeg command (`ffmpeg` is the executable) that decodes `path`.
    static std::vector<std::string> decode_command(const std::string& ffmpeg, const std::filesystem::path& path);

    // Level of one window of float samples: 20·log10(RMS + 1e-9), RMS in float.
    static double window_level(const float* samples, size_t n);

    std::vector<Level> levels() const;
    double last_fire() const;

private:
    // Evaluation; returns the moment to hand on, or null. Needs the lock.
    Json scan_locked();
    void append_locked(double time, double level);

    SensitivityFn sensitivity_fn_;
    MomentFn on_moment_;
    mutable std::mutex lock_;
    std::deque<Level> levels_;
    double last_fire_ = 0.0;
};

}  // namespace varnick
