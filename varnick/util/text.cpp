/*
 * Helpers for UTF-8 text: repair, cutting, trimming, splitting, case mapping and word extraction,
 * plus decimal rounding and tagged file names. The splitting and case functions build on
 * make_utf8, so ICU gets repaired text from them; the code point functions make no such check and
 * only look for bytes of the form 10xxxxxx. Pure ASCII text takes a shorter path without ICU in
 * the case functions. chat_words joins the parts: lower case first, then word runs, then the
 * length and duplicate checks.
 */
#include "varnick/util/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace varnick {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one.
size_t seq_len(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t left = s.size() - i;
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could only spell ASCII in two bytes, an overlong form.
    if (c >= 0xC2 && c <= 0xDF) {
        return (left >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3) return 0;
        unsigned char c1 = b(i + 1);
        // After E0, a second byte below A0 would spell a value under U+0800, which has a shorter
        // form.
        if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
        if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;  // surrogates
        if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4) return 0;
        unsigned char c1 = b(i + 1);
        if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
        if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
        if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
        return 4;
    }
    return 0;
}

// True when the character at byte `i` of `p` (`n` bytes) is Unicode white
// space; `next` is the byte after it, or after the bad sequence there.
bool white_space_at(const uint8_t* p, int32_t i, int32_t n, int32_t& next) {
    UChar32 c;
    next = i;
    U8_NEXT(p, next, n, c);
    return c >= 0 && u_isUWhiteSpace(c);
}

}  // namespace

