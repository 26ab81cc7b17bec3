/*
 * Turns caption words and an optional title into the text of an ASS subtitle file for a 1080 by
 * 1920 frame. ass_text checks the words, writes the two styles, then adds one event for the title
 * and one for each word, which shows the word's whole group with that word alone in the highlight
 * colour. The title goes through title_text, which cleans it with _esc and has title_layout choose
 * font size and line breaks from estimated character widths. write_ass saves the result.
 */
#include "varnick/cutter/subtitles.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "varnick/json.hpp"
#include "varnick/util/text.hpp"

namespace varnick {

namespace {

// Floor division and remainder of non-negative `a` by `b`, as Python's
// float // and % work (the remainder first, then the exact quotient).
double floor_div(double a, double b) {
    double mod = std::fmod(a, b);
    double div = (a - mod) / b;
    if (mod != 0.0 && ((b < 0) != (mod < 0))) div -= 1.0;
    double fl = std::floor(div);
    // Rounding in the division can leave a whole quotient just below its value: 2.9999999 floors
    // to 2, and the gap above 0.5 lifts it back to 3.
    if (div - fl > 0.5) fl += 1.0;
    return fl;
}

double py_mod(double a, double b) {
    double mod = std::fmod(a, b);
    if (mod != 0.0 && ((b < 0) != (mod < 0))) mod += b;
    return mod;
}

struct Word {
    std::string text;
    double s;
    double e;
};

double number_field(const Json& w, const char* key) {
    auto it = w.find(key);
    if (it == w.end() || !it->is_number()) throw std::runtime_error(std::string("caption word without a number \"") + key + "\"");
    return it->get<double>();
}

}  // namespace

const CaptionStyle& caption_style(std::string_view name) {
    for (const CaptionStyle& st : STYLES)
        if (name == st.name) return st;
    // An unknown name is no error: it gets the first style, so the table's order matters.
    return STYLES[0];
}

std::string _ts(double t) {
    if (!(t > 0.0)) t = 0.0;  // negative, zero or not a number
    double h = floor_div(t, 3600.0);
    double m = floor_div(py_mod(t, 3600.0), 60.0);
    double s = py_mod(t, 60.0);
    std::string sec = fixed(s, 2);
    // The zero keeps the seconds two digits wide: 3725.5 becomes 1:02:05.50.
    if (sec.size() < 5) sec.insert(0, 5 - sec.size(), '0');
    char head[64];
    std::snprintf(head, sizeof head, "%.0f:%02d:", h, static_cast<int>(m));
    return head + sec;
}

std::string _esc(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // Unsigned, or the bytes of multi-byte UTF-8 characters could count as negative and be
        // blanked as control characters.
        unsigned char u = static_cast<unsigned char>(c);
        // Backslashes and braces form ASS override tags, and a line break would end the event.
        // "{\b1}Hi" comes out as "(b1)Hi".
        if (c == '\\') continue;
        if (c == '{') out += '(';
        else if (c == '}') out += ')';
        else if (u < 0x20) out += ' ';
        else out += c;
    }
    return out;
}

