#include "varnick/server/http_server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <semaphore>
#include <set>
#include <stdexcept>

#include "varnick/platform/thread.hpp"
#include "varnick/util/clock.hpp"

namespace varnick::server {

namespace {

// What the frame decided about the request a worker is serving. A worker
// serves one connection, one request at a time, so this is per thread.
struct Exchange {
    bool answered = false;  // the App (not the library) made the answer
    bool close = false;     // close the connection after this answer
};
thread_local Exchange t_exchange;

// cpp-httplib hands its own (non-const) request object to the hooks as const.
// The frame owns request handling and clears the library's own readings of it
// (ranges, compression, path matching) where it does that work itself.
httplib::Request& mutable_request(const httplib::Request& req) { return const_cast<httplib::Request&>(req); }

const char* status_text(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 413: return "Request body too large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 431: return "Request Header Fields Too Large";
        default: return "Bad Request";
    }
}

// One connection's socket as a buffered stream with time-outs. One stream
// lives for the whole connection, so bytes of a pipelined request that were
// read along with the one before are kept.
class ConnStream final : public httplib::Stream {
public:
    ConnStream(int fd, int read_timeout_ms, int write_timeout_ms)
        : fd_(fd), read_ms_(read_timeout_ms), write_ms_(write_timeout_ms) {}

    bool buffered() const { return off_ < len_; }

    bool is_readable() const override { return buffered() || wait(POLLIN, read_ms_); }
    bool is_writable() const override { return wait(POLLOUT, write_ms_); }

    ssize_t read(char* ptr, size_t size) override {
        if (buffered()) {
            size_t n = std::min(size, len_ - off_);
            std::memcpy(ptr, buf_ + off_, n);
            off_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!wait(POLLIN, read_ms_)) return -1;
        if (size >= sizeof buf_) return recv_some(ptr, size);
        ssize_t n = recv_some(buf_, sizeof buf_);
        if (n <= 0) return n;
        off_ = 0;
        len_ = static_cast<size_t>(n);
        return read(ptr, size);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!wait(POLLOUT, write_ms_)) return -1;
        for (;;) {
            ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    int socket() const override { return fd_; }

private:
    bool wait(short events, int timeout_ms) const {
        pollfd p{fd_, events, 0};
        for (;;) {
            int r = ::poll(&p, 1, timeout_ms);
            if (r < 0 && errno == EINTR) continue;
            return r > 0;
        }
    }

    ssize_t recv_some(char* p, size_t n) {
        for (;;) {
            ssize_t r = ::recv(fd_, p, n, 0);
            if (r < 0 && errno == EINTR) continue;
            return r;
        }
    }

    void address(bool local, std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int r = local ? ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        if (r != 0) return;
        char text[INET6_ADDRSTRLEN] = {0};
        if (addr.ss_family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr);
            ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
            port = ntohs(a->sin_port);
        } else if (addr.ss_family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
            ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
            port = ntohs(a->sin6_port);
        }
        ip = text;
    }

    int fd_;
    int read_ms_, write_ms_;
    char buf_[4096];
    size_t off_ = 0, len_ = 0;
};

// The worker pool: named, detached threads that take connections in arrival
// order. shutdown() waits until every worker has ended.
class WorkerPool final : public httplib::TaskQueue {
public:
    explicit WorkerPool(int n) : state_(std::make_shared<State>()) {
        for (int i = 0; i < n; ++i) {
            {
                std::lock_guard<std::mutex> lock(state_->mutex);
                ++state_->alive;
            }
            try {
                start_thread("http-worker", [s = state_] { run(*s); });
            } catch (...) {
                std::lock_guard<std::mutex> lock(state_->mutex);
                --state_->alive;
                throw;
            }
        }
    }

    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->jobs.push_back(std::move(fn));
        }
        state_->wake.notify_one();
    }

    void shutdown() override {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->stopping = true;
        state_->wake.notify_all();
        state_->ended.wait(lock, [&] { return state_->alive == 0; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake, ended;
        std::deque<std::function<void()>> jobs;
        bool stopping = false;
        int alive = 0;
    };

    static void run(State& s) {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(s.mutex);
                s.wake.wait(lock, [&] { return !s.jobs.empty() || s.stopping; });
                if (s.jobs.empty()) break;
                job = std::move(s.jobs.front());
                s.jobs.pop_front();
            }
            try {
                job();
            } catch (...) {
                // a connection job never lets anything escape; keep the worker
            }
        }
        std::lock_guard<std::mutex> lock(s.mutex);
        --s.alive;
        s.ended.notify_all();
    }

    std::shared_ptr<State> state_;
};

