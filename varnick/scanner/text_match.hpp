#pragma once
// Unicode text work of the scanner: lower case (ICU), white space (ICU) and
// regular expressions with Unicode classes and word boundaries (PCRE2 with
// UTF and UCP). Thread-safe: patterns are compiled once and matched with a
// per-thread match block.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace varnick {

// Full Unicode lower case, root locale (no language-specific rules). Bytes
// that are not valid UTF-8 become U+FFFD first.
std::string unicode_lower(std::string_view s);

// The text with Unicode white space (the White_Space property) removed at
// both ends, and the text cut at every run of it (no empty pieces).
std::string unicode_trim(std::string_view s);
std::vector<std::string> unicode_split(std::string_view s);

// A compiled pattern: UTF, UCP (so \w, \d and \b follow Unicode), plus
// `options` (PCRE2_CASELESS ...). Text that is not valid UTF-8 never matches
// inside a bad sequence.
class Regex {
public:
    struct Match {
        size_t start;  // byte offsets into the searched text
        size_t end;
    };

    explicit Regex(const char* pattern, uint32_t options = 0);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // The first match at or after byte `from`; false when there is none.
    bool find(std::string_view text, size_t from, Match& m) const;

    // Every match, left to right, without overlap.
    std::vector<Match> find_all(std::string_view text) const;

private:
    pcre2_real_code_8* code_ = nullptr;
};

// PCRE2_CASELESS, for callers that do not include pcre2.h.
uint32_t regex_caseless();

}  // namespace varnick
