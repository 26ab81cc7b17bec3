#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varnick/json.hpp"

namespace varnick {

// Runs FFmpeg with "-hide_banner -loglevel error -y" and `args`, in `cwd`
// (the program's folder when empty), waiting for it, and gives back what it
// wrote on its standard output. A failed run throws std::runtime_error with
// the last 600 characters of its trimmed error output, or "ffmpeg failed"
// when it printed nothing. `env` holds "NAME=value" entries set for this
// FFmpeg alone.
std::string run_ffmpeg(const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
                const std::vector<std::string>& env = {});

// FFprobe beside the FFmpeg that find_ffmpeg gives, with the same extension.
std::string _ffprobe();

struct ProbeResult {
    double duration = 0.0;
    int width = 1920;
    int height = 1080;
};

// Duration of the file and the displayed size of its first video stream (see
// displayed_size); an answer that cannot be read gives (0.0, 1920, 1080).
ProbeResult probe(const std::filesystem::path& path);

// What FFprobe tells of a video stream's picture (its "streams" entry with
// width, height, sample_aspect_ratio, field_order and the side data's
// rotation): the stored size, the pixel aspect (1:1 when unknown), the
// rotation in degrees and whether its frames are interlaced.
struct PictureShape {
    int width = 0;
    int height = 0;
    int sar_num = 1;
    int sar_den = 1;
    int rotation = 0;
    bool interlaced = false;
    bool square_pixels() const { return sar_num == sar_den; }
};
PictureShape picture_shape(const Json& stream);

// The size the picture is shown at: the width stretched by the pixel aspect
// (rounded to a whole pixel), then width and height swapped for a quarter or
// three-quarter turn. 0 stays 0.
std::pair<int, int> displayed_size(const PictureShape& shape);

// The picture of the file's first video stream; nothing when FFprobe fails
// or the file has no video.
std::optional<PictureShape> probe_picture(const std::filesystem::path& path);

// The time of the first video packet in decoding order (a key frame), in
// seconds on FFmpeg's time line of the file (from its start time); nothing
// when the file has none or FFprobe's answer cannot be read.
std::optional<double> first_video_time(const std::filesystem::path& path);

// The last video key frame shown at or before `t` in the concat list `list`,
// on FFmpeg's time line of that input: the earlier of its decoding and
// presentation time stamps, so that a copy cut on the output side from there
// begins with it. Nothing when there is none or the answer cannot be read.
// Only packets are read, nothing is decoded.
std::optional<double> key_frame_before(const std::filesystem::path& list, double t);

// False only when FFprobe answers that the file has no audio stream; true
// when it has one or when the answer cannot be had.
bool has_audio_stream(const std::filesystem::path& path);

// The number of packets (for our encodes: frames) of the file's first video
// stream, read to its end; 0 when it has none or cannot be read.
long long video_packets(const std::filesystem::path& path);

// The encoder arguments for finished videos: NVENC when a short test encode
// works, else libx264. Chosen once per process.
const std::vector<std::string>& video_encoder();

// The text of a failed FFmpeg run from its error output: its last `keep`
// code points, or "ffmpeg failed" when it says nothing.
std::string ffmpeg_error_text(const std::string& err, size_t keep = 600);

// Resets the encoder choice (tests only).
void reset_video_encoder_for_tests();

}  // namespace varnick
