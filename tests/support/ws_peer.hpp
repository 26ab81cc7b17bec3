#pragma once
// A secure-websocket peer on 127.0.0.1 for the chat tests and benchmark:
// tests/tools/ws_peer.py (Python's websockets package, another
// implementation than ours) run as a child process, serving TLS with the test
// CA's certificate or with one from a CA nobody trusts.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "varnick/json.hpp"
#include "varnick/platform/process.hpp"

namespace varnick::test {

// Python with the websockets package, or empty when it is missing.
std::string websocket_python();

struct WsPeerOptions {
    bool untrusted_cert = false;  // a self-signed certificate instead of the test CA's
    bool other_name_cert = false; // signed by the test CA, but for another host name only
    double stall = 0;             // seconds each opening handshake is held
};

class WsPeer {
public:
    explicit WsPeer(WsPeerOptions opts = {});
    ~WsPeer();

    int port() const { return port_; }
    pid_t pid() const { return child_->pid(); }
    std::string url() const { return "wss://127.0.0.1:" + std::to_string(port_); }

    // Sends one command (see ws_peer.py) and waits for it to be done.
    void command(Json cmd, double timeout = 10);
    void send(const std::string& text) { command({{"cmd", "send"}, {"text", text}}); }

    // The next event named `ev` (earlier events of other kinds stay in the
    // log); throws when none comes within `timeout` seconds.
    Json expect(const std::string& ev, double timeout = 10);
    // Every event read so far, in order.
    const std::vector<Json>& log() const { return log_; }
    // Texts received on connection `conn` (all connections when 0) so far.
    std::vector<std::string> texts(int conn = 0) const;

private:
    std::optional<Json> read_event(double timeout);

    std::unique_ptr<Child> child_;
    std::string buf_;
    std::vector<Json> log_;
    size_t cursor_ = 0;  // first event not yet returned by expect()
    int port_ = 0;
    int next_id_ = 1;
};

}  // namespace varnick::test

// Skips (outside CI) or fails (in CI) when Python's websockets is missing.
#define REQUIRE_WS_PEER()                                                                          \
    do {                                                                                           \
        if (::varnick::test::websocket_python().empty()) {                                         \
            if (::varnick::test::in_ci()) FAIL() << "python3-websockets is not installed";         \
            GTEST_SKIP() << "python3-websockets is not installed";                                 \
        }                                                                                          \
    } while (0)
