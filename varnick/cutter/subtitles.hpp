#pragma once
// The subtitle file "subs.ass" that the vertical render burns in: caption
// words shown in groups with the spoken word highlighted, and the clip's
// title in a box at the top. Advanced SubStation Alpha v4.00+, play
// resolution 1080 x 1920. Pure text building; write_ass writes the file.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "varnick/json.hpp"

namespace varnick {

// One caption style: what feeds the "Cap" style and the title's font.
struct CaptionStyle {
    const char* name;
    const char* font;     // font family name
    int size;             // in play-resolution units
    const char* primary;  // caption text colour, &HAABBGGRR
    const char* hi;       // colour of the word being spoken
    int outline;
    int shadow;
    bool upper;           // words written in capitals
};

// "bold" and "clean"; any other name (case counts) selects "bold".
inline constexpr std::array<CaptionStyle, 2> STYLES = {{
    {"bold", "Arial Black", 78, "&H00FFFFFF", "&H0000E5FF", 6, 2, true},
    {"clean", "Segoe UI Semibold", 66, "&H00FFFFFF", "&H00FFD24A", 4, 0, false},
}};
const CaptionStyle& caption_style(std::string_view name);

// Seconds as the format's time text "H:MM:SS.CC"; negative or not a number
// gives 0. The seconds are split off before rounding, so 59.996 gives
// "0:00:60.00".
std::string _ts(double t);

// Text that cannot open or close an override block nor start a new line:
// backslashes removed, "{" and "}" turned into "(" and ")", and every C0
// control character (line breaks included) turned into a blank.
std::string _esc(std::string_view s);

// A title laid out for the box at the top of the frame: the largest font
// size from the title style's 58 down to 34 at which it needs at most three
// lines, the lines broken between words (inside a word only when the word
// alone is wider than a line), each no wider than the box's inside in the
// play resolution (1080 less the style's margins and the box's border). A
// title that needs more than three lines even at 34 keeps three, the last
// ending in "…". Widths are estimated for the widest caption font.
struct TitleLayout {
    int size = 58;
    std::vector<std::string> lines;
};
TitleLayout title_layout(std::string_view cleaned_title);

// The estimated width of `text` at font `size`, in play-resolution units.
double title_width(std::string_view text, int size);

// The title event's text: the lines of title_layout joined by the format's
// line break "\N", with a font size override when it is not the style's.
std::string title_text(std::string_view title);

// The whole file text for `words` (caption word records {"w","s","e"} in
// time order) and `title`. Throws std::runtime_error for a word without a
// text "w" or a numeric "s" or "e".
std::string ass_text(const Json& words, int margin_v, std::string_view style = "bold", int per_line = 3,
                     double offset = 0.0, std::string_view title = "");

// Builds the text in memory first, then writes it to `path` in one piece
// (replacing any file there). A bad word fails before the file is opened.
void write_ass(const Json& words, const std::filesystem::path& path, int margin_v, std::string_view style = "bold",
               int per_line = 3, double offset = 0.0, std::string_view title = "");

}  // namespace varnick