void reuse_address_only(int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void write_answer(Outgoing out, httplib::Response& res) {
    res.status = out.status;
    res.headers.clear();
    res.body.clear();
    std::string file_type = "application/octet-stream";
    for (auto& [k, v] : out.headers) {
        if (out.file && iequals(k, "Content-Type")) {
            file_type = v;
            continue;
        }
        res.set_header(k, v);
    }
    if (out.file && out.file->length > 0) {
        FileBody fb = *out.file;
        res.set_content_provider(static_cast<size_t>(fb.length), file_type,
                                 [fb](size_t offset, size_t length, httplib::DataSink& sink) {
                                     char buf[64 * 1024];
                                     size_t want = std::min(length, sizeof buf);
                                     ssize_t n;
                                     do {
                                         n = ::pread(fb.fd->get(), buf, want,
                                                     static_cast<off_t>(fb.offset + offset));
                                     } while (n < 0 && errno == EINTR);
                                     if (n <= 0) return false;  // the file shrank: end the connection
                                     return sink.write(buf, static_cast<size_t>(n));
                                 });
    } else if (out.file) {
        res.set_header("Content-Type", file_type);
        res.set_header("Content-Length", "0");
    } else {
        res.body = std::move(out.body);
    }
}

// Marks the answer as the last one on its connection.
void close_after(const httplib::Request& req) {
    auto& r = mutable_request(req);
    r.headers.erase("Connection");
    r.headers.emplace("Connection", "close");
    t_exchange.close = true;
}

bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

class HttpServer::Transport final : public httplib::Server {
public:
    Transport(std::shared_ptr<const App> app, const ServerOptions& o)
        : app_(std::move(app)), opts_(o), handler_slots_(std::max(1, o.handlers)) {
        set_socket_options(reuse_address_only);
        set_keep_alive_max_count(static_cast<size_t>(std::max(1, o.keep_alive_requests)));
        set_keep_alive_timeout(o.keep_alive_seconds);
        set_read_timeout(o.read_timeout_seconds, 0);
        set_write_timeout(o.write_timeout_seconds, 0);
        int workers = std::max(1, o.connections);
        new_task_queue = [workers] { return new WorkerPool(workers); };

        set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            auto& r = mutable_request(req);
            r.ranges.clear();
            r.headers.erase("Accept-Encoding");  // no compression on the loopback
            r.path.assign(1, '/');                  // routing is the App's, on the raw target
            if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE")
                return HandlerResponse::Unhandled;  // to the handlers below, which can read the body
            handle(req, res, nullptr);
            return HandlerResponse::Handled;
        });
        auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) { handle(req, res, &reader); };
        Post(".*", with_body);
        Put(".*", with_body);
        Patch(".*", with_body);
        Delete(".*", with_body);

        set_error_handler(HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
            if (t_exchange.answered) return HandlerResponse::Unhandled;
            // An answer of the library itself, given before the request reached
            // the App (a request line, header or Range it could not read).
            auto& r = mutable_request(req);
            r.ranges.clear();
            r.headers.erase("Accept-Encoding");
            if (res.status == 416 && (req.method == "GET" || req.method == "HEAD")) {
                // a Range header that does not parse is ignored
                r.headers.erase("Range");
                handle(req, res, nullptr);
                return HandlerResponse::Handled;
            }
            close_after(req);
            write_answer(App::transport_error(res.status, status_text(res.status)), res);
            return HandlerResponse::Handled;
        }));
        set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
            t_exchange.answered = true;
            close_after(req);
            write_answer(App::internal_error(), res);
        });
    }

    int listening_socket() const { return svr_sock_; }

    // Closes the listening socket (the accept loop then ends) and every open
    // connection.
    void stop_all() {
        int s = svr_sock_.exchange(INVALID_SOCKET);
        if (s != INVALID_SOCKET) {
            ::shutdown(s, SHUT_RDWR);
            ::close(s);
        }
        std::lock_guard<std::mutex> lock(conn_mutex_);
        stopping_ = true;
        for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }

protected:
    // The keep-alive loop of one connection, with one stream for its whole
    // life, a close after any answer that leaves the request stream unsure,
    // and a prompt end when the server stops.
    bool process_and_close_socket(int sock) override {
        {
            std::lock_guard<std::mutex> lock(conn_mutex_);
            if (stopping_) {
                ::close(sock);
                return false;
            }
            conns_.insert(sock);
        }
        // answers go out as they are written: headers and body are two writes,
        // which Nagle's rule would hold back for the peer's delayed ACK
        int yes = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        bool ret = false;
        bool linger = false;
        try {
            ConnStream strm(sock, opts_.read_timeout_seconds * 1000, opts_.write_timeout_seconds * 1000);
            for (int left = std::max(1, opts_.keep_alive_requests); left > 0; --left) {
                if (!strm.buffered() && !wait_for_request(sock)) break;
                t_exchange = Exchange{};
                bool closed = false;
                ret = process_request(strm, left == 1, closed, nullptr);
                if (t_exchange.close) linger = true;
                if (!ret || closed || t_exchange.close) break;
            }
        } catch (...) {
            ret = false;
        }
        {
            std::lock_guard<std::mutex> lock(conn_mutex_);
            conns_.erase(sock);
        }
        if (linger) drain_and_close(sock);
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ret;
    }

