/*
 * Wraps PCRE2 for searches in UTF-8 text, with match positions given as byte offsets. The compiled
 * pattern is only read while searching and the match data belongs to the thread, so threads can
 * share one Regex.
 */
#include "varnick/util/regex.hpp"

#include <stdexcept>
#include <string>

// Must come before the include, which needs it to choose the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace varnick {

namespace {

pcre2_match_data* thread_match_data() {
    struct Holder {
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
    // With room for one offset pair, a pattern with groups returns 0, which is still a match; only
    // negative codes mean none.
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
    // The end of the text is searched too: "a*" on "ba" gives (0,0), (1,2) and (2,2), then pos
    // becomes 3 and the loop stops.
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
