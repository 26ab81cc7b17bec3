#pragma once
// Regular expressions with Unicode classes and word boundaries: PCRE2 with
// UTF and UCP (so \w, \d and \b follow Unicode), compiled once with JIT where
// the library offers it. Thread-safe: matching uses a per-thread match block
// and never allocates.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace varnick {

// A compiled pattern: UTF, UCP, plus `options` (PCRE2_CASELESS ...). Text
// that is not valid UTF-8 may be searched as it is: a match never lies
// inside a bad sequence (PCRE2_MATCH_INVALID_UTF).
class Regex {
public:
    struct Match {
        size_t start;  // byte offsets into the searched text
        size_t end;
    };

    // Throws std::logic_error for a pattern PCRE2 refuses.
    explicit Regex(const char* pattern, uint32_t options = 0);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // The first match at or after byte `from`; false when there is none.
    bool find(std::string_view text, size_t from, Match& m) const;

    // Every match, left to right, without overlap; after an empty match the
    // search goes on after the next whole character.
    std::vector<Match> find_all(std::string_view text) const;

private:
    pcre2_real_code_8* code_ = nullptr;
};

// PCRE2_CASELESS, for callers that do not include pcre2.h.
uint32_t regex_caseless();

}  // namespace varnick
