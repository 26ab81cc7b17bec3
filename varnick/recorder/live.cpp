/*
 * Lists and opens live streams by running the streamlink command and reading its pipes. A session
 * turns a channel link into variants from streamlink's JSON listing, with Kick links resolved to a
 * playback address beforehand; a variant keeps the link it was listed under and starts a new child
 * process whenever it is opened. The opened stream is primed before it is handed over, so a failed
 * open is thrown there and not at a later read. Reading polls the child's two pipes and the stop
 * signal together, and the error output gathered on the way supplies the text of a failure.
 */
#include "varnick/recorder/live.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "varnick/chat/kick_api.hpp"
#include "varnick/config/channel_link.hpp"
#include "varnick/config/config.hpp"
#include "varnick/json.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;

namespace varnick {

namespace {

// Bytes of error output kept per stream; the end is enough, since error_message looks for the last
// matching lines.
constexpr size_t ERR_TAIL = 4096;
// StreamlinkStream::wait polls without a limit of its own, so a silent stream ends only when
// streamlink gives up after this time or the stop signal comes.
constexpr int STALL_SECONDS = 20;

// The message of streamlink's error output: its last "error: " line without
// that word, else its last line, else `fallback`. With `prefer_cause`, the
// last error logged by a stream ("[stream.hls][error] ...") comes first: it
// names the cause where the final line only says that opening failed.
std::string error_message(const std::string& err, const std::string& fallback, bool prefer_cause = false) {
    std::string last, last_error, cause;
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        if (end == std::string::npos) end = err.size();
        std::string line = trim(std::string_view(err).substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        last = line;
        if (line.rfind("error: ", 0) == 0) last_error = line.substr(7);
        // In "[stream.hls][error] Failed" the marker is found at 11, and skipping its 9 characters
        // leaves "Failed". Later lines overwrite earlier ones, so the last match stays.
        if (line.rfind("[stream.", 0) == 0) {
            size_t p = line.find("][error] ");
            if (p != std::string::npos) cause = line.substr(p + 9);
        }
    }
    std::string msg = prefer_cause && !cause.empty() ? cause
                      : !last_error.empty()          ? last_error
                      : !last.empty()                ? last
                                                     : fallback;
    return make_utf8(msg);
}

// A link starting with '-' could be taken by streamlink for an option. The test for an empty link
// comes first, so url[0] is a real character.
void refuse_option_like(const std::string& url) {
    if (url.empty() || url[0] == '-') throw std::runtime_error("not a usable link: " + make_utf8(url));
}

void append_tail(std::string& tail, const char* data, size_t n) {
    tail.append(data, n);
    // Drops the oldest bytes: 4000 kept and 200 new ones leave the last 4096, with 104 cut from
    // the front. The first line left may thus be incomplete.
    if (tail.size() > ERR_TAIL) tail.erase(0, tail.size() - ERR_TAIL);
}

// Reads what is there on `fd` into `tail`; false at its end.
bool drain_into(int fd, std::string& tail) {
    char buf[4096];
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k > 0) {
        append_tail(tail, buf, static_cast<size_t>(k));
        return true;
    }
    // An interrupted or not yet ready read is no end, so the caller polls again. On false the
    // callers close the pipe, which must make stderr_fd() negative for their loops to leave it
    // out.
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    return false;
}

// The standard output of a running `streamlink --stdout`.
class StreamlinkStream : public ByteStream {
public:
    explicit StreamlinkStream(std::unique_ptr<Child> child) : child_(std::move(child)) {}
    ~StreamlinkStream() override { close(); }

    // Waits for the first bytes (kept for the first read), the end, or the
    // wake signal. Throws the open failure.
    void prime(const StopSignal* stop) {
        for (;;) {
            int got = wait(stop);
            if (got == 2) return;  // woken: hand the stream over as it is
            ssize_t k = ::read(child_->stdout_fd(), first_, sizeof first_);
            if (k > 0) {
                // These bytes were taken off the pipe only to learn that the open worked; read
                // hands them out before it touches the pipe again.
                first_len_ = static_cast<size_t>(k);
                return;
            }
            if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // End before any byte: a clean end, or the open failed.
            int code = finish();
            // The stream's own logged error is preferred here because the open failed. With status
            // 0 the stream is still handed over, and its first read returns 0.
            if (code != 0) {
                throw std::runtime_error(
                    error_message(err_tail_, "streamlink ended with status " + std::to_string(code), true));
            }
            at_end_ = true;
            return;
        }
    }

