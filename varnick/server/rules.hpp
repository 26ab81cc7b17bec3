#pragma once
// Pure HTTP rules of the local web API: percent-decoding, query text, byte
// ranges, entity tags and dates, the cache rule, the download header, content
// types and the request guard. No I/O here; each is tested from tables.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnick::server {

// Header lists keep the order and the letter case they were given in.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first header of that name (letters compared without case), or nothing.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);
// Removes every header of that name.
void remove_header(Headers& headers, std::string_view name);

bool iequals(std::string_view a, std::string_view b);

// Percent-decoding: every "%" followed by two hexadecimal digits becomes that
// byte; any other "%" stays as it is. With `plus_as_space`, "+" becomes a blank
// (query text). The result may hold any byte, NUL and "/" included.
std::string percent_decode(std::string_view s, bool plus_as_space = false);

// Query text ("a=1&b=&c") as decoded (name, value) pairs in their order;
// empty pieces are skipped, a piece without "=" has the empty value. Names and
// values are made valid UTF-8.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw);

// One byte range request for a representation of `size` bytes.
struct ByteRange {
    enum Kind {
        Whole,          // no usable Range header: send the whole content
        Part,           // send bytes first..last (both included)
        Unsatisfiable,  // 416 with "Content-Range: bytes */size"
    };
    Kind kind = Whole;
    uint64_t first = 0;
    uint64_t last = 0;
};
// Reads a Range header value. A header that is not of the unit "bytes" or
// does not parse is ignored (Whole). One range that can be met gives Part; one
// that cannot gives Unsatisfiable. Several ranges are not split into parts:
// they give Whole when any of them can be met, else Unsatisfiable.
ByteRange parse_range(std::string_view header, uint64_t size);

// Strong entity tag of a file version, quotes included.
std::string make_etag(uint64_t inode, uint64_t size, int64_t mtime_ns);
// If-None-Match: true when the header lists `etag` (weak comparison) or is "*".
bool etag_listed(std::string_view if_none_match, std::string_view etag);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") of a time in seconds.
std::string http_date(std::time_t t);
// Reads an IMF-fixdate, RFC 850 or asctime date; nothing when it does not parse.
std::optional<std::time_t> parse_http_date(std::string_view s);
// The answer header line "Date: <IMF-fixdate>\r\n" of `now`; formatted again
// only when the second changes (a cache per thread).
const std::string& date_line(std::time_t now);

// The request's target and Host as an origin server must read them. More than
// one Host line, or none in an HTTP/1.1 request, is a bad request (400). An
// absolute-form target ("http://host:port/path?query") becomes its path and
// query, and its authority replaces the Host header (whatever Host came); one
// with user information or no host is a bad request (400), one of another
// scheme names another origin (403). Returns 0 when the request goes on.
int settle_request_target(std::string& target, Headers& headers, bool http11);

// The cache rule: every answer whose (decoded) request path does not begin
// with "/media" or "/download" carries "Cache-Control: no-cache", replacing any
// value it had; a 500 answer is left as it is.
void no_stale_ui(std::string_view path, int status, Headers& headers);

// Content-Disposition of a download: "attachment", an ASCII fallback name
// (every character outside printable ASCII, and '"' and '\', becomes "_") and
// the exact name as filename*=UTF-8''<percent-encoded>.
std::string content_disposition(std::string_view name);

// Media type of a file by its extension (letters compared without case);
// "application/octet-stream" when unknown.
std::string content_type_for(const std::filesystem::path& path);

// The request guard. Allowed only when the Host names this server (127.0.0.1,
// localhost or [::1] with `port`), an Origin, when sent, is one of those same
// origins over http, and "Sec-Fetch-Site: cross-site" comes neither with an
// unsafe method nor for a (decoded) `path` under "/api".
bool request_allowed(std::string_view method, std::string_view path, std::optional<std::string_view> host,
                     std::optional<std::string_view> origin, std::optional<std::string_view> sec_fetch_site,
                     int port);

// GET, HEAD, OPTIONS and TRACE.
bool is_safe_method(std::string_view method);

}  // namespace varnick::server
