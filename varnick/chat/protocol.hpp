#pragma once
// The chat services' protocol lines as pure functions: Twitch IRC lines, Kick
// push messages and the YouTube page and live-chat answers. No sockets here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnick/json.hpp"

namespace varnick {

// ---- Names and secrets that end up in a protocol line or an address ----

// Twitch channel names: ^[a-z0-9_]{1,25}$. Kick: ^[A-Za-z0-9_-]{1,64}$.
bool valid_twitch_name(std::string_view name);
bool valid_kick_name(std::string_view name);
// Throw std::runtime_error with a text naming the problem (never the value
// of a secret).
void check_twitch_name(std::string_view name);
void check_kick_name(std::string_view name);
// A Twitch chat password: 1 to 200 printable ASCII characters (no blank
// line breaks or controls, which would add lines to the login).
void check_twitch_pass(std::string_view pass);
// A push-service application key: 1 to 64 ASCII letters and digits.
void check_kick_app_key(std::string_view key);

// ---- JSON from peers ----

// Deepest nesting of arrays and objects in a JSON text (strings skipped).
// Counting stops at `limit` + 1.
int json_depth(std::string_view text, int limit);

// Parses `text` as JSON; throws std::runtime_error when it is not JSON or
// nests deeper than `max_depth`. `what` names the text in the failure.
Json parse_peer_json(std::string_view text, int max_depth, const char* what);

// ---- Twitch chat (IRC lines over a websocket) ----

// Host name the PONG reply carries and the domain that begins the tags
// capability.
inline constexpr const char* TWITCH_IRC_HOST = "tmi.twitch.tv";
inline constexpr const char* TWITCH_DOMAIN_TAGS = "twitch.tv/tags";

// The number in "NICK justinfan%d": trunc(now) mod 90000 + 10000.
int64_t twitch_nick_number(double now);

// The four login lines, in sending order: capability, password, nick, join.
std::vector<std::string> twitch_login_lines(const std::string& pass, int64_t nick_number,
                                            const std::string& channel);

// "PONG :" + TWITCH_IRC_HOST.
std::string twitch_pong_line();

// "PING :" + TWITCH_IRC_HOST: the reader's own keep-alive after a long quiet.
inline std::string twitch_ping_line() { return std::string("PING :") + TWITCH_IRC_HOST; }

struct TwitchLine {
    enum Kind { Ignore, Ping, Message } kind = Ignore;
    std::string author;  // Message only
    std::string text;    // Message only
};

// What one IRC line (without its "\r\n") means to the reader.
TwitchLine twitch_line(std::string_view line);

// The lines of one received text message, split at every "\r\n"; empty
// pieces are dropped.
std::vector<std::string_view> twitch_split(std::string_view raw);

// ---- Kick chat (push service) ----

inline constexpr const char* KICK_CHAT_EVENT = "App\\Events\\ChatMessageEvent";
// Deepest JSON nesting taken from the push service (outer message and the
// text inside its "data").
inline constexpr int KICK_MAX_JSON_DEPTH = 32;

// Path and query of the push service's websocket for one application key.
std::string kick_push_target(const std::string& app_key);

// {"event": "pusher:subscribe", "data": {"auth": "", "channel": "chatrooms.<room>.v2"}}
std::string kick_subscribe_text(const std::string& room);
// {"event": "pusher:ping", "data": {}}
std::string kick_ping_text();

struct KickChat {
    std::string author;
    std::string text;
};

// One text message of the push service: a chat message, or nothing for any
// other event. Throws std::runtime_error for a message that is not a JSON
// object, a chat event without "data", or "data" that is not a text holding
// a JSON object.
std::optional<KickChat> kick_message(std::string_view frame);

// ---- YouTube live chat ----

// Where a live chat starts: read from the live video's page.
struct YouTubeChatStart {
    std::string continuation;
    std::string api_key;         // may be empty
    std::string client_version;  // never empty
};

// Finds the live chat of a watch page (the page a channel's live link
// shows). Nothing when the page has no live chat. Throws std::runtime_error
// when the page's data cannot be read.
std::optional<YouTubeChatStart> youtube_chat_start(std::string_view page);

struct YouTubeChatItem {
    std::string author;
    std::string text;
};

struct YouTubeChatAnswer {
    std::vector<YouTubeChatItem> items;     // ordinary text messages, in order
    std::optional<std::string> continuation; // nothing: the chat is over
    // Seconds to wait before the next poll: what the answer asks, kept
    // between 1 and 30 (5 when it names none).
    double delay = 0;
};

// Body of one live-chat request.
std::string youtube_chat_request(const YouTubeChatStart& start, const std::string& continuation);

// One answer of the live-chat endpoint. Throws std::runtime_error when it
// is not a JSON object.
YouTubeChatAnswer youtube_chat_answer(std::string_view body);

// Text of one chat message's "runs": text runs as they are, an emoji run as
// its text form (the emoji itself for a standard emoji, else its first
// shortcut), else nothing.
std::string youtube_runs_text(const Json& runs);

}  // namespace varnick
