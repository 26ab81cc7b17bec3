#pragma once
// Making a clip's "source.mp4" without re-encoding (from recorded segments,
// a downloaded section or a video file) and the default layout boxes. The
// steps themselves are Renderer methods (varnick/cutter/clip_source.cpp);
// these are their pure parts.
#include <optional>
#include <string>
#include <vector>

#include "varnick/cutter/ffmpeg.hpp"
#include "varnick/json.hpp"

namespace varnick {

// The FFmpeg arguments every source step ends with: first video stream and
// the optional audio stream `audio_track` ("0:a:N") copied into a fast-start
// "source.mp4" whose time stamps begin at zero.
std::vector<std::string> source_copy_tail(int audio_track = 0);

// The concat list "parts.txt" for segment files: one "file '<path>'" line
// each, a quote in a path written as '\''; where `lengths` gives a file a
// length, a "duration <seconds>" line follows its own (six decimals). Throws
// std::runtime_error for a path holding a line break (it could add a line of
// its own).
std::string parts_list_text(const std::vector<std::string>& files,
                            const std::vector<std::optional<double>>& lengths = {});

// How long each recorded segment lasts in the joined list, so that the next
// segment's first picture follows the segment's last picture at once: its
// picture end less the next segment's lead of other packets (sound) over its
// first picture. A segment starts its time line at its earliest packet, often
// sound a little before its first picture; left alone, FFmpeg counts each
// file from there and its length to its last packet, which leaves a hole of
// that lead in picture and sound at every join. Nothing (FFmpeg's own
// measure) for the last segment, for one next to a segment without a known
// span, and where the result would not be positive.
std::vector<std::optional<double>> joined_lengths(const std::vector<std::optional<PictureSpan>>& spans);

// Whether an MP4 file can hold a stream of this codec (FFmpeg's codec name,
// such as "h264" or "pcm_s24le") as it is, by stream copy.
bool mp4_takes_by_copy(const std::string& codec);

// Which streams of a video file a cut encodes instead of copying.
struct FileCutPlan {
    bool encode_video = false;
    bool encode_audio = false;
    int audio_track = 0;  // the sound track taken (0:a:N), the one the scan heard
};
// Encodes exactly the streams (first video, first audio; an empty name for
// none) that "source.mp4" cannot hold by copy.
FileCutPlan file_cut_plan(const std::string& video_codec, const std::string& audio_codec);

// The FFmpeg arguments of the two cuts, the copy tail included (with the
// encoders of `plan` in place of "copy" for its streams). A cut from the
// start (of the segment list or of the file: 0 or less) has no "-ss".
std::vector<std::string> cut_segments_args(double offset, double duration);
std::vector<std::string> cut_file_args(const std::string& abs_path, double start, double end,
                                       const FileCutPlan& plan = {});

// A stream copy starts at a key frame, so a cut holds more than was asked
// for at its front. The cuts therefore add a second output that reports the
// first video packet as FFmpeg hands it on (framecrc on standard output, time
// stamps relative to the cut's start before "make_zero" moves them), and
// compare it with where that packet landed in "source.mp4".
const std::vector<std::string>& first_packet_report();

// The time stamp, in seconds, of the first packet of a framecrc report: its
// presentation time, or its decoding time when it has none (AVI packets
// carry the "no time" value there); nothing when the report holds none.
std::optional<double> framecrc_first_time(const std::string& report);

// Where a cut of recorded segments that should begin `offset` seconds into
// the joined list starts to copy: just before `key`, the time stamp of the
// last key frame at or before it (nothing when unknown), at two decimals
// that never lie after that time stamp; else at the offset (0 when negative).
double segments_copy_start(double offset, const std::optional<double>& key);

// Default "crop_box", "face_box" and "game_box" for a source of
// src_w x src_h, and "split_ratio" = `ratio`, in that order; values computed
// from the size rounded to 4 decimals.
Json default_boxes(double src_w, double src_h, double ratio = 0.4);

// Where a clip's in and out points land for a measured source of `dur`
// seconds (the rules of _after_source): `in` moves back until 3 s follow it,
// `out` (nothing: not set yet) defaults to in + before + after within the
// source, and out is at least in + 3.
struct SettledPoints {
    double in;
    double out;
};
SettledPoints settle_points(double dur, double in, const std::optional<double>& out, double clip_before,
                            double clip_after);

}  // namespace varnick
