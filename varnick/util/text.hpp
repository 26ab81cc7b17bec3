#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "varnick/util/regex.hpp"

namespace varnick {

// Valid UTF-8 version of outside text: every byte that does not start a
// well-formed sequence becomes U+FFFD. Valid text is returned unchanged.
std::string make_utf8(std::string_view s);

// The first `n` code points of valid UTF-8 text (all of it when shorter);
// never cuts inside a character.
std::string cut_codepoints(std::string_view s, size_t n);
// The same as a view into `s`.
std::string_view first_codepoints(std::string_view s, size_t n);

// The last `n` code points of valid UTF-8 text.
std::string last_codepoints(std::string_view s, size_t n);

// Number of code points in valid UTF-8 text.
size_t count_codepoints(std::string_view s);

// Fixed-point "number text" with exactly `decimals` digits after the point,
// rounded from the exact binary value, a tie going to the even digit.
std::string fixed(double v, int decimals);

// `v` rounded to `decimals` places the same way, as a double.
double round_to(double v, int decimals);

// A file name of a temporary file that is hard to guess: `head`, 16
// lower-case hex digits made from `a` and `b`, then `tail`.
std::string tagged_name(std::string_view head, uint32_t a, uint32_t b, std::string_view tail);
// True for exactly that form, with any 16 lower-case hex digits.
bool is_tagged_name(std::string_view name, std::string_view head, std::string_view tail);

// White space removed at both ends (ASCII blanks, tabs, line ends, form feeds).
std::string trim(std::string_view s);

// White space removed at both ends of UTF-8 text, by Unicode's White_Space
// property: the ASCII white space of `trim` and also U+0085, the no-break
// space U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and the
// ideographic space U+3000. For text a person pasted. Trimming stops at a
// byte that is not UTF-8.
std::string trim_unicode(std::string_view s);

// The text cut at every run of Unicode white space (the White_Space property,
// as in `trim_unicode`), without empty pieces. Bytes that are not valid UTF-8
// become U+FFFD first.
std::vector<std::string> unicode_split(std::string_view s);

// True when every byte is below 0x80.
bool is_ascii(std::string_view s);

// ASCII letters put in lower case; other bytes unchanged.
std::string ascii_lower(std::string_view s);

// Full Unicode lower case, root locale (no language-specific rules), by ICU;
// ASCII text takes `ascii_lower`. Bytes that are not valid UTF-8 become U+FFFD
// first.
std::string unicode_lower(std::string_view s);

// Full Unicode upper case, root locale, by ICU, so "ß" becomes "SS"; ASCII
// text maps only its letters. Bytes that are not valid UTF-8 become U+FFFD
// first.
std::string unicode_upper(std::string_view s);

// The pattern of `for_each_word_run` for text that is not all ASCII.
const Regex& word_run_pattern();

// Hands `each` every run of word characters (Unicode \w), "?", "!" and "'"
// in UTF-8 text, left to right, as a std::string_view: what chat words are
// cut from. Allocates nothing.
template <typename F>
void for_each_word_run(std::string_view s, F&& each) {
    if (is_ascii(s)) {
        auto word_char = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '?' || c == '!' || c == '\'';
        };
        size_t i = 0;
        const size_t n = s.size();
        while (i < n) {
            while (i < n && !word_char(s[i])) ++i;
            size_t j = i;
            while (j < n && word_char(s[j])) ++j;
            if (j > i) each(s.substr(i, j - i));
            i = j;
        }
        return;
    }
    Regex::Match m{};
    for (size_t pos = 0; pos < s.size() && word_run_pattern().find(s, pos, m); pos = m.end)
        each(s.substr(m.start, m.end - m.start));
}

// The words of one chat message: the Unicode lower-cased text's runs of two
// or more letters, digits, "_", "?", "!" or "'" (a letter or digit of any
// script), each distinct word once, in the order first met.
std::vector<std::string> chat_words(std::string_view text);

}  // namespace varnick
