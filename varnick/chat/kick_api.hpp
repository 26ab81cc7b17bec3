#pragma once
// Kick's public channel API: one lookup gives a channel's chat room and, while
// it is live, the address of its HLS playlist. Used by the Kick chat reader
// and by the recorder. The base address is endpoint("kick_api", ...), so
// tests point it at a local server.
#include <optional>
#include <string>

#include "varnick/json.hpp"
#include "varnick/platform/stop_signal.hpp"

namespace varnick {

// Browser user-agent text sent with the lookup.
inline constexpr const char* KICK_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/130.0 Safari/537.36";

struct KickChannel {
    // The "id" of the "chatroom" object in its text form (an integer as its
    // decimal digits); nothing when the answer has none.
    std::optional<std::string> chatroom_id;
    // A broadcast is running ("livestream" is an object that is not marked
    // as not live).
    bool live = false;
    // The live HLS playlist address ("playback_url"); empty when not given.
    std::string playback_url;
    // The broadcast's title ("livestream"."session_title"), empty when none.
    std::string title;
    Json raw;  // the whole answer
};

// Base address of the channel API ("https://kick.com" unless overridden).
std::string kick_api_base();

// Address of the lookup for one channel: base + "/api/v2/channels/" + name.
std::string kick_channel_url(const std::string& name);

// Largest lookup answer taken.
inline constexpr size_t KICK_MAX_LOOKUP_BODY = 1 << 20;

// GET the channel record with the browser user agent and "Accept:
// application/json". Throws std::runtime_error when the host cannot be
// reached, on an error status, on an answer larger than KICK_MAX_LOOKUP_BODY
// and on one that is not a JSON object; ChatStopped when `stop` ended it.
KickChannel kick_lookup(const std::string& name, double timeout_seconds = 15, const StopSignal* stop = nullptr);

}  // namespace varnick
