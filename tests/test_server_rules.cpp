// Pure rules of the local web API: decoding, route templates, byte ranges,
// entity tags and dates, the cache rule, the download header and the guard.
#include <gtest/gtest.h>

#include "varnick/server/files.hpp"
#include "varnick/server/router.hpp"
#include "varnick/server/rules.hpp"

using namespace varnick::server;

TEST(ServerRules, PercentDecodingAndQueryText) {
    // The length 8 is given because the expected text holds a NUL, where a plain literal would
    // end. %2F and %00 are decoded like any other escape here, so refusing a slash or a NUL is
    // left to the callers.
    EXPECT_EQ(percent_decode("/a%20b/%2F%00x"), std::string("/a b//\0x", 8));
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");  // not escapes: kept
    // A plus sign means a space only when the second argument is true. Paths keep it as it stands.
    EXPECT_EQ(percent_decode("a+b"), "a+b");
    EXPECT_EQ(percent_decode("a+b", true), "a b");
    EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");

    using Q = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(parse_query(""), Q{});
    EXPECT_EQ(parse_query("q=hello+world&hit=13"), (Q{{"q", "hello world"}, {"hit", "13"}}));
    // Empty pieces between ampersands are skipped, a name without "=" gets an empty value, and a
    // value without a name is kept under the empty name. Pairs stay in the order of the text.
    EXPECT_EQ(parse_query("a&&b=&=c"), (Q{{"a", ""}, {"b", ""}, {"", "c"}}));
    // The text is split before it is decoded. Decoding first would turn %3D and %26 into
    // separators and cut this one value into two pairs.
    EXPECT_EQ(parse_query("q=%E2%9C%93%3D%26"), (Q{{"q", "\xE2\x9C\x93=&"}}));
    // The byte 0xFF cannot occur in UTF-8, so it comes back as U+FFFD, the three bytes EF BF BD.
    EXPECT_EQ(parse_query("q=%FF"), (Q{{"q", "\xEF\xBF\xBD"}}));  // made valid UTF-8
}

TEST(ServerRules, RouteTemplatesMatchRawSegmentsThenDecode) {
    struct Case {
        const char* tmpl;
        const char* path;
        bool match;
        PathParams params;
    };
    // A path is cut at its raw slashes first and each piece is decoded afterwards. "a%2Fb" is
    // therefore one segment, and it is refused because its decoded value would hold a slash. Fixed
    // segments are compared decoded too, so "%73tate" matches "state". A broken escape such as
    // "%zz" stays as text and is a valid name.
    const Case cases[] = {
        {"/api/state", "/api/state", true, {}},
        {"/api/state", "/api/state/", false, {}},  // no redirect to the route
        {"/api/state", "/api", false, {}},
        {"/api/state", "/api/%73tate", true, {}},
        {"/", "/", true, {}},
        {"/api/channels/{name}/toggle", "/api/channels/Some%20One/toggle", true, {{"name", "Some One"}}},
        {"/api/channels/{name}/toggle", "/api/channels/@rocket.man/toggle", true, {{"name", "@rocket.man"}}},
        {"/api/channels/{name}/toggle", "/api/channels/caf%C3%A9/toggle", true, {{"name", "caf\xC3\xA9"}}},
        {"/api/channels/{name}/toggle", "/api/channels/%zz/toggle", true, {{"name", "%zz"}}},
        {"/api/channels/{name}/toggle", "/api/channels/a%2Fb/toggle", false, {}},  // decoded "/"
        {"/api/channels/{name}/toggle", "/api/channels/a%2fb/toggle", false, {}},
        {"/api/channels/{name}/toggle", "/api/channels/%00/toggle", false, {}},    // decoded NUL
        {"/api/channels/{name}/toggle", "/api/channels/%FF/toggle", false, {}},    // not UTF-8
        {"/api/channels/{name}/toggle", "/api/channels//toggle", false, {}},       // empty
        {"/api/channels/{name}/toggle", "/api/channels/a/b/toggle", false, {}},
        {"/api/channels/{name}/toggle", "/api/channels/x/toggle/", false, {}},
        {"/api/channels/{name}", "/api/channels/..", true, {{"name", ".."}}},      // a name, never a path
        {"/download/{cid}", "/download/%2E%2E", true, {{"cid", ".."}}},
        {"/download/{cid}", "download/x", false, {}},
        {"/a/{x}/b/{y}", "/a/1/b/2", true, {{"x", "1"}, {"y", "2"}}},
    };
    for (const auto& c : cases) {
        // A failed ASSERT leaves the whole test, so the later rows do not run. A mismatch in the
        // values alone lets the loop go on.
        auto m = PathTemplate(c.tmpl).match(c.path);
        ASSERT_EQ(m.has_value(), c.match) << c.tmpl << " " << c.path;
        if (m) { EXPECT_EQ(*m, c.params) << c.tmpl << " " << c.path; }
    }
    // The constructor refuses a bad template, so a mistake shows when the route is made and not
    // when a request arrives. A placeholder must fill its whole segment, have a name, be closed,
    // and not repeat a name.
    for (const char* bad : {"api/state", "/a/{x", "/a/x{y}", "/a/{}", "/a/{x}/{x}", "/a/{x}}"})
        EXPECT_THROW(PathTemplate{bad}, std::invalid_argument) << bad;
    // Names come back in the order in which they stand in the template.
    EXPECT_EQ(PathTemplate("/a/{x}/b/{y}").params(), (std::vector<std::string>{"x", "y"}));
}

