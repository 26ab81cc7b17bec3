/*
 * Runs a websocket server as a Python child process and talks to it in lines of JSON: commands go
 * to its standard input, events come back on its standard output. read_event() alone reads that
 * pipe, cuts it into lines and adds each event to log_. expect() walks the log with cursor_, while
 * command() waits for its own "done" without moving the cursor, so events that arrive during a
 * command remain for a later expect(). Nothing is locked, so calls on one peer must not overlap
 * between threads.
 */
#include "tests/support/ws_peer.hpp"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#include "tests/support/local_server.hpp"
#include "tests/support/test_support.hpp"
#include "varnick/platform/fd.hpp"
#include "varnick/util/clock.hpp"

namespace fs = std::filesystem;

namespace varnick::test {

namespace {

// Paths of a PEM certificate and its private key, in the form the child takes on its command line.
struct SelfSigned {
    fs::path cert, key;
};

// A certificate for 127.0.0.1 signed by nobody we trust.
const SelfSigned& self_signed() {
    // Runs once, at first use; if it throws, the next call tries again. The object is not deleted,
    // so references to it stay valid until the process ends.
    static SelfSigned* s = [] {
        auto* out = new SelfSigned();
        // Static, because atexit takes a plain function and the handler can therefore capture
        // nothing. It is built before the handler is registered, so the handler runs before it is
        // destroyed. The process id keeps test programs that run side by side apart.
        static fs::path dir = fs::temp_directory_path() / ("lumaret-test-untrusted-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(dir, ec);
        });
        out->cert = dir / "cert.pem";
        out->key = dir / "key.pem";
        RunResult r = run_process({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                   out->key.string(), "-out", out->cert.string(), "-days", "2", "-subj",
                                   "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
        if (r.code != 0) throw std::runtime_error("openssl failed: " + r.err);
        return out;
    }();
    return *s;
}

// A certificate from the test CA for "chat.example.invalid" only.
const SelfSigned& other_name() {
    static SelfSigned* s = [] {
        auto* out = new SelfSigned();
        const TestCa& ca = test_ca();
        // The CA's own folder, because signing below needs its ca.key.
        fs::path dir = ca.ca_cert.parent_path();
        out->cert = dir / "other-name.pem";
        out->key = dir / "other-name.key";
        fs::path csr = dir / "other-name.csr", ext = dir / "other-name.cnf";
        write_text(ext, "subjectAltName=DNS:chat.example.invalid\nbasicConstraints=CA:FALSE\n");
        // The order matters: the first command writes the key and the request, the second has the
        // CA sign that request.
        for (std::vector<std::string> args :
             {std::vector<std::string>{"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", out->key.string(),
                                       "-out", csr.string(), "-subj", "/CN=chat.example.invalid"},
              std::vector<std::string>{"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca.ca_cert.string(),
                                       "-CAkey", (dir / "ca.key").string(), "-CAcreateserial", "-out",
                                       out->cert.string(), "-days", "2", "-extfile", ext.string()}}) {
            RunResult r = run_process(args);
            if (r.code != 0) throw std::runtime_error("openssl failed: " + r.err);
        }
        return out;
    }();
    return *s;
}

}  // namespace

// The system's Python is tried first, since a distribution's package installs for that one and
// another python3 on PATH may lack it. The answer is kept for the whole process, even an empty
// one.
std::string websocket_python() {
    static const std::string found = [] {
        for (std::string py : {std::string("/usr/bin/python3"), which("python3")}) {
            if (py.empty() || !fs::exists(py)) continue;
            RunOptions ro;
            ro.timeout = 30;
            // Only a real import shows that the package is there and loads.
            RunResult r = run_process({py, "-c", "import websockets"}, ro);
            if (r.code == 0) return py;
        }
        return std::string();
    }();
    return found;
}

WsPeer::WsPeer(WsPeerOptions opts) {
    std::string py = websocket_python();
    if (py.empty()) throw std::runtime_error("python3-websockets is not installed");
    fs::path cert, key;
    // untrusted_cert wins when both options are set.
    if (opts.untrusted_cert) {
        cert = self_signed().cert;
        key = self_signed().key;
    } else if (opts.other_name_cert) {
        cert = other_name().cert;
        key = other_name().key;
    } else {
        cert = test_ca().server_cert;
        key = test_ca().server_key;
    }
    SpawnOptions so;
    so.in = StdStream::Pipe;
    so.out = StdStream::Pipe;
    // Python's error messages land in the test's own output.
    so.err = StdStream::Inherit;
    child_ = std::make_unique<Child>(std::vector<std::string>{py, (source_dir() / "tests/tools/ws_peer.py").string(),
                                                              "--cert", cert.string(), "--key", key.string(),
                                                              "--stall", std::to_string(opts.stall)},
                                     so);
    // The port is known only from this event, so url() is usable once the constructor has
    // returned.
    Json ev = expect("listening", 30);
    port_ = ev["port"].get<int>();
}

WsPeer::~WsPeer() {
    if (child_) child_->terminate();
}

// Returns nothing at the time-out and throws when the child has closed its output. A complete line
// already in buf_ is returned before the clock is looked at, even with a time-out of 0.
std::optional<Json> WsPeer::read_event(double timeout) {
    double until = monotonic_now() + timeout;
    for (;;) {
        size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            Json ev = Json::parse(line);
            log_.push_back(ev);
            return ev;
        }
        double left = until - monotonic_now();
        if (left <= 0) return std::nullopt;
        // Anything but 1 goes back to the time check, so a wait that ends early does not cut the
        // time-out short.
        if (wait_readable(child_->stdout_fd(), -1, left) != 1) continue;
        char chunk[65536];
        ssize_t n = ::read(child_->stdout_fd(), chunk, sizeof chunk);
        if (n <= 0) throw std::runtime_error("the websocket peer ended");
        // One read may bring several lines or part of one; what follows the first line break waits
        // in buf_ for the next round or call.
        buf_.append(chunk, static_cast<size_t>(n));
    }
}

// Events passed over on the way are not looked at again: with "a", "b" in the log, expect("b")
// moves the cursor past both, and a later expect("a") waits for a new "a". The result is a copy,
// because log_ may move when it grows.
Json WsPeer::expect(const std::string& ev, double timeout) {
    double until = monotonic_now() + timeout;
    for (;;) {
        while (cursor_ < log_.size()) {
            const Json& e = log_[cursor_++];
            if (e.value("ev", "") == ev) return e;
        }
        double left = until - monotonic_now();
        // The event read here has gone into log_, where the loop above finds it in the next round.
        if (left <= 0 || !read_event(left)) throw std::runtime_error("the websocket peer sent no \"" + ev + "\" event");
    }
}

void WsPeer::command(Json cmd, double timeout) {
    int id = next_id_++;
    // The id ties a "done" to its command: a late "done" for command 3, which timed out, does not
    // end the wait for command 4.
    cmd["id"] = id;
    std::string line = cmd.dump() + "\n";
    // A partly written line counts as a failure too.
    if (::write(child_->stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("cannot command the websocket peer");
    double until = monotonic_now() + timeout;
    // Events before the "done" stay in the log for expect().
    for (size_t i = cursor_; i < log_.size(); ++i)
        if (log_[i].value("ev", "") == "done" && log_[i].value("id", 0) == id) return;
    // Checks the returned event directly and leaves cursor_ alone; read_event() has already logged
    // it for expect().
    for (;;) {
        double left = until - monotonic_now();
        std::optional<Json> e = left > 0 ? read_event(left) : std::nullopt;
        if (!e) throw std::runtime_error("the websocket peer did not finish a command");
        if (e->value("ev", "") == "done" && e->value("id", 0) == id) return;
    }
}

// Looks only at what has been logged and does not read the pipe, so wait with expect() or
// command() first.
std::vector<std::string> WsPeer::texts(int conn) const {
    std::vector<std::string> out;
    for (const auto& e : log_)
        if (e.value("ev", "") == "text" && (conn == 0 || e.value("conn", 0) == conn)) out.push_back(e["data"]);
    return out;
}

}  // namespace varnick::test