    long read(char* buf, size_t n, const StopSignal* stop) override {
        // Primed bytes go out without a look at the stop signal. A small `n` takes them in pieces:
        // with 5000 primed and n = 2000, three calls give 2000, 2000 and 1000.
        if (first_len_ > first_off_) {
            size_t k = std::min(n, first_len_ - first_off_);
            std::memcpy(buf, first_ + first_off_, k);
            first_off_ += k;
            return static_cast<long>(k);
        }
        if (at_end_ || !child_) return 0;
        for (;;) {
            int got = wait(stop);
            if (got == 2) return -1;
            ssize_t k = ::read(child_->stdout_fd(), buf, n);
            if (k > 0) return static_cast<long>(k);
            if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (k < 0) throw StreamIoError(std::strerror(errno));
            // A read of 0 means standard output has ended, but only the exit status tells a
            // finished broadcast from a failure. at_end_ is set before the throw, so a later read
            // returns 0 and does not use the closed pipe.
            int code = finish();
            at_end_ = true;
            if (code != 0) {
                throw StreamIoError(
                    error_message(err_tail_, "streamlink ended with status " + std::to_string(code)));
            }
            return 0;
        }
    }

    // Asks the child to stop, gives it 3 seconds, then uses terminate(). Dropping child_ makes a
    // second call, such as the destructor's after an explicit close, return at once.
    void close() override {
        if (!child_) return;
        if (!child_->exited()) {
            child_->kill(SIGTERM);
            if (!child_->wait_for(3.0)) child_->terminate();
        }
        child_.reset();
    }

private:
    // 1: standard output readable (or ended); 2: woken. Drains the error
    // output meanwhile so the child never blocks on it.
    int wait(const StopSignal* stop) {
        for (;;) {
            pollfd fds[3];
            nfds_t n = 0;
            fds[n++] = {child_->stdout_fd(), POLLIN, 0};
            // Standard output is at index 0; the other two are optional, so their indexes vary and
            // -1 means not polled.
            int ie = -1, iw = -1;
            if (child_->stderr_fd() >= 0) {
                ie = static_cast<int>(n);
                fds[n++] = {child_->stderr_fd(), POLLIN, 0};
            }
            if (stop) {
                iw = static_cast<int>(n);
                fds[n++] = {stop->fd(), POLLIN, 0};
            }
            int r = ::poll(fds, n, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                throw StreamIoError(std::strerror(errno));
            }
            // The wake signal is tested before the pipes, so a stop wins even while data keeps
            // coming.
            if (iw >= 0 && (fds[iw].revents & (POLLIN | POLLHUP | POLLERR))) return 2;
            if (ie >= 0 && (fds[ie].revents & (POLLIN | POLLHUP | POLLERR))) {
                if (!drain_into(child_->stderr_fd(), err_tail_)) child_->close_stderr();
            }
            // A hang-up counts as readable: the caller's read then returns 0 and finds the end. If
            // only error output had arrived, the loop polls again.
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) return 1;
        }
    }

    // After the end of standard output: the rest of the error output and the
    // exit status.
    int finish() {
        child_->close_stdout();
        // Each wait is limited to 10 seconds, so a process that still holds the error pipe open
        // without writing cannot block this for good.
        while (child_->stderr_fd() >= 0) {
            pollfd p{child_->stderr_fd(), POLLIN, 0};
            int r = ::poll(&p, 1, 10000);
            if (r <= 0) break;
            if (!drain_into(child_->stderr_fd(), err_tail_)) child_->close_stderr();
        }
        auto code = child_->wait_for(10.0);
        if (!code) {
            child_->terminate();
            code = child_->exit_code();
        }
        // A missing exit status becomes 255, which the callers treat as a failure because it is
        // not 0.
        return code.value_or(255);
    }

    std::unique_ptr<Child> child_;
    std::string err_tail_;
    // Filled once by prime; the bytes from first_off_ up to first_len_ are still to be handed out.
    char first_[65536];
    size_t first_len_ = 0, first_off_ = 0;
    bool at_end_ = false;
};

class StreamlinkVariant : public LiveVariant {
public:
    StreamlinkVariant(std::string url, std::string name, int live_edge, std::string playlist)
        : url_(std::move(url)), name_(std::move(name)), live_edge_(live_edge), playlist_(std::move(playlist)) {}

    std::unique_ptr<ByteStream> open(const StopSignal* stop) override { return start(stop, false); }
    std::unique_ptr<ByteStream> open_from_start(const StopSignal* stop) override { return start(stop, true); }
    std::string media_playlist() const override { return playlist_; }

private:
    std::unique_ptr<ByteStream> start(const StopSignal* stop, bool from_start) {
        refuse_option_like(url_);
        // A stream that stops without its end mark gives no data: the read
        // times out after STALL_SECONDS (streamlink's own default is a
        // minute), so the recording ends instead of waiting on nothing.
        std::vector<std::string> argv = {find_program("streamlink"), "--loglevel", "error",
                                         "--hls-live-edge", std::to_string(live_edge_),
                                         "--stream-timeout", std::to_string(STALL_SECONDS)};
        if (from_start) argv.push_back("--hls-live-restart");
        // "--" ends the options, so the link and the variant name after it are read as plain
        // arguments. Options must be added before this line.
        for (const std::string& a : {std::string("--stdout"), std::string("--"), url_, name_}) argv.push_back(a);
        SpawnOptions so;
        so.in = StdStream::Null;
        so.out = StdStream::Pipe;
        so.err = StdStream::Pipe;
        auto s = std::make_unique<StreamlinkStream>(std::make_unique<Child>(argv, so));
        // If prime throws, `s` is destroyed on the way out and its destructor stops the child.
        s->prime(stop);
        return s;
    }

