/*
 * Offers a blocking websocket client on top of Boost.Beast's asynchronous one. Each call starts an
 * operation and runs a private event loop until it finishes, its deadline passes or the stop
 * signal is set. open() parses the address, looks up the host, connects, and does the TLS and
 * websocket handshakes under a single deadline. A read that outlasts one receive() stays pending
 * and is picked up by a later one, through the buffer and flags kept in Impl. Nothing locks that
 * state, so a client must be used by one thread at a time, and it can be opened only once.
 */
#include "varnick/chat/wss.hpp"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

#include "varnick/platform/fd.hpp"
#include "varnick/platform/http.hpp"
#include "varnick/platform/thread.hpp"
#include "varnick/util/clock.hpp"
#include "varnick/version.hpp"

namespace varnick {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

// Splits the address into host, port and target, and throws on anything it does not accept. After
// the scheme, "h:8443?x=1" gives host "h", port "8443" and target "/?x=1"; a missing port becomes
// 443 and a missing path "/".
WsAddress parse_wss_url(const std::string& url) {
    const std::string scheme = "wss://";
    if (url.compare(0, scheme.size(), scheme) != 0) throw std::runtime_error("not a secure websocket address");
    std::string rest = url.substr(scheme.size());
    size_t slash = rest.find_first_of("/?");
    std::string authority = rest.substr(0, slash);
    WsAddress a;
    a.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (a.target.front() == '?') a.target = "/" + a.target;
    std::string port;
    // An IPv6 literal contains colons itself, so the port is looked for only after the closing
    // bracket. The brackets are not kept in the host.
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) throw std::runtime_error("bad websocket address");
        a.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') throw std::runtime_error("bad websocket address");
            port = authority.substr(close + 2);
        }
    } else {
        // An IPv6 literal without brackets is refused later: cutting at the first colon leaves
        // either an empty host or a port with colons in it.
        size_t colon = authority.find(':');
        a.host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    // Leaves out "@" and "%", so user info, escapes and zone names are refused. A colon can get
    // this far only from the bracketed form.
    auto host_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == ':';
    };
    if (a.host.empty() || !std::all_of(a.host.begin(), a.host.end(), host_char))
        throw std::runtime_error("bad websocket host");
    if (port.empty()) port = "443";
    // The length and digit tests come first, so std::stoi sees at most five digits and cannot
    // overflow; "99999" then fails the range test.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(port) < 1 || std::stoi(port) > 65535)
        throw std::runtime_error("bad websocket port");
    a.port = port;
    // The target goes into the request line of the upgrade, where a blank or line break would end
    // it early. The cast keeps bytes above 0x7f from counting as negative and being refused.
    for (char c : a.target)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) throw std::runtime_error("bad websocket path");
    return a;
}

