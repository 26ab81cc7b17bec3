#pragma once
// A raw HTTP/1.1 client for tests of the local web API: it sends exactly the
// bytes it is given (so broken requests can be sent too) and parses what comes
// back.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnick/json.hpp"
#include "varnick/platform/fd.hpp"

namespace varnick::test {

struct HttpAnswer {
    int status = 0;  // 0: no answer came back
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // False when the connection ended before the whole body (as its
    // Content-Length gives it) had come.
    bool complete = true;

    // The first header of that name (letters compared without case).
    std::optional<std::string> header(std::string_view name) const;
    size_t count(std::string_view name) const;
    Json json() const;  // the body parsed as JSON (throws when it is not)
};

// A socket connected to 127.0.0.1:port (throws when the connection fails).
UniqueFd connect_to(int port);

// Connects to 127.0.0.1:port, sends `raw`, closes its sending side, and reads
// until the server closes the connection or `timeout` seconds pass. Every
// answer found in what came back is returned in order (interim 1xx answers
// left out); `head[i]` marks the i-th answer as one to a HEAD request (no body).
std::vector<HttpAnswer> http_exchange(int port, const std::string& raw, double timeout = 10,
                                 const std::vector<bool>& head = {});

// What came back for `raw`, byte for byte (interim answers included), as
// http_exchange reads it.
std::string raw_exchange(int port, const std::string& raw, double timeout = 10);

// The answers found in `data` in order, as http_exchange returns them.
std::vector<HttpAnswer> parse_answers(const std::string& data, const std::vector<bool>& head = {});

struct HttpRequest {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string body = {};
    bool host = true;  // send "Host: 127.0.0.1:port"
};

// The request as bytes: request line, Host (when asked), the headers,
// Content-Length when there is a body, "Connection: close", then the body.
std::string request_text(int port, const HttpRequest& req);

// One request on its own connection; its answer (status 0 when none came).
HttpAnswer send_request(int port, const HttpRequest& req, double timeout = 10);

// A connection to 127.0.0.1:port on which a request is sent piece by piece,
// for bodies that arrive slowly or never whole.
class HttpConnection {
public:
    explicit HttpConnection(int port);
    explicit HttpConnection(UniqueFd connected) : fd_(std::move(connected)) {}
    // Sends every byte (blocking while the server does not read, for at
    // most 30 seconds at a time).
    void send(std::string_view bytes);
    // Closes the sending side and reads until the server closes the
    // connection or `timeout` seconds pass; the answers, as http_exchange.
    std::vector<HttpAnswer> finish(double timeout = 10);
    // Drops the connection at once.
    void close() { fd_.reset(); }

private:
    UniqueFd fd_;
};

}  // namespace varnick::test