    std::string url_, name_;
    int live_edge_;
    std::string playlist_;
};

// The media playlist of a listed stream: the address of an HLS stream when it
// is an http or https one, else empty.
std::string hls_playlist_of(const Json& stream) {
    // The listing comes from another program, so each field's presence and type are checked before
    // use; whatever does not fit gives an empty address, not an error.
    if (!stream.is_object()) return {};
    auto type = stream.find("type");
    auto url = stream.find("url");
    if (type == stream.end() || !type->is_string() || type->get<std::string>() != "hls") return {};
    if (url == stream.end() || !url->is_string()) return {};
    const std::string& u = url->get_ref<const std::string&>();
    if (u.rfind("https://", 0) != 0 && u.rfind("http://", 0) != 0) return {};
    return u;
}

class StreamlinkSession : public LiveSession {
public:
    explicit StreamlinkSession(int live_edge) : live_edge_(live_edge) {}

    StreamMap streams(const std::string& url) override {
        // Cleared before anything can fail, so a listing that throws or finds nothing does not
        // leave the previous broadcast's title behind.
        title_.reset();
        if (auto kick = kick_channel_of(url)) return kick_streams(*kick);
        refuse_option_like(url);
        std::string sl = find_program("streamlink");
        RunOptions ro;
        ro.timeout = 60;
        // Asks whether a plugin takes the link before the slower listing. Status 1 is streamlink's
        // "no"; any other status but 0 is a failure of the command itself. The link is joined to
        // the option with "=", so both form one argument.
        RunResult can = run_process({sl, "--can-handle-url=" + url}, ro);
        if (can.timed_out) throw std::runtime_error("streamlink did not answer");
        if (can.code == 1) throw NoPluginError("This link is not supported");
        if (can.code != 0) {
            throw std::runtime_error(
                error_message(can.err, "streamlink ended with status " + std::to_string(can.code)));
        }
        return list(sl, url, true);
    }

    std::optional<std::string> title() override { return title_; }

private:
    StreamMap kick_streams(const std::string& name) {
        KickChannel ch = kick_lookup(name);
        // Offline is an empty map, not an error.
        if (!ch.live || ch.playback_url.empty()) return {};
        const std::string& pb = ch.playback_url;
        if (pb.rfind("https://", 0) != 0 && pb.rfind("http://", 0) != 0) {
            throw std::runtime_error("Kick gave an unusable stream address");
        }
        StreamMap m = list(find_program("streamlink"), "hls://" + pb, false);
        if (!m.empty() && !ch.title.empty()) title_ = ch.title;
        return m;
    }

    StreamMap list(const std::string& sl, const std::string& url, bool take_title) {
        RunOptions ro;
        ro.timeout = 120;
        RunResult r = run_process({sl, "--json", "--", url}, ro);
        if (r.timed_out) throw std::runtime_error("streamlink did not answer");
        Json doc;
        // The output is parsed before the exit status is considered, because with --json
        // streamlink reports failures as a JSON document too. The status only serves the message
        // when the output does not parse.
        try {
            doc = parse_json(r.out);
        } catch (const std::exception&) {
            throw std::runtime_error(
                error_message(r.err, "streamlink ended with status " + std::to_string(r.code)));
        }
        if (!doc.is_object()) throw std::runtime_error("streamlink gave an unexpected answer");
        if (auto e = doc.find("error"); e != doc.end()) {
            std::string text = e->is_string() ? make_utf8(e->get<std::string>()) : "streamlink failed";
            // streamlink's text for a channel with nothing to play, which is how an offline
            // channel shows here, so it gives an empty map.
            if (text.rfind("No playable streams found", 0) == 0) return {};
            if (text.rfind("No plugin can handle URL", 0) == 0) throw NoPluginError("This link is not supported");
            throw std::runtime_error(text);
        }
        StreamMap out;
        if (auto s = doc.find("streams"); s != doc.end() && s->is_object()) {
            for (auto it = s->begin(); it != s->end(); ++it) {
                out.emplace_back(it.key(),
                                 std::make_shared<StreamlinkVariant>(url, it.key(), live_edge_, hls_playlist_of(*it)));
            }
        }
        // A missing or non-text title leaves title_ empty and does not fail the listing.
        if (take_title) {
            auto md = doc.find("metadata");
            if (md != doc.end() && md->is_object()) {
                auto t = md->find("title");
                if (t != md->end() && t->is_string()) title_ = make_utf8(t->get<std::string>());
            }
        }
        return out;
    }

    int live_edge_;
    std::optional<std::string> title_;
};

class StreamlinkLibrary : public LiveLibrary {
public:
    // Sessions share nothing, so a listing in one does not change another's title.
    std::unique_ptr<LiveSession> new_session(int live_edge) override {
        return std::make_unique<StreamlinkSession>(live_edge);
    }
};

}  // namespace

std::shared_ptr<LiveLibrary> streamlink_library() { return std::make_shared<StreamlinkLibrary>(); }

}  // namespace varnick
