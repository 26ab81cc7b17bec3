#include "varnick/server/http_server.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
// GCC 12 takes the parser's optional content length for uninitialized
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "varnick/platform/thread.hpp"

namespace varnick::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kMaxTarget = 8192;             // a longer request target is answered 414
constexpr size_t kMaxHeaderLine = 8192;         // a longer header line is answered 431
constexpr std::uint32_t kHeaderLimit = 64 << 10;  // the whole header section (431 beyond)
constexpr size_t kPiece = 64 << 10;             // body pieces read, file pieces written
constexpr double kLingerSeconds = 1.0;          // reading what a client still sends after a last answer
constexpr size_t kLingerBytes = 16 << 20;
constexpr size_t kLingerPiece = 16 << 10;
constexpr size_t kKeptBuffer = 16 << 10;        // larger buffers are given back between requests
constexpr size_t kFirstRead = 4 << 10;          // the first read of a request
constexpr int kKeepMs = 2;                      // a worker's wait for a connection's next request

using Parser = http::request_parser<http::buffer_body>;

// Methods whose body the frame offers to the App; any other body is left
// unread and ends the connection.
bool body_method(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

bool no_body_status(int status) { return status == 304 || status == 204 || (status >= 100 && status < 200); }

// The status line and headers of an answer. Content-Length is the App's for a
// 304 (the file's), else the length of what follows the headers on a GET.
// An HTTP/1.0 client is told when its connection stays open.
std::string head_text(const Outgoing& out, bool close, bool http10) {
    std::string s = "HTTP/1.1 " + std::to_string(out.status) + " ";
    beast::string_view reason = http::obsolete_reason(static_cast<http::status>(out.status));
    s.append(reason.data(), reason.size());
    s += "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : out.headers) {
        if (iequals(k, "Connection") || iequals(k, "Transfer-Encoding")) continue;
        if (iequals(k, "Content-Length")) {
            if (!no_body_status(out.status)) continue;
            has_length = true;
        }
        s += k + ": " + v + "\r\n";
    }
    s += date_line(std::time(nullptr));
    if (!has_length && !no_body_status(out.status)) {
        uint64_t n = out.file ? out.file->length : out.body.size();
        s += "Content-Length: " + std::to_string(n) + "\r\n";
    }
    if (close) s += "Connection: close\r\n";
    else if (http10) s += "Connection: keep-alive\r\n";
    return s + "\r\n";
}

// The connections the descriptor limit leaves room for: a quarter of the
// descriptors (at least 256) stay free for files and child processes.
size_t connections_for_descriptors() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1 << 16;
    size_t total = static_cast<size_t>(lim.rlim_cur);
    size_t keep = std::max<size_t>(256, total / 4);
    return total > keep + 64 ? total - keep : 64;
}

// The worker pool: named, detached threads that take jobs in arrival order.
// Jobs are handed over in shards (one per event loop), each with its own lock
// and its own share of the workers, so that the loops do not meet on one lock.
// A worker takes its own shard's jobs first, then any other shard's, so no
// job waits while a worker is free. A worker that ends a job looks for the
// next one for a short while before it sleeps (a few workers per shard): under
// a stream of requests a job is then taken without waking a thread. A sleeping
// worker is woken only when nobody looks; when its own shard has none asleep,
// one of another shard is. shutdown() runs the jobs still queued and waits
// until every worker has ended.
class WorkerPool {
public:
    WorkerPool(int workers, int shards) : state_(std::make_shared<State>()) {
        shards = std::max(1, std::min(shards, workers));
        for (int i = 0; i < shards; ++i) state_->shards.push_back(std::make_unique<Shard>());
        for (int i = 0; i < workers; ++i) {
            Shard* own = state_->shards[static_cast<size_t>(i % shards)].get();
            {
                std::lock_guard<std::mutex> lock(state_->mutex);
                ++state_->alive;
            }
            try {
                start_thread("http-worker", [s = state_, own] { run(*s, *own); });
            } catch (...) {
                std::lock_guard<std::mutex> lock(state_->mutex);
                --state_->alive;
                throw;
            }
        }
    }

    // Queues a job in shard `shard` (any number: taken modulo the shards).
    void enqueue(size_t shard, std::function<void()> fn) {
        Shard& own = *state_->shards[shard % state_->shards.size()];
        bool sleeper;
        {
            std::lock_guard<std::mutex> lock(own.mutex);
            own.jobs.push_back(std::move(fn));
            own.queued.store(own.jobs.size());
            sleeper = own.sleeping > own.nudged;
        }
        // a looking worker takes it (a looker stops looking before its last
        // look under the lock, so no job is left with nobody to take it)
        if (own.looking.load() > 0) return;
        if (sleeper) return own.wake.notify_one();
        for (auto& other : state_->shards) {
            if (other.get() == &own) continue;
            {
                std::lock_guard<std::mutex> lock(other->mutex);
                if (other->sleeping <= other->nudged) continue;
                ++other->nudged;
            }
            return other->wake.notify_one();
        }
        // every worker is busy: the first to end a job takes it
    }

