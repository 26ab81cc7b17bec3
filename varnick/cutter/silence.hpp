#pragma once
// Silence removal: which stretches of a clip to keep, from the loudness of
// its audio in tenth-of-a-second windows and from its caption words, and the
// caption words moved onto the joined, shorter timeline. Every time here is
// in seconds from the clip's in point. No state; safe on any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "varnick/json.hpp"
#include "varnick/platform/stop_signal.hpp"

namespace varnick {

// Kept stretches (start, end), ascending.
using Piece = std::pair<double, double>;
using PieceList = std::vector<Piece>;

// Samples per level window: 0.1 s at 8000 Hz.
inline constexpr size_t SILENCE_WINDOW = 800;

// Level in dBFS of every whole 800-sample window of signed 16-bit
// little-endian mono audio; a trailing part window is ignored.
std::vector<double> window_levels(std::string_view s16le);

// Which windows count as sound: those more than 4 dB above the median level,
// and those under a caption word (windows int(10 s) to int(10 e), words
// clamped at 0).
std::vector<char> busy_windows(const std::vector<double>& levels, const Json& words);

// The decision on measured window levels: busy windows are those more than
// 4 dB above the median and those under a caption word; pauses of at least
// `min_gap` seconds are left out, `pad` seconds kept on each side. Nothing
// when fewer than 10 windows, nothing is busy, or less than half a second
// would go.
std::optional<PieceList> cuts_from_levels(const std::vector<double>& levels, const Json& words, double dur,
                                          double min_gap = 0.7, double pad = 0.15);

// Decodes the audio of `path` from `t_in` for `dur` seconds at 8000 Hz mono
// through a pipe (at most 60 seconds) and decides with cuts_from_levels.
// Nothing (never an error) when FFmpeg is missing, cannot start, runs too
// long or delivers less than a second of audio. Once `stop` is set, FFmpeg
// is ended at once and Stopped is thrown.
std::optional<PieceList> silence_cuts(const std::filesystem::path& path, double t_in, double dur, const Json& words,
                                      const StopSignal* stop = nullptr, double min_gap = 0.7, double pad = 0.15);

// The FFmpeg arguments of the decode, after the program itself.
std::vector<std::string> silence_decode_args(const std::filesystem::path& path, double t_in, double dur);

// Copies of the words that start inside a kept piece, with their times moved
// onto the joined timeline (an end past its piece is cut to the piece's end).
Json remap_words(const Json& words, const PieceList& keep);

}  // namespace varnick
