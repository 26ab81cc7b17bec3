// 10,000 malformed requests against the real server: bad JSON, wrong types,
// huge and truncated bodies, odd methods, encoded paths, long and broken
// headers. No answer may be a 500 other than the test route that fails on
// purpose, nothing may crash (the sanitizer build aborts on any memory fault),
// no connection may hang, and the server must answer normally afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "tests/engine_fakes.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_site.hpp"
#include "tests/support/tools_at.hpp"
#include "varnick/server/create_app.hpp"
#include "varnick/util/clock.hpp"

using namespace varnick;
using namespace varnick::test;
namespace fs = std::filesystem;

namespace {

// One sample is the raw bytes of a whole connection, so it may hold part of a request, one request
// or several in a row.
struct Sample {
    std::string raw;
    bool may_fail = false;  // sent to the route that fails on purpose
};

// Builds one malformed sample per call of next(). The helpers draw from rng_, so the seed and the
// port together settle the bytes. The order of draws matters: an extra pick() in a helper changes
// what follows it in that sample.
class Generator {
public:
    // host_ is a complete header line with its CRLF, so the helpers can place it straight after a
    // request line and go on with more headers.
    Generator(uint32_t seed, int port) : rng_(seed), host_("Host: 127.0.0.1:" + std::to_string(port) + "\r\n") {}

    // The index, not the random numbers, chooses the kind, so the kinds are spread evenly: of
    // 10,000 indexes, kinds 0 to 3 get 834 samples and the others 833.
    Sample next(int i) {
        switch (i % 12) {
            case 0: return json_body(bad_json());
            case 1: return json_body(wrong_types());
            case 2: return huge_or_truncated_body();
            case 3: return odd_method();
            case 4: return encoded_path();
            case 5: return long_headers();
            case 6: return broken_request_line();
            case 7: return broken_chunks();
            case 8: return garbage();
            case 9: return query_params();
            case 10: return ranges_and_conditions();
            default: return failing_or_mixed();
        }
    }

private:
    // Gives 0 to n - 1. n must be at least 1, because the distribution needs a lower bound that is
    // not above the upper one.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool coin() { return pick(2) == 0; }

    // Printable bytes run from 0x20 to 0x7E, since 0x20 + 0x5E is the highest sum. Otherwise a
    // byte can have any value, so NUL, CR and LF occur too.
    std::string random_bytes(size_t n, bool printable = false) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(printable ? 0x20 + pick(0x5F) : pick(256));
        return s;
    }

    // Gives method and path only; the caller must add the HTTP version and the line end.
    const char* json_route() {
        static const char* const routes[] = {"POST /api/channels", "POST /api/channels/x/toggle", "POST /api/scans",
                                             "PATCH /api/clips/20250101-120000-ab12", "PUT /api/settings",
                                             "PATCH /api/clips/nope"};
        return routes[pick(6)];
    }