    // True while a job waits for a worker.
    bool backlog() const {
        for (auto& shard : state_->shards)
            if (shard->queued.load(std::memory_order_relaxed) > 0) return true;
        return false;
    }

    void shutdown() {
        for (auto& shard : state_->shards) {
            std::lock_guard<std::mutex> lock(shard->mutex);
            shard->stopping = true;
            shard->wake.notify_all();
        }
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->ended.wait(lock, [&] { return state_->alive == 0; });
    }

private:
    static constexpr int kLookers = 2;                            // workers looking at once, per shard
    static constexpr auto kLook = std::chrono::microseconds(40);  // how long one looks

    struct Shard {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;
        std::atomic<size_t> queued{0};  // jobs.size(), read without the lock
        std::atomic<int> looking{0};    // workers looking for a job without sleeping
        int sleeping = 0;               // workers asleep on `wake`
        int nudged = 0;                 // of those, woken for another shard's job
        bool stopping = false;
    };
    struct State {
        std::vector<std::unique_ptr<Shard>> shards;
        std::mutex mutex;
        std::condition_variable ended;
        int alive = 0;
    };

    static bool take(Shard& shard, std::function<void()>& job) {
        if (shard.queued.load(std::memory_order_relaxed) == 0) return false;
        std::lock_guard<std::mutex> lock(shard.mutex);
        if (shard.jobs.empty()) return false;
        job = std::move(shard.jobs.front());
        shard.jobs.pop_front();
        shard.queued.store(shard.jobs.size());
        return true;
    }

    // Looks for a job for a moment (when few others do).
    static void look(State& s, Shard& own) {
        if (own.looking.fetch_add(1) >= kLookers) {
            own.looking.fetch_sub(1);
            return;
        }
        auto end = std::chrono::steady_clock::now() + kLook;
        for (int i = 1;; ++i) {
            if (own.queued.load(std::memory_order_relaxed) > 0) break;
            if (i % 32 == 0) {
                bool any = false;
                for (auto& other : s.shards) any = any || other->queued.load(std::memory_order_relaxed) > 0;
                if (any || std::chrono::steady_clock::now() >= end) break;
            }
            relax();
        }
        own.looking.fetch_sub(1);
    }

    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    static void run(State& s, Shard& own) {
        bool worked = false;
        for (;;) {
            std::function<void()> job;
            bool got = take(own, job);
            for (size_t i = 0; !got && i < s.shards.size(); ++i) got = take(*s.shards[i], job);
            if (got) {
                try {
                    job();
                } catch (...) {
                    // a request job never lets anything escape; keep the worker
                }
                job = nullptr;
                worked = true;
                continue;
            }
            if (worked) {
                worked = false;
                look(s, own);
                continue;
            }
            std::unique_lock<std::mutex> lock(own.mutex);
            if (own.jobs.empty() && own.stopping) {
                bool left = false;
                for (auto& other : s.shards) left = left || other->queued.load() > 0;
                if (!left) break;
                continue;  // another shard's jobs are still to run
            }
            ++own.sleeping;
            own.wake.wait(lock, [&] { return !own.jobs.empty() || own.nudged > 0 || own.stopping; });
            --own.sleeping;
            if (own.nudged > 0) --own.nudged;
        }
        std::lock_guard<std::mutex> lock(s.mutex);
        --s.alive;
        s.ended.notify_all();
    }

    std::shared_ptr<State> state_;
};

}  // namespace

class HttpServer::Transport {
public:
    Transport(std::shared_ptr<const App> app, const ServerOptions& o)
        : app_(std::move(app)), opts_(o), loops_(make_loops(o.loops)) {}

    int bind(int port);
    void start();
    void stop();

private:
    class Conn;
    friend class Conn;

    // One event loop: its thread runs the steps of its own connections.
    struct Loop {
        size_t index = 0;  // its place among the loops (and its shard of the workers)
        asio::io_context ioc;
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
        std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;  // the loop's own
        asio::steady_timer sweep{ioc};  // looks at the deadlines while there are connections
        bool sweeping = false;
        std::promise<void> ended;
    };
    static std::vector<std::unique_ptr<Loop>> make_loops(int n) {
        std::vector<std::unique_ptr<Loop>> loops;
        for (int i = 0; i < std::max(1, n); ++i) {
            loops.push_back(std::make_unique<Loop>());
            loops.back()->index = static_cast<size_t>(i);
        }
        return loops;
    }
    // Runs `fn` on every loop's thread and waits until each has.
    void on_every_loop(const std::function<void(Loop&)>& fn);

    void accept();
    // On the loop: ends the waits whose deadline has passed, again and again
    // while the loop has connections.
    void sweep(Loop& loop);
    static int64_t now_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static constexpr auto kSweep = std::chrono::milliseconds(100);

