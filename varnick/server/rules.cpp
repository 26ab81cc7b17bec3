/*
 * Works out the HTTP details the server needs: headers, queries, byte ranges, entity tags, dates,
 * file types, and which requests are let in. The functions work on the text they are given and
 * open no files; the one thing kept between calls is a per-thread cached date line. Malformed
 * input is answered with a value, such as nothing, false, a status or the whole file. Small
 * parsers for digits, lists and clocks carry the larger ones. Host matters twice: settling an
 * absolute request target may replace it, and the admission check then judges it, so settling has
 * to come first.
 */
#include "varnick/server/rules.hpp"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "varnick/util/text.hpp"

namespace varnick::server {

namespace {

// Changes ASCII letters only, whatever the locale; bytes of multi-byte characters pass through as
// they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Blank and tab are the only optional white space HTTP allows around header values, so line breaks
// are not trimmed.
std::string_view trim_view(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Gives empty pieces too: "a,,b" yields "a", "" and "b", and an empty text yields one empty piece.
// The pieces are views into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

// Digits only, saturating at UINT64_MAX; nothing for an empty or non-digit text.
std::optional<uint64_t> parse_digits(std::string_view s) {
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // True exactly when v * 10 + d would exceed UINT64_MAX. Once saturated, v stays there for
        // the remaining digits, but a later non-digit still refuses the text.
        if (v > (UINT64_MAX - d) / 10) {
            v = UINT64_MAX;
        } else {
            v = v * 10 + d;
        }
    }
    return v;
}

// Fixed English names, because HTTP dates must not follow the locale. The order matches tm_wday,
// where 0 is Sunday, and tm_mon, where 0 is January.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int month_index(std::string_view m) {
    for (int i = 0; i < 12; ++i)
        if (m == kMonths[i]) return i;
    return -1;
}

// Leaves out untouched when it returns false.
bool two_digits(std::string_view s, int& out) {
    if (s.size() != 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return false;
    out = (s[0] - '0') * 10 + (s[1] - '0');
    return true;
}

// "08:49:37"
bool parse_clock(std::string_view s, std::tm& tm) {
    // Second 60 is accepted as a leap second; timegm then carries it into the next minute.
    if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
    return two_digits(s.substr(0, 2), tm.tm_hour) && two_digits(s.substr(3, 2), tm.tm_min) &&
           two_digits(s.substr(6, 2), tm.tm_sec) && tm.tm_hour < 24 && tm.tm_min < 60 && tm.tm_sec < 61;
}

// The day is checked here for the three date forms. timegm reads the fields as UTC and returns -1
// on failure, so the second before 1970 is refused along with real errors.
std::optional<std::time_t> finish_date(std::tm& tm) {
    if (tm.tm_mday < 1 || tm.tm_mday > 31) return std::nullopt;
    std::time_t t = timegm(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return t;
}

// Unlike split, a run of blanks counts as one separator. The asctime form needs this, since it
// pads a one-digit day with a second blank.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        size_t start = i;
        while (i < s.size() && s[i] != ' ') ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

// "127.0.0.1", "localhost" or "[::1]" (letters compared without case).
bool loopback_name(std::string_view host) {
    return host == "127.0.0.1" || iequals(host, "localhost") || host == "[::1]";
}

// "name:port" or "[v6]:port" -> name and port; a missing port is port 80.
bool split_host(std::string_view s, std::string_view& name, int& port) {
    // The brackets stay part of the name: "[::1]:8080" gives "[::1]" and 8080, the form
    // loopback_name compares with. A colon inside the brackets is not taken for the port
    // separator.
    size_t colon = std::string_view::npos;
    if (!s.empty() && s.front() == '[') {
        size_t close = s.find(']');
        if (close == std::string_view::npos) return false;
        if (close + 1 < s.size()) {
            if (s[close + 1] != ':') return false;
            colon = close + 1;
        }
    } else {
        colon = s.rfind(':');
    }
    if (colon == std::string_view::npos) {
        name = s;
        port = 80;
        return !s.empty();
    }
    name = s.substr(0, colon);
    // "localhost:" is refused, as the empty port has no digits. Saturation in parse_digits keeps a
    // huge port above 65535 instead of letting it wrap into range.
    auto p = parse_digits(s.substr(colon + 1));
    if (!p || *p > 65535) return false;
    port = static_cast<int>(*p);
    return !name.empty();
}

bool is_attr_char(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the terminating zero of its text, so a zero byte has to be ruled out
    // separately.
    return std::strchr("!#$&+-.^_`|~", c) != nullptr && c != 0;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The first header of that name wins. The view points into headers and is valid only until that
// entry is changed or removed.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

void remove_header(Headers& headers, std::string_view name) {
    // Drops every header of that name and keeps the order of the others.
    headers.erase(std::remove_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }),
                  headers.end());
}

// A "%" without two hex digits after it is copied as it stands: "%41%zz" gives "A%zz". Decoded
// characters are not looked at again, so "%2B" stays a plus sign even when plus_as_space is set.
std::string percent_decode(std::string_view s, bool plus_as_space) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plus_as_space && c == '+') ? ' ' : c;
    }
    return out;
}

