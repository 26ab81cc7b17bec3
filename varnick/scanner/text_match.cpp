/*
 * Lower-cases, trims and splits text by Unicode rules and matches it against compiled patterns.
 * The text helpers turn their input into valid UTF-8 with make_utf8 before ICU sees it, and pure
 * ASCII takes a shorter way in the lower-casing and in the white space test. A Regex owns its
 * compiled code from construction to destruction; matching writes only to a block that belongs to
 * the calling thread, so threads can share one Regex.
 */
#include "varnick/scanner/text_match.hpp"

#include <stdexcept>

// Must stand before pcre2.h is included: it maps the unsuffixed names to the 8-bit library, so
// offsets count bytes and pcre2_code is the pcre2_real_code_8 declared in the header.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "varnick/util/text.hpp"

namespace varnick {

namespace {

bool all_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Covers the whole ASCII part of White_Space, so the short way in space_at agrees with ICU.
bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Code point at byte `i` of valid UTF-8 text, and the byte after it.
UChar32 next_cp(std::string_view s, size_t& i) {
    UChar32 c;
    int32_t pos = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
    i = static_cast<size_t>(pos);
    return c;
}

// Needs i < s.size(). Sets `next` to the byte after the character whether or not it is white
// space, so callers step by whole characters.
bool space_at(std::string_view s, size_t i, size_t& next) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        next = i + 1;
        return ascii_space(b);
    }
    next = i;
    UChar32 c = next_cp(s, next);
    return c >= 0 && u_isUWhiteSpace(c);
}

}  // namespace

std::string unicode_lower(std::string_view s) {
    if (all_ascii(s)) return ascii_lower(s);
    const std::string valid = make_utf8(s);
    UErrorCode st = U_ZERO_ERROR;
    // The first conversion only measures. With no buffer, ICU reports an overflow and still gives
    // the length, so that status is expected here.
    int32_t n16 = 0;
    u_strFromUTF8(nullptr, 0, &n16, valid.data(), static_cast<int32_t>(valid.size()), &st);
    if (st != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st)) return valid;
    std::u16string src(static_cast<size_t>(n16), u'\0');
    st = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar*>(src.data()), n16, nullptr, valid.data(),
                  static_cast<int32_t>(valid.size()), &st);
    if (U_FAILURE(st)) return valid;
    // Lower case can be longer than its source: U+0130 is one UTF-16 unit and becomes two. The 8
    // spare units usually avoid a second pass; on overflow `nl` holds the exact size for it.
    std::u16string low(src.size() + 8, u'\0');
    st = U_ZERO_ERROR;
    int32_t nl = u_strToLower(reinterpret_cast<UChar*>(low.data()), static_cast<int32_t>(low.size()),
                              reinterpret_cast<const UChar*>(src.data()), n16, "", &st);
    if (st == U_BUFFER_OVERFLOW_ERROR) {
        low.assign(static_cast<size_t>(nl), u'\0');
        st = U_ZERO_ERROR;
        nl = u_strToLower(reinterpret_cast<UChar*>(low.data()), nl, reinterpret_cast<const UChar*>(src.data()),
                          n16, "", &st);
    }
    if (U_FAILURE(st)) return valid;
    int32_t n8 = 0;
    st = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &n8, reinterpret_cast<const UChar*>(low.data()), nl, &st);
    if (st != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st)) return valid;
    std::string out(static_cast<size_t>(n8), '\0');
    st = U_ZERO_ERROR;
    u_strToUTF8(out.data(), n8, nullptr, reinterpret_cast<const UChar*>(low.data()), nl, &st);
    if (U_FAILURE(st)) return valid;
    return out;
}

std::string unicode_trim(std::string_view s) {
    const std::string valid = make_utf8(s);
    std::string_view v = valid;
    size_t a = 0, next = 0;
    while (a < v.size() && space_at(v, a, next)) a = next;
    // The end: the byte after the last character that is not white space.
    size_t b = a, i = a;
    // Goes forward because white space may take several bytes. " a b " has a = 1, and b moves to 2
    // and then 4, giving "a b"; text of white space alone leaves b = a.
    while (i < v.size()) {
        bool sp = space_at(v, i, next);
        if (!sp) b = next;
        i = next;
    }
    return std::string(v.substr(a, b - a));
}

std::vector<std::string> unicode_split(std::string_view s) {
    const std::string valid = make_utf8(s);
    std::string_view v = valid;
    std::vector<std::string> out;
    // `piece` is the start of the open piece, npos between pieces; a second blank in a row
    // therefore adds nothing.
    size_t i = 0, next = 0, piece = std::string_view::npos;
    while (i < v.size()) {
        bool sp = space_at(v, i, next);
        if (sp && piece != std::string_view::npos) {
            out.emplace_back(v.substr(piece, i - piece));
            piece = std::string_view::npos;
        } else if (!sp && piece == std::string_view::npos) {
            piece = i;
        }
        i = next;
    }
    if (piece != std::string_view::npos) out.emplace_back(v.substr(piece));
    return out;
}

namespace {

pcre2_match_data* thread_match_data() {
    struct Holder {
        // One offset pair is enough: only the whole match is read, never its groups.
        pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
        ~Holder() { pcre2_match_data_free(md); }
    };
    thread_local Holder h;
    return h.md;
}

}  // namespace

Regex::Regex(const char* pattern, uint32_t options) {
    int err = 0;
    PCRE2_SIZE off = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          options | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
    if (!code_) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(err, msg, sizeof msg);
        throw std::logic_error(std::string("bad pattern: ") + reinterpret_cast<char*>(msg));
    }
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT is unavailable
}

Regex::~Regex() { pcre2_code_free(code_); }

bool Regex::find(std::string_view text, size_t from, Match& m) const {
    pcre2_match_data* md = thread_match_data();
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, md, nullptr);
    // A pattern with groups returns 0 here, as its pairs do not fit the block, and that is still a
    // match. Negative values are no match or a matching error; `m` then stays unchanged.
    if (rc < 0) return false;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    m.start = ov[0];
    m.end = ov[1];
    return true;
}

std::vector<Regex::Match> Regex::find_all(std::string_view text) const {
    std::vector<Match> out;
    size_t pos = 0;
    Match m{};
    // pos may equal the size, so that an empty match at the very end is found.
    while (pos <= text.size() && find(text, pos, m)) {
        out.push_back(m);
        if (m.end > m.start) {
            pos = m.end;
        } else {
            // An empty match: step over one whole character.
            pos = m.end + 1;
            while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
        }
    }
    return out;
}

uint32_t regex_caseless() { return PCRE2_CASELESS; }

}  // namespace varnick
