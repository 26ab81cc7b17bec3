#pragma once
#include <optional>
#include <string>

#include "varnick/json.hpp"

namespace varnick {

// What the state report shows of one channel beside its record's "name",
// "url" and "platform".
struct ChannelState {
    Json enabled = true;  // the record's "enabled" (true when it has none)
    std::string status;
    std::string error;
    long long recording_seconds = 0;
    Json last_check = 0;  // when the channel was last checked (seconds since the epoch)
    // A watched channel's stream title and whether its preview picture
    // exists; a switched-off channel has neither.
    struct Watch {
        std::string title;
        bool has_frame = false;
    };
    std::optional<Watch> watch;
    // Whether its chat reader is connected, and its chat rate (the integer 0
    // while nothing is recorded).
    struct Chat {
        bool connected = false;
        Json rate = 0;
    };
    std::optional<Chat> chat;
};

// The channel's entry in the state report, keys in this order:
//  - watched: "name", "url", "platform", "enabled", "status", "error",
//    "recording_seconds", "last_check", "title", "has_frame", then
//    "chat_connected" and "chat_rate" when `chat` is given;
//  - switched off (no `watch`): "name", "url", "platform", "enabled",
//    "status", "error", "recording_seconds", then "chat_connected" and
//    "chat_rate" when `chat` is given, then "last_check".
// A member the record lacks is null.
Json channel_state(const Json& channel, const ChannelState& state);

}  // namespace varnick
