#pragma once
// A live-stream library for tests and benchmarks: its listings are scripted,
// and an opened variant is the standard output of a program (FFmpeg making a
// stream from lavfi sources).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "varnick/platform/process.hpp"
#include "varnick/recorder/live.hpp"

namespace varnick::test {

class ProcessStream : public ByteStream {
public:
    explicit ProcessStream(const std::vector<std::string>& argv) {
        SpawnOptions so;
        so.out = StdStream::Pipe;
        so.err = StdStream::Null;
        child_ = std::make_unique<Child>(argv, so);
    }
    ~ProcessStream() override { close(); }
    long read(char* buf, size_t n, const StopSignal* stop) override {
        if (!child_ || child_->stdout_fd() < 0) return 0;
        for (;;) {
            int r = wait_readable(child_->stdout_fd(), stop_fd(stop), -1);
            if (r == 2) return -1;
            ssize_t k = ::read(child_->stdout_fd(), buf, n);
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) throw StreamIoError("read failed");
            if (k == 0) child_->close_stdout();
            return static_cast<long>(k);
        }
    }
    void close() override {
        if (child_) child_->terminate();
        child_.reset();
    }

private:
    std::unique_ptr<Child> child_;
};

// A variant that runs `argv` when opened, or fails with `fail` when set.
class ProcessVariant : public LiveVariant {
public:
    explicit ProcessVariant(std::vector<std::string> argv, std::string fail = "")
        : argv_(std::move(argv)), fail_(std::move(fail)) {}
    std::unique_ptr<ByteStream> open(const StopSignal*) override {
        opens++;
        if (!fail_.empty()) throw std::runtime_error(fail_);
        return std::make_unique<ProcessStream>(argv_);
    }
    std::atomic<int> opens{0};

private:
    std::vector<std::string> argv_;
    std::string fail_;
};

// FFmpeg writing `seconds` of a 640x360 test picture with a tone as MPEG-TS
// on its standard output; `realtime` paces it like a live source.
inline std::vector<std::string> test_stream_command(const std::string& ffmpeg, double seconds, bool realtime,
                                                    const std::string& size = "640x360",
                                                    const std::string& bitrate = "") {
    std::vector<std::string> a = {ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin"};
    if (realtime) a.push_back("-re");
    for (const std::string& s :
         {std::string("-f"), std::string("lavfi"), std::string("-i"), "testsrc2=size=" + size + ":rate=30",
          std::string("-f"), std::string("lavfi"), std::string("-i"), std::string("sine=frequency=440"),
          std::string("-t"), std::to_string(seconds), std::string("-c:v"), std::string("libx264"),
          std::string("-preset"), std::string("ultrafast"), std::string("-g"), std::string("30")})
        a.push_back(s);
    if (!bitrate.empty()) {
        for (const std::string& s : {std::string("-b:v"), bitrate, std::string("-maxrate"), bitrate,
                                     std::string("-bufsize"), bitrate})
            a.push_back(s);
    }
    for (const char* s : {"-c:a", "aac", "-f", "mpegts", "pipe:1"}) a.push_back(s);
    return a;
}

// Listings come from `list` (called once per check with the link).
class FakeLibrary : public LiveLibrary {
public:
    using ListFn = std::function<StreamMap(const std::string&)>;
    using TitleFn = std::function<std::optional<std::string>()>;
    FakeLibrary(ListFn list, TitleFn title = [] { return std::optional<std::string>(); })
        : list_(std::move(list)), title_(std::move(title)) {}
    std::unique_ptr<LiveSession> new_session(int live_edge) override {
        live_edge_seen = live_edge;
        return std::make_unique<Session>(*this);
    }
    std::atomic<int> checks{0};
    std::atomic<int> live_edge_seen{-1};

private:
    struct Session : LiveSession {
        explicit Session(FakeLibrary& l) : lib(l) {}
        StreamMap streams(const std::string& url) override {
            lib.checks++;
            return lib.list_(url);
        }
        std::optional<std::string> title() override { return lib.title_(); }
        FakeLibrary& lib;
    };
    ListFn list_;
    TitleFn title_;
};

// A channel that is live with `streams` at its first check and offline at
// every later one. The count lives in the listing itself, so a watcher thread
// that checks again after its test has returned reads nothing freed.
inline FakeLibrary::ListFn live_once(StreamMap streams) {
    auto listed = std::make_shared<std::atomic<int>>(0);
    return [listed, streams = std::move(streams)](const std::string&) -> StreamMap {
        if ((*listed)++ > 0) return {};
        return streams;
    };
}

}  // namespace varnick::test