    std::shared_ptr<const App> app_;
    ServerOptions opts_;
    int port_ = 0;
    std::vector<std::unique_ptr<Loop>> loops_;
    size_t next_loop_ = 0;                     // the first loop's own
    tcp::acceptor acceptor_{loops_.front()->ioc};  // on the first loop
    asio::steady_timer accept_pause_{loops_.front()->ioc};
    std::unique_ptr<WorkerPool> pool_;
    // Workers that keep a connection for its next request (Conn::next_here):
    // a few workers always stay free for the others, and none keeps one
    // while a job waits.
    static constexpr int kFreeWorkers = 8;
    std::atomic<int> keepers_{0};
    int most_keepers_ = 0;
    bool keep() {
        if (pool_->backlog()) return false;
        int now = keepers_.load();
        do {
            if (now >= most_keepers_) return false;
        } while (!keepers_.compare_exchange_weak(now, now + 1));
        return true;
    }
    std::atomic<bool> stopping_{false};
    bool started_ = false;
    size_t loop_connections_ = 0;          // most connections one loop keeps open
    std::atomic<size_t> body_memory_{0};   // bytes of bodies held in memory now
    // Closed by stop(): later answers may come after the transport is gone.
    struct Gate {
        std::shared_mutex mutex;
        bool open = true;
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// One connection. Everything but the worker's part (work, finish_body) runs
// on the event loop.
class HttpServer::Transport::Conn : public std::enable_shared_from_this<Conn> {
public:
    Conn(Transport& t, Loop& loop, tcp::socket socket)
        : t_(t), loop_(loop), socket_(std::move(socket)) {}

    void start() { next_request(); }

    // Ends the connection at once; one a worker keeps for a moment (see
    // next_here) is ended by the worker.
    void close_now() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (kept_) {
                close_asked_ = true;
                return;
            }
        }
        std::shared_ptr<Conn> awaiting;  // let go when this step ends
        disarm();
        set_idle(false);
        release_body_memory();
        intake_.reset();  // a body that did not come whole is not kept
        {
            std::lock_guard<std::mutex> lock(mutex_);  // a worker may be sending an answer
            closed_ = true;
            beast::error_code ec;
            socket_.close(ec);
            awaiting = std::move(awaiting_);
        }
        loop_.conns.erase(this);
    }

private:
    enum class Body { None, Done, Partial, Failed };

    // ---- deadlines: what the socket waits for ends with an error once the
    // deadline passes (the loop looks at its connections' deadlines a few
    // times a second; a deadline is a number, set and cleared at no cost) ----
    void arm(double seconds) {
        deadline_.store(Transport::now_ms() + static_cast<int64_t>(seconds * 1000), std::memory_order_relaxed);
    }
    void disarm() { deadline_.store(0, std::memory_order_relaxed); }

public:
    // On the loop: ends the wait of a connection whose deadline has passed.
    void expire(int64_t now) {
        int64_t at = deadline_.load(std::memory_order_relaxed);
        if (at == 0 || now < at) return;
        std::lock_guard<std::mutex> lock(mutex_);  // a worker may be starting the next read
        if (closed_) return;
        disarm();
        beast::error_code ignored;
        socket_.cancel(ignored);
    }

    // Since when (in now_ms()) the connection waits for its next request; 0
    // while a request is under way.
    int64_t idle_since() const { return idle_since_.load(std::memory_order_relaxed); }

private:
    // An idle connection (between requests) may be closed to make room for a new one.
    void set_idle(bool idle) { idle_since_.store(idle ? Transport::now_ms() : 0, std::memory_order_relaxed); }

    // ---- reading a request ----
    void next_request() {
        if (t_.stopping_ || served_ >= std::max(1, t_.opts_.keep_alive_requests)) return close_now();
        reset_request();
        if (buffer_.size() > 0) return read_header();  // pipelined
        wait_for_request();
    }

    // Makes ready for the next request.
    void reset_request() {
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        // a raw body of a route takes any size (a number: this Boost compares
        // a length with an empty limit as larger)
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        in_ = Incoming{};
        body_ = Body::None;
        release_body_memory();
        prefetched_ = std::string();
        taken_ = false;
        // a body read in large pieces leaves a large buffer: give it back
        if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
        if (piece_.capacity() > kKeptBuffer) piece_ = std::vector<char>();
    }

    // An idle connection waits for its next request on the loop alone (a
    // read, not a wait for readiness: a read is tried at once, a wait
    // re-registers the socket with the poller each time). Also called on the
    // worker that sent the last answer whole; the loop takes over when the
    // request comes.
    void wait_for_request() {
        arm(t_.opts_.keep_alive_seconds);
        set_idle(true);
        socket_.async_read_some(buffer_.prepare(kFirstRead), [self = shared_from_this()](beast::error_code ec, size_t n) {
            self->set_idle(false);
            if (ec) return self->close_now();
            self->buffer_.commit(n);
            self->read_header();
        });
    }