    // From depth 4 on only the six scalar cases can be drawn, which ends the recursion. Started at
    // depth 0, a value has at most four containers inside one another.
    Json random_json(int depth) {
        switch (pick(depth > 3 ? 6 : 8)) {
            case 0: return nullptr;
            case 1: return coin();
            // The largest product is about 4294967295 * 1000000007, or 4.3e18, which still fits a
            // signed 64-bit integer, whose limit is about 9.2e18.
            case 2: return static_cast<int64_t>(rng_()) * (coin() ? 1 : -1) * (coin() ? 1 : 1000000007LL);
            // The exponent runs from -1000 to 999, so the numbers are very small or very large but
            // stay finite doubles.
            case 3: return std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng_), pick(2000) - 1000);
            // Both choices are valid UTF-8. Broken UTF-8 comes from bad_json(), which puts its
            // text together by hand instead of through dump().
            case 4: return coin() ? std::string("caf\xC3\xA9 \xF0\x9F\x8E\x89 <b>&") : random_bytes(pick(40), true);
            // This is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one.
            case 5: return 18446744073709551615ull;
            case 6: {
                Json a = Json::array();
                for (int k = pick(6); k > 0; --k) a.push_back(random_json(depth + 1));
                return a;
            }
            default: {
                Json o = Json::object();
                static const char* const keys[] = {"url",  "enabled", "start", "end",      "path",  "transcribe",
                                                   "max_clips", "crop_box", "title", "save_preset", "bad", "x"};
                // A key drawn twice is overwritten, so the object may end up with fewer members
                // than draws.
                for (int k = pick(6); k > 0; --k) o[keys[pick(12)]] = random_json(depth + 1);
                return o;
            }
        }
    }

    // Most results are not valid JSON, but some may be, so callers cannot count on a refusal.
    // Cutting "null" short leaves "nul", while "[]" has 2 / 2 + 1 = 2 bytes kept and stays whole.
    std::string bad_json() {
        std::string good = random_json(0).dump();
        switch (pick(8)) {
            case 0: return good.substr(0, good.size() / 2 + 1);                 // cut short
            case 1: return "{" + random_bytes(pick(60), true);                  // not JSON
            case 2: return random_bytes(pick(200));                             // any bytes, UTF-8 or not
            case 3: return std::string(300 + pick(2000), '[');                  // too deep
            case 4: return "{\"url\":\"" + random_bytes(pick(20)) + "\"}";      // broken UTF-8 inside a string
            case 5: return "{\"url\":1e99999}";                                 // a number beyond a double
            case 6: return std::string(pick(3), ' ');                          // empty or blank
            default: {
                std::string s = good;
                // The check for an empty text keeps pick() from being called with 0. The new byte
                // may equal the old one, or fall inside a string and leave the JSON valid.
                if (!s.empty()) s[static_cast<size_t>(pick(static_cast<int>(s.size())))] = static_cast<char>(pick(256));
                return s;
            }
        }
    }

    // Here the JSON is well formed and the values are what is wrong: half the time an object with
    // keys the routes may look for, half the time any value at all, such as a bare number or null.
    std::string wrong_types() {
        Json o = Json::object();
        static const char* const keys[] = {"url", "enabled", "start", "end", "max_clips", "crop_box", "title",
                                           "save_preset", "transcribe", "path"};
        for (int k = 1 + pick(5); k > 0; --k) o[keys[pick(10)]] = random_json(1);
        return coin() ? o.dump() : random_json(0).dump();
    }

    // The Content-Length is exact, so only the type, the encoding or the content is at fault and
    // not the framing. failing_or_mixed() relies on this to put another request right after the
    // body.
    Sample json_body(const std::string& body) {
        static const char* const types[] = {"application/json", "application/ld+json; charset=utf-8", "text/plain",
                                            "multipart/form-data; boundary=x", "application/x-www-form-urlencoded",
                                            "application/json; charset=latin1", ""};
        std::string type = types[pick(7)];
        std::string s = std::string(json_route()) + " HTTP/1.1\r\n" + host_;
        // The empty entry in the list stands for a request without a Content-Type line.
        if (!type.empty()) s += "Content-Type: " + type + "\r\n";
        // One in five claims gzip although the body is sent as plain bytes.
        if (pick(5) == 0) s += "Content-Encoding: gzip\r\n";
        s += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return {s};
    }

    Sample huge_or_truncated_body() {
        std::string head = std::string(json_route()) + " HTTP/1.1\r\n" + host_ + "Content-Type: application/json\r\n";
        switch (pick(5)) {
            case 0: {  // larger than any JSON route takes
                // Sizes run from MAX_BODY + 1, the first one over the limit, to MAX_BODY + 1000.
                // The claimed length is true here, unlike in the next cases.
                std::string body(server::MAX_BODY + 1 + static_cast<size_t>(pick(1000)), 'x');
                return {head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
            }
            case 1:  // claims far more than it sends
                return {head + "Content-Length: 99999999999\r\n\r\n{\"url\":"};
            case 2:  // ends early
                // Claims 50 to 149 bytes but sends 11, so the server is left waiting for the rest.
                return {head + "Content-Length: " + std::to_string(50 + pick(100)) + "\r\n\r\n{\"url\":\"abc"};
            case 3:  // a number too long for any integer
                return {head + "Content-Length: 99999999999999999999999999\r\n\r\n{}"};
            default: {  // a raw-body route, fed more than the JSON limit
                // The body has 0 to 3 * MAX_BODY - 1 bytes. The length is claimed correctly or one
                // too high, and in the second case the last byte does not come.
                std::string body(static_cast<size_t>(pick(3 * static_cast<int>(server::MAX_BODY))), 'r');
                return {"PUT /t/raw HTTP/1.1\r\n" + host_ + "Content-Length: " + std::to_string(body.size() + pick(2)) +
                        "\r\n\r\n" + body};
            }
        }
    }

    Sample odd_method() {
        static const char* const methods[] = {"PROPFIND", "get",     "G E T", "",     "CONNECT", "TRACE", "OPTIONS",
                                              "PRI",      "BREW",    "DELETE", "HEAD", "PATCH",   "PUT",   "POST"};
        std::string m = pick(10) == 0 ? std::string(5000, 'X') : methods[pick(14)];
        // Adds one control character, which may be NUL, CR or LF; the one-character string keeps
        // even a NUL.
        if (pick(8) == 0) m += std::string(1, static_cast<char>(pick(32)));
        std::string target = coin() ? "/api/state" : "/media/20250101-120000-ab12/vertical.mp4";
        std::string s = m + " " + target + " HTTP/1.1\r\n" + host_;
        // The body is added whatever the method is, so GET-like methods such as HEAD carry one
        // too.
        if (coin()) s += "Content-Length: 3\r\n\r\nabc";
        else s += "\r\n";
        return {s};
    }

    // Joins one to seven pieces, each after a slash, so the empty piece gives a double slash.
    // Encoded slashes, NULs and dots, incomplete escapes and names that lead to real files are
    // mixed freely.
    std::string random_path() {
        static const char* const pieces[] = {"%2F", "%00", "%FF", "%zz", "..", "%2e%2e", "%2E%2E", "", ".",
                                             "api", "channels", "media", "20250101-120000-ab12", "vertical.mp4",
                                             "%C3%A9", "\xC3\xA9", "evil-link", "dir-link", "sub", "%", "%%",
                                             "download", "frame", "toggle", "window", "\x01", "~", ";x", "%0D%0A"};
        std::string p;
        for (int k = 1 + pick(7); k > 0; --k) p += "/" + std::string(pieces[pick(29)]);
        return p;
    }

    Sample encoded_path() {
        std::string target = random_path();
        if (pick(10) == 0) target += std::string(static_cast<size_t>(7000 + pick(3000)), 'a');  // near and over the limit
        // The query may hold spaces, which also break up the request line.
        if (pick(6) == 0) target += "?q=" + random_bytes(static_cast<size_t>(pick(30)), true);
        // The absolute form names the host without a port, while the Host line still carries one.
        if (pick(10) == 0) target = "http://127.0.0.1" + target;
        static const char* const methods[] = {"GET", "HEAD", "POST", "DELETE", "PUT", "PATCH"};
        return {std::string(methods[pick(6)]) + " " + target + " HTTP/1.1\r\n" + host_ + "\r\n"};
    }

    Sample long_headers() {
        std::string s = std::string(coin() ? "GET /api/search?q=x" : "POST /api/window/drag") + " HTTP/1.1\r\n";
        switch (pick(8)) {
            case 0: s += host_ + "X-Long: " + std::string(static_cast<size_t>(7000 + pick(3000)), 'h') + "\r\n"; break;
            case 1:
                s += host_;
                // The limit is drawn anew on each pass, so the count lies between 300 and 599 and
                // tends to end not far above 300.
                for (int k = 0; k < 300 + pick(300); ++k) s += "X-" + std::to_string(k) + ": v\r\n";
                break;
            case 2: s += "Host: " + std::string(static_cast<size_t>(pick(9000)), 'h') + "\r\n"; break;
            case 3: s += host_ + "Origin: " + random_bytes(static_cast<size_t>(pick(9000))) + "\r\n"; break;
            case 4: {
                // This limit is redrawn on each pass as well, so the value is at least 100 bytes
                // long. The list keeps its last comma.
                std::string r = "bytes=";
                while (r.size() < static_cast<size_t>(100 + pick(8000))) r += std::to_string(pick(100)) + "-" + std::to_string(100 + pick(100)) + ",";
                // Replaces the request begun above instead of adding to it, because the ranges are
                // meant for a media file.
                s = "GET /media/20250101-120000-ab12/vertical.mp4 HTTP/1.1\r\n" + host_ + "Range: " + r + "\r\n";
                break;
            }
            case 5: s += host_ + "No colon here\r\n: empty name\r\n folded: line\r\n"; break;
            case 6: s += host_ + "X-A: a\rb\r\nX-B: \x7F\x01\r\n"; break;
            default: s += host_ + "Content-Type: " + random_bytes(static_cast<size_t>(pick(9000)), true) + "\r\n"; break;
        }
        return {s + "\r\n"};
    }

    // Each entry carries its own line end, so that a bare LF or a lone empty line can be sent.
    // Some entries are legal, such as the HTTP/1.0 one.
    Sample broken_request_line() {
        static const char* const lines[] = {
            "GET / HTTP/9.9\r\n", "GET /\r\n", "GET  /  HTTP/1.1\r\n", "GET / HTTP/1.1 extra\r\n", " / HTTP/1.1\r\n",
            "GET * HTTP/1.1\r\n", "GET ?? HTTP/1.1\r\n", "GET /a?b?c HTTP/1.1\r\n", "GET /#frag HTTP/1.1\r\n",
            "GET / HTTP/1.1\n", "\r\n", "GET /api/state HTTP/1.0\r\n",
        };
        std::string s = lines[pick(12)];
        // The Host line and the closing blank line are left out independently, half the time each,
        // so the headers may never end.
        if (coin()) s += host_;
        return {s + (coin() ? "\r\n" : "")};
    }

    // The bodies cover sizes that are not hex, too big for 64 bits or negative, data that is cut
    // off or lacks its CRLF, and a missing end. "3" with "{}}" is framed correctly and only its
    // JSON is wrong.
    Sample broken_chunks() {
        static const char* const bodies[] = {
            "zz\r\nhello\r\n0\r\n\r\n", "ffffffffffffffffff\r\nx\r\n", "5\r\nhel", "5\r\nhelloXX0\r\n\r\n",
            "3\r\n{}}\r\n0\r\n\r\n", "-1\r\n\r\n", "0\r\n", "2;ext=1\r\n{}\r\n0\r\n\r\n",
        };
        std::string s = std::string(json_route()) + " HTTP/1.1\r\n" + host_ + "Content-Type: application/json\r\n" +
                        (pick(4) == 0 ? "Transfer-Encoding: chunked, gzip\r\n" : "Transfer-Encoding: chunked\r\n");
        // Adds a Content-Length beside the chunked encoding, so that the request gives two
        // different accounts of its length.
        if (pick(5) == 0) s += "Content-Length: 4\r\n";
        return {s + "\r\n" + bodies[pick(8)]};
    }

    Sample garbage() { return {random_bytes(static_cast<size_t>(1 + pick(400)), coin())}; }

    Sample query_params() {
        static const char* const targets[] = {"/api/window/drag", "/api/search", "/api/window/%2Fx"};
        std::string q;
        for (int k = pick(5); k > 0; --k) {
            q += (coin() ? "hit=" : "q=") + random_bytes(static_cast<size_t>(pick(20)), true);
            q += coin() ? "&" : "&&";
        }
        // A space would end the target and a # would start a fragment, so both become +. Other
        // characters stay, including a % that begins no valid escape.
        for (auto& c : q)
            if (c == ' ' || c == '#') c = '+';
        std::string t = targets[pick(3)];
        return {std::string(t.find("window") != std::string::npos ? "POST " : "GET ") + t + "?" + q + " HTTP/1.1\r\n" +
                host_ + "\r\n"};
    }

    // The entries have no line end of their own; one of them holds two headers, with the CRLF
    // between them. Some targets are not files, so the headers also reach routes that answer with
    // JSON.
    Sample ranges_and_conditions() {
        static const char* const headers[] = {
            "Range: bytes=5-1", "Range: bytes=-0", "Range: bytes=999999999999999999999-", "Range: items=1-2",
            "Range: bytes=0-0,-1", "If-None-Match: *", "If-None-Match: ,,,", "If-Modified-Since: yesterday",
            "If-Range: Sun, 06 Nov 1994 08:49:37 GMT", "Range: bytes=0-1\r\nIf-Range: W/\"x\"", "Range: bytes=--1",
        };
        static const char* const targets[] = {"/media/20250101-120000-ab12/vertical.mp4", "/", "/app.js",
                                              "/download/20250101-120000-ab12", "/api/channels/live/frame",
                                              "/t/json"};
        return {std::string(coin() ? "GET " : "HEAD ") + targets[pick(6)] + " HTTP/1.1\r\n" + host_ + headers[pick(11)] +
                "\r\n\r\n"};
    }

    // Only the request to /t/fail is marked may_fail. In the mixed sample a 500 for any of the
    // three requests counts as a failure.
    Sample failing_or_mixed() {
        if (coin()) return {"GET /t/fail HTTP/1.1\r\n" + host_ + "\r\n", true};
        // a good request, a bad one and a good one on one connection
        std::string good = "GET /t/json HTTP/1.1\r\n" + host_ + "\r\n";
        return {good + json_body(bad_json()).raw + good};
    }

    std::mt19937 rng_;
    std::string host_;
};

