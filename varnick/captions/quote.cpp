/*
 * Filters the caption words to the clip's time range, picks a run of up to nine, then joins and
 * tidies them. Malformed records are skipped without an error. The words are taken in array order
 * and not sorted, so the input should be in time order.
 */
#include "varnick/captions/quote.hpp"

#include <vector>

#include "varnick/util/text.hpp"

namespace varnick {

std::string make_quote(const Json& words, double t_in, double t_out, double moment) {
    struct Word {
        std::string text;
        double s;
    };
    std::vector<Word> inside;
    if (words.is_array()) {
        for (const Json& w : words) {
            if (!w.is_object()) continue;
            auto s = w.find("s");
            auto t = w.find("w");
            if (s == w.end() || !s->is_number() || t == w.end() || !t->is_string()) continue;
            double start = s->get<double>();
            if (t_in <= start && start < t_out) inside.push_back({t->get<std::string>(), start});
        }
    }
    if (inside.empty()) return "";

    // Stays 0 when every word starts before moment - 3.
    size_t from = 0;
    for (size_t i = 0; i < inside.size(); ++i) {
        if (inside[i].s >= moment - 3) {
            from = i;
            break;
        }
    }
    size_t count = std::min<size_t>(9, inside.size() - from);
    // With 12 words and from = 10 only 2 remain, so the quote restarts at 0 with 9 words.
    if (count < 4) {
        from = 0;
        count = std::min<size_t>(9, inside.size());
    }

    std::string text;
    for (size_t i = from; i < from + count; ++i) {
        if (i > from) text += ' ';
        text += trim(inside[i].text);
    }
    const std::string strip = " ,.-";
    size_t a = text.find_first_not_of(strip);
    if (a == std::string::npos) {
        text.clear();
    } else {
        size_t b = text.find_last_not_of(strip);
        text = text.substr(a, b - a + 1);
    }
    // Added after the stripping and before the cut, so a long quote can lose it.
    if (count == 9) text += "\u2026";
    return cut_codepoints(make_utf8(text), 80);
}

}  // namespace varnick
