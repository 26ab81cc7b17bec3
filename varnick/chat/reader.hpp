#pragma once
// Live chat reader of one channel: a background thread ("chat-" + name) that
// opens the channel's chat on Twitch, Kick or YouTube, hands every message to
// `on_message`, and after every attempt pauses (3 s, doubling up to 120 s
// after failures in a row; 3 s again after an attempt that ended without
// failure) before opening it again, until it is stopped. A Twitch or Kick
// connection whose peer has gone silent is given up after a keep-alive ping
// that nothing answers; a YouTube page without a live chat is a failure.
//
// Threads: the reader's own thread runs every attempt and every call of
// `on_message`. `start`, `stop`, `connected` and `wait_ended` may be called
// from any thread. Nothing joins the thread; the reader is owned through
// std::shared_ptr and the thread keeps it alive while it runs.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "varnick/chat/kick_api.hpp"
#include "varnick/chat/youtube.hpp"
#include "varnick/json.hpp"
#include "varnick/platform/stop_signal.hpp"
#include "varnick/util/clock.hpp"

namespace varnick {

class Settings;

// Browser user-agent text sent to the chat services' web hosts.
inline constexpr const char* UA = KICK_USER_AGENT;

// Default addresses of the chat services (each an endpoint() key).
inline constexpr const char* TWITCH_CHAT_URL = "wss://irc-ws.chat.twitch.tv:443";  // "twitch_chat"
inline constexpr const char* KICK_PUSH_URL = "wss://ws-us2.pusher.com";            // "kick_push"

// One chat message: wall-clock seconds at which the reader hands it on, the
// author and the text (either may be empty; valid UTF-8).
using MessageFn = std::function<void(double time, std::string_view author, std::string_view text)>;

// A pause of `seconds` that a stop ends at once; true when it was stopped.
using PauseFn = std::function<bool(const StopSignal& stop, double seconds)>;

// Opens a YouTube live chat (see open_youtube_chat).
using YouTubeOpenFn =
    std::function<std::unique_ptr<ChatItemSource>(const std::string& url, const StopSignal* stop, StopWaitFn wait)>;

// What tests replace.
struct ChatReaderHooks {
    ClockFn clock = wall_now;  // message times, the Twitch nick number, the Kick ping
    PauseFn wait;              // empty: a timed wait on the stop signal
    YouTubeOpenFn youtube;     // empty: open_youtube_chat
};

class ChatReader : public std::enable_shared_from_this<ChatReader> {
public:
    // `channel` is a channel record: "name", "platform" and, for YouTube,
    // "url" are copied. `settings` gives "twitch_chat_pass" and
    // "kick_app_key" at each attempt and must outlive the thread. Opens nothing.
    ChatReader(const Json& channel, MessageFn on_message, Settings& settings, ChatReaderHooks hooks = {});

    // Starts the thread (once).
    void start();
    // Asks the thread to end and returns at once; harmless when repeated or
    // before start.
    void stop();
    // True while an attempt has its chat connection set up.
    bool connected() const { return connected_.load(); }
    // Waits up to `seconds` for the thread to end; true once it has ended.
    bool wait_ended(double seconds) const { return ended_.wait_for(seconds); }

    const std::string& name() const { return name_; }

    // Thread body and the platform readers (one attempt each); public for
    // tests that run them on their own thread.
    void run();
    void _twitch();
    void _kick();
    void _youtube();

    // Pauses after failures in a row: 3, 6, 12, ... 120 seconds.
    static constexpr int FIRST_PAUSE = 3;
    static constexpr int MAX_PAUSE = 120;

private:
    std::string name_;
    std::string platform_;
    std::string url_;
    MessageFn on_message_;
    Settings& settings_;
    ClockFn clock_;
    PauseFn wait_;
    YouTubeOpenFn youtube_;

    StopSignal stop_event_;
    StopSignal ended_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> started_{false};
};

}  // namespace varnick
