#pragma once
// Path templates of the route table, matched on the raw request path.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnick::server {

using PathParams = std::vector<std::pair<std::string, std::string>>;

// A path such as "/api/channels/{name}/toggle": literal segments and
// parameters, each parameter exactly one whole segment.
class PathTemplate {
public:
    // Throws std::invalid_argument for a pattern that does not begin with "/",
    // a parameter that is not a whole segment, or a name used twice.
    explicit PathTemplate(std::string_view pattern);

    // Matches a raw request path (as sent, before any decoding). The path is
    // split at "/" first and each segment is percent-decoded afterwards, so an
    // encoded "%2F" never splits a segment. A literal segment must equal the
    // decoded segment; a parameter must be non-empty, valid UTF-8 and hold no
    // "/" or NUL once decoded, else the template does not match. Returns the
    // decoded parameters in template order.
    std::optional<PathParams> match(std::string_view raw_path) const;

    const std::string& text() const { return text_; }
    // The parameter names in order.
    std::vector<std::string> params() const;

private:
    struct Segment {
        bool param = false;
        std::string text;  // literal text or parameter name
    };
    std::string text_;
    std::vector<Segment> segments_;
};

}  // namespace varnick::server
