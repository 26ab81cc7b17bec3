#pragma once
// YouTube live chat: our own small client on the HTTP client. It reads the
// page of a channel's live link, finds the live video's chat and its
// continuation in the page's data, then polls the site's live-chat endpoint
// with the continuation and the wait each answer asks for. The site's base
// address is endpoint("youtube", ...), so tests serve it locally.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "varnick/chat/protocol.hpp"
#include "varnick/platform/stop_signal.hpp"

namespace varnick {

// One chat message; either text may be empty.
struct ChatItem {
    std::string author;
    std::string message;
};

// A live chat as a sequence of messages in arrival order.
class ChatItemSource {
public:
    virtual ~ChatItemSource() = default;
    // The next message, waiting while there is none; nothing when the chat
    // is over or a wait was stopped. Throws std::runtime_error on failure,
    // ChatStopped when a stop ended a request.
    virtual std::optional<ChatItem> next() = 0;
};

// Waits `seconds`; true when the wait was ended by a stop.
using StopWaitFn = std::function<bool(double seconds)>;

// Largest page and live-chat answer taken from the site.
inline constexpr size_t YOUTUBE_MAX_PAGE = 8 << 20;
inline constexpr size_t YOUTUBE_MAX_ANSWER = 4 << 20;

// Base address of the site ("https://www.youtube.com" unless overridden).
std::string youtube_base();

// Opens the live chat of a channel link as made by detect_platform (a live
// link or a video link). Nothing when the page has no live chat (which the
// reader counts as a failed attempt). Throws
// std::runtime_error for another link, when the page cannot be read (HTTP
// error status included), and ChatStopped when `stop` ended the request.
// `stop` must outlive the source; `wait` is used between polls.
std::unique_ptr<ChatItemSource> open_youtube_chat(const std::string& channel_url, const StopSignal* stop,
                                                  StopWaitFn wait);

}  // namespace varnick