    void read_header() {
        arm(t_.opts_.header_seconds);
        http::async_read_header(socket_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, size_t n) { self->on_header(ec, n); });
    }

    // What a request's head (or the failure to read it) leads to.
    enum class Step { Close, Refuse, Here, Handler, ReadWhole };
    struct Verdict {
        Step step;
        int status = 0;  // Refuse's
    };

    void on_header(beast::error_code ec, size_t n) {
        disarm();
        take_step(examine_head(ec, n));
    }

    // Reads the request's head into in_ and decides where it goes. `n`: the
    // bytes of the header section. The parser holds back at most
    // kHeaderLimit bytes it has not parsed yet; what it parsed before is
    // counted here.
    Verdict examine_head(beast::error_code ec, size_t n) {
        if (ec) {
            // the client went away or a deadline passed: nothing to answer
            if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
                ec == http::error::end_of_stream || ec == http::error::partial_message)
                return {Step::Close};
            return {Step::Refuse, request_line_too_long() ? 414 : ec == http::error::header_limit ? 431 : 400};
        }
        if (n > kHeaderLimit) return {Step::Refuse, 431};
        const auto& req = parser_->get();
        beast::string_view method = req.method_string(), target = req.target();
        in_.method.assign(method.data(), method.size());
        in_.target.assign(target.data(), target.size());
        in_.port = t_.port_;
        if (in_.target.size() > kMaxTarget) return {Step::Refuse, 414};
        std::vector<std::string> transfers;
        for (const auto& f : req) {
            beast::string_view k = f.name_string(), v = f.value();
            if (k.size() + v.size() + 2 > kMaxHeaderLine) return {Step::Refuse, 431};
            in_.headers.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
            if (iequals(in_.headers.back().first, "Transfer-Encoding")) transfers.push_back(in_.headers.back().second);
        }
        // chunked is the one transfer coding the frame reads; any other would
        // leave the body's end unknown
        if (!transfers.empty() && !(transfers.size() == 1 && iequals(transfers.front(), "chunked")))
            return {Step::Refuse, 400};
        if (int refused = settle_request_target(in_.target, in_.headers, req.version() >= 11)) return {Step::Refuse, refused};
        keep_alive_ = req.keep_alive();
        http10_ = req.version() < 11;
        in_.has_body = !parser_->is_done();
        // Where the request goes is known from its head: a refused request, a
        // static file or a 404 is answered here and now, its body unread.
        Serving serving = t_.app_->serving(in_);
        if (serving == Serving::Here) return {Step::Here};
        if (!in_.has_body || !body_method(in_.method)) return {Step::Handler};
        if (serving == Serving::Streamed) return {Step::Handler};  // the handler first; its intake takes the body
        return {Step::ReadWhole};
    }

    // On the loop.
    void take_step(Verdict v) {
        switch (v.step) {
            case Step::Close: return close_now();
            case Step::Refuse: return refuse(v.status);
            case Step::Here: return answer_here();
            case Step::Handler: return dispatch();
            case Step::ReadWhole: break;
        }
        // a body of known length holds its share of the budget from the start
        if (auto length = parser_->content_length()) {
            if (!hold_body_memory(static_cast<size_t>(std::min<uint64_t>(*length, MAX_BODY + kPiece)))) return busy();
            reserved_ = true;
        }
        continue_then([](Conn& c) { c.read_whole(); });
    }

    // Tells a client that waits for it to send its body, then goes on.
    template <class Next>
    void continue_then(Next next) {
        auto expect = find_header(in_.headers, "Expect");
        // (1xx answers go to HTTP/1.1 clients only)
        if (!expect || !iequals(*expect, "100-continue") || http10_) return next(*this);
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        arm(t_.opts_.write_timeout_seconds);
        asio::async_write(socket_, asio::buffer(kContinue),
                          [self = shared_from_this(), next](beast::error_code ec, size_t) {
                              self->disarm();
                              if (ec) return self->close_now();
                              next(*self);
                          });
    }

    // True when the request line (or the start of one) is longer than the
    // limit: a target too long rather than headers too large. Once the parser
    // has read the request line, the buffer no longer holds it.
    bool request_line_too_long() const {
        if (!parser_->get().method_string().empty()) return parser_->get().target().size() > kMaxTarget;
        auto data = buffer_.data();
        std::string_view text(static_cast<const char*>(data.data()), data.size());
        size_t end = text.find('\n');
        return (end == std::string_view::npos ? text.size() : end) > kMaxTarget;
    }

    // ---- bodies, read on the loop ----
    // A body must keep coming: each `body_window_seconds` at least
    // `least_body_bytes` of it (or its end), else the connection is closed.
    void start_body_clock() {
        window_bytes_ = 0;
        arm(t_.opts_.body_window_seconds);
    }
    void body_came(size_t n, Body state) {
        window_bytes_ += n;
        if (state != Body::Partial) return disarm();
        if (window_bytes_ >= t_.opts_.least_body_bytes) start_body_clock();
    }

    // The body of a handler's request, read whole (up to just over
    // MAX_BODY, which its route answers 413) before a worker takes it.
    void read_whole() {
        start_body_clock();
        read_more();
    }
    void read_more() {
        read_piece([self = shared_from_this()](size_t n, Body state) {
            self->body_came(n, state);
            if (n > 0 && !self->reserved_ && !self->hold_body_memory(n)) return self->busy();
            self->prefetched_.append(self->piece_.data(), n);
            if (state == Body::Partial && self->prefetched_.size() <= MAX_BODY) return self->read_more();
            self->disarm();
            self->body_ = state;
            self->dispatch();
        });
    }

    // The body of a raw-body route, fed to its intake piece by piece.
    void stream_body() {
        // large reads: the buffer left by the headers is small
        buffer_.reserve(kPiece);
        start_body_clock();
        stream_more();
    }
    void stream_more() {
        read_piece([self = shared_from_this()](size_t n, Body state) {
            self->body_came(n, state);
            if (!self->intake_) return;  // closed meanwhile
            if (n > 0 && !self->intake_->take(self->piece_.data(), n)) return self->finish_body(BodyRead::Stopped);
            if (state == Body::Partial) return self->stream_more();
            self->finish_body(state == Body::Done ? BodyRead::Done : BodyRead::Failed);
        });
    }

    // Reads the next piece of the body into piece_; `done(bytes, Done |
    // Partial | Failed)`.
    template <class Done>
    void read_piece(Done done) {
        piece_.resize(kPiece);
        auto& b = parser_->get().body();
        b.data = piece_.data();
        b.size = piece_.size();
        http::async_read_some(socket_, buffer_, *parser_,
                              [self = shared_from_this(), done = std::move(done)](beast::error_code ec, size_t) {
                                  if (ec == http::error::need_buffer) ec = {};
                                  size_t n = self->piece_.size() - self->parser_->get().body().size;
                                  Body state = ec ? Body::Failed : self->parser_->is_done() ? Body::Done : Body::Partial;
                                  done(n, state);
                              });
    }

    // Bodies read whole share one budget of memory (a body of known length
    // takes its share before it is read); a body that finds it spent is
    // answered 503 and its connection closed.
    bool hold_body_memory(size_t n) {
        size_t now = t_.body_memory_.load();
        do {
            if (now + n > t_.opts_.body_memory) return false;
        } while (!t_.body_memory_.compare_exchange_weak(now, now + n));
        held_ += n;
        return true;
    }
    void release_body_memory() {
        reserved_ = false;
        if (held_ == 0) return;
        t_.body_memory_.fetch_sub(held_);
        held_ = 0;
    }
    void busy() {
        disarm();
        release_body_memory();
        prefetched_ = std::string();
        Outgoing out = App::transport_error(503, "Service Unavailable");
        out.close = true;
        prepare(std::move(out));
        write_rest(0);
    }

    // ---- answering ----
    // On the loop: an answer that needs no handler.
    void answer_here() {
        in_.read_body = nullptr;  // the body, if any, is left unread
        prepare(t_.app_->respond(in_));
        write_rest(0);
    }

    // Hands the request to a worker.
    void dispatch() {
        if (body_ != Body::None) {
            in_.read_body = [this](const BodySink& sink) {
                if (taken_) return BodyRead::Failed;
                taken_ = true;
                for (size_t at = 0; at < prefetched_.size(); at += kPiece)
                    if (!sink(prefetched_.data() + at, std::min(kPiece, prefetched_.size() - at))) return BodyRead::Stopped;
                return body_ == Body::Done ? BodyRead::Done : BodyRead::Failed;
            };
        }
        t_.pool_->enqueue(loop_.index, [self = shared_from_this()] { self->work(); });
    }

    // On a worker: answers the request, and the next ones of the connection
    // that come while it keeps the connection (see next_here).
    void work() {
        for (;;) {
            Outgoing out;
            try {
                out = t_.app_->respond(in_);
            } catch (...) {
                out = App::internal_error();
                out.close = true;
            }
            if (out.later) {
                // the route answers from a thread of its own: the worker is free
                out.later(later_sender(out.close));
                return;
            }
            if (out.intake) {
                // the route takes its body as it comes: the loop reads it
                asio::post(loop_.ioc, [self = shared_from_this(), intake = std::move(out.intake)]() mutable {
                    if (self->closed()) return;
                    self->intake_ = std::move(intake);
                    self->continue_then([](Conn& c) { c.stream_body(); });
                });
                return;
            }
            if (!send_answer(std::move(out), true) || !next_here()) return;
        }
    }

    // On the worker that sent an answer whole and kept the connection: a
    // client that asks again at once (a page loading, a poll) has its next
    // request read here, without waking the loop and then a worker for it.
    // The worker waits a moment (kKeepMs) for the request to begin and takes
    // what has come; a request for a handler whose head came whole and that
    // has no body is answered here (true). Anything else (a quiet client, a
    // head that comes in pieces, a body, a file, a refusal) goes to the loop
    // as it stands, so a slow client never holds a worker for longer than
    // the moment.
    bool next_here() {
        int fd = socket_.native_handle();
        pollfd ready{fd, POLLIN, 0};
        int r;
        do {
            r = ::poll(&ready, 1, kKeepMs);
        } while (r < 0 && errno == EINTR);
        ssize_t n = -1;
        int err = 0;
        if (r > 0) {
            auto space = buffer_.prepare(kFirstRead);
            do {
                n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
            err = errno;
            if (n > 0) buffer_.commit(static_cast<size_t>(n));
        }
        t_.keepers_.fetch_sub(1);
        bool ended = r > 0 && (n == 0 || (n < 0 && err != EAGAIN && err != EWOULDBLOCK));
        std::lock_guard<std::mutex> lock(mutex_);
        kept_ = false;
        if (close_asked_ || ended || t_.stopping_) {
            asio::post(loop_.ioc, [self = shared_from_this()] { self->close_now(); });
            return false;
        }
        if (buffer_.size() == 0) {
            wait_for_request();
            return false;
        }
        beast::error_code ec;
        size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::need_more) {
            // the rest of the head is still to come: the loop waits for it
            asio::post(loop_.ioc, [self = shared_from_this()] { self->read_header(); });
            return false;
        }
        Verdict v = examine_head(ec, used);
        if (v.step == Step::Handler && !in_.has_body) return true;
        asio::post(loop_.ioc, [self = shared_from_this(), v] { self->take_step(v); });
        return false;
    }

    // The sender of an answer that comes later, from any thread. Until then
    // the connection keeps itself (the loop waits on nothing of it); the
    // answer or stop() lets it go. Once the server has stopped, a sender does
    // nothing: the transport it would reach may be gone.
    struct LaterSender {
        std::weak_ptr<Conn> conn;
        std::shared_ptr<Gate> gate;
        bool close = false;
        std::atomic<bool> used{false};

        // `fn` with the connection, when the server runs and it awaits this answer.
        template <class Fn>
        void with_conn(Fn fn) {
            std::shared_lock<std::shared_mutex> open(gate->mutex);
            if (!gate->open) return;
            auto c = conn.lock();
            if (!c) return;
            std::shared_ptr<Conn> kept;
            {
                std::lock_guard<std::mutex> lock(c->mutex_);
                kept = std::move(c->awaiting_);
            }
            if (kept) fn(*kept);
        }
        ~LaterSender() {
            if (!used) with_conn([](Conn& c) { asio::post(c.loop_.ioc, [self = c.shared_from_this()] { self->close_now(); }); });
        }
    };
    SendAnswer later_sender(bool close) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) return [](Outgoing) {};
            awaiting_ = shared_from_this();
        }
        auto sender = std::make_shared<LaterSender>();
        sender->conn = weak_from_this();
        sender->gate = t_.gate_;
        sender->close = close;
        return [sender](Outgoing out) {
            if (sender->used.exchange(true)) return;
            out.close = out.close || sender->close;
            sender->with_conn([&](Conn& c) { c.send_answer(std::move(out)); });
        };
    }

    // On the loop: the body has ended; a worker answers.
    void finish_body(BodyRead how) {
        disarm();
        t_.pool_->enqueue(loop_.index, [self = shared_from_this(), how, intake = std::move(intake_)] {
            Outgoing out;
            try {
                out = intake->finish(how);
            } catch (...) {
                out = App::internal_error();
            }
            if (how != BodyRead::Done) out.close = true;
            out.intake.reset();
            self->send_answer(std::move(out));
        });
    }

    bool closed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }

    // On a worker: the answer's head (and a JSON body) goes out from here
    // when the socket takes it at once; the loop writes the rest.
    // An answer that went out whole on a connection that stays open lets the
    // worker start the wait for the next request itself: the loop is not
    // woken for it.
    // A worker that may keep the connection (`may_keep`) does so when it
    // can (Transport::keep) and answers true: it goes on with next_here().
    bool send_answer(Outgoing out, bool may_keep = false) {
        prepare(std::move(out));
        size_t sent = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) return false;
            iovec parts[2] = {{head_.data(), head_.size()}, {const_cast<char*>(text_.data()), text_.size()}};
            msghdr msg{};
            msg.msg_iov = parts;
            msg.msg_iovlen = text_.empty() ? 1 : 2;
            ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent = static_cast<size_t>(n);
            if (sent == head_.size() + text_.size() && file_left_ == 0 && !close_ && !t_.stopping_) {
                release_body_memory();
                text_ = {};
                out_ = Outgoing{};
                reset_request();
                if (buffer_.size() == 0) {
                    if (may_keep && t_.keep()) return kept_ = true;
                    wait_for_request();
                    return false;
                }
                // a pipelined request, already begun: the loop reads it
                asio::post(loop_.ioc, [self = shared_from_this()] { self->read_header(); });
                return false;
            }
        }
        asio::post(loop_.ioc, [self = shared_from_this(), sent] { self->write_rest(sent); });
        return false;
    }

    // ---- writing the answer ----
    void refuse(int status) {
        beast::string_view text = http::obsolete_reason(static_cast<http::status>(status));
        Outgoing out = App::transport_error(status, std::string(text.data(), text.size()));
        out.close = true;
        prepare(std::move(out));
        write_rest(0);
    }

    // The answer to write: its head (with a JSON body) and file.
    void prepare(Outgoing out) {
        ++served_;
        bool body_left = in_.has_body && !(parser_ && parser_->is_done());
        close_ = out.close || !keep_alive_ || body_left || t_.stopping_ ||
                 served_ >= std::max(1, t_.opts_.keep_alive_requests);
        bool with_body = in_.method != "HEAD" && !no_body_status(out.status);
        out_ = std::move(out);
        head_ = head_text(out_, close_, http10_);
        // a text body goes out after the head as it is, not copied to it
        text_ = with_body && !out_.file ? std::string_view(out_.body) : std::string_view();
        file_left_ = with_body && out_.file ? out_.file->length : 0;
        file_at_ = out_.file ? out_.file->offset : 0;
        // a small file goes out with the head, in one write
        if (file_left_ > 0 && file_left_ <= kPiece) {
            size_t at = head_.size();
            head_.resize(at + static_cast<size_t>(file_left_));
            ssize_t n;
            do {
                n = ::pread(out_.file->fd->get(), head_.data() + at, static_cast<size_t>(file_left_),
                            static_cast<off_t>(file_at_));
            } while (n < 0 && errno == EINTR);
            size_t got = n > 0 ? static_cast<size_t>(n) : 0;
            head_.resize(at + got);
            file_at_ += got;
            file_left_ -= got;
        }
    }

    // Writes the head and text body from `sent` on, then the file.
    void write_rest(size_t sent) {
        release_body_memory();
        size_t total = head_.size() + text_.size();
        if (sent >= total) return write_file();
        std::array<asio::const_buffer, 2> parts;
        if (sent < head_.size()) {
            parts = {asio::buffer(head_.data() + sent, head_.size() - sent), asio::buffer(text_.data(), text_.size())};
        } else {
            size_t at = sent - head_.size();
            parts = {asio::buffer(text_.data() + at, text_.size() - at), asio::const_buffer()};
        }
        arm(t_.opts_.write_timeout_seconds);
        asio::async_write(socket_, parts, [self = shared_from_this()](beast::error_code ec, size_t) {
            self->disarm();
            if (ec) return self->close_now();
            self->write_file();
        });
    }

    // The file of a file answer, piece by piece. A reader that pauses (a
    // paused video) is given the file deadline, not the short one.
    void write_file() {
        if (file_left_ == 0) return answered();
        piece_.resize(static_cast<size_t>(std::min<uint64_t>(kPiece, file_left_)));
        ssize_t n;
        do {
            n = ::pread(out_.file->fd->get(), piece_.data(), piece_.size(), static_cast<off_t>(file_at_));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return close_now();  // the file shrank: the answer cannot be finished
        file_at_ += static_cast<uint64_t>(n);
        file_left_ -= static_cast<uint64_t>(n);
        arm(t_.opts_.file_write_seconds);
        asio::async_write(socket_, asio::buffer(piece_.data(), static_cast<size_t>(n)),
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->disarm();
                              if (ec) return self->close_now();
                              self->write_file();
                          });
    }

    void answered() {
        text_ = {};
        out_ = Outgoing{};
        if (!close_) return next_request();
        // the last answer: stop sending and read what the client still sends
        // for a short while, so that closing does not reset the connection
        // before the client has read the answer
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        lingered_ = 0;
        arm(kLingerSeconds);
        linger();
    }

    void linger() {
        piece_.resize(kLingerPiece);
        socket_.async_read_some(asio::buffer(piece_), [self = shared_from_this()](beast::error_code ec, size_t n) {
            self->lingered_ += n;
            if (ec || self->lingered_ >= kLingerBytes) return self->close_now();
            self->linger();
        });
    }

    Transport& t_;
    Loop& loop_;
    tcp::socket socket_;
    std::atomic<int64_t> deadline_{0};    // in now_ms(); 0: none
    std::atomic<int64_t> idle_since_{0};  // see idle_since()
    beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    int served_ = 0;
    bool keep_alive_ = true;
    bool http10_ = false;
    bool close_ = false;

    // the request being served; the worker reads it while the loop waits
    Incoming in_;
    std::string prefetched_;   // a handler's body, read whole by the loop
    Body body_ = Body::None;   // how far that body has come
    bool taken_ = false;       // the App read the body
    size_t held_ = 0;          // bytes of the body memory budget this connection holds
    bool reserved_ = false;    // held_ covers the whole body (its length was known)
    size_t window_bytes_ = 0;  // body bytes since the body clock was last set
    std::shared_ptr<BodyIntake> intake_;  // a raw-body route's, while its body comes
    std::vector<char> piece_;  // one piece of a body or of a file

    std::mutex mutex_;  // the socket's closing, against a worker sending
    bool closed_ = false;
    bool kept_ = false;         // a worker waits for the next request (next_here)
    bool close_asked_ = false;  // close_now() came meanwhile
    std::shared_ptr<Conn> awaiting_;  // itself, while a later answer is awaited

    // the answer being written
    Outgoing out_;
    std::string head_;        // the status line and headers (and a small file)
    std::string_view text_;   // the text body, in out_
    uint64_t file_at_ = 0, file_left_ = 0;
    size_t lingered_ = 0;
};