TEST(ServerRules, ByteRanges) {
    struct Case {
        const char* header;
        uint64_t size;
        ByteRange::Kind kind;
        // Both ends are inclusive, so the last byte of a 1000-byte file is 999. For the other two
        // kinds the zeros are only fillers.
        uint64_t first, last;
    };
    const auto W = ByteRange::Whole, P = ByteRange::Part, U = ByteRange::Unsatisfiable;
    // A suffix range counts from the end: "-10" of 1000 bytes starts at 1000 - 10 = 990, and
    // "-2000" is cut back to start at 0. An end past the file is cut to 999, but a start past it
    // makes the range unsatisfiable. A header that does not parse is ignored and gives the whole
    // file, which differs from one that parses but cannot be met.
    const Case cases[] = {
        {"bytes=0-9", 1000, P, 0, 9},
        {"bytes=990-", 1000, P, 990, 999},
        {"bytes=-10", 1000, P, 990, 999},
        {"bytes=-2000", 1000, P, 0, 999},
        {"bytes=500-2000", 1000, P, 500, 999},
        {"bytes=999-999", 1000, P, 999, 999},
        {" BYTES = 0 - 0 ", 1000, P, 0, 0},
        {"bytes=1000-", 1000, U, 0, 0},
        {"bytes=999999999-", 1000, U, 0, 0},
        {"bytes=99999999999999999999999999-", 1000, U, 0, 0},  // too large for 64 bits: never met
        {"bytes=-0", 1000, U, 0, 0},
        {"bytes=0-", 0, U, 0, 0},  // nothing of an empty file can be sent
        {"bytes=-5", 0, U, 0, 0},
        {"bytes=5-1", 1000, W, 0, 0},   // not a valid range: ignored
        {"bytes=abc", 1000, W, 0, 0},
        {"bytes=", 1000, W, 0, 0},
        {"bytes=1-2-3", 1000, W, 0, 0},
        {"bytes=+1-2", 1000, W, 0, 0},
        {"items=0-5", 1000, W, 0, 0},
        {"0-5", 1000, W, 0, 0},
        {"bytes=0-1,5-6", 1000, W, 0, 0},         // several: the whole file
        {"bytes=1000-1001,2000-", 1000, U, 0, 0},  // several, none can be met
        {"bytes=0-1,,", 1000, P, 0, 1},           // empty list elements are allowed
    };
    for (const auto& c : cases) {
        ByteRange r = parse_range(c.header, c.size);
        EXPECT_EQ(r.kind, c.kind) << c.header;
        // Only a Part has ends worth comparing. What the other kinds leave in first and last is
        // not part of the rule.
        if (r.kind == ByteRange::Part) {
            EXPECT_EQ(r.first, c.first) << c.header;
            EXPECT_EQ(r.last, c.last) << c.header;
        }
    }
}