private:
    // Waits for the next request of a kept-alive connection, in short steps
    // so that a stop is seen. False when the time-out passed, the server
    // stops, or the peer hung up.
    bool wait_for_request(int sock) {
        double end = monotonic_now() + opts_.keep_alive_seconds;
        while (svr_sock_ != INVALID_SOCKET) {
            pollfd p{sock, POLLIN, 0};
            int r = ::poll(&p, 1, 100);
            if (r > 0) return (p.revents & POLLIN) != 0;
            if (r < 0 && errno != EINTR) return false;
            if (monotonic_now() >= end) return false;
        }
        return false;
    }

    // After an answer sent with the rest of the request unread: stop sending,
    // and read what the client still sends for a short while, so that closing
    // does not reset the connection before the client has read the answer.
    static void drain_and_close(int sock) {
        ::shutdown(sock, SHUT_WR);
        char buf[16 * 1024];
        size_t total = 0;
        double end = monotonic_now() + 1.0;
        while (total < (16u << 20)) {
            double left = end - monotonic_now();
            if (left <= 0) break;
            pollfd p{sock, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
            if (r <= 0) break;
            ssize_t n = ::recv(sock, buf, sizeof buf, 0);
            if (n <= 0) break;
            total += static_cast<size_t>(n);
        }
    }

    void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
        t_exchange.answered = true;
        auto& r = mutable_request(req);
        Incoming in;
        in.method = req.method;
        in.target = req.target;
        in.port = req.local_port;
        in.handler_slots = &handler_slots_;
        in.headers.reserve(req.headers.size());
        std::vector<std::string> lengths, transfers;
        for (const auto& [k, v] : req.headers) {
            if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
            if (iequals(k, "Content-Length")) lengths.push_back(v);
            if (iequals(k, "Transfer-Encoding")) transfers.push_back(v);
            in.headers.emplace_back(k, v);
        }
        // How the body is framed: chunked, a length, or none at all. Anything
        // the library might read differently is refused. (The library reads no
        // chunked DELETE body, so that one is refused too.)
        bool framing_ok = true;
        if (!transfers.empty()) {
            framing_ok = transfers.size() == 1 && iequals(transfers.front(), "chunked") && req.method != "DELETE";
            in.has_body = true;
            if (!lengths.empty()) close_after(req);  // both: the length is ignored, the connection not trusted
        } else if (!lengths.empty()) {
            framing_ok = std::all_of(lengths.begin(), lengths.end(),
                                     [&](const std::string& l) { return all_digits(l) && l == lengths.front(); });
            in.has_body = framing_ok && lengths.front().find_first_not_of('0') != std::string::npos;
        }
        if (!framing_ok) {
            close_after(req);
            write_answer(App::transport_error(400, "Bad Request"), res);
            return;
        }
        bool used = false;  // the body can be read once
        if (in.has_body && reader) {
            // the library must not read the body as a form: the App reads its bytes
            r.headers.erase("Content-Type");
            in.read_body = [reader, &used](const BodySink& sink) {
                if (used) return BodyRead::Failed;
                used = true;
                bool stopped = false;
                bool ok = (*reader)([&](const char* p, size_t n) {
                    if (!sink(p, n)) {
                        stopped = true;
                        return false;
                    }
                    return true;
                });
                if (stopped) return BodyRead::Stopped;
                return ok ? BodyRead::Done : BodyRead::Failed;
            };
        }
        Outgoing out = app_->respond(in);
        // a body left in the stream (never offered to the App) ends the connection
        if (out.close || (in.has_body && !reader)) close_after(req);
        write_answer(std::move(out), res);
    }

    std::shared_ptr<const App> app_;
    ServerOptions opts_;
    std::counting_semaphore<> handler_slots_;
    std::mutex conn_mutex_;
    std::set<int> conns_;
    bool stopping_ = false;
};

struct HttpServer::Done {
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
};

HttpServer::HttpServer(std::shared_ptr<const App> app, ServerOptions options)
    : transport_(std::make_unique<Transport>(std::move(app), options)), done_(std::make_shared<Done>()) {}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind(int port) {
    if (port_ > 0) throw std::logic_error("the server is bound already");
    if (port >= 1 && port <= 65535 && transport_->bind_to_port("127.0.0.1", port)) {
        port_ = port;
    } else {
        int p = transport_->bind_to_any_port("127.0.0.1");
        if (p <= 0) throw std::runtime_error("no free port on 127.0.0.1");
        port_ = p;
    }
    // a longer queue of waiting connections than the library's own
    ::listen(transport_->listening_socket(), SOMAXCONN);
    return port_;
}

void HttpServer::start() {
    if (port_ <= 0) throw std::logic_error("bind the server before starting it");
    if (started_) return;
    started_ = true;
    Transport* t = transport_.get();
    std::shared_ptr<Done> done = done_;
    try {
        start_thread("http", [t, done] {
            try {
                t->listen_after_bind();
            } catch (...) {
                done->promise.set_value();
                throw;
            }
            done->promise.set_value();
        });
    } catch (...) {
        started_ = false;
        throw;
    }
}

void HttpServer::stop() {
    if (!transport_) return;
    transport_->stop_all();
    if (started_) {
        done_->future.wait();
        started_ = false;
    }
}

}  // namespace varnick::server
