#pragma once
// The HTTP transport of the web application: an event loop reads requests
// and writes answers; everything between (routing, validation, files, errors,
// the cache rule) is the App's.
//
// Threads: bind() runs on the caller's thread (start-up), so that a port
// failure is known before anything is announced; start() runs `loops` event
// loops, each on a background thread ("http"), and a pool of `handlers`
// worker threads ("http-worker"). The first loop accepts connections and
// deals them to the loops in turn; a loop waits for its connections' requests,
// reads each request's headers (and a body of a known length up to MAX_BODY)
// and writes the answers (a worker sends the head of its answer itself when
// the socket takes it at once); idle and slow connections cost the workers
// nothing.
// A complete request goes to the workers in arrival order: a request that
// finds them all busy waits for a free one. Any other body (an upload) is
// read by its route piece by piece on a worker, the loop reading each piece.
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
    int read_timeout_seconds = 5; // longest wait for the next piece of a body
    int write_timeout_seconds = 5; // longest wait for the client to take the next piece of an answer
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
