/*
 * Runs a cpp-httplib server on its own thread and makes the certificates its HTTPS form needs. The
 * first TLS server triggers test_ca, which runs openssl; later ones reuse the files. Routes go in
 * before start(), and base() has a real port only after it.
 */
#include "tests/support/local_server.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "tests/support/test_support.hpp"
#include "varnick/platform/process.hpp"

namespace fs = std::filesystem;

namespace varnick::test {

namespace {

// Throwing stops test_ca at the failed step; its static then stays uninitialised, and the next
// call tries again.
void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run_process(argv);
    if (r.code != 0) throw std::runtime_error("openssl failed: " + r.err);
}

}  // namespace

const TestCa& test_ca() {
    // Never deleted, so references to it stay valid until the process ends.
    static TestCa* ca = [] {
        auto* c = new TestCa();
        // The process id keeps test programs running side by side apart; static lets the
        // captureless exit handler reach the path.
        static fs::path dir = fs::temp_directory_path() / ("lumaret-test-ca-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(dir, ec);
        });
        c->ca_cert = dir / "ca.pem";
        c->server_cert = dir / "server.pem";
        c->server_key = dir / "server.key";
        fs::path ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "ext.cnf";
        openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key.string(), "-out",
                 c->ca_cert.string(), "-days", "2", "-subj", "/CN=Lumaret Test CA"});
        openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", c->server_key.string(), "-out", csr.string(),
                 "-subj", "/CN=127.0.0.1"});
        // Clients match the address against subjectAltName, and signing takes it from this file,
        // not from the request.
        write_text(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
        openssl({"x509", "-req", "-in", csr.string(), "-CA", c->ca_cert.string(), "-CAkey", ca_key.string(),
                 "-CAcreateserial", "-out", c->server_cert.string(), "-days", "2", "-extfile", ext.string()});
        return c;
    }();
    return *ca;
}

LocalServer::LocalServer(bool tls) : tls_(tls) {
    if (tls) {
        const TestCa& ca = test_ca();
        srv_ = std::make_unique<httplib::SSLServer>(ca.server_cert.c_str(), ca.server_key.c_str());
    } else {
        srv_ = std::make_unique<httplib::Server>();
    }
}

LocalServer::~LocalServer() { stop(); }

void LocalServer::start() {
    // Binding before the thread starts means port_ is known once start() returns.
    port_ = srv_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a local test server");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    eventually([&] { return srv_->is_running(); }, 5);
}

void LocalServer::stop() {
    // Makes a second stop(), or one without start(), do nothing. The join matters because
    // destroying a joinable thread ends the program.
    if (thread_.joinable()) {
        srv_->stop();
        thread_.join();
    }
}

std::string LocalServer::base() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace varnick::test
