#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varnick/platform/stop_signal.hpp"
#include "varnick/json.hpp"

namespace varnick {

// How long an FFprobe run may take before it is ended: reading a file's
// headers or a few packets takes a fraction of a second.
inline constexpr double FFPROBE_SECONDS = 60;

// Runs FFmpeg with "-hide_banner -loglevel error -y" and `args`, in `cwd`
// (the program's folder when empty), waiting for it, and gives back what it
// wrote on its standard output. A failed run throws std::runtime_error with
// the last 600 characters of its trimmed error output, or "ffmpeg failed"
// when it printed nothing. `env` holds "NAME=value" entries set for this
// FFmpeg alone. Once `stop` is set, FFmpeg is ended at once and Stopped is
// thrown.
std::string run_ffmpeg(const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
                       const std::vector<std::string>& env = {}, const StopSignal* stop = nullptr);

// FFprobe beside the FFmpeg that find_ffmpeg gives, with the same extension.
std::string _ffprobe();

struct ProbeResult {
    double duration = 0.0;
    int width = 1920;
    int height = 1080;
};

// Duration of the file and the displayed size of its first video stream (see
// displayed_size); an answer that cannot be read gives (0.0, 1920, 1080).
// FFprobe runs at most FFPROBE_SECONDS (then the answer is unread); `stop`
// ends it at once and throws Stopped. So for every FFprobe run below.
ProbeResult probe(const std::filesystem::path& path, const StopSignal* stop = nullptr);

// The same measures read from FFprobe's JSON answer `out`.
ProbeResult probe_answer(const std::string& out);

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
std::optional<PictureShape> probe_picture(const std::filesystem::path& path, const StopSignal* stop = nullptr);

// The time of the first video packet in decoding order (a key frame), in
// seconds on FFmpeg's time line of the file (from its start time): its
// presentation time, else its decoding time; nothing when the file has none
// or FFprobe's answer cannot be read.
std::optional<double> first_video_time(const std::filesystem::path& path, const StopSignal* stop = nullptr);

// probe() and first_video_time() answered by one FFprobe run.
struct SourceMeasure {
    ProbeResult size;
    std::optional<double> first_video;
};
SourceMeasure measure_source(const std::filesystem::path& path, const StopSignal* stop = nullptr);

// The codec names ("h264", "pcm_s24le") of the first video stream and of the
// sound track `audio_track` (0:a:N) of a file; empty for a stream it lacks. Nothing when FFprobe cannot
// read the file.
struct StreamCodecs {
    std::string video;
    std::string audio;
};
std::optional<StreamCodecs> stream_codecs(const std::filesystem::path& path, const StopSignal* stop = nullptr,
                                          int audio_track = 0);

// The last video key frame shown at or before `t` in the concat list `list`,
// on FFmpeg's time line of that input: the earlier of its decoding and
// presentation time stamps, so that a copy cut on the output side from there
// begins with it. Nothing when there is none or the answer cannot be read.
// Only packets are read, nothing is decoded.
std::optional<double> key_frame_before(const std::filesystem::path& list, double t,
                                       const StopSignal* stop = nullptr);

// Where a recorded segment's pictures begin and end, in seconds on FFmpeg's
// time line of the file (0 at its start time, the earliest packet of any
// stream): `opening` is the time of its first video packet (the key frame
// that opens it, as first_video_time gives), `first` the earliest picture,
// `end` the end of the last picture of its last group (from its last key
// frame on), one frame after that picture's time. Nothing when the file has
// no video or FFprobe's answer cannot be read. Only packets are read, nothing
// is decoded.
struct PictureSpan {
    double opening = 0.0;
    double first = 0.0;
    double end = 0.0;
};
std::optional<PictureSpan> picture_span(const std::filesystem::path& path, const StopSignal* stop = nullptr);

// False only when FFprobe answers that the file has no audio stream; true
// when it has one or when the answer cannot be had.
bool has_audio_stream(const std::filesystem::path& path, const StopSignal* stop = nullptr);

// The number of packets (for our encodes: frames) of the file's first video
// stream, read to its end; 0 when it has none or cannot be read.
long long video_packets(const std::filesystem::path& path, const StopSignal* stop = nullptr);

// The encoder arguments for finished videos: NVENC when a short test encode
// works, else libx264. Chosen once per process.
const std::vector<std::string>& video_encoder();

// The text of a failed FFmpeg run from its error output: its last `keep`
// code points, or "ffmpeg failed" when it says nothing.
std::string ffmpeg_error_text(const std::string& err, size_t keep = 600);

// Resets the encoder choice (tests only).
void reset_video_encoder_for_tests();

// Sets how long FFprobe runs may take (tests only; negative: FFPROBE_SECONDS).
void set_ffprobe_limit_for_tests(double seconds);

}  // namespace varnick
