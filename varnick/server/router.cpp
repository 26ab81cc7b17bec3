/*
 * Parses path patterns into segments once and then matches raw request paths against them. The
 * constructor and match split at "/" in the same way, so segments can be compared one by one by
 * position. Nothing changes after construction, and match keeps its results in local variables.
 */
#include "varnick/server/router.hpp"

#include <stdexcept>

#include "varnick/server/rules.hpp"
#include "varnick/util/text.hpp"

namespace varnick::server {

// "/" gives one empty segment and "/a/" gives "a" and an empty one, so a trailing slash makes a
// different template. Literals are stored undecoded but compared with decoded text, so a pattern
// must spell them decoded.
PathTemplate::PathTemplate(std::string_view pattern) : text_(pattern) {
    if (pattern.empty() || pattern.front() != '/')
        throw std::invalid_argument("path template must begin with '/': " + text_);
    std::string_view rest = pattern.substr(1);
    for (;;) {
        size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        Segment s;
        if (!seg.empty() && seg.front() == '{') {
            // Three characters are the least a parameter can have, so "{}" is refused; the inner
            // search refuses "{a{b}".
            if (seg.size() < 3 || seg.back() != '}' || seg.substr(1, seg.size() - 2).find_first_of("{}") !=
                                                            std::string_view::npos)
                throw std::invalid_argument("bad parameter in path template: " + text_);
            s.param = true;
            s.text = std::string(seg.substr(1, seg.size() - 2));
            for (const Segment& other : segments_)
                if (other.param && other.text == s.text)
                    throw std::invalid_argument("parameter used twice in path template: " + text_);
        } else {
            if (seg.find_first_of("{}") != std::string_view::npos)
                throw std::invalid_argument("a parameter must be a whole segment: " + text_);
            s.text = std::string(seg);
        }
        segments_.push_back(std::move(s));
        // Tested after the push so that the last segment is kept; segments_ is therefore never
        // empty.
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
}

std::optional<PathParams> PathTemplate::match(std::string_view raw_path) const {
    if (raw_path.empty() || raw_path.front() != '/') return std::nullopt;
    std::string_view rest = raw_path.substr(1);
    PathParams params;
    size_t i = 0;
    for (;; ++i) {
        size_t slash = rest.find('/');
        if (i >= segments_.size()) return std::nullopt;  // more segments than the template
        std::string value = percent_decode(rest.substr(0, slash));
        const Segment& s = segments_[i];
        if (s.param) {
            // Checked after decoding, as "%2F" and "%00" only show their "/" and NUL then.
            if (value.empty() || value.find('/') != std::string::npos || value.find('\0') != std::string::npos ||
                make_utf8(value) != value)
                return std::nullopt;
            params.emplace_back(s.text, std::move(value));
        } else if (value != s.text) {
            return std::nullopt;
        }
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    // The path ended early if segments are left: with four in the template and three in the path,
    // i stops at 2 and 3 is not 4.
    if (i + 1 != segments_.size()) return std::nullopt;
    return params;
}

std::vector<std::string> PathTemplate::params() const {
    std::vector<std::string> out;
    for (const Segment& s : segments_)
        if (s.param) out.push_back(s.text);
    return out;
}

}  // namespace varnick::server
