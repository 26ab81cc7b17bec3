#pragma once
// The live-stream extraction library as the recorder sees it: a session lists
// the variants of a channel link (empty while the channel is offline), gives
// the broadcast's title and opens a variant as a byte stream that starts a
// given number of segments behind the live edge.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "varnick/platform/stop_signal.hpp"

namespace varnick {

// No plugin of the library serves the link.
struct NoPluginError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reading an opened stream failed (the library's read time-out and the like).
struct StreamIoError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An opened variant.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Reads at most `n` bytes, waiting until some are there. Returns the count,
    // 0 once the broadcast is over, or -1 when `stop` (if given) was set
    // first. Throws StreamIoError when reading fails.
    virtual long read(char* buf, size_t n, const StopSignal* stop) = 0;
    // Ends the stream; safe to call more than once.
    virtual void close() = 0;
};

// One variant of a live channel.
class LiveVariant {
public:
    virtual ~LiveVariant() = default;
    // Opens the variant. Waits until the first bytes are there, the stream has
    // ended, or `stop` (if given) was set (then the stream is given
    // as it is). Throws std::runtime_error with the library's text when the
    // variant cannot be opened.
    virtual std::unique_ptr<ByteStream> open(const StopSignal* stop) = 0;
    // As open, but from the first segment the variant's playlist lists
    // instead of the live edge (for a broadcast that has just started).
    // Variants that cannot do that open as open does.
    virtual std::unique_ptr<ByteStream> open_from_start(const StopSignal* stop) { return open(stop); }
    // Address (http or https) of the variant's HLS media playlist, or empty
    // when the library gives none.
    virtual std::string media_playlist() const { return {}; }
};

// Variant name -> variant, in the library's order.
using StreamMap = std::vector<std::pair<std::string, std::shared_ptr<LiveVariant>>>;

class LiveSession {
public:
    virtual ~LiveSession() = default;
    // Resolves `url` and lists its variants. Throws NoPluginError when no
    // plugin serves it, std::runtime_error for any other failure.
    virtual StreamMap streams(const std::string& url) = 0;
    // Title of the broadcast found by the latest listing, or nothing. May throw.
    virtual std::optional<std::string> title() = 0;
};

class LiveLibrary {
public:
    virtual ~LiveLibrary() = default;
    // A session whose streams start `live_edge` segments behind the live edge.
    virtual std::unique_ptr<LiveSession> new_session(int live_edge) = 0;
};

// The library the program uses: the streamlink command (BASE_DIR/bin, then
// the absolute entries of PATH), with Kick channels resolved through Kick's
// channel API and opened as HLS links.
std::shared_ptr<LiveLibrary> streamlink_library();

}  // namespace varnick
