#include "tests/support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "varnick/platform/fd.hpp"
#include "varnick/server/rules.hpp"
#include "varnick/util/clock.hpp"

namespace varnick::test {

namespace {

bool ieq(std::string_view a, std::string_view b) { return server::iequals(a, b); }

}  // namespace

// `pos` stands at the start of an answer on each turn; at the first text that is no complete head
// the walk stops and keeps the answers before it. A head with "Content-Length: 5" followed by just
// "hel" gives body "hel" and complete = false.
std::vector<HttpAnswer> parse_answers(const std::string& data, const std::vector<bool>& head) {
    std::vector<HttpAnswer> out;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find("\r\n\r\n", pos);
        if (end == std::string::npos) break;
        std::string_view block(data.data() + pos, end - pos);
        HttpAnswer a;
        size_t line_end = block.find("\r\n");
        std::string_view status_line = block.substr(0, line_end);
        if (status_line.substr(0, 5) != "HTTP/") break;
        size_t sp = status_line.find(' ');
        if (sp == std::string_view::npos) break;
        // For "HTTP/1.1 404 Not Found" the space is at 8, so the three characters from 9 give 404;
        // atoi turns text without digits into 0.
        a.status = std::atoi(std::string(status_line.substr(sp + 1, 3)).c_str());
        size_t p = line_end == std::string_view::npos ? block.size() : line_end + 2;
        while (p < block.size()) {
            size_t e = block.find("\r\n", p);
            // The block ends before the blank line, so its last header has no line end of its own;
            // p then lands past the block and ends the loop.
            if (e == std::string_view::npos) e = block.size();
            std::string_view line = block.substr(p, e - p);
            size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string_view v = line.substr(colon + 1);
                while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
                a.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
            }
            p = e + 2;
        }
        pos = end + 4;
        // An interim answer is not stored, so out.size() stays the index of the next final answer
        // and `head` keeps in step.
        if (a.status >= 100 && a.status < 200) continue;  // interim answer
        bool no_body = (out.size() < head.size() && head[out.size()]) || a.status == 204 || a.status == 304;
        if (!no_body) {
            // substr stops at the end of the data, so a body shorter than the stated length shows
            // up as complete = false.
            if (auto cl = a.header("Content-Length")) {
                size_t n = std::strtoull(cl->c_str(), nullptr, 10);
                a.body = data.substr(pos, n);
                a.complete = a.body.size() == n;
                pos = std::min(data.size(), pos + n);
            } else {
                // Without a length the body runs to the end of the connection: the rest is taken
                // as it came, chunk framing included, and no further answer can follow.
                a.body = data.substr(pos);
                pos = data.size();
            }
        }
        out.push_back(std::move(a));
    }
    return out;
}

namespace {

// Appends what arrives within `wait_ms` to `got`; false when nothing came
// (time out, end of the stream or an error).
bool receive_some(int fd, std::string& got, int wait_ms) {
    char buf[65536];
    pollfd p{fd, POLLIN, 0};
    // A closed connection also wakes poll; recv then returns 0, which is how the end of the stream
    // is noticed.
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
    return true;
}

// Reads into `got` until the stream ends or the monotonic `deadline` passes.
void read_until(int fd, std::string& got, double deadline) {
    for (;;) {
        double left = deadline - monotonic_now();
        if (left <= 0) break;
        // The added millisecond keeps a remainder such as 0.0004 s from becoming a zero wait,
        // which would end the reading early.
        if (!receive_some(fd, got, static_cast<int>(left * 1000) + 1)) break;
    }
}

}  // namespace

UniqueFd connect_to(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    return fd;
}

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (ieq(k, name)) return v;
    return std::nullopt;
}

// Shows a header sent twice, which header() hides by returning the first.
size_t HttpAnswer::count(std::string_view name) const {
    size_t n = 0;
    for (const auto& [k, v] : headers)
        if (ieq(k, name)) ++n;
    return n;
}

Json HttpAnswer::json() const { return Json::parse(body); }

std::string raw_exchange(int port, const std::string& raw, double timeout) {
    UniqueFd fd = connect_to(port);
    // One deadline covers sending and reading; when it passes, the bytes received so far are
    // returned and nothing is thrown.
    double deadline = monotonic_now() + timeout;
    std::string got;
    auto read_some = [&](int wait_ms) { return receive_some(fd.get(), got, wait_ms); };
    // Send everything, reading meanwhile so that a server answering early can
    // never block on us; a server that stops reading ends the sending.
    size_t sent = 0;
    while (sent < raw.size() && monotonic_now() < deadline) {
        pollfd p{fd.get(), POLLOUT | POLLIN, 0};
        // The short wait brings the loop back to its deadline check even when the socket stays
        // idle.
        if (::poll(&p, 1, 100) <= 0) continue;
        // Reading comes before the error check below, so an answer sent just before the server
        // hung up is still collected.
        if (p.revents & POLLIN) {
            if (!read_some(0)) break;
            continue;
        }
        if (p.revents & (POLLERR | POLLHUP)) break;
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would kill the
        // test process; MSG_DONTWAIT lets a large request go out in parts, with reads in between.
        ssize_t n = ::send(fd.get(), raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            break;
        }
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fd.get(), SHUT_WR);
    read_until(fd.get(), got, deadline);
    return got;
}

std::vector<HttpAnswer> http_exchange(int port, const std::string& raw, double timeout, const std::vector<bool>& head) {
    return parse_answers(raw_exchange(port, raw, timeout), head);
}

std::string request_text(int port, const HttpRequest& req) {
    std::string s = req.method + " " + req.target + " HTTP/1.1\r\n";
    if (req.host) s += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : req.headers) {
        s += k + ": " + v + "\r\n";
        // A length or encoding given by the caller stands alone, so a test can state a length that
        // does not match the body.
        if (ieq(k, "Content-Length") || ieq(k, "Transfer-Encoding")) has_length = true;
    }
    if (!req.body.empty() && !has_length) s += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    // Asks the server to close after answering, which ends the read before the timeout.
    s += "Connection: close\r\n\r\n";
    s += req.body;
    return s;
}

HttpAnswer send_request(int port, const HttpRequest& req, double timeout) {
    // Marking HEAD keeps the Content-Length of such an answer from being read as a body that never
    // came.
    auto answers = http_exchange(port, request_text(port, req), timeout, {req.method == "HEAD"});
    if (answers.empty()) return {};
    return answers.front();
}

}  // namespace varnick::test

namespace varnick::test {

HttpConnection::HttpConnection(int port) : fd_(connect_to(port)) {
    timeval limit{30, 0};  // a server that stops reading fails the test instead of hanging it
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

void HttpConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN on this blocking socket means that the send time limit ran out.
        if (n < 0) throw std::runtime_error(errno == EAGAIN ? "the server stopped reading" : "send failed");
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Answers that arrived during send() are first read here. No answer is treated as one to a HEAD
// request.
std::vector<HttpAnswer> HttpConnection::finish(double timeout) {
    ::shutdown(fd_.get(), SHUT_WR);
    std::string got;
    read_until(fd_.get(), got, monotonic_now() + timeout);
    return parse_answers(got, {});
}

}  // namespace varnick::test