// The text is split before it is decoded, so "%26" or "%3D" inside a value does not act as a
// separator. "a=1&b&c=x=y" gives a="1", b="" and c="x=y". Repeated names are all kept, in order.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::string_view piece : split(raw, '&')) {
        if (piece.empty()) continue;
        size_t eq = piece.find('=');
        std::string_view k = piece.substr(0, eq);
        std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        out.emplace_back(make_utf8(percent_decode(k, true)), make_utf8(percent_decode(v, true)));
    }
    return out;
}

// With a size of 1000, "bytes=200-499" gives 200 to 499, "bytes=-300" gives 700 to 999,
// "bytes=900-" gives 900 to 999, and "bytes=1000-" is unsatisfiable. Both ends are inclusive. A
// malformed header or another unit returns the default ByteRange, as if no range had been asked
// for.
ByteRange parse_range(std::string_view header, uint64_t size) {
    ByteRange whole;
    header = trim_view(header);
    size_t eq = header.find('=');
    if (eq == std::string_view::npos || !iequals(trim_view(header.substr(0, eq)), "bytes")) return whole;
    std::vector<ByteRange> specs;
    for (std::string_view spec : split(header.substr(eq + 1), ',')) {
        spec = trim_view(spec);
        if (spec.empty()) continue;  // empty list elements are allowed
        size_t dash = spec.find('-');
        if (dash == std::string_view::npos) return whole;
        std::string_view a = trim_view(spec.substr(0, dash)), b = trim_view(spec.substr(dash + 1));
        ByteRange r;
        if (a.empty()) {  // suffix: the last n bytes
            auto n = parse_digits(b);
            if (!n) return whole;
            if (*n == 0 || size == 0) {
                r.kind = ByteRange::Unsatisfiable;
            } else {
                r.kind = ByteRange::Part;
                // The min keeps the subtraction from wrapping: the last 5000 bytes of a 1000-byte
                // file start at 0.
                r.first = size - std::min(*n, size);
                r.last = size - 1;
            }
        } else {
            auto first = parse_digits(a);
            if (!first) return whole;
            std::optional<uint64_t> last;
            if (!b.empty()) {
                last = parse_digits(b);
                // A range that ends before it starts is malformed, not unsatisfiable, so it voids
                // the whole header.
                if (!last || *last < *first) return whole;
            }
            // This also catches an empty file, so size - 1 below cannot wrap.
            if (*first >= size) {
                r.kind = ByteRange::Unsatisfiable;
            } else {
                r.kind = ByteRange::Part;
                r.first = *first;
                r.last = last ? std::min(*last, size - 1) : size - 1;
            }
        }
        specs.push_back(r);
    }
    if (specs.empty()) return whole;
    if (specs.size() == 1) return specs.front();
    // Several ranges are not served as parts. If at least one can be met the whole file is the
    // answer; only when none can is the request unsatisfiable.
    bool any = std::any_of(specs.begin(), specs.end(), [](const ByteRange& r) { return r.kind == ByteRange::Part; });
    if (any) return whole;
    ByteRange none;
    none.kind = ByteRange::Unsatisfiable;
    return none;
}

// A change of time, size or inode changes the tag, so a file replaced by another of the same
// length is still told apart by the other two. The longest result is 52 characters, well within
// the buffer.
std::string make_etag(uint64_t inode, uint64_t size, int64_t mtime_ns) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "\"%" PRIx64 "-%" PRIx64 "-%" PRIx64 "\"", static_cast<uint64_t>(mtime_ns), size,
                  inode);
    return buf;
}

