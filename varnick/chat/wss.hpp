#pragma once
// Secure websocket client for the chat readers (Boost.Beast over OpenSSL).
// TLS is always verified: the system store, or the CA file of
// default_ca_file() (tests trust their own CA this way), with SNI and a check
// of the host name or IP address; never an unverified fall-back.
//
// One object serves one connection on the thread that calls it. Every wait
// also watches the stop signal given at construction, so a stop ends an
// opening, a send or a receive at once.
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "varnick/platform/stop_signal.hpp"

namespace varnick {

// Thrown when the stop signal ended an opening or a send.
struct ChatStopped : std::exception {
    const char* what() const noexcept override { return "stopped"; }
};

struct WsMessage {
    bool text = true;  // false: a binary message
    std::string data;
};

// Largest message taken from a peer; a larger one fails the receive.
inline constexpr size_t WS_MAX_MESSAGE = 1 << 20;

class WsClient {
public:
    // `stop` may be null (nothing to watch); it must outlive the client.
    explicit WsClient(const StopSignal* stop);
    ~WsClient();  // closes the socket at once if still open
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Opens "wss://host[:port]/path?query" (port 443 when not written):
    // resolve, connect, TLS handshake and websocket upgrade, all within
    // `timeout` seconds. Throws std::runtime_error on failure or time-out,
    // ChatStopped when the stop signal is set meanwhile.
    void open(const std::string& url, double timeout);

    // Sends one text message. Throws std::runtime_error, or ChatStopped.
    void send_text(const std::string& text, double timeout = 15);

    // The next message, waiting at most `timeout` seconds; nothing when the
    // time passes or the stop signal is set (the connection stays usable).
    // Throws std::runtime_error when the peer closed the connection, it broke,
    // or a message is larger than WS_MAX_MESSAGE.
    std::optional<WsMessage> receive(double timeout);

    // Closing handshake within `timeout` seconds (not cut short by the stop
    // signal), then the socket is closed in any case. Never throws.
    void close(double timeout = 0.5);

    bool is_open() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Parts of a "wss://" address; throws std::runtime_error for anything else.
struct WsAddress {
    std::string host;    // without brackets for IPv6
    std::string port;    // "443" when not written
    std::string target;  // path and query, "/" when empty
};
WsAddress parse_wss_url(const std::string& url);

}  // namespace varnick