namespace {

// Name look-up on a helper thread of its own, so that a stop or the time-out
// never waits for the system resolver; the helper finishes by itself.
std::vector<tcp::endpoint> resolve(const WsAddress& a, const StopSignal* stop, double deadline) {
    // A literal IP address needs no look-up and no helper thread.
    error_code ec;
    auto ip = net::ip::make_address(a.host, ec);
    if (!ec) return {tcp::endpoint(ip, static_cast<unsigned short>(std::stoi(a.port)))};

    // Shared by the caller and the helper through a shared_ptr, because the helper may still sit
    // in getaddrinfo after the caller has given up. The mutex guards done, eps and error.
    struct State {
        std::mutex mu;
        bool done = false;
        std::vector<tcp::endpoint> eps;
        std::string error;
        UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    };
    auto st = std::make_shared<State>();
    if (!st->wake) throw std::runtime_error("cannot look up " + a.host);
    // Captures copies of host and port, since the caller's address may be gone before the helper
    // ends.
    start_thread("chat-resolve", [st, host = a.host, port = a.port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Without a socket type, getaddrinfo would list the same address once per type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
        std::lock_guard<std::mutex> g(st->mu);
        if (rc != 0) {
            st->error = "cannot resolve " + host + ": " + gai_strerror(rc);
        } else {
            for (addrinfo* p = res; p; p = p->ai_next) {
                tcp::endpoint ep;
                std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
                ep.resize(p->ai_addrlen);
                st->eps.push_back(ep);
            }
            ::freeaddrinfo(res);
        }
        st->done = true;
        uint64_t one = 1;
        // Makes the descriptor readable, and it stays so because nobody reads it. A result that
        // arrives just before the caller starts waiting is therefore not missed.
        ssize_t w = ::write(st->wake.get(), &one, sizeof one);
        (void)w;
    });
    for (;;) {
        {
            std::lock_guard<std::mutex> g(st->mu);
            if (st->done) {
                if (!st->error.empty()) throw std::runtime_error(st->error);
                if (st->eps.empty()) throw std::runtime_error("cannot resolve " + a.host);
                return st->eps;
            }
        }
        // Tested after the result, so a finished look-up wins over a stop or the deadline.
        if (stop && stop->is_set()) throw ChatStopped();
        double left = deadline - monotonic_now();
        if (left <= 0) throw std::runtime_error("timed out looking up " + a.host);
        wait_readable(st->wake.get(), stop_fd(stop), left);
    }
}

std::string describe(const error_code& ec, const char* doing) {
    if (ec == websocket::error::message_too_big)
        return "the server sent a message larger than " + std::to_string(WS_MAX_MESSAGE) + " bytes";
    if (ec == websocket::error::bad_frame_payload) return "the server sent a text message that is not valid UTF-8";
    return std::string(doing) + ": " + ec.message();
}

// The TLS layer of a connection. A read that fails the websocket (a message
// over the limit, a text that is not UTF-8) sends a close frame and then
// shuts TLS down; the websocket layer lets an error of that shutdown (such as
// "application data after close notify" when the peer answers the close
// frame) replace the read's own error. This layer's shutdown reports no
// error, so the read ends with the error that caused it; the socket is
// closed right after in every case.
struct TlsStream : beast::ssl_stream<beast::tcp_stream> {
    using beast::ssl_stream<beast::tcp_stream>::ssl_stream;
};

// Found by argument-dependent lookup from the websocket layer; preferred to
// the one for the base class as the exact match.
template <class Handler>
void async_teardown(beast::role_type role, TlsStream& stream, Handler&& handler) {
    using beast::async_teardown;
    // The cast selects Beast's own overload; without it the call would choose this template again
    // and never end.
    async_teardown(role, static_cast<beast::ssl_stream<beast::tcp_stream>&>(stream),
                   [h = std::forward<Handler>(handler)](const error_code&) mutable { h(error_code()); });
}

}  // namespace

// Members are destroyed in reverse order, so io stands before the stop watch and the stream that
// depend on it.
struct WsClient::Impl {
    using Stream = websocket::stream<TlsStream>;

    // Borrowed and may be null; otherwise it must outlive the client, because stopped() reads it.
    const StopSignal* stop;
    net::io_context io{1};
    ssl::context ctx{ssl::context::tls_client};
    std::optional<net::posix::stream_descriptor> stop_watch;
    bool stop_seen = false;
    std::optional<Stream> ws;
    bool open = false;

    // The one read that is kept pending between receives.
    beast::flat_buffer rbuf;
    // At most one read is in flight. read_done marks a finished read whose result receive() has
    // not yet taken; read_ec has a meaning only then.
    bool read_pending = false;
    bool read_done = false;
    error_code read_ec;

    explicit Impl(const StopSignal* s) : stop(s) {
        if (stop) {
            // Watched from the first run on: the descriptor stays readable
            // once set, and the wait is queued before any event can pass.
            int fd = ::dup(stop->fd());
            if (fd < 0) throw std::runtime_error("cannot watch the stop signal");
            // The stream descriptor closes what it holds, so it gets a duplicate and the stop
            // signal keeps its own descriptor.
            stop_watch.emplace(io, fd);
            stop_watch->async_wait(net::posix::stream_descriptor::wait_read, [this](const error_code& ec) {
                if (!ec) stop_seen = true;
            });
        }
    }

    ~Impl() {
        // Closing the socket makes a pending read finish with an error. Its handler writes to this
        // object, so it has to run before the members go.
        hard_close();
        if (stop_watch) {
            error_code ec;
            stop_watch->cancel(ec);
        }
        // Let the cancelled operations finish while everything they use is
        // still alive.
        io.restart();
        // Returns as soon as no work is left; 200 ms is only the upper limit.
        io.run_for(std::chrono::milliseconds(200));
    }

    bool stopped() const { return stop_seen || (stop && stop->is_set()); }

    enum class Outcome { Done, TimedOut, Stopped };

