#include "varnick/cutter/subtitles.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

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
    return STYLES[0];
}

std::string _ts(double t) {
    if (!(t > 0.0)) t = 0.0;  // negative, zero or not a number
    double h = floor_div(t, 3600.0);
    double m = floor_div(py_mod(t, 3600.0), 60.0);
    double s = py_mod(t, 60.0);
    std::string sec = fixed(s, 2);
    if (sec.size() < 5) sec.insert(0, 5 - sec.size(), '0');
    char head[64];
    std::snprintf(head, sizeof head, "%.0f:%02d:", h, static_cast<int>(m));
    return head + sec;
}

std::string _esc(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '\\') continue;
        if (c == '{') out += '(';
        else if (c == '}') out += ')';
        else if (u < 0x20) out += ' ';
        else out += c;
    }
    return out;
}

std::string ass_text(const Json& words, int margin_v, std::string_view style, int per_line, double offset,
                     std::string_view title) {
    const CaptionStyle& row = caption_style(style);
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
        if (e - offset > 0) ws.push_back({t->get<std::string>(), s - offset, e - offset});
    }

    std::string text;
    text += "[Script Info]\n";
    text += "ScriptType: v4.00+\n";
    text += "PlayResX: 1080\n";
    text += "PlayResY: 1920\n";
    text += "WrapStyle: 2\n";
    text += "\n";
    text += "[V4+ Styles]\n";
    text += "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
            "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
            "MarginL, MarginR, MarginV, Encoding\n";
    text += std::string("Style: Cap,") + row.font + "," + std::to_string(row.size) + "," + row.primary + "," +
            row.primary + ",&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1," + std::to_string(row.outline) + "," +
            std::to_string(row.shadow) + ",2,60,60," + std::to_string(margin_v) + ",1\n";
    text += std::string("Style: Title,") + row.font +
            ",58,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,3,18,0,8,80,80,150,1\n";
    text += "\n";
    text += "[Events]\n";
    text += "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

    std::vector<std::string> events;
    if (!title.empty()) {
        double last = 600.0;
        for (const Word& w : ws) last = std::max(last, w.e);
        events.push_back("Dialogue: 1," + _ts(0) + "," + _ts(last + 5) + ",Title,,0,0,0,," + _esc(title));
    }

    const size_t group = static_cast<size_t>(per_line);
    for (size_t g0 = 0; g0 < ws.size(); g0 += group) {
        size_t g1 = std::min(ws.size(), g0 + group);  // one past the group's last word
        const Word& last = ws[g1 - 1];
        double g_end = g1 < ws.size() ? ws[g1].s : last.e + 0.3;
        g_end = std::min(g_end, last.e + 0.8);
        std::vector<std::string> shown;
        for (size_t k = g0; k < g1; ++k) shown.push_back(_esc(row.upper ? unicode_upper(ws[k].text) : ws[k].text));
        for (size_t k = g0; k < g1; ++k) {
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
    std::string text = ass_text(words, margin_v, style, per_line, offset, title);
    write_text_file(path, text);
}

}  // namespace varnick