// Sends the 10,000 requests to `port`; every answer is counted by status.
// Returns the statuses; failures are added to the test.
std::map<int, int> send_malformed(int port, bool test_routes) {
    const int total = 10000, threads = 8;
    std::atomic<int> next{0};
    std::mutex mutex;
    std::map<int, int> statuses;
    std::vector<std::string> failures;
    int hung = 0;

    auto worker = [&] {
        // next++ gives each index to exactly one worker. The counter ends above total, because
        // each worker takes one index too many before it stops.
        for (int i = next++; i < total; i = next++) {
            // The seed depends on the index and not on the thread, so sample 7 is seeded with 1241
            // whichever worker takes it.
            Generator gen(1234u + static_cast<uint32_t>(i), port);  // the same requests at every run
            Sample s = gen.next(i);
            double start = monotonic_now();
            std::vector<HttpAnswer> answers = http_exchange(port, s.raw, 20);
            double took = monotonic_now() - start;
            // Taken only after the exchange, so the connections run in parallel. The lock guards
            // statuses, failures and hung.
            std::lock_guard<std::mutex> lock(mutex);
            if (took > 15) ++hung;
            for (const HttpAnswer& a : answers) {
                // A connection may bring several answers or none, so the counts need not add up to
                // 10,000.
                ++statuses[a.status];
                // A 500 is excused only if the sample expects it and the server has the test
                // routes. At most 20 messages are kept, while the counting goes on.
                if (a.status == 500 && !(s.may_fail && test_routes) && failures.size() < 20)
                    failures.push_back("500 for: " + s.raw.substr(0, 300));
                if (a.status >= 500 && a.status != 500 && failures.size() < 20)
                    failures.push_back(std::to_string(a.status) + " for: " + s.raw.substr(0, 300));
                // This check also applies to the expected 500 of the failing route.
                if (a.header("EXCEPTION_WHAT") && failures.size() < 20)
                    failures.push_back("leaked exception text for: " + s.raw.substr(0, 300));
            }
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(worker);
    // After the joins no worker is left, so the results are read without the lock.
    for (auto& t : pool) t.join();

    std::string summary;
    for (const auto& [status, n] : statuses) summary += std::to_string(status) + ":" + std::to_string(n) + " ";
    std::printf("answers by status: %s\n", summary.c_str());
    for (const auto& f : failures) ADD_FAILURE() << f;
    EXPECT_EQ(hung, 0);
    return statuses;
}

}  // namespace

TEST(ServerRobustness, TenThousandMalformedRequests) {
    ServerSite site;
    const int port = site.port();
    std::map<int, int> statuses = send_malformed(port, true);
    // Indexing a status that did not occur gives 0, which fails the check. The three counts show
    // that samples got through to a normal answer, to validation and to a plain refusal.
    EXPECT_GT(statuses[200], 0);
    EXPECT_GT(statuses[422], 0);
    EXPECT_GT(statuses[400], 0);

    // afterwards: normal answers, and every worker is free again
    std::vector<int> after(50, 0);
    // Each thread writes only its own element of a vector that already has its full size, so no
    // lock is needed.
    std::vector<std::thread> again;
    for (int i = 0; i < 50; ++i)
        again.emplace_back([&, i] { after[static_cast<size_t>(i)] = send_request(port, {.target = "/t/json"}).status; });
    for (auto& t : again) t.join();
    for (int s : after) EXPECT_EQ(s, 200);
    HttpAnswer media = send_request(port, {.target = "/media/20250101-120000-ab12/vertical.mp4"});
    EXPECT_EQ(media.status, 200);
    EXPECT_EQ(media.body, site.vertical());
}

// The same requests against the program's own routes over a real engine:
// none of them may fail with a 500.
class ServerRobustnessOfRoutes : public EngineTest {};

TEST_F(ServerRobustnessOfRoutes, TenThousandMalformedRequests) {
    fs::path program = dir / "program";
    fs::create_directories(program / "varnick" / "ui");
    write_text(program / "varnick" / "ui" / "index.html", "<p>page</p>");
    ToolsAt tools(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin", program);
    // The channel is named x so that the generated requests to /api/channels/x/toggle meet a
    // channel that exists.
    make(Json{{"channels", Json::array({Json{{"url", "https://www.twitch.tv/x"}, {"name", "x"}, {"platform", "twitch"}}})}});
    engine->_start_parts();
    std::string before = engine->settings().public_settings().dump();
    server::HttpServer server(server::create_app(*engine));
    int port = server.bind(0);
    server.start();
    // With false no 500 is excused, not even for the samples sent to /t/fail.
    std::map<int, int> statuses = send_malformed(port, false);
    EXPECT_EQ(statuses[500], 0);
    EXPECT_GT(statuses[200], 0);
    EXPECT_GT(statuses[422], 0);
    // Toggles may have switched the channel on or off, so only its name is checked.
    EXPECT_EQ(send_request(port, {.target = "/api/state"}).json()["channels"][0]["name"], "x");
    EXPECT_EQ(engine->settings().public_settings().dump(), before);  // no request carried a setting's key
    // Stopped while the engine still exists, because the handlers work on it.
    server.stop();
}