    // Runs the event loop until `done`, the deadline, or (when `watch_stop`)
    // a stop.
    Outcome drive(const std::function<bool()>& done, double deadline, bool watch_stop) {
        for (;;) {
            // Tested first, so an operation that has completed counts as done even if a stop or
            // the deadline came at the same moment.
            if (done()) return Outcome::Done;
            if (watch_stop && stopped()) return Outcome::Stopped;
            // Worked out afresh on each pass: with 0.6 s left and nothing happening, the slices
            // are about 250, 250 and 100 ms.
            double left = deadline - monotonic_now();
            if (left <= 0) return Outcome::TimedOut;
            // Slices of at most 250 ms keep a stop visible even if its
            // wake-up were missed.
            auto slice = std::chrono::microseconds(static_cast<int64_t>(std::min(left, 0.25) * 1e6) + 1);
            // An io_context that has run out of work counts as stopped, and running it again would
            // return at once without this.
            io.restart();
            io.run_one_for(slice);
        }
    }

    // Does nothing before the stream exists and may be repeated, as errors are ignored. Pending
    // operations are not finished here; their handlers run when the loop is next driven. The
    // stream object stays, which is why open() refuses a second use.
    void hard_close() {
        if (!ws) return;
        error_code ec;
        beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(*ws).socket().close(ec);
        open = false;
    }

    // Runs one operation to its end; on a stop or the time-out the
    // connection is closed and the operation drained.
    void run_op(const std::function<void(std::function<void(error_code)>)>& start, double deadline,
                const std::string& timeout_text, const char* doing) {
        bool done = false;
        error_code result;
        // The callback writes to locals of this call, so the operation has to finish before the
        // function is left.
        start([&done, &result](error_code ec) {
            result = ec;
            done = true;
        });
        Outcome o = drive([&] { return done; }, deadline, true);
        if (o != Outcome::Done) {
            hard_close();
            // Gives the aborted operation up to 2 s to report back. The stop is not watched, since
            // one that is already set would end this wait at once.
            drive([&] { return done; }, monotonic_now() + 2, false);
            if (o == Outcome::Stopped) throw ChatStopped();
            throw std::runtime_error(timeout_text);
        }
        if (result) {
            hard_close();
            throw std::runtime_error(describe(result, doing));
        }
    }

    // Call only when no read is pending and no result is waiting: both would share rbuf and the
    // flags.
    void start_read() {
        read_pending = true;
        ws->async_read(rbuf, [this](const error_code& ec, size_t) {
            read_ec = ec;
            read_pending = false;
            read_done = true;
        });
    }
};

WsClient::WsClient(const StopSignal* stop) : impl_(std::make_unique<Impl>(stop)) {}

WsClient::~WsClient() = default;

// Tells the local state only: a peer that has gone away shows after a send or receive has failed.
bool WsClient::is_open() const { return impl_->open; }

