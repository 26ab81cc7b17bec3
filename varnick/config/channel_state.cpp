/*
 * Builds one channel's entry in the state report from its record and its current state, adding the
 * keys in the order that the report promises.
 */
#include "varnick/config/channel_state.hpp"

namespace varnick {

Json channel_state(const Json& channel, const ChannelState& state) {
    Json out = Json::object();
    for (const char* key : {"name", "url", "platform"}) {
        const Json* v = json_member(channel, key);
        out[key] = v ? *v : Json();
    }
    out["enabled"] = state.enabled;
    out["status"] = state.status;
    out["error"] = state.error;
    out["recording_seconds"] = state.recording_seconds;
    if (state.watch) {
        out["last_check"] = state.last_check;
        out["title"] = state.watch->title;
        out["has_frame"] = state.watch->has_frame;
    }
    if (state.chat) {
        out["chat_connected"] = state.chat->connected;
        out["chat_rate"] = state.chat->rate;
    }
    // Without a watch the block above was skipped, so "last_check" is written here, after the chat
    // keys; each entry gets it once.
    if (!state.watch) out["last_check"] = state.last_check;
    return out;
}

}  // namespace varnick