int HttpServer::Transport::bind(int port) {
    auto try_bind = [&](int p) {
        beast::error_code ec;
        tcp::acceptor a(loops_.front()->ioc);
        a.open(tcp::v4(), ec);
        if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(p)), ec);
        if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return 0;
        int bound = a.local_endpoint(ec).port();
        if (ec) return 0;
        acceptor_ = std::move(a);
        return bound;
    };
    int bound = port >= 1 && port <= 65535 ? try_bind(port) : 0;
    if (bound <= 0) bound = try_bind(0);
    if (bound <= 0) throw std::runtime_error("no free port on 127.0.0.1");
    port_ = bound;
    return bound;
}

void HttpServer::Transport::accept() {
    // connections go to the loops in turn
    Loop& loop = *loops_[next_loop_++ % loops_.size()];
    acceptor_.async_accept(loop.ioc, [this, &loop](beast::error_code ec, tcp::socket socket) {
        if (stopping_ || !acceptor_.is_open()) return;
        if (ec) {
            // out of descriptors or the like: try again shortly
            accept_pause_.expires_after(std::chrono::milliseconds(100));
            accept_pause_.async_wait([this](beast::error_code) {
                if (!stopping_) accept();
            });
            return;
        }
        // answers go out as they are written
        socket.set_option(tcp::no_delay(true), ec);
        auto conn = std::make_shared<Conn>(*this, loop, std::move(socket));
        asio::post(loop.ioc, [this, conn, &loop] {
            // within the cap: the oldest idle connection makes room, and
            // without one the new connection is closed at once
            if (loop.conns.size() >= loop_connections_) {
                std::shared_ptr<Conn> oldest;
                for (auto& [p, weak] : loop.conns) {
                    auto c = weak.lock();
                    if (c && c->idle_since() > 0 && (!oldest || c->idle_since() < oldest->idle_since()))
                        oldest = std::move(c);
                }
                if (!oldest) return conn->close_now();
                oldest->close_now();
            }
            loop.conns.emplace(conn.get(), conn);
            sweep(loop);
            conn->start();
        });
        accept();
    });
}