std::string make_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t n = seq_len(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Steps over one byte only, so what follows gets its own test: E2 82 41 gives two
            // U+FFFD and then "A".
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

static bool is_cont(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string_view first_codepoints(std::string_view s, size_t n) {
    size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        // The first byte is taken without a look, so the loop moves on even at a stray
        // continuation byte; the inner loop then finishes the character.
        ++i;
        while (i < s.size() && is_cont(s[i])) ++i;
        ++count;
    }
    return s.substr(0, i);
}

std::string cut_codepoints(std::string_view s, size_t n) { return std::string(first_codepoints(s, n)); }

std::string last_codepoints(std::string_view s, size_t n) {
    size_t i = s.size(), count = 0;
    while (i > 0 && count < n) {
        --i;
        while (i > 0 && is_cont(s[i])) --i;
        ++count;
    }
    return std::string(s.substr(i));
}

size_t count_codepoints(std::string_view s) {
    size_t count = 0;
    for (char c : s)
        if (!is_cont(c)) ++count;
    return count;
}

std::string fixed(double v, int decimals) {
    // glibc's printf rounds the exact binary value, ties to even.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Goes through the decimal text, so the result is the double nearest to it. 2.675 is stored
// slightly below that value, so two places give 2.67.
double round_to(double v, int decimals) { return std::strtod(fixed(v, decimals).c_str(), nullptr); }

std::string tagged_name(std::string_view head, uint32_t a, uint32_t b, std::string_view tail) {
    char tag[17];
    std::snprintf(tag, sizeof tag, "%08x%08x", a, b);
    std::string out(head);
    out += tag;
    out += tail;
    return out;
}

bool is_tagged_name(std::string_view name, std::string_view head, std::string_view tail) {
    // The exact length comes first: it keeps head and tail from overlapping and makes sure that 16
    // characters lie between them.
    if (name.size() != head.size() + 16 + tail.size()) return false;
    if (!name.starts_with(head) || !name.ends_with(tail)) return false;
    for (char c : name.substr(head.size(), 16))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    size_t a = 0, b = s.size();
    while (a < b && ws(s[a])) ++a;
    while (b > a && ws(s[b - 1])) --b;
    return std::string(s.substr(a, b - a));
}

std::string trim_unicode(std::string_view s) {
    if (s.size() > static_cast<size_t>(INT32_MAX)) return trim(s);  // beyond ICU's 32-bit offsets
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t n = static_cast<int32_t>(s.size());
    int32_t a = 0, next = 0;
    while (a < n && white_space_at(p, a, n, next)) a = next;
    int32_t b = n;
    while (b > a) {
        int32_t prev = b;
        UChar32 c;
        // `a` is the lower bound, so the backward step never enters the white space already cut;
        // `b` moves only once the character proves to be white space.
        U8_PREV(p, a, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        b = prev;
    }
    return std::string(s.substr(static_cast<size_t>(a), static_cast<size_t>(b - a)));
}

std::vector<std::string> unicode_split(std::string_view s) {
    const std::string valid = make_utf8(s);
    const auto* p = reinterpret_cast<const uint8_t*>(valid.data());
    const auto n = static_cast<int32_t>(valid.size());
    std::vector<std::string> out;
    // `piece` is the start of the piece being read, or -1 between pieces. For "a  b" it is 0, then
    // -1 from the first blank on, then 3; the last piece has no blank after it and is added after
    // the loop.
    int32_t i = 0, next = 0, piece = -1;
    while (i < n) {
        const bool sp = white_space_at(p, i, n, next);
        if (sp && piece >= 0) {
            out.emplace_back(valid, static_cast<size_t>(piece), static_cast<size_t>(i - piece));
            piece = -1;
        } else if (!sp && piece < 0) {
            piece = i;
        }
        i = next;
    }
    if (piece >= 0) out.emplace_back(valid, static_cast<size_t>(piece));
    return out;
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

namespace {

// u_strToLower or u_strToUpper.
using IcuCaseMap = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Full case mapping of UTF-8 text by `map`, root locale. Bytes that are not
// valid UTF-8 become U+FFFD first; should ICU fail, that valid text comes back
// unmapped.
std::string icu_case_map(std::string_view s, IcuCaseMap map) {
    const std::string valid = make_utf8(s);
    UErrorCode st = U_ZERO_ERROR;
    int32_t n16 = 0;
    // A call without a buffer only measures: ICU puts the needed length in n16 and reports an
    // overflow, which is the expected outcome here and not a failure.
    u_strFromUTF8(nullptr, 0, &n16, valid.data(), static_cast<int32_t>(valid.size()), &st);
    if (st != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st)) return valid;
    std::u16string src(static_cast<size_t>(n16), u'\0');
    // ICU functions do nothing when the status passed in already holds a failure, so the overflow
    // must be cleared before the next call.
    st = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar*>(src.data()), n16, nullptr, valid.data(),
                  static_cast<int32_t>(valid.size()), &st);
    if (U_FAILURE(st)) return valid;
    // A full case mapping makes at most three UTF-16 units of one.
    std::u16string mapped(src.size() * 3 + 8, u'\0');
    st = U_ZERO_ERROR;
    int32_t nm = map(reinterpret_cast<UChar*>(mapped.data()), static_cast<int32_t>(mapped.size()),
                     reinterpret_cast<const UChar*>(src.data()), n16, "", &st);
    if (st == U_BUFFER_OVERFLOW_ERROR) {
        mapped.assign(static_cast<size_t>(nm), u'\0');
        st = U_ZERO_ERROR;
        nm = map(reinterpret_cast<UChar*>(mapped.data()), nm, reinterpret_cast<const UChar*>(src.data()), n16, "",
                 &st);
    }
    if (U_FAILURE(st)) return valid;
    int32_t n8 = 0;
    st = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &n8, reinterpret_cast<const UChar*>(mapped.data()), nm, &st);
    if (st != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st)) return valid;
    std::string out(static_cast<size_t>(n8), '\0');
    st = U_ZERO_ERROR;
    u_strToUTF8(out.data(), n8, nullptr, reinterpret_cast<const UChar*>(mapped.data()), nm, &st);
    if (U_FAILURE(st)) return valid;
    return out;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
    if (is_ascii(s)) return ascii_lower(s);
    return icu_case_map(s, u_strToLower);
}

std::string unicode_upper(std::string_view s) {
    if (is_ascii(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    return icu_case_map(s, u_strToUpper);
}

// Compiled on the first call and then shared; the language makes that first call thread-safe. The
// pattern must need at least one character, because for_each_word_run goes on at the end of each
// match and an empty one would hold it at the same place for ever.
const Regex& word_run_pattern() {
    static const Regex run("[\\w?!']+");  // never matches empty text
    return run;
}

std::vector<std::string> chat_words(std::string_view text) {
    const std::string low = unicode_lower(text);
    std::vector<std::string> out;
    for_each_word_run(low, [&](std::string_view w) {
        // The views point into `low`, so a kept word is copied. "Oh oh! I OH" gives "oh" and
        // "oh!": "i" is too short and the second "oh" is already there.
        if (count_codepoints(w) >= 2 && std::find(out.begin(), out.end(), w) == out.end()) out.emplace_back(w);
    });
    return out;
}

}  // namespace varnick
