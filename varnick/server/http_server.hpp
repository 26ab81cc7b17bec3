#pragma once
// The HTTP transport of the web application: an event loop reads requests
// and writes answers; everything between (routing, validation, files, errors,
// the cache rule) is the App's.
//
// Threads: bind() runs on the caller's thread (start-up), so that a port
// failure is known before anything is announced; start() runs `loops` event
// loops, each on a background thread ("http"), and a pool of `handlers`
// worker threads ("http-worker"). The first loop accepts connections and
// deals them to the loops in turn. A loop waits for its connections'
// requests, reads their headers and bodies and writes the answers; it answers
// itself what needs no handler (static files, refused requests, 404, 405),
// leaving a refused request's body unread. Only route handlers run on the
// workers: a request's body (up to MAX_BODY) has come whole before a worker
// takes it, and a raw-body route (an upload) is fed its body on the loop
// through the intake its handler answers with. Idle and slow connections cost
// the workers nothing; a body that comes too slowly ends its connection.
// A request for a handler that finds the workers all busy waits for a free one.
// A worker that has sent its answer whole waits a moment (2 ms) for the
// connection's next request and answers it itself when its head comes whole
// and it has no body (a page asking again, a poll), so a busy connection
// costs no hand-over from the loop; all but a few workers may wait so, none
// while a request waits for a worker, and anything else goes to the loop.
// A handler that answers later (Reply::later) frees its worker at once; its
// answer goes out from the thread that gives it.
#include <memory>
#include <string>

#include "varnick/server/app.hpp"

namespace varnick::server {

struct ServerOptions {
    int loops = 4;                // event-loop threads, each serving its share of the connections
    int handlers = 40;            // worker threads: requests handled at once
    int keep_alive_requests = 100;
    int keep_alive_seconds = 5;   // a connection idle this long between requests is closed
    int header_seconds = 10;      // a request's headers must arrive whole within this, from its first byte
    int body_window_seconds = 5;        // a body must bring least_body_bytes (or its end) within each such window
    size_t least_body_bytes = 16 << 10;
    int write_timeout_seconds = 5;      // longest wait for the client to take the next piece of an answer
    int file_write_seconds = 30;        // the same for a file's pieces (a paused video takes nothing for a while)
    int max_connections = 0;            // open at once (0: what the descriptor limit leaves room for);
                                        // past it the oldest idle ones are closed
    size_t body_memory = 64 << 20;      // bodies held in memory at once, all connections together
};

class HttpServer {
public:
    explicit HttpServer(std::shared_ptr<const App> app, ServerOptions options = {});
    ~HttpServer();  // stop()
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds a listening socket on 127.0.0.1:port (SO_REUSEADDR only, so no
    // other program can share the port); when that fails (or port is not
    // 1..65535), a port the system chooses, once. Returns the bound port.
    // Throws std::runtime_error("no free port on 127.0.0.1") when neither binds.
    int bind(int port);
    int port() const { return port_; }

    // Serves on the background threads, after bind().
    void start();

    // Closes the listening socket and every open connection and waits until
    // the event loop and the workers have ended (a handler that is running is
    // waited for). The program itself exits without it; tests stop their
    // servers.
    void stop();

private:
    class Transport;
    std::unique_ptr<Transport> transport_;
    int port_ = 0;
};

}  // namespace varnick::server