void WsClient::open(const std::string& url, double timeout) {
    Impl& m = *impl_;
    if (m.ws) throw std::runtime_error("the websocket client was used already");
    WsAddress a = parse_wss_url(url);
    // One budget for all steps: if the look-up takes 4 of 15 s, connecting and both handshakes
    // share the other 11.
    const double deadline = monotonic_now() + timeout;
    if (m.stopped()) throw ChatStopped();

    std::vector<tcp::endpoint> eps = resolve(a, m.stop, deadline);

    // The SSL object copies the verify mode and the lowest protocol version when it is created, so
    // both are set before the stream is built.
    m.ctx.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(m.ctx.native_handle(), TLS1_2_VERSION);
    std::string ca = default_ca_file();
    error_code ec;
    if (!ca.empty()) m.ctx.load_verify_file(ca, ec);
    else m.ctx.set_default_verify_paths(ec);
    if (ec) throw std::runtime_error("cannot load the trusted certificates: " + ec.message());

    m.ws.emplace(m.io, m.ctx);
    SSL* ssl_handle = m.ws->next_layer().native_handle();
    // Peer verification alone accepts any certificate with a trusted chain. The settings below
    // also tie it to the host that was asked for.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    error_code ip_ec;
    net::ip::make_address(a.host, ip_ec);
    // An IP address is compared with the certificate's address entries and sends no server name,
    // because that TLS extension carries only DNS names.
    if (!ip_ec) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, a.host.c_str()) != 1)
            throw std::runtime_error("cannot check the server's address");
    } else {
        if (SSL_set_tlsext_host_name(ssl_handle, a.host.c_str()) != 1 ||
            X509_VERIFY_PARAM_set1_host(param, a.host.c_str(), 0) != 1)
            throw std::runtime_error("cannot check the server's name");
    }

    const std::string where = a.host + ":" + a.port;
    m.run_op(
        [&](auto done) {
            // Tries the endpoints in turn until one accepts, all within the same deadline.
            beast::get_lowest_layer(*m.ws).async_connect(eps, [done](error_code ec, const tcp::endpoint&) { done(ec); });
        },
        deadline, "timed out connecting to " + where, ("cannot connect to " + where).c_str());
    // Set before the handshakes; if one of them fails, run_op closes the socket and clears it
    // again.
    m.open = true;
    m.run_op([&](auto done) { m.ws->next_layer().async_handshake(ssl::stream_base::client, done); }, deadline,
             "timed out in the TLS handshake with " + where, "TLS handshake failed");

    // A larger message fails the read with message_too_big, which describe() turns into a text
    // with the limit.
    m.ws->read_message_max(WS_MAX_MESSAGE);
    // Each send_text then goes out as a single frame.
    m.ws->auto_fragment(false);
    m.ws->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, std::string(APP_NAME) + "/" + APP_VERSION);
    }));
    // An IPv6 host gets its brackets back, and the port is added only when it is not the default:
    // "h" with port 8443 gives "h:8443".
    std::string host_header = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
    if (a.port != "443") host_header += ":" + a.port;
    m.run_op([&](auto done) { m.ws->async_handshake(host_header, a.target, done); }, deadline,
             "timed out opening the websocket at " + where, "websocket upgrade failed");
}

void WsClient::send_text(const std::string& text, double timeout) {
    Impl& m = *impl_;
    if (!m.open) throw std::runtime_error("the connection is closed");
    m.ws->text(true);
    // The buffer only points into `text`, which stays valid because run_op waits. The loop also
    // serves the pending read meanwhile, so a message may arrive during a send; read_done keeps it
    // for the next receive().
    m.run_op([&](auto done) { m.ws->async_write(net::buffer(text), [done](error_code ec, size_t) { done(ec); }); },
             monotonic_now() + timeout, "timed out sending", "send failed");
}

std::optional<WsMessage> WsClient::receive(double timeout) {
    Impl& m = *impl_;
    // A result already waiting is handed over without running the loop, even if the connection has
    // been closed since.
    if (!m.read_done) {
        if (!m.open) throw std::runtime_error("the connection is closed");
        if (!m.read_pending) m.start_read();
        // A time-out and a stop both return nothing and leave the read pending, so no partly
        // received message is lost. The caller checks its stop signal to tell them apart.
        if (m.drive([&] { return m.read_done; }, monotonic_now() + timeout, true) != Impl::Outcome::Done)
            return std::nullopt;
    }
    m.read_done = false;
    if (m.read_ec) {
        error_code ec = m.read_ec;
        std::string text;
        if (ec == websocket::error::closed) {
            auto reason = m.ws->reason();
            text = "the server closed the connection (code " + std::to_string(reason.code) +
                   (reason.reason.empty() ? std::string() : ": " + std::string(reason.reason.c_str())) + ")";
        } else {
            text = describe(ec, "receive failed");
        }
        m.hard_close();
        throw std::runtime_error(text);
    }
    WsMessage msg;
    msg.text = m.ws->got_text();
    msg.data = beast::buffers_to_string(m.rbuf.data());
    // async_read appends to the buffer, so without this the next message would begin with the old
    // one.
    m.rbuf.consume(m.rbuf.size());
    return msg;
}

void WsClient::close(double timeout) {
    Impl& m = *impl_;
    // With no open connection there is no closing handshake to do.
    if (!m.ws || !m.open) {
        m.hard_close();
        return;
    }
    bool done = false;
    try {
        m.ws->async_close(websocket::close_code::normal, [&done](const error_code&) { done = true; });
        // The stop is not watched, because closing usually follows one and would otherwise be cut
        // short. The pending read must end too, since its handler uses this client's state.
        m.drive([&] { return done && !m.read_pending; }, monotonic_now() + timeout, false);
    } catch (...) {
        done = true;
    }
    m.hard_close();
    // Whatever is still pending ends with the socket.
    m.drive([&] { return done && !m.read_pending; }, monotonic_now() + 0.5, false);
}

}  // namespace varnick
