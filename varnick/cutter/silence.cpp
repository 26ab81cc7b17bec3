/*
 * Finds the quiet stretches of a clip's sound and works out what is left without them.
 * silence_cuts has FFmpeg decode the sound into memory, window_levels turns the samples into one
 * level per tenth of a second, and cuts_from_levels joins the windows that busy_windows marks into
 * kept pieces. remap_words takes such a piece list and moves the caption words to match. An empty
 * optional means that no cuts were decided on.
 */
#include "varnick/cutter/silence.hpp"

#include <algorithm>
#include <cmath>

#include "varnick/config/config.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;

namespace varnick {

namespace {

bool number_at(const Json& w, const char* key, double& out) {
    if (!w.is_object()) return false;
    auto it = w.find(key);
    if (it == w.end() || !it->is_number()) return false;
    out = it->get<double>();
    return true;
}

}  // namespace

std::vector<double> window_levels(std::string_view s16le) {
    const size_t samples = s16le.size() / 2;
    const size_t windows = samples / SILENCE_WINDOW;
    std::vector<double> levels;
    levels.reserve(windows);
    const auto* bytes = reinterpret_cast<const unsigned char*>(s16le.data());
    for (size_t w = 0; w < windows; ++w) {
        float sum = 0.0f;
        const unsigned char* p = bytes + w * SILENCE_WINDOW * 2;
        for (size_t i = 0; i < SILENCE_WINDOW; ++i) {
            // Put together byte by byte, so the machine's own byte order and the buffer's
            // alignment do not matter.
            int16_t v = static_cast<int16_t>(static_cast<uint16_t>(p[2 * i]) | (static_cast<uint16_t>(p[2 * i + 1]) << 8));
            float x = static_cast<float>(v) / 32768.0f;
            sum += x * x;
        }
        float rms = std::sqrt(sum / static_cast<float>(SILENCE_WINDOW));
        // The small addend keeps digital silence finite: log10(0) would be minus infinity, while
        // 0.0000001 gives -140 dB.
        levels.push_back(20.0 * std::log10(static_cast<double>(rms) + 0.0000001));
    }
    return levels;
}

std::vector<char> busy_windows(const std::vector<double>& levels, const Json& words) {
    const size_t n = levels.size();
    std::vector<char> busy(n, 0);
    if (n == 0) return busy;
    std::vector<double> sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
    // The threshold follows the recording's own noise: with a median of -40 dB a window must
    // exceed -36 dB.
    const double loud = median + 4.0;
    for (size_t i = 0; i < n; ++i) busy[i] = levels[i] > loud;
    if (words.is_array()) {
        for (const Json& w : words) {
            double s, e;
            if (!number_at(w, "s", s) || !number_at(w, "e", e)) continue;
            // A word from 1.23 to 1.5 gives a = 12 and b = 16, which marks windows 12 to 15.
            const double a = std::trunc(10.0 * std::max(0.0, s));
            const double b = std::trunc(10.0 * std::max(0.0, e)) + 1.0;
            if (!(b > a) || a >= static_cast<double>(n)) continue;
            // Compared as doubles before the cast, since casting a value too large for size_t is
            // undefined.
            const size_t to = b >= static_cast<double>(n) ? n : static_cast<size_t>(b);
            for (size_t k = static_cast<size_t>(a); k < to; ++k) busy[k] = 1;
        }
    }
    return busy;
}

std::optional<PieceList> cuts_from_levels(const std::vector<double>& levels, const Json& words, double dur,
                                          double min_gap, double pad) {
    const size_t n = levels.size();
    if (n < 10) return std::nullopt;  // less than a second of audio
    const std::vector<char> busy = busy_windows(levels, words);

    PieceList pieces;
    // The start of the piece being spoken; negative while none is open.
    double open = -1.0;
    long idle = 0;
    for (size_t i = 0; i < n; ++i) {
        double t = static_cast<double>(i) / 10.0;
        if (busy[i]) {
            if (open < 0) open = std::max(0.0, t - pad);
            // Any busy window restarts the count, so a pause shorter than min_gap stays inside its
            // piece.
            idle = 0;
        } else if (open >= 0) {
            ++idle;
            double quiet = static_cast<double>(idle) / 10.0;
            if (quiet >= min_gap) {
                // t - quiet is the start of the last busy window. With windows 10 to 19 busy and
                // the default gap and pad, the seventh quiet window (t = 2.6) closes the piece
                // 0.85 to 2.05.
                pieces.emplace_back(open, t - quiet + pad);
                open = -1.0;
                idle = 0;
            }
        }
    }
    // Sound with no long enough pause after it keeps everything up to the clip's end.
    if (open >= 0) pieces.emplace_back(open, dur);

    // Pieces of 0.25 s or less are dropped: a lone busy window at 0 gives only 0 to 0.15 with the
    // default pad.
    PieceList kept;
    for (const Piece& p : pieces)
        if (p.second - p.first > 0.25) kept.emplace_back(p.first, std::min(p.second, dur));
    if (kept.empty()) return std::nullopt;
    double total = 0.0;
    for (const Piece& p : kept) total += p.second - p.first;
    if (total > dur - 0.5) return std::nullopt;
    return kept;
}

std::vector<std::string> silence_decode_args(const fs::path& path, double t_in, double dur) {
    // The file is named as a file (never read as a protocol or an option).
    return {"-ss", fixed(t_in, 2), "-t",     fixed(dur, 2), "-i", "file:" + fs::absolute(path).string(),
            "-vn", "-ac",          "1",      "-ar",          "8000", "-f", "s16le", "pipe:1"};
}

std::optional<PieceList> silence_cuts(const fs::path& path, double t_in, double dur, const Json& words,
                                      const StopSignal* stop, double min_gap, double pad) {
    std::string audio;
    try {
        std::vector<std::string> argv = ffmpeg_command(find_ffmpeg(), silence_decode_args(path, t_in, dur), false);
        RunOptions opts;
        opts.timeout = 60;
        opts.creation_flags = NO_WINDOW;
        opts.stop = stop;
        RunResult r = run_process(argv, opts);
        if (r.stopped) throw Stopped();
        if (r.timed_out) return std::nullopt;
        audio = std::move(r.out);  // the exit status is not looked at
    } catch (const Stopped&) {
        // Passed on, so a stop is never taken for a clip without cuts.
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (audio.size() / 2 < 8000) return std::nullopt;
    return cuts_from_levels(window_levels(audio), words, dur, min_gap, pad);
}

Json remap_words(const Json& words, const PieceList& keep) {
    Json out = Json::array();
    if (!words.is_array()) return out;
    double offset = 0.0;
    for (const auto& [a, b] : keep) {
        for (const Json& w : words) {
            double s, e;
            if (!number_at(w, "s", s) || !number_at(w, "e", e)) continue;
            // Half-open, so a word starting exactly where two pieces meet is copied once.
            if (a <= s && s < b) {
                Json copy = w;
                // With pieces 1 to 3 and 5 to 8, the second has offset 2, so a word at 5.5 moves
                // to 2.5.
                copy["s"] = (offset + s) - a;
                copy["e"] = (offset + std::min(e, b)) - a;
                out.push_back(std::move(copy));
            }
        }
        offset += b - a;
    }
    return out;
}

}  // namespace varnick
