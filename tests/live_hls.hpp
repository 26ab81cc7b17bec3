#pragma once
// A live HLS channel on 127.0.0.1 for the end-to-end tests and benchmarks:
// FFmpeg makes a live stream from lavfi sources in real time into a folder
// that a local HTTP server serves. Its sound is a rising tone whose pitch
// tells the broadcast's own time (tone_time), so a cut can be placed on the
// broadcast's time line.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/local_server.hpp"
#include "tests/support/test_support.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/util/clock.hpp"

namespace varnick::test {

// The tone: 200 Hz at broadcast time 0, rising by 10 Hz a second.
inline constexpr double TONE_BASE_HZ = 200.0;
inline constexpr double TONE_RISE_HZ = 10.0;

class LiveHlsChannel {
public:
    LiveHlsChannel() = default;
    ~LiveHlsChannel() {
        release_segments();  // no request stays held
        if (producer_) producer_->terminate();
    }
    LiveHlsChannel(const LiveHlsChannel&) = delete;
    LiveHlsChannel& operator=(const LiveHlsChannel&) = delete;

    // Starts FFmpeg (`size` picture at 30 fps with the tone, 2-second HLS
    // segments, a key frame every second) and the server. It broadcasts
    // until end(), for at most `max_seconds`.
    void start(const std::string& size = "320x180", int max_seconds = 900) {
        size_ = size;
        max_seconds_ = max_seconds;
        start_producer(0);
        // Segment requests wait while segments are held back (at most 2
        // minutes); while the playlist is frozen, its frozen text is served.
        std::shared_ptr<Gate> gate = gate_;
        server_.server().set_pre_routing_handler([gate](const httplib::Request& req, httplib::Response& res) {
            if (req.path.size() > 3 && req.path.compare(req.path.size() - 3, 3, ".ts") == 0) {
                std::unique_lock<std::mutex> g(gate->m);
                gate->cv.wait_for(g, std::chrono::minutes(2), [&] { return gate->open; });
            }
            if (req.path == "/live.m3u8") {
                std::lock_guard<std::mutex> g(gate->m);
                if (gate->frozen) {
                    res.set_content(*gate->frozen, "application/vnd.apple.mpegurl");
                    return httplib::Server::HandlerResponse::Handled;
                }
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server_.server().set_mount_point("/", folder_.path().string());
        server_.start();
    }

    // The encoder dies: FFmpeg is killed, its playlist stays as it was,
    // without the end mark. True once it has exited.
    bool kill(double seconds = 30) {
        if (!producer_) return false;
        producer_->kill(SIGKILL);
        return producer_->wait_for(seconds).has_value();
    }

    // The broadcast comes back after kill(): a new FFmpeg in the same
    // folder, numbering its segments from 0 again (under new names, as
    // streaming sites name each segment of theirs apart), whose tone starts
    // at the broadcast time `from` (tone_time tells it). The old playlist
    // file is removed first, so wait_playlist counts the new one.
    void come_back(double from) {
        std::error_code ec;
        std::filesystem::remove(folder_ / "live.m3u8", ec);
        start_producer(from, "back" + std::to_string(++comebacks_) + "_%d.ts");
    }

    // From freeze_playlist() until thaw_playlist(), the playlist is served
    // as it was when frozen, whatever FFmpeg writes meanwhile.
    void freeze_playlist() {
        std::string text = read_text(folder_ / "live.m3u8");
        std::lock_guard<std::mutex> g(gate_->m);
        gate_->frozen = std::move(text);
    }
    void thaw_playlist() {
        std::lock_guard<std::mutex> g(gate_->m);
        gate_->frozen.reset();
    }

    // Waits until the playlist lists at least `n` segments.
    bool wait_playlist(int n, double seconds = 60) const {
        return eventually([&] {
            std::error_code ec;
            if (!std::filesystem::exists(folder_ / "live.m3u8", ec)) return false;
            std::string text = read_text(folder_ / "live.m3u8");
            int count = 0;
            for (size_t p = text.find("#EXTINF"); p != std::string::npos; p = text.find("#EXTINF", p + 1)) ++count;
            return count >= n;
        }, seconds);
    }

    // Segment requests wait from hold_segments() until release_segments().
    void hold_segments() { set_gate(false); }
    void release_segments() { set_gate(true); }

    // Ends the broadcast as a broadcaster does: FFmpeg finishes the playlist
    // with its end mark. True once it has exited.
    bool end(double seconds = 30) {
        if (!producer_) return false;
        producer_->kill(SIGINT);
        return producer_->wait_for(seconds).has_value();
    }

    // The link a channel record gives for it.
    std::string url() const { return "hls://" + server_.base() + "/live.m3u8"; }

private:
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = true;
        std::optional<std::string> frozen;
    };

    // FFmpeg broadcasting into the served folder; its tone starts at the
    // broadcast time `from`. `segments`: the segment names' pattern, when
    // not FFmpeg's own.
    void start_producer(double from, const std::string& segments = "") {
        const std::string t = "(t+" + std::to_string(from) + ")";
        const std::string tone = "aevalsrc=0.4*sin(2*PI*(" + std::to_string(TONE_BASE_HZ) + "*" + t + "+" +
                                 std::to_string(TONE_RISE_HZ / 2) + "*" + t + "*" + t + ")):s=48000";
        std::vector<std::string> a = {which("ffmpeg"), "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
                                      "-f", "lavfi", "-i", "testsrc2=size=" + size_ + ":rate=30",
                                      "-f", "lavfi", "-i", tone, "-t", std::to_string(max_seconds_),
                                      "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-c:a", "aac",
                                      "-f", "hls", "-hls_time", "2", "-hls_list_size", "10", "-hls_flags",
                                      "temp_file"};
        if (!segments.empty()) {
            a.push_back("-hls_segment_filename");
            a.push_back(segments);
        }
        a.push_back("live.m3u8");
        SpawnOptions so;
        so.cwd = folder_.path();
        so.out = StdStream::Null;
        so.err = StdStream::Null;
        producer_ = std::make_unique<Child>(a, so);
    }

    void set_gate(bool open) {
        std::lock_guard<std::mutex> g(gate_->m);
        gate_->open = open;
        gate_->cv.notify_all();
    }

    TempDir folder_;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    LocalServer server_;
    std::unique_ptr<Child> producer_;
    std::string size_;
    int max_seconds_ = 0;
    int comebacks_ = 0;
};

// Broadcast time (seconds) at position `at` (seconds from its start) of a
// media file made from the channel: the tone's mean pitch over half a second,
// found by counting its crossings of zero (with a margin, so near-silence
// counts nothing), measured one second further in, since a sound decoder
// starting at a cut gets its first frame wrong. Throws when FFmpeg cannot
// decode the file.
inline double tone_time(const std::filesystem::path& media, double at = 0) {
    constexpr int RATE = 16000;
    constexpr double SETTLE = 1.0, SPAN = 0.5;
    RunResult r = run_process({which("ffmpeg"), "-hide_banner", "-loglevel", "error", "-nostdin", "-i", media.string(),
                               "-vn", "-af", "atrim=start=" + std::to_string(at + SETTLE) + ":duration=" +
                                   std::to_string(SPAN),
                               "-ac", "1", "-ar", std::to_string(RATE), "-f", "s16le", "pipe:1"});
    if (r.code != 0) throw std::runtime_error("ffmpeg could not decode " + media.string() + ": " + r.err);
    const size_t n = r.out.size() / 2;
    if (n < RATE / 10) throw std::runtime_error("too little sound in " + media.string());
    constexpr int MARGIN = 3000;  // the tone peaks at about 13000
    int side = 0;                 // -1 below -MARGIN, +1 above +MARGIN
    long crossings = 0;
    for (size_t i = 0; i < n; ++i) {
        int16_t v;
        std::memcpy(&v, r.out.data() + 2 * i, 2);
        int now = v > MARGIN ? 1 : v < -MARGIN ? -1 : 0;
        if (now != 0 && side != 0 && now != side) ++crossings;
        if (now != 0) side = now;
    }
    const double seconds = static_cast<double>(n) / RATE;
    const double pitch = static_cast<double>(crossings) / (2.0 * seconds);
    // The mean pitch is the pitch at the middle of the span.
    return (pitch - TONE_BASE_HZ) / TONE_RISE_HZ - seconds / 2 - SETTLE;
}

}  // namespace varnick::test
