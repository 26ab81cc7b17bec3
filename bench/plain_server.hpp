/*
 * Opens a loopback listener on the first event loop and hands accepted sockets to the loops in
 * turn, with one thread running each loop. Each connection then alternates between reading a
 * request and writing its answer, kept alive by the shared pointer in its pending handler. The
 * page map is shared by all threads without a lock, which works because nothing changes it after
 * construction.
 */
#pragma once
// The baseline of the web API benchmarks: a plain Boost.Beast server that
// answers GET with fixed bytes from memory (a path it does not hold gets 404),
// on event loops of its own, closing a connection after as many requests as
// the program does. No routing, guard, files or workers: what any server of
// the same bytes must at least cost.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>
// GCC 12 takes the parser's optional content length for uninitialized
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

namespace varnick::bench {

class PlainServer {
public:
    struct Page {
        std::string type, body;
    };

    // At least one loop is made even for zero or less, since the acceptor needs a first loop and
    // accept() divides by their number.
    PlainServer(std::map<std::string, Page> pages, int loops, int keep_alive_requests)
        : pages_(std::move(pages)), keep_alive_(keep_alive_requests), loops_(static_cast<size_t>(std::max(1, loops))) {
        namespace asio = boost::asio;
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        // Port 0 lets the system pick a free port, which port() reads back.
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        accept();
        for (auto& ioc : loops_) {
            // Without a guard, run() would return at once on a loop that has no connection yet.
            guards_.emplace_back(ioc.get_executor());
            threads_.emplace_back([&ioc] { ioc.run(); });
        }
    }
    ~PlainServer() {
        // The threads must be joined before the members go, because their handlers use the loops
        // and pages.
        guards_.clear();
        for (auto& ioc : loops_) ioc.stop();
        for (auto& t : threads_) t.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }

private:
    using Socket = boost::asio::ip::tcp::socket;

    struct Conn : std::enable_shared_from_this<Conn> {
        Conn(PlainServer& s, Socket sock) : server(s), socket(std::move(sock)) {}
        void read() {
            // Only the message is reset; the buffer stays, as it may already hold bytes of the
            // next request.
            req = {};
            boost::beast::http::async_read(socket, buffer, req, [self = shared_from_this()](auto ec, size_t) {
                if (!ec) self->answer();
            });
        }
        void answer() {
            namespace http = boost::beast::http;
            auto it = server.pages_.find(std::string(req.target()));
            res = {};
            res.version(11);
            res.result(it == server.pages_.end() ? http::status::not_found : http::status::ok);
            if (it != server.pages_.end()) {
                res.set(http::field::content_type, it->second.type);
                // The body points into the stored page without copying, so pages_ must outlive the
                // write.
                res.body() = http::span_body<const char>::value_type(it->second.body.data(), it->second.body.size());
            }
            // With a limit of 3, answers 1 and 2 keep the connection open and the third closes it.
            res.keep_alive(req.keep_alive() && ++served < server.keep_alive_);
            res.prepare_payload();
            http::async_write(socket, res, [self = shared_from_this()](auto ec, size_t) {
                if (ec || !self->res.keep_alive()) {
                    boost::system::error_code ignored;
                    self->socket.shutdown(Socket::shutdown_both, ignored);
                    return;
                }
                self->read();
            });
        }
        PlainServer& server;
        Socket socket;
        boost::beast::flat_buffer buffer;
        boost::beast::http::request<boost::beast::http::empty_body> req;
        boost::beast::http::response<boost::beast::http::span_body<const char>> res;
        int served = 0;
    };

    void accept() {
        // With 3 loops, connections go to loops 0, 1, 2, then 0 again.
        auto& ioc = loops_[next_++ % loops_.size()];
        acceptor_.async_accept(ioc, [this](boost::system::error_code ec, Socket sock) {
            if (ec) return;
            sock.set_option(boost::asio::ip::tcp::no_delay(true), ec);
            std::make_shared<Conn>(*this, std::move(sock))->read();
            accept();
        });
    }

    std::map<std::string, Page> pages_;
    int keep_alive_;
    // Declared before acceptor_, whose initializer uses the first loop.
    std::vector<boost::asio::io_context> loops_;
    boost::asio::ip::tcp::acceptor acceptor_{loops_.front()};
    size_t next_ = 0;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
};

}  // namespace varnick::bench
