#pragma once
// Tables of HTTP requests and the answers they must get, for the tests of the
// local web API: each case is sent on its own connection and its status, body
// and headers are checked.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/http_client.hpp"
#include "varnick/json.hpp"

namespace varnick::test {

using H = std::vector<std::pair<std::string, std::string>>;
inline const H JSON_TYPE = {{"Content-Type", "application/json"}};

// Expected header: a value, or nothing for "must be absent".
using Want = std::vector<std::pair<std::string, std::optional<std::string>>>;
inline const std::optional<std::string> ABSENT;
inline const std::pair<std::string, std::optional<std::string>> NO_CACHE = {"Cache-Control", "no-cache"};
inline const std::pair<std::string, std::optional<std::string>> NO_CACHE_HEADER = {"Cache-Control", ABSENT};

struct HttpCase {
    HttpRequest req;
    int status;
    std::optional<Json> json = std::nullopt;         // the body as JSON
    std::optional<std::string> body = std::nullopt;  // the exact body
    Want headers = {};
};

inline std::string describe(const HttpRequest& r) { return r.method + " " + r.target; }

// Sends the case's request and checks its answer; never a CORS header, never
// the library's leaked exception text. Returns the answer.
inline HttpAnswer check_case(int port, const HttpCase& c) {
    HttpAnswer a = send_request(port, c.req);
    SCOPED_TRACE(describe(c.req) + " -> " + std::to_string(a.status) + " " + a.body.substr(0, 300));
    EXPECT_EQ(a.status, c.status);
    if (c.json) {
        Json got;
        EXPECT_NO_THROW(got = a.json());
        EXPECT_EQ(got, *c.json);
        EXPECT_EQ(a.header("Content-Type"), "application/json");
    }
    if (c.body) {
        EXPECT_EQ(a.body, *c.body);
    }
    for (const auto& [name, value] : c.headers) {
        if (value) {
            EXPECT_EQ(a.header(name), value) << name;
            EXPECT_EQ(a.count(name), 1u) << name;
        } else {
            EXPECT_FALSE(a.header(name).has_value()) << name << ": " << a.header(name).value_or("");
        }
    }
    EXPECT_FALSE(a.header("Access-Control-Allow-Origin").has_value());
    EXPECT_FALSE(a.header("EXCEPTION_WHAT").has_value());
    return a;
}

inline Json detail(const char* text) { return Json{{"detail", text}}; }

// One 422 element for a missing field or parameter.
inline Json missing(Json loc, Json input) {
    return Json{{"type", "missing"}, {"loc", loc}, {"msg", "Field required"}, {"input", input}};
}

}  // namespace varnick::test
