#pragma once
// A channel's live chat reader, as the channel runtime drives it. The
// program's one is the ChatReader; tests give fakes.
#include <functional>
#include <string_view>

namespace varnick {

// One chat message: wall-clock seconds at which the reader hands it on, the
// author and the text (either may be empty; valid UTF-8).
using MessageFn = std::function<void(double time, std::string_view author, std::string_view text)>;

// Every operation may be called from any thread.
class LiveChat {
public:
    virtual ~LiveChat() = default;
    // Starts the reader's thread (once); returns at once.
    virtual void start() = 0;
    // Asks the reader to end; returns at once without waiting for its thread.
    virtual void stop() = 0;
    // True while connected to the chat.
    virtual bool connected() const = 0;
};

}  // namespace varnick
