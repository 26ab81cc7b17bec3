#pragma once
// FFmpeg and FFprobe as a scan uses them: turning its source into the 16 kHz
// mono "audio.wav" it analyses, and measuring a video file's length. Both run
// as child processes on the scanner thread. A file path always reaches them
// as "file:" + its absolute path, so no name can be read as another protocol
// or as an option.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "varnick/json.hpp"
#include "varnick/platform/stop_signal.hpp"

namespace varnick {

// The longest a probe may take; a probe that runs out counts as an unknown
// duration.
inline constexpr double PROBE_SECONDS = 60;

// "file:" + the absolute form of `path`.
std::string file_input(const std::filesystem::path& path);

// Runs FFmpeg (find_ffmpeg() at this call) with "-hide_banner", "-loglevel",
// "error", "-y" and then `args`, and waits for it. A failed run throws
// std::runtime_error with the last 500 characters of its trimmed error
// output, or "ffmpeg failed" when that is empty; a run past `timeout`
// seconds (when not negative) is killed and throws "ffmpeg timed out"; once
// `stop` is set it is killed at once and throws Stopped.
void _run_ffmpeg(const std::vector<std::string>& args, const std::filesystem::path& cwd = {}, double timeout = -1,
                 const StopSignal* stop = nullptr);

// The container's duration of a media file in seconds by FFprobe (beside the
// FFmpeg found); 0.0 when FFprobe prints no number or runs past `timeout`
// seconds. Throws when FFmpeg is not found or FFprobe cannot start, and
// Stopped once `stop` is set.
double _probe(const std::filesystem::path& path, double timeout = PROBE_SECONDS, const StopSignal* stop = nullptr);

// What a media file holds, as a scan and the clips cut from it use it.
struct SourceStreams {
    // A video stream to clip: an attached picture (the cover art of a sound
    // file) is none.
    bool picture = false;
    // The sound track the scan listens to and the clips carry, counted among
    // the file's sound streams ("0:a:N"); nothing when it has no sound.
    std::optional<int> sound;
};

// From FFprobe's JSON answer (its "streams", each with "codec_type",
// "channels" and "disposition"): the picture, and the sound track FFmpeg
// itself would take: one marked default before any other, then the one
// with the most channels, the first of equals.
SourceStreams streams_of(const Json& answer);

// What FFprobe makes of a file.
struct StreamsProbe {
    enum class Result { Known, Unreadable, Unknown };
    Result result = Result::Unknown;  // Unknown: FFprobe not found, not started or out of time
    SourceStreams streams;            // when Known
    std::string detail;               // when Unreadable: FFprobe's last line, without the file's name
};

// Looks at a media file with FFprobe (at most PROBE_SECONDS). Throws Stopped
// once `stop` is set.
StreamsProbe probe_streams(const std::filesystem::path& path, const StopSignal* stop = nullptr);

// FFmpeg's arguments that turn `start` .. `end` seconds of the video file
// `path` into `wav` (16 kHz, mono): "-ss" and, when `end` is above 0, "-to"
// before the input, so the first sample lies at `start`; without "-to" the
// file is read to its end. With a `sound` track, that track ("0:a:N") is
// the one taken, else FFmpeg's own choice.
std::vector<std::string> section_audio_args(const std::filesystem::path& path, double start, double end,
                                            const std::filesystem::path& wav, std::optional<int> sound = {});

// FFmpeg's arguments that turn a whole downloaded file into `wav`.
std::vector<std::string> download_audio_args(const std::filesystem::path& src, const std::filesystem::path& wav);

}  // namespace varnick