// Compares weakly: a "W/" prefix is ignored on both sides. Splitting at commas suits the tags of
// make_etag, which contain none.
bool etag_listed(std::string_view if_none_match, std::string_view etag) {
    if (etag.size() >= 2 && etag.substr(0, 2) == "W/") etag.remove_prefix(2);
    for (std::string_view tag : split(if_none_match, ',')) {
        tag = trim_view(tag);
        if (tag == "*") return true;
        if (tag.size() >= 2 && tag.substr(0, 2) == "W/") tag.remove_prefix(2);
        if (!tag.empty() && tag == etag) return true;
    }
    return false;
}

std::string http_date(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                  kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// The line is built again only when the second changes. Each thread has its own copy, so no lock
// is needed, but the reference shows new text once the same thread calls with another time.
const std::string& date_line(std::time_t now) {
    thread_local std::time_t shown = -1;
    thread_local std::string line;
    if (now != shown) {
        // The text is set before shown, so if building it throws, the next call tries again.
        line = "Date: " + http_date(now) + "\r\n";
        shown = now;
    }
    return line;
}

int settle_request_target(std::string& target, Headers& headers, bool http11) {
    size_t hosts = 0;
    for (const auto& [k, v] : headers) hosts += iequals(k, "Host") ? 1 : 0;
    // More than one Host is ambiguous and refused in any version; a missing one is tolerated only
    // before HTTP/1.1.
    if (hosts > 1 || (hosts == 0 && http11)) return 400;
    if (target.empty() || target.front() == '/' || target == "*") return 0;
    // scheme "://" authority [path-abempty] ["?" query]
    size_t colon = target.find("://");
    // A target that is not in absolute form is left as it is, with no error from here.
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(target[0]))) return 0;
    for (size_t i = 1; i < colon; ++i) {
        char c = target[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
    }
    if (!iequals(std::string_view(target).substr(0, colon), "http")) return 403;
    size_t start = colon + 3;
    size_t end = target.find_first_of("/?#", start);
    if (end == std::string::npos) end = target.size();
    // A copy, not a view, because target is overwritten before the authority goes into the
    // headers.
    std::string authority = target.substr(start, end - start);
    if (authority.empty() || authority.find('@') != std::string::npos) return 400;
    std::string rest = target.substr(end);
    target = rest.empty() || rest.front() != '/' ? "/" + rest : rest;
    remove_header(headers, "Host");
    headers.emplace_back("Host", std::move(authority));
    return 0;
}

// The number of words and the comma after the day name pick one of the three date forms. The day
// name itself is not checked against the date.
std::optional<std::time_t> parse_http_date(std::string_view s) {
    s = trim_view(s);
    std::vector<std::string_view> w = words(s);
    std::tm tm{};
    if (w.size() == 6 && w[0].size() == 4 && w[0][3] == ',' && w[5] == "GMT") {
        // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
        auto year = parse_digits(w[3]);
        tm.tm_mon = month_index(w[2]);
        if (!two_digits(w[1], tm.tm_mday) || tm.tm_mon < 0 || !year || w[3].size() != 4 || !parse_clock(w[4], tm))
            return std::nullopt;
        tm.tm_year = static_cast<int>(*year) - 1900;
        return finish_date(tm);
    }
    if (w.size() == 4 && !w[0].empty() && w[0].back() == ',' && w[3] == "GMT") {
        // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
        std::vector<std::string_view> d = split(w[1], '-');
        int yy = 0;
        if (d.size() != 3 || !two_digits(d[0], tm.tm_mday) || !two_digits(d[2], yy) || !parse_clock(w[2], tm))
            return std::nullopt;
        tm.tm_mon = month_index(d[1]);
        if (tm.tm_mon < 0) return std::nullopt;
        // Two-digit years below 70 belong to the 2000s: 94 stays 94 for 1994, while 06 becomes 106
        // for 2006, as tm_year counts from 1900.
        tm.tm_year = yy < 70 ? yy + 100 : yy;
        return finish_date(tm);
    }
    if (w.size() == 5) {
        // asctime: Sun Nov  6 08:49:37 1994
        tm.tm_mon = month_index(w[1]);
        auto day = parse_digits(w[2]);
        auto year = parse_digits(w[4]);
        // The day may have one digit here, unlike in the other forms. The limits are tested before
        // the casts to int, so those cannot overflow; day 0 is left for finish_date to refuse.
        if (tm.tm_mon < 0 || !day || *day > 31 || w[2].size() > 2 || !year || w[4].size() != 4 ||
            !parse_clock(w[3], tm))
            return std::nullopt;
        tm.tm_mday = static_cast<int>(*day);
        tm.tm_year = static_cast<int>(*year) - 1900;
        return finish_date(tm);
    }
    return std::nullopt;
}

