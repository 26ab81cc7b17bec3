#pragma once
#include <atomic>
#include <cstddef>
#include <string>

#include "tests/support/local_server.hpp"

namespace varnick::test {

// A video site on 127.0.0.1 for download tests: a page, "/watch", that
// describes a video of `seconds` seconds (its link, length and size, as a
// site's page does for yt-dlp), and the video itself, "/slow.mp4", sent with
// ranges in pieces of at most `piece` bytes, each after a pause of 20 ms, so
// that a download takes its time.
class SlowVideoSite {
public:
    SlowVideoSite(std::string video, int seconds, size_t piece);
    // The page's address.
    std::string watch_url() const { return server_.base() + "/watch"; }
    // The bytes of the video sent so far.
    size_t sent() const { return sent_.load(); }

private:
    const std::string video_;
    std::atomic<size_t> sent_{0};
    LocalServer server_;  // last: it stops before what its routes use goes
};

}  // namespace varnick::test
