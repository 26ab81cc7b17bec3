#pragma once
// Making a clip's "source.mp4" without re-encoding (from recorded segments,
// a downloaded section or a video file) and the default layout boxes. The
// steps themselves are Renderer methods (varnick/cutter/clip_source.cpp);
// these are their pure parts.
#include <optional>
#include <string>
#include <vector>

#include "varnick/json.hpp"

namespace varnick {

// The FFmpeg arguments every source step ends with: first video stream and
// optional first audio stream copied into a fast-start "source.mp4" whose
// time stamps begin at zero.
const std::vector<std::string>& source_copy_tail();

// The concat list "parts.txt" for segment files: one "file '<path>'" line
// each, a quote in a path written as '\''. Throws std::runtime_error for a
// path holding a line break (it could add a line of its own).
std::string parts_list_text(const std::vector<std::string>& files);

// The FFmpeg arguments of each source step, before the copy tail is added.
std::vector<std::string> cut_segments_args(double offset, double duration);
std::vector<std::string> cut_file_args(const std::string& abs_path, double start, double end);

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