TEST(ServerRules, EntityTagsAndDates) {
    // The tag must change when any one of the three arguments changes by one. For the third this
    // needs full 64-bit precision: near 1.7e18 neighbouring doubles are 256 apart, so passing
    // through a double would make ...789 and ...790 equal.
    std::string tag = make_etag(12, 1000, 1700000000123456789);
    // The quotes belong to the tag itself, so the result can go into a header or into etag_listed
    // without further wrapping.
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(tag.back(), '"');
    EXPECT_NE(tag, make_etag(13, 1000, 1700000000123456789));  // another file (replaced under the same name)
    EXPECT_NE(tag, make_etag(12, 1001, 1700000000123456789));
    EXPECT_NE(tag, make_etag(12, 1000, 1700000000123456790));
    // The comparison is weak: a "W/" prefix in the list is ignored. A star matches whatever the
    // tag is, and an empty header matches nothing.
    EXPECT_TRUE(etag_listed(tag, tag));
    EXPECT_TRUE(etag_listed("W/" + tag, tag));
    EXPECT_TRUE(etag_listed("\"x\", " + tag + " ,\"y\"", tag));
    EXPECT_TRUE(etag_listed("*", tag));
    EXPECT_FALSE(etag_listed("\"x\"", tag));
    EXPECT_FALSE(etag_listed("", tag));

    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    // One instant in the three date forms that HTTP allows. The second has a two-digit year, where
    // 94 must become 1994, and the third pads a one-digit day with a space.
    for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
        EXPECT_EQ(parse_http_date(s), std::optional<std::time_t>(784111777)) << s;
    // Bad dates give an empty optional, not an exception. Another zone, an unknown month, hour 25
    // and a day without its leading zero in the first form are each refused.
    for (const char* s : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 CET", "Sun, 06 Foo 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT"})
        EXPECT_FALSE(parse_http_date(s).has_value()) << s;
}

TEST(ServerRules, CacheRule) {
    struct Case {
        const char* path;
        int status;
        Headers given;
        std::vector<std::string> cache_control;  // values after the rule
    };
    // Outside the two prefixes, whatever Cache-Control was given is replaced by a single
    // "no-cache". The frame row starts with two such headers in different letter case and must end
    // with one. Under "/media" and "/download" the given value stays, even on a 404. The prefixes
    // are case-sensitive, so "/Media/x" falls under the rule.
    const Case cases[] = {
        {"/api/state", 200, {}, {"no-cache"}},
        {"/api/channels/x/frame", 200, {{"Cache-Control", "max-age=60"}, {"cache-control", "public"}}, {"no-cache"}},
        {"/", 304, {}, {"no-cache"}},
        {"/api/state", 405, {}, {"no-cache"}},
        {"/api/state", 500, {}, {}},  // the plain 500 passes untouched
        {"/media/20250101-120000-ab12/vertical.mp4", 206, {}, {}},
        {"/media", 404, {}, {}},
        {"/download/20250101-120000-ab12", 200, {{"Cache-Control", "private"}}, {"private"}},
        {"/mediafile.txt", 200, {}, {}},  // a plain prefix test, as the rule says
        {"/downloads.html", 200, {}, {}},
        {"/Media/x", 200, {}, {"no-cache"}},
    };
    for (const auto& c : cases) {
        // The rule edits the headers in place, so it works on a copy of the row.
        Headers h = c.given;
        no_stale_ui(c.path, c.status, h);
        // The values are gathered from the full list because looking up one header would hide a
        // second one left behind.
        std::vector<std::string> got;
        for (const auto& [k, v] : h)
            if (iequals(k, "Cache-Control")) got.push_back(v);
        EXPECT_EQ(got, c.cache_control) << c.path << " " << c.status;
    }
}

TEST(ServerRules, DownloadNameHeader) {
    struct Case {
        std::string name, header;
    };
    // The plain filename puts one underscore for each character outside ASCII, not for each byte:
    // the two bytes of the accented letter and the four of the emoji both become a single "_".
    // Quote, backslash, CR and LF are replaced one by one, which gives "b_c__d"; a raw CR LF would
    // end the header line. The starred form keeps the full name as percent-encoded UTF-8, with a
    // stray 0xFF first turned into U+FFFD.
    const Case cases[] = {
        {"GG what a play-a1b2.mp4",
         "attachment; filename=\"GG what a play-a1b2.mp4\"; filename*=UTF-8''GG%20what%20a%20play-a1b2.mp4"},
        {"Caf\xC3\xA9-a1b2.mp4", "attachment; filename=\"Caf_-a1b2.mp4\"; filename*=UTF-8''Caf%C3%A9-a1b2.mp4"},
        {"\xF0\x9F\x8E\x89 x.mp4", "attachment; filename=\"_ x.mp4\"; filename*=UTF-8''%F0%9F%8E%89%20x.mp4"},
        {"a\"b\\c\r\nd.mp4",
         "attachment; filename=\"a_b_c__d.mp4\"; filename*=UTF-8''a%22b%5Cc%0D%0Ad.mp4"},
        {"x\xFF.mp4", "attachment; filename=\"x_.mp4\"; filename*=UTF-8''x%EF%BF%BD.mp4"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_disposition(c.name), c.header) << c.name;
}

TEST(ServerRules, ContentTypesByExtension) {
    EXPECT_EQ(content_type_for("index.html"), "text/html; charset=utf-8");
    // The extension is compared without regard to case. A missing or unknown one falls back to
    // plain octets.
    EXPECT_EQ(content_type_for("app.JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("a/live.jpg"), "image/jpeg");
    EXPECT_EQ(content_type_for("vertical.mp4"), "video/mp4");
    EXPECT_EQ(content_type_for("seg_000001.ts"), "video/mp2t");
    EXPECT_EQ(content_type_for("meta.json"), "application/json");
    EXPECT_EQ(content_type_for("noext"), "application/octet-stream");
    EXPECT_EQ(content_type_for("x.exe"), "application/octet-stream");
}

TEST(ServerRules, RequestGuard) {
    using O = std::optional<std::string_view>;
    // An absent header is an empty optional, which is not the same as a header with empty text.
    const O none;
    struct Case {
        const char* method;
        const char* path;
        O host, origin, site;
        bool allowed;
    };
    // Three checks apply together. Host must be a loopback name with exactly our port. Origin, if
    // sent, must have the http scheme and our address, so "null" and https fail. A cross-site
    // request passes only as GET or HEAD outside the API. The API covers "/api" itself and what
    // lies below it, but not "/apish". The site value is compared without regard to case or outer
    // spaces.
    const Case cases[] = {
        {"GET", "/api/state", O("127.0.0.1:47615"), none, none, true},
        {"GET", "/api/state", O("localhost:47615"), none, none, true},
        {"GET", "/api/state", O("LocalHost:47615"), none, none, true},
        {"GET", "/api/state", O("[::1]:47615"), none, none, true},
        {"POST", "/api/state", O("127.0.0.1:47615"), O("http://127.0.0.1:47615"), O("same-origin"), true},
        {"POST", "/api/state", O("localhost:47615"), O("http://localhost:47615"), none, true},
        {"GET", "/api/state", none, none, none, false},                              // no Host at all
        {"GET", "/api/state", O("evil.test:47615"), none, none, false},              // DNS rebinding
        {"GET", "/api/state", O("127.0.0.1:8080"), none, none, false},               // another port
        {"GET", "/api/state", O("127.0.0.1"), none, none, false},                    // port 80 is not ours
        {"GET", "/api/state", O("127.0.0.1:47615x"), none, none, false},
        {"GET", "/api/state", O("127.0.0.2:47615"), none, none, false},
        {"GET", "/api/state", O("localhost.evil.test:47615"), none, none, false},
        {"GET", "/api/state", O("[::1]x:47615"), none, none, false},
        {"POST", "/api/state", O("127.0.0.1:47615"), O("http://evil.test"), none, false},
        {"GET", "/api/state", O("127.0.0.1:47615"), O("http://evil.test"), none, false},
        {"POST", "/api/state", O("127.0.0.1:47615"), O("null"), none, false},
        {"POST", "/api/state", O("127.0.0.1:47615"), O("https://127.0.0.1:47615"), none, false},
        {"POST", "/api/state", O("127.0.0.1:47615"), O("http://127.0.0.1:9999"), none, false},
        {"POST", "/api/state", O("127.0.0.1:47615"), none, O("cross-site"), false},  // a form post from elsewhere
        {"DELETE", "/api/state", O("127.0.0.1:47615"), none, O("Cross-Site"), false},
        {"GET", "/media/x/vertical.mp4", O("127.0.0.1:47615"), none, O("cross-site"), true},  // a link or picture
        {"GET", "/", O("127.0.0.1:47615"), none, O("cross-site"), true},
        {"HEAD", "/app.js", O("127.0.0.1:47615"), none, O("cross-site"), true},
        {"POST", "/", O("127.0.0.1:47615"), none, O("cross-site"), false},
        // the API answers no other site, whatever the method
        {"GET", "/api/channels/x/vods", O("127.0.0.1:47615"), none, O("cross-site"), false},
        {"GET", "/api/state", O("127.0.0.1:47615"), none, O(" Cross-Site "), false},
        {"HEAD", "/api", O("127.0.0.1:47615"), none, O("cross-site"), false},
        {"OPTIONS", "/api/state", O("127.0.0.1:47615"), none, O("cross-site"), false},
        {"GET", "/api/state", O("127.0.0.1:47615"), none, O("same-origin"), true},
        {"GET", "/api/state", O("127.0.0.1:47615"), none, O("none"), true},  // typed into the address bar
        {"GET", "/apish", O("127.0.0.1:47615"), none, O("cross-site"), true},
        {"POST", "/api/state", O("127.0.0.1:47615"), none, O("same-site"), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(request_allowed(c.method, c.path, c.host, c.origin, c.site, 47615), c.allowed)
            << c.method << " " << c.path << " " << c.host.value_or("-") << " " << c.origin.value_or("-") << " "
            << c.site.value_or("-");
}

// How the target and Host reach the guard and the routes: the path and query
// of an absolute-form target, its authority as the Host.
TEST(ServerRules, RequestTargetAndHost) {
    const Headers ours = {{"Host", "127.0.0.1:47615"}};
    struct Case {
        const char* target;
        Headers headers;
        bool http11;
        int refused;
        const char* settled_target;  // when not refused
        const char* settled_host;    // nullptr: no Host
    };
    // An absolute target wins over the Host header: in the fourth row "evil.test" is replaced by
    // "localhost:47615". A missing path becomes "/", and the slash in "?q=a/b" belongs to the
    // query, not to a path. HTTP/1.1 needs a Host even for a plain target, while the older form
    // may leave it out. Two Host headers give 400 even when they are equal or the target names its
    // own authority.
    const Case cases[] = {
        {"/api/state?x=1", ours, true, 0, "/api/state?x=1", "127.0.0.1:47615"},
        {"*", ours, true, 0, "*", "127.0.0.1:47615"},
        {"http://127.0.0.1:47615/api/state?x=1", ours, true, 0, "/api/state?x=1", "127.0.0.1:47615"},
        {"HTTP://localhost:47615", {{"host", "evil.test"}}, true, 0, "/", "localhost:47615"},
        {"http://localhost:47615?q=a/b", ours, true, 0, "/?q=a/b", "localhost:47615"},
        {"http://evil.test/api/state", ours, true, 0, "/api/state", "evil.test"},  // the guard refuses it
        {"http://127.0.0.1:47615/x", {}, false, 0, "/x", "127.0.0.1:47615"},
        {"/x", {}, false, 0, "/x", nullptr},
        {"https://127.0.0.1:47615/x", ours, true, 403, "", ""},
        {"ftp://127.0.0.1:47615/x", ours, true, 403, "", ""},
        {"http:///x", ours, true, 400, "", ""},
        {"http://me@127.0.0.1:47615/x", ours, true, 400, "", ""},
        {"/x", {}, true, 400, "", ""},
        {"/x", {{"Host", "127.0.0.1:47615"}, {"HOST", "127.0.0.1:47615"}}, true, 400, "", ""},
        {"/x", {{"Host", "127.0.0.1:47615"}, {"Host", "evil.test"}}, false, 400, "", ""},
        {"http://127.0.0.1:47615/x", {{"Host", "a"}, {"Host", "b"}}, true, 400, "", ""},
    };
    for (const Case& c : cases) {
        // Both target and headers are rewritten in place, so each row works on copies.
        std::string target = c.target;
        Headers headers = c.headers;
        SCOPED_TRACE(target);
        EXPECT_EQ(settle_request_target(target, headers, c.http11), c.refused);
        // After a refusal the target and headers are not looked at, and the empty strings in those
        // rows are fillers.
        if (c.refused) continue;
        EXPECT_EQ(target, c.settled_target);
        auto host = find_header(headers, "Host");
        EXPECT_EQ(host.has_value(), c.settled_host != nullptr);
        if (host && c.settled_host) {
            EXPECT_EQ(*host, c.settled_host);
        }
        // Counting shows a second Host that find_header alone would not reveal, for instance when
        // the new one was added beside the old.
        size_t hosts = 0;
        for (const auto& h : headers) hosts += iequals(h.first, "Host") ? 1 : 0;
        EXPECT_LE(hosts, 1u);
    }
    EXPECT_EQ(date_line(784111777), "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    // The next second must show in the text, so a line kept from the first call would fail here.
    EXPECT_EQ(date_line(784111778), "Date: Sun, 06 Nov 1994 08:49:38 GMT\r\n");
}

TEST(ServerRules, SafeComponentsOfStaticPaths) {
    using V = std::vector<std::string>;
    // The root gives a list that is present but empty. A refused path gives no list at all, and
    // callers have to tell the two apart.
    EXPECT_EQ(safe_components("/"), V{});
    EXPECT_EQ(safe_components("/a//b/./c/"), (V{"a", "b", "c"}));
    EXPECT_EQ(safe_components("/.hidden/x"), (V{".hidden", "x"}));
    // Only a segment of exactly two dots is refused. Three dots are an ordinary name, and a single
    // dot is dropped.
    EXPECT_EQ(safe_components("/a/..."), (V{"a", "..."}));
    EXPECT_FALSE(safe_components("/../x").has_value());
    EXPECT_FALSE(safe_components("/a/../b").has_value());
    EXPECT_FALSE(safe_components("/a/..").has_value());
    // The length 11 carries the NUL into the call. A C string would end at ".mp4" and the case
    // would test nothing.
    EXPECT_FALSE(safe_components(std::string("/x.mp4\0.jpg", 11)).has_value());
}
