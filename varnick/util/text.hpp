#pragma once
#include <string>
#include <string_view>

namespace varnick {

// Valid UTF-8 version of outside text: every byte that does not start a
// well-formed sequence becomes U+FFFD. Valid text is returned unchanged.
std::string make_utf8(std::string_view s);

// The first `n` code points of valid UTF-8 text (all of it when shorter);
// never cuts inside a character.
std::string cut_codepoints(std::string_view s, size_t n);

// The last `n` code points of valid UTF-8 text.
std::string last_codepoints(std::string_view s, size_t n);

// Number of code points in valid UTF-8 text.
size_t count_codepoints(std::string_view s);

// Fixed-point "number text" with exactly `decimals` digits after the point,
// rounded from the exact binary value, a tie going to the even digit.
std::string fixed(double v, int decimals);

// `v` rounded to `decimals` places the same way, as a double.
double round_to(double v, int decimals);

// White space removed at both ends (ASCII blanks, tabs, line ends, form feeds).
std::string trim(std::string_view s);

// White space removed at both ends of UTF-8 text, by Unicode's White_Space
// property: the ASCII white space of `trim` and also U+0085, the no-break
// space U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and the
// ideographic space U+3000. For text a person pasted. Trimming stops at a
// byte that is not UTF-8.
std::string trim_unicode(std::string_view s);

// ASCII letters put in lower case; other bytes unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace varnick