void HttpServer::Transport::sweep(Loop& loop) {
    if (loop.sweeping) return;
    loop.sweeping = true;
    loop.sweep.expires_after(kSweep);
    loop.sweep.async_wait([this, &loop](beast::error_code ec) {
        loop.sweeping = false;
        if (ec || stopping_) return;
        int64_t now = now_ms();
        std::vector<std::shared_ptr<Conn>> open;
        open.reserve(loop.conns.size());
        for (auto& [p, weak] : loop.conns)
            if (auto c = weak.lock()) open.push_back(std::move(c));
        for (auto& c : open) c->expire(now);
        if (!loop.conns.empty()) sweep(loop);
    });
}

void HttpServer::Transport::start() {
    if (started_) return;
    pool_ = std::make_unique<WorkerPool>(std::max(1, opts_.handlers), static_cast<int>(loops_.size()));
    most_keepers_ = std::max(0, opts_.handlers - kFreeWorkers);
    size_t most = opts_.max_connections > 0 ? static_cast<size_t>(opts_.max_connections) : connections_for_descriptors();
    loop_connections_ = std::max<size_t>(1, most / loops_.size());
    for (auto& loop : loops_) loop->guard.emplace(loop->ioc.get_executor());
    accept();
    started_ = true;
    for (auto& l : loops_) {
        Loop* loop = l.get();
        start_thread("http", [loop] {
            for (;;) {
                try {
                    loop->ioc.run();
                    break;
                } catch (...) {
                    // a failure inside one connection's step: serve on
                }
            }
            loop->ended.set_value();
        });
    }
}

