#pragma once
// The vertical (9:16) render: the FFmpeg filter graph of a clip's layout
// ("blur", "crop", "split"), with silence pieces trimmed and joined and the
// subtitles burned in, and the encode and still command lines. Pure text
// building; Renderer::_vertical (vertical.cpp) runs them. Every number in a
// graph is one the program formatted itself.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnick/cutter/silence.hpp"
#include "varnick/json.hpp"

namespace varnick {

// FFmpeg crop filter for a box [x, y, w, h] of fractions: each value clamped
// to [0, 1], the size kept inside the picture and at least 0.02. Throws
// std::runtime_error for anything but a list of four finite numbers.
std::string crop_filter(const Json& box);

// Scales to cover w x h, proportions kept, and cuts out the centred w x h.
std::string fit_filter(int w, int h);

// `value` with a backslash put before each character of `specials` (and
// before every backslash).
std::string filter_escape(std::string_view value, std::string_view specials);

// The subtitle fonts folder beside the program (BASE_DIR/fonts), and the
// fontsdir option value for it, escaped for the option parser and then for
// the filter graph parser.
std::filesystem::path subtitle_fonts_dir();
std::string fontsdir_value(const std::filesystem::path& dir);

// Environment for the FFmpeg run that burns subtitles: FONTCONFIG_FILE set to
// the program's fontconfig file (fonts/fontconfig/fonts.conf) when it is
// there, which maps the caption styles' font names onto the fonts in the
// folder. Empty when the file is missing.
std::vector<std::string> subtitle_font_env();

struct GraphInput {
    std::string layout = "blur";  // "crop", "split"; anything else renders as "blur"
    int width = 1080;             // W
    int height = 1920;            // H
    int fps = 30;
    Json crop_box, face_box, game_box;  // the boxes in use (clip's own or default)
    double split_ratio = 0.4;           // not clamped yet
    std::optional<PieceList> keep;      // silence pieces; used when there are two or more
    bool interlaced = false;            // the source's frames are interlaced: deinterlaced first
    bool square_pixels = true;          // false: the source's pixels are made square before the layout
    bool portrait = false;              // the source is shown taller than wide
    bool subtitles = false;             // burn "subs.ass"
    std::filesystem::path fonts_dir;
};

struct GraphPlan {
    std::string graph;  // the chains joined with ";"
    std::string ain;    // audio to map: "0:a?" or "[ac]"
    int margin = 470;   // subtitle margin of the layout
};

GraphPlan vertical_graph(const GraphInput& in);

// Silence pieces moved onto the frame grid of a `fps` video (each end to the
// nearest frame time), so that picture and sound of a piece are cut at the
// same instant; pieces left empty are dropped.
PieceList frame_pieces(const PieceList& keep, int fps);

// Encode arguments (after FFmpeg's fixed leading ones) into `output`, a file
// name in the clip folder. The range is limited on the output too (a size
// change in the source restarts the graph, which then reads past the input's
// limit), and the sound is stereo.
std::vector<std::string> vertical_encode_args(double t_in, double t_out, const std::string& graph,
                                              const std::string& ain, const std::vector<std::string>& encoder,
                                              const std::string& output);

// The name a render writes its video to before it replaces "vertical.mp4":
// "vertical.tmp-" and 16 hex digits made from `a` and `b`, then ".mp4", so
// two renders (of this run or one that was killed) never share a file.
std::string render_temp_name(uint32_t a, uint32_t b);
// True for that form and for "vertical.tmp.mp4", which earlier versions used.
bool is_render_temp(std::string_view name);

// Removes the videos that renders of an earlier run left unfinished in the
// clip folders. Called once at start-up, before any render runs.
void remove_leftover_renders();

// Still "thumb.jpg", 360 wide, from "vertical.mp4" at min(dur / 2, 3) s.
std::vector<std::string> still_args(double dur);

}  // namespace varnick