namespace {

// The title style's font size and the width inside its box: the play width
// less the margins (80 each side) and the box's border (18 each side).
constexpr int kTitleSize = 58;
constexpr int kTitleMinSize = 34;
// This makes 884. The numbers, like kTitleSize, must agree with the Title style line in ass_text,
// or the estimate no longer matches what is drawn.
constexpr double kTitleRoom = 1080 - 2 * 80 - 2 * 18;
constexpr size_t kTitleLines = 3;

// Advance width of a character in em, on the generous side for a heavy
// font (the widest of the caption fonts is a black weight).
double char_em(UChar32 c) {
    if (c == ' ') return 0.34;
    if (c > 0 && c < 0x80) {
        if (std::strchr("il.,:;'!|`", static_cast<int>(c))) return 0.36;
        if (std::strchr("jfrtI()[]-\"", static_cast<int>(c))) return 0.48;
        if (std::strchr("mwMW@%", static_cast<int>(c))) return 1.04;
        if (c >= 'A' && c <= 'Z') return 0.84;
        return 0.7;  // other letters, digits and signs
    }
    const int width = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    return width == U_EA_FULLWIDTH || width == U_EA_WIDE ? 1.05 : 0.84;
}

std::vector<std::string> code_points(std::string_view s) {
    std::vector<std::string> out;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t n = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < n;) {
        int32_t start = i;
        UChar32 c;
        // Moves i past one character. A malformed sequence also moves it and is kept as a piece,
        // so the pieces joined give the input back.
        U8_NEXT(p, i, n, c);
        (void)c;
        out.emplace_back(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
    return out;
}

// Greedy lines of the blank-separated `words` at font `size`.
std::vector<std::string> wrap_words(const std::vector<std::string>& words, int size) {
    std::vector<std::string> lines;
    std::string line;
    auto fits = [&](const std::string& t) { return title_width(t, size) <= kTitleRoom; };
    for (const std::string& w : words) {
        if (!line.empty() && fits(line + " " + w)) {
            line += " " + w;
            continue;
        }
        if (!line.empty()) lines.push_back(line);
        line.clear();
        if (fits(w)) {
            line = w;
            continue;
        }
        for (const std::string& ch : code_points(w)) {  // a word wider than a line is broken inside
            if (!line.empty() && !fits(line + ch)) {
                lines.push_back(line);
                line.clear();
            }
            line += ch;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace

double title_width(std::string_view text, int size) {
    double em = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t n = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        // "Hi M" at size 58 is (0.84 + 0.36 + 0.34 + 1.04) * 58, about 150 units. A malformed
        // sequence counts as U+FFFD.
        em += char_em(c < 0 ? 0xFFFD : c);
    }
    return em * size;
}

TitleLayout title_layout(std::string_view cleaned_title) {
    std::vector<std::string> words;
    for (size_t pos = 0; pos < cleaned_title.size();) {
        size_t blank = cleaned_title.find(' ', pos);
        if (blank == std::string_view::npos) blank = cleaned_title.size();
        if (blank > pos) words.emplace_back(cleaned_title.substr(pos, blank - pos));
        pos = blank + 1;
    }
    TitleLayout out;
    if (title_width(cleaned_title, kTitleSize) <= kTitleRoom) {  // one line, kept as written
        out.lines = {std::string(cleaned_title)};
        return out;
    }
    // Tries 58, 56 and so on down to 34 and stops at the first size that needs no more than three
    // lines. When none does, the lines of the smallest size remain for the cut below.
    for (int size = kTitleSize; size >= kTitleMinSize; size -= 2) {
        out.size = size;
        out.lines = wrap_words(words, size);
        if (out.lines.size() <= kTitleLines) return out;
    }
    // Still too long: three lines, the last one cut to make room for "…".
    out.lines.resize(kTitleLines);
    std::string& last = out.lines.back();
    std::vector<std::string> chars = code_points(last);
    while (!chars.empty() && title_width(last + "…", out.size) > kTitleRoom) {
        chars.pop_back();
        last.clear();
        for (const std::string& ch : chars) last += ch;
    }
    last = trim(last) + "…";
    return out;
}

std::string title_text(std::string_view title) {
    const TitleLayout layout = title_layout(_esc(title));
    std::string text;
    // The tags go in after the cleaning; _esc run later would take the backslashes out of \fs and
    // \N.
    if (layout.size != kTitleSize) text = "{\\fs" + std::to_string(layout.size) + "}";
    for (size_t i = 0; i < layout.lines.size(); ++i) text += (i ? "\\N" : "") + layout.lines[i];
    return text;
}

std::string ass_text(const Json& words, int margin_v, std::string_view style, int per_line, double offset,
                     std::string_view title) {
    const CaptionStyle& row = caption_style(style);
    // A group of 0 words would never move the loop over the groups forward.
    if (per_line < 1) per_line = 1;
    if (!words.is_array()) throw std::runtime_error("caption words must be a list");

    // Check every word before anything else; keep those that end after the offset.
    std::vector<Word> ws;
    for (const Json& w : words) {
        if (!w.is_object()) throw std::runtime_error("caption word is not a record");
        auto t = w.find("w");
        if (t == w.end() || !t->is_string()) throw std::runtime_error("caption word without a text \"w\"");
        double s = number_field(w, "s");
        double e = number_field(w, "e");
        // A word across the offset stays: with offset 10, 9.8 to 10.4 becomes -0.2 to 0.4, and _ts
        // writes the negative start as 0.
        if (e - offset > 0) ws.push_back({t->get<std::string>(), s - offset, e - offset});
    }

    std::string text;
    text += "[Script Info]\n";
    text += "ScriptType: v4.00+\n";
    text += "PlayResX: 1080\n";
    text += "PlayResY: 1920\n";
    // Style 2 turns automatic wrapping off: lines break only where the text says so, which is why
    // title_layout has to find the title's breaks itself.
    text += "WrapStyle: 2\n";
    text += "\n";
    text += "[V4+ Styles]\n";
    text += "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
            "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
            "MarginL, MarginR, MarginV, Encoding\n";
    text += std::string("Style: Cap,") + row.font + "," + std::to_string(row.size) + "," + row.primary + "," +
            row.primary + ",&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1," + std::to_string(row.outline) + "," +
            std::to_string(row.shadow) + ",2,60,60," + std::to_string(margin_v) + ",1\n";
    // Border style 3 draws a box with the outline, 18, as its padding; alignment 8 puts it at the
    // top centre, 150 down.
    text += std::string("Style: Title,") + row.font +
            ",58,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,3,18,0,8,80,80,150,1\n";
    text += "\n";
    text += "[Events]\n";
    text += "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

    std::vector<std::string> events;
    if (!title.empty()) {
        // The title stays for at least 605 seconds, or until 5 past the latest word's end if that
        // is later.
        double last = 600.0;
        for (const Word& w : ws) last = std::max(last, w.e);
        events.push_back("Dialogue: 1," + _ts(0) + "," + _ts(last + 5) + ",Title,,0,0,0,," + title_text(title));
    }

    const size_t group = static_cast<size_t>(per_line);
    for (size_t g0 = 0; g0 < ws.size(); g0 += group) {
        size_t g1 = std::min(ws.size(), g0 + group);  // one past the group's last word
        const Word& last = ws[g1 - 1];
        double g_end = g1 < ws.size() ? ws[g1].s : last.e + 0.3;
        // A group holds until the next one starts, but at most 0.8 s past its last word: after an
        // end at 4.0, a next word at 4.5 gives 4.5 and one at 6.0 gives 4.8.
        g_end = std::min(g_end, last.e + 0.8);
        std::vector<std::string> shown;
        for (size_t k = g0; k < g1; ++k) shown.push_back(_esc(row.upper ? unicode_upper(ws[k].text) : ws[k].text));
        for (size_t k = g0; k < g1; ++k) {
            // Inside a group each event runs to the next word's start, so the line stays up
            // through pauses: words at 0, 0.4 and 0.9 in a group ending at 1.5 give 0 to 0.4, 0.4
            // to 0.9 and 0.9 to 1.5.
            double end = k + 1 < g1 ? ws[k + 1].s : g_end;
            std::string line;
            for (size_t j = g0; j < g1; ++j) {
                if (j > g0) line += ' ';
                if (j == k)
                    line += std::string("{\\c") + row.hi + "}" + shown[j - g0] + "{\\c" + row.primary + "}";
                else
                    line += shown[j - g0];
            }
            events.push_back("Dialogue: 0," + _ts(ws[k].s) + "," + _ts(end) + ",Cap,,0,0,0,," + line);
        }
    }

    for (size_t i = 0; i < events.size(); ++i) {
        if (i > 0) text += '\n';
        text += events[i];
    }
    text += '\n';
    return text;
}

void write_ass(const Json& words, const std::filesystem::path& path, int margin_v, std::string_view style,
               int per_line, double offset, std::string_view title) {
    // Built in full first, so a bad word throws before the file is touched.
    std::string text = ass_text(words, margin_v, style, per_line, offset, title);
    write_text_file(path, text);
}

}  // namespace varnick
