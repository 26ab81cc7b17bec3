#pragma once
// Local HTTP(S) peers for tests: a cpp-httplib server on 127.0.0.1 at a free
// port, run on its own thread, and a test certificate authority whose server
// certificate is valid for 127.0.0.1 and localhost.
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace varnick::test {

// A CA and a server certificate signed by it, made once per process with the
// openssl command into a temporary folder.
struct TestCa {
    std::filesystem::path ca_cert;     // trust this (HttpOptions::ca_file)
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
};
const TestCa& test_ca();

class LocalServer {
public:
    // tls: serve HTTPS with the test CA's server certificate.
    explicit LocalServer(bool tls = false);
    ~LocalServer();
    httplib::Server& server() { return *srv_; }
    // Starts listening (call after adding the routes).
    void start();
    void stop();
    int port() const { return port_; }
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
    std::string base() const;

private:
    bool tls_;
    std::unique_ptr<httplib::Server> srv_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace varnick::test
