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
    if (json_depth(r.body, KICK_MAX_JSON_DEPTH) > KICK_MAX_JSON_DEPTH)
        throw std::runtime_error("Kick channel lookup failed: the answer nests too deep");
    try {
        ch.raw = Json::parse(r.body);
    } catch (const std::exception&) {
        throw std::runtime_error("Kick channel lookup failed: the answer is not JSON");
    }
    if (!ch.raw.is_object()) throw std::runtime_error("Kick channel lookup failed: unexpected answer");

    auto room = ch.raw.find("chatroom");
    if (room != ch.raw.end() && room->is_object()) {
        auto id = room->find("id");
        if (id != room->end()) {
            if (id->is_number_integer()) ch.chatroom_id = std::to_string(id->get<long long>());
            else if (id->is_number_unsigned()) ch.chatroom_id = std::to_string(id->get<unsigned long long>());
            else if (id->is_string()) ch.chatroom_id = make_utf8(id->get<std::string>());
            else if (id->is_number()) ch.chatroom_id = id->dump();
        }
    }
    auto pb = ch.raw.find("playback_url");
    if (pb != ch.raw.end() && pb->is_string()) ch.playback_url = pb->get<std::string>();
    auto ls = ch.raw.find("livestream");
    if (ls != ch.raw.end() && ls->is_object()) {
        auto is_live = ls->find("is_live");
        ch.live = is_live == ls->end() || !is_live->is_boolean() || is_live->get<bool>();
        auto t = ls->find("session_title");
        if (t != ls->end() && t->is_string()) ch.title = make_utf8(t->get<std::string>());
    }
    return ch;
}

}  // namespace varnick
