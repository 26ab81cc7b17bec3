#pragma once
// The HTTP transport of the web application: cpp-httplib reads requests and
// writes answers; everything between (routing, validation, files, errors, the
// cache rule) is the App's.
//
// Threads: bind() runs on the caller's thread (start-up), so that a port
// failure is known before anything is announced; start() serves on one
// background thread ("http"), which hands each connection to a pool of
// worker threads ("http-worker"); a worker keeps its connection for the
// connection's keep-alive life, so the pool size is the number of connections
// served at once (others wait for a free worker). Route handlers run on these
// workers, at most `handlers` at a time; a request that finds them all busy
// waits for one to end.
#include <memory>
#include <string>

#include "varnick/server/app.hpp"

namespace varnick::server {

struct ServerOptions {
    int connections = 128;        // connections served at once (a worker each)
    int handlers = 40;            // route handlers running at once
    int keep_alive_requests = 100;
    int keep_alive_seconds = 5;   // an idle connection is closed after this
    int read_timeout_seconds = 5;
    int write_timeout_seconds = 5;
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

    // Serves on one background thread, after bind().
    void start();

    // Closes the listening socket and every open connection and waits until
    // the serving thread and its workers have ended. (The program itself exits
    // without it; tests stop their servers.)
    void stop();

private:
    class Transport;
    std::unique_ptr<Transport> transport_;
    int port_ = 0;
    bool started_ = false;
    struct Done;
    std::shared_ptr<Done> done_;
};

}  // namespace varnick::server