void HttpServer::Transport::on_every_loop(const std::function<void(Loop&)>& fn) {
    for (auto& l : loops_) {
        std::promise<void> done;
        Loop* loop = l.get();
        asio::post(loop->ioc, [&] {
            fn(*loop);
            done.set_value();
        });
        done.get_future().wait();
    }
}

void HttpServer::Transport::stop() {
    if (!started_) {
        beast::error_code ec;
        acceptor_.close(ec);
        return;
    }
    started_ = false;
    stopping_ = true;
    {
        std::unique_lock<std::shared_mutex> lock(gate_->mutex);
        gate_->open = false;
    }
    std::promise<void> closed;
    asio::post(loops_.front()->ioc, [this, &closed] {
        beast::error_code ec;
        acceptor_.close(ec);
        accept_pause_.cancel();
        closed.set_value();
    });
    closed.get_future().wait();
    on_every_loop([](Loop& loop) {
        std::vector<std::shared_ptr<Conn>> open;
        for (auto& [p, weak] : loop.conns)
            if (auto c = weak.lock()) open.push_back(c);
        for (auto& c : open) c->close_now();
        loop.conns.clear();
    });
    pool_->shutdown();  // a worker reading a body sees its connection closed
    for (auto& loop : loops_) {
        loop->guard.reset();
        loop->ioc.stop();
    }
    for (auto& loop : loops_) loop->ended.get_future().wait();
}

HttpServer::HttpServer(std::shared_ptr<const App> app, ServerOptions options)
    : transport_(std::make_unique<Transport>(std::move(app), options)) {}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind(int port) {
    if (port_ > 0) throw std::logic_error("the server is bound already");
    port_ = transport_->bind(port);
    return port_;
}

void HttpServer::start() {
    if (port_ <= 0) throw std::logic_error("bind the server before starting it");
    transport_->start();
}

void HttpServer::stop() {
    if (transport_) transport_->stop();
}

}  // namespace varnick::server
