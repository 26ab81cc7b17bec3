/*
 * Serves a page whose JSON-LD points to a video, and sends that video in delayed pieces so a test
 * can act during the download. Handlers use this object's members, so it must outlive the serving.
 */
#include "tests/support/slow_site.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "varnick/json.hpp"

namespace varnick::test {

SlowVideoSite::SlowVideoSite(std::string video, int seconds, size_t piece) : video_(std::move(video)) {
    server_.server().Get("/watch", [this, seconds](const httplib::Request&, httplib::Response& res) {
        // Built per request because base() needs the port that start() assigns; 90 seconds becomes
        // "PT90S".
        const Json ld = {{"@context", "https://schema.org"}, {"@type", "VideoObject"}, {"name", "Slow talk"},
                         {"contentUrl", server_.base() + "/slow.mp4"}, {"duration", "PT" + std::to_string(seconds) + "S"},
                         {"contentSize", std::to_string(video_.size())}};
        res.set_content("<html><head><title>Slow talk</title><script type=\"application/ld+json\">" + ld.dump() +
                            "</script></head><body>talk</body></html>",
                        "text/html");
    });
    server_.server().Get("/slow.mp4", [this, piece](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(video_.size(), "video/mp4",
                                 [this, piece](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // Each piece costs at least 20 ms: 1000 bytes in pieces of
                                     // 100 take 200 ms or more.
                                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                     const size_t n = std::min(length, piece);
                                     // Counted before the write, so a piece whose write fails is
                                     // included.
                                     sent_ += n;
                                     return sink.write(video_.data() + offset, n);
                                 });
    });
    server_.start();
}

}  // namespace varnick::test