void no_stale_ui(std::string_view path, int status, Headers& headers) {
    if (status == 500) return;
    if (path.substr(0, 6) == "/media" || path.substr(0, 9) == "/download") return;
    // Removed first so that exactly one Cache-Control remains. "no-cache" lets the browser store a
    // copy but makes it ask again before using it.
    remove_header(headers, "Cache-Control");
    headers.emplace_back("Cache-Control", "no-cache");
}

// Gives the name twice, in plain ASCII and in percent-encoded UTF-8. "Été 1.mp4" becomes "_t_
// 1.mp4" and "%C3%89t%C3%A9%201.mp4". Quotes, backslashes and control characters are replaced in
// the first form, as they could end the quoted text or the header line.
std::string content_disposition(std::string_view name) {
    std::string utf8 = make_utf8(name);
    std::string fallback, encoded;
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x80) {
            // one "_" per character: skip its continuation bytes
            if ((c & 0xC0) != 0x80) fallback += '_';
        } else if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            fallback += '_';
        } else {
            fallback += static_cast<char>(c);
        }
        if (is_attr_char(c)) {
            encoded += static_cast<char>(c);
        } else {
            // Room for "%", two hex digits and the closing zero.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            encoded += buf;
        }
    }
    return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

std::string content_type_for(const std::filesystem::path& path) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".ass", "text/plain; charset=utf-8"},
        {".srt", "text/plain; charset=utf-8"},
        {".vtt", "text/vtt; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".mp4", "video/mp4"},
        {".m4v", "video/mp4"},
        {".mov", "video/quicktime"},
        {".webm", "video/webm"},
        {".mkv", "video/x-matroska"},
        {".ts", "video/mp2t"},
        {".flv", "video/x-flv"},
        {".avi", "video/x-msvideo"},
        {".wav", "audio/wav"},
        {".mp3", "audio/mpeg"},
        {".m4a", "audio/mp4"},
        {".csv", "text/csv; charset=utf-8"},
    };
    // Only the last extension counts, in any ASCII case. A name that is just ".mp4" has no
    // extension for std::filesystem and gets the fallback type.
    std::string ext = ascii_lower(path.extension().string());
    for (const auto& [e, type] : kTypes)
        if (ext == e) return type;
    return "application/octet-stream";
}

bool is_safe_method(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// Each check can only refuse; a request passes when none does. Host is compulsory, while Origin
// and Sec-Fetch-Site are judged only when sent, as not every client sends them.
bool request_allowed(std::string_view method, std::string_view path, std::optional<std::string_view> host,
                     std::optional<std::string_view> origin, std::optional<std::string_view> sec_fetch_site,
                     int port) {
    if (!host) return false;
    std::string_view name;
    int host_port = 0;
    // A page under a foreign name that resolves to this machine still sends that name as Host, and
    // is refused here. With port 8080, "localhost:8080" passes but a bare "localhost" means port
    // 80 and does not.
    if (!split_host(trim_view(*host), name, host_port) || !loopback_name(name) || host_port != port) return false;
    if (origin) {
        std::string_view o = trim_view(*origin);
        // Also refuses the origin "null" and any https origin.
        if (o.size() < 7 || !iequals(o.substr(0, 7), "http://")) return false;
        std::string_view oname;
        int oport = 0;
        if (!split_host(o.substr(7), oname, oport) || !loopback_name(oname) || oport != port) return false;
    }
    if (sec_fetch_site && iequals(trim_view(*sec_fetch_site), "cross-site")) {
        // a link or picture of another site may show the page and its media;
        // the API answers no other site, whatever the method
        bool api = path == "/api" || path.substr(0, 5) == "/api/";
        if (api || !is_safe_method(method)) return false;
    }
    return true;
}

}  // namespace varnick::server
