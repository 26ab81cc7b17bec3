/*
 * Looks up a Kick channel over HTTP and reduces the JSON answer to a KickChannel. kick_lookup
 * builds the address from kick_api_base, fetches it through chat_http, and checks status, nesting
 * and type before reading any field. Failures it detects itself carry the same "Kick channel
 * lookup failed" prefix.
 */
#include "varnick/chat/kick_api.hpp"

#include <stdexcept>

#include "varnick/chat/chat_http.hpp"
#include "varnick/chat/protocol.hpp"
#include "varnick/platform/http.hpp"
#include "varnick/util/text.hpp"

namespace varnick {

std::string kick_api_base() {
    std::string base = endpoint("kick_api", "https://kick.com");
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string kick_channel_url(const std::string& name) {
    return kick_api_base() + "/api/v2/channels/" + url_encode(name);
}

KickChannel kick_lookup(const std::string& name, double timeout_seconds, const StopSignal* stop) {
    ChatRequest req;
    req.url = kick_channel_url(name);
    req.headers = {std::string("User-Agent: ") + KICK_USER_AGENT, "Accept: application/json"};
    req.timeout = timeout_seconds;
    req.max_body = KICK_MAX_LOOKUP_BODY;
    req.stop = stop;
    HttpResponse r;
    try {
        r = chat_http(req);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("Kick channel lookup failed: ") + e.what());
    }
    if (r.status < 200 || r.status >= 300) {
        throw std::runtime_error("Kick channel lookup failed: HTTP " + std::to_string(r.status));
    }
    KickChannel ch;
    // json_depth stops counting one level past the limit, so the comparison is enough to refuse
    // the answer before it is parsed.
    if (json_depth(r.body, KICK_MAX_JSON_DEPTH) > KICK_MAX_JSON_DEPTH)
        throw std::runtime_error("Kick channel lookup failed: the answer nests too deep");
    try {
        ch.raw = parse_json(r.body);
    } catch (const std::exception&) {
        throw std::runtime_error("Kick channel lookup failed: the answer is not JSON");
    }
    if (!ch.raw.is_object()) throw std::runtime_error("Kick channel lookup failed: unexpected answer");

    const Json* room = json_member(ch.raw, "chatroom");
    // The id may come as a number or as text, and both end up as text: 1234 and "1234" give the
    // same chatroom_id. With no usable id it stays unset and the lookup still succeeds.
    if (const Json* id = room ? json_member(*room, "id") : nullptr) {
        if (id->is_number_integer()) ch.chatroom_id = std::to_string(id->get<long long>());
        else if (id->is_number_unsigned()) ch.chatroom_id = std::to_string(id->get<unsigned long long>());
        else if (id->is_string()) ch.chatroom_id = make_utf8(id->get<std::string>());
        else if (id->is_number()) ch.chatroom_id = id->dump();
    }
    ch.playback_url = json_value(ch.raw, "playback_url", "");
    const Json* ls = json_member(ch.raw, "livestream");
    // A null or missing "livestream" leaves `live` false and the title empty.
    if (ls && ls->is_object()) {
        ch.live = json_value(*ls, "is_live", true);  // only an explicit false says not live
        ch.title = make_utf8(json_value(*ls, "session_title", ""));
    }
    return ch;
}

}  // namespace varnick
