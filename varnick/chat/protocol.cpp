/*
 * Translates between the chat services' wire texts and plain values, with no connection or state
 * of its own. For Twitch it builds the login lines, cuts received data into lines and reads each
 * one; for Kick it builds the push requests and unpacks the JSON text carried inside a JSON frame.
 * For YouTube, youtube_chat_start takes a first continuation from the page, youtube_chat_request
 * builds a request with it, and youtube_chat_answer returns the messages, the next continuation
 * and the wait before using it. JSON from a peer goes through parse_peer_json, which limits its
 * nesting.
 */
#include "varnick/chat/protocol.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "varnick/util/text.hpp"

namespace varnick {

namespace {

// Plain ASCII ranges, so the result does not depend on the locale as that of isalnum does.
bool lower_digit_underscore(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

// ---- Names and secrets ----

bool valid_twitch_name(std::string_view name) {
    return !name.empty() && name.size() <= 25 && std::all_of(name.begin(), name.end(), lower_digit_underscore);
}

bool valid_kick_name(std::string_view name) {
    return !name.empty() && name.size() <= 64 &&
           std::all_of(name.begin(), name.end(), [](char c) { return alnum(c) || c == '_' || c == '-'; });
}

void check_twitch_name(std::string_view name) {
    if (!valid_twitch_name(name))
        throw std::runtime_error("not a Twitch channel name (1 to 25 lower-case letters, digits or _)");
}

void check_kick_name(std::string_view name) {
    if (!valid_kick_name(name))
        throw std::runtime_error("not a Kick channel name (1 to 64 letters, digits, _ or -)");
}

void check_twitch_pass(std::string_view pass) {
    // The range leaves out blanks and line ends, which would split the PASS line or begin another
    // command. Bytes above 0x7e fail one of the two comparisons whether char is signed or not.
    bool ok = !pass.empty() && pass.size() <= 200 &&
              std::all_of(pass.begin(), pass.end(), [](char c) { return c > ' ' && c < 0x7f; });
    if (!ok) throw std::runtime_error("the setting twitch_chat_pass is not usable (1 to 200 visible ASCII characters)");
}

void check_kick_app_key(std::string_view key) {
    // The key is placed unescaped between "/app/" and "?" in kick_push_target, so no character
    // with a meaning in an address may pass.
    bool ok = !key.empty() && key.size() <= 64 && std::all_of(key.begin(), key.end(), alnum);
    if (!ok) throw std::runtime_error("the setting kick_app_key is not usable (1 to 64 letters and digits)");
}

// ---- JSON from peers ----

int json_depth(std::string_view text, int limit) {
    // Counts brackets without parsing, so it also works on text that is not valid JSON. For
    // [{"a":"}"}] the depth goes 1, 2, the brace inside the string is ignored, and the result is
    // 2.
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > deepest) {
                deepest = depth;
                // Returns limit + 1 at the first bracket too deep and leaves the rest unread.
                // Callers can therefore rely on "greater than limit" but not on the exact depth.
                if (deepest > limit) return deepest;
            }
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return deepest;
}

Json parse_peer_json(std::string_view text, int max_depth, const char* what) {
    // Measured on the raw text, so input that is too deep never becomes a Json value that later
    // code would have to walk.
    if (json_depth(text, max_depth) > max_depth)
        throw std::runtime_error(std::string(what) + " nests deeper than " + std::to_string(max_depth) + " levels");
    try {
        return Json::parse(text);
    } catch (const Json::exception&) {
        // The library's exception type is replaced, so callers have only std::runtime_error to
        // handle.
        throw std::runtime_error(std::string(what) + " is not JSON");
    }
}

// ---- Twitch ----

int64_t twitch_nick_number(double now) {
    // Gives a number from 10000 to 99999. For 1700000123.7 the whole part leaves 80123 after
    // division by 90000, and the result is 90123; for -1 the remainder -1 becomes 89999 and the
    // result is 99999.
    auto whole = static_cast<int64_t>(std::trunc(now));
    int64_t r = whole % 90000;
    if (r < 0) r += 90000;  // a clock before the epoch still gives five digits
    return r + 10000;
}

// The lines carry no line ends. Tags are requested and the name is given before the JOIN, so they
// are in force when the channel's messages begin. "justinfan" with a number is Twitch's form of an
// anonymous, read-only name.
std::vector<std::string> twitch_login_lines(const std::string& pass, int64_t nick_number, const std::string& channel) {
    return {std::string("CAP REQ :") + TWITCH_DOMAIN_TAGS, "PASS " + pass,
            "NICK justinfan" + std::to_string(nick_number), "JOIN #" + channel};
}

std::string twitch_pong_line() { return std::string("PONG :") + TWITCH_IRC_HOST; }

// Sorts one line, without its line end, into a ping, a chat message or neither. For "@id=1
// :ann!ann@host PRIVMSG #room :hi there" the tags are cut off, the author is "ann" and the text
// "hi there".
TwitchLine twitch_line(std::string_view line) {
    TwitchLine out;
    if (line.empty()) return out;
    if (line.starts_with("PING")) {
        out.kind = TwitchLine::Ping;
        return out;
    }
    if (line.find(" PRIVMSG ") == std::string_view::npos) return out;
    std::string_view rest = line;
    // The tags have to go first: they are followed by " :" before the sender, which the search
    // below would otherwise take for the start of the text.
    if (rest.front() == '@') {
        size_t blank = rest.find(' ');
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    }
    // Only the first " :" separates, so a message such as "look :)" keeps its own.
    size_t sep = rest.find(" :");
    if (sep == std::string_view::npos) return out;
    std::string_view head = rest.substr(0, sep);
    std::string_view text = rest.substr(sep + 2);
    while (!head.empty() && head.front() == ':') head.remove_prefix(1);
    // Without a '!' find returns npos and the whole head is kept as the author.
    head = head.substr(0, head.find('!'));
    out.kind = TwitchLine::Message;
    out.author = std::string(head);
    out.text = std::string(text);
    return out;
}

// The pieces are views into `raw`, which must outlive them. Empty pieces are dropped and a last
// piece without a line end is still returned: "a\r\n\r\nb" gives "a" and "b". Nothing is carried
// over to the next call.
std::vector<std::string_view> twitch_split(std::string_view raw) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    for (;;) {
        size_t end = raw.find("\r\n", pos);
        std::string_view piece = raw.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (!piece.empty()) out.push_back(piece);
        if (end == std::string_view::npos) break;
        pos = end + 2;
    }
    return out;
}

// ---- Kick ----

std::string kick_push_target(const std::string& app_key) {
    return "/app/" + app_key + "?protocol=7&client=js&version=8.4.0&flash=false";
}

// The channel name passes through Json's dump, which adds the quotes and escapes what needs it:
// room 123 becomes "chatrooms.123.v2".
std::string kick_subscribe_text(const std::string& room) {
    // Members and separators exactly as the push service's clients write them.
    return R"({"event": "pusher:subscribe", "data": {"auth": "", "channel": )" +
           Json("chatrooms." + room + ".v2").dump() + "}}";
}

std::string kick_ping_text() { return R"({"event": "pusher:ping", "data": {}})"; }

// Nothing is returned for frames that are valid but not chat messages, while a broken frame or
// chat event throws. "data" is itself JSON written as a string, so it is parsed a second time,
// under the same depth limit.
std::optional<KickChat> kick_message(std::string_view frame) {
    Json msg = parse_peer_json(frame, KICK_MAX_JSON_DEPTH, "a push message");
    if (!msg.is_object()) throw std::runtime_error("a push message is not a JSON object");
    auto ev = msg.find("event");
    if (ev == msg.end() || !ev->is_string() || ev->get_ref<const std::string&>() != KICK_CHAT_EVENT) return std::nullopt;
    auto data = msg.find("data");
    if (data == msg.end()) throw std::runtime_error("a chat message event has no \"data\"");
    if (!data->is_string()) throw std::runtime_error("the \"data\" of a chat message event is not a text");
    Json inner = parse_peer_json(data->get_ref<const std::string&>(), KICK_MAX_JSON_DEPTH, "the \"data\" of a chat message");
    if (!inner.is_object()) throw std::runtime_error("the \"data\" of a chat message is not a JSON object");
    KickChat out;
    // Author and text are optional: a missing or wrongly typed one stays empty and the message is
    // still returned.
    auto sender = inner.find("sender");
    if (sender != inner.end() && sender->is_object()) {
        auto user = sender->find("username");
        if (user != sender->end() && user->is_string()) out.author = make_utf8(user->get_ref<const std::string&>());
    }
    auto content = inner.find("content");
    if (content != inner.end() && content->is_string()) out.text = make_utf8(content->get_ref<const std::string&>());
    return out;
}

// ---- YouTube ----

namespace {

// Limits both the parse and the recursion of find_key, which uses one stack frame per level.
constexpr int YOUTUBE_MAX_JSON_DEPTH = 256;
// Sent when the page names no usable version.
constexpr const char* YOUTUBE_DEFAULT_CLIENT_VERSION = "2.20240101.00.00";

// The JSON object that starts at `from` (its "{"), found by matching braces
// outside strings; empty when it never closes.
std::string_view object_at(std::string_view s, size_t from) {
    // In x={"a":{}}; the depth runs 1, 2, 1, 0 and {"a":{}} is returned without the semicolon.
    // Square brackets are not matched here; a mismatch among them is left for the parser to find.
    int depth = 0;
    bool in_string = false;
    for (size_t i = from; i < s.size(); ++i) {
        char c = s[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{') ++depth;
        else if (c == '}' && --depth == 0) return s.substr(from, i - from + 1);
    }
    return {};
}

// The text value of `"key":"..."` in a page's configuration, when it is made
// only of the characters `allowed` accepts.
std::string config_value(std::string_view page, std::string_view key, bool (*allowed)(char)) {
    std::string pat = "\"";
    pat += key;
    pat += "\":\"";
    size_t at = page.find(pat);
    if (at == std::string_view::npos) return {};
    at += pat.size();
    size_t end = page.find('"', at);
    // A missing, empty or over 200 character value gives an empty text, the same result as an
    // absent key, so callers have one case to handle.
    if (end == std::string_view::npos || end == at || end - at > 200) return {};
    std::string_view v = page.substr(at, end - at);
    if (!std::all_of(v.begin(), v.end(), allowed)) return {};
    return std::string(v);
}

// Returns a pointer into `j`, valid only while `j` lives unchanged. Anything that is not an object
// gives null instead of an exception, so lookups can be chained on input of unknown shape.
const Json* member(const Json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// j[k0][k1]...; nothing when a step is missing.
const Json* path(const Json& j, std::initializer_list<const char*> keys) {
    const Json* cur = &j;
    for (const char* k : keys) {
        cur = member(*cur, k);
        if (!cur) return nullptr;
    }
    return cur;
}

// Null and values that are not strings both become an empty text, so the result of path can be
// passed in unchecked.
std::string text_of(const Json* j) { return j && j->is_string() ? make_utf8(j->get_ref<const std::string&>()) : ""; }

// The continuation text of one element of a "continuations" list, with the
// wait it asks for (milliseconds; negative when none).
std::optional<std::pair<std::string, double>> continuation_of(const Json& c) {
    if (!c.is_object()) return std::nullopt;
    // The continuation sits one level down, under a member whose name is not looked at. The first
    // member holding a non-empty "continuation" wins.
    for (auto it = c.begin(); it != c.end(); ++it) {
        if (!it->is_object()) continue;
        const Json* cont = member(*it, "continuation");
        if (!cont || !cont->is_string() || cont->get_ref<const std::string&>().empty()) continue;
        double ms = -1;
        if (const Json* t = member(*it, "timeoutMs"); t && t->is_number()) ms = t->get<double>();
        return std::make_pair(cont->get<std::string>(), ms);
    }
    return std::nullopt;
}

// Depth-first search for the first value under `key`. An object's own member is preferred to one
// deeper inside it, and the result points into `j`. A null result can also mean that the depth
// limit was reached.
const Json* find_key(const Json& j, const char* key, int depth = 0) {
    if (depth > YOUTUBE_MAX_JSON_DEPTH) return nullptr;
    if (j.is_object()) {
        if (auto it = j.find(key); it != j.end()) return &*it;
        for (const auto& v : j) {
            if (const Json* f = find_key(v, key, depth + 1)) return f;
        }
    } else if (j.is_array()) {
        for (const auto& v : j) {
            if (const Json* f = find_key(v, key, depth + 1)) return f;
        }
    }
    return nullptr;
}

}  // namespace

// An empty result means that the page offers no chat to read; an exception means that its data was
// found but could not be understood. The two must stay apart, since a caller can treat them
// differently.
std::optional<YouTubeChatStart> youtube_chat_start(std::string_view page) {
    size_t at = page.find("ytInitialData");
    if (at == std::string_view::npos) return std::nullopt;
    size_t brace = page.find('{', at);
    if (brace == std::string_view::npos) throw std::runtime_error("the page's data cannot be read");
    // The data is followed by more script, so the object has to be cut out exactly before it can
    // be parsed.
    std::string_view obj = object_at(page, brace);
    if (obj.empty()) throw std::runtime_error("the page's data cannot be read");
    Json data = parse_peer_json(obj, YOUTUBE_MAX_JSON_DEPTH, "the page's data");

    const Json* chat = find_key(data, "liveChatRenderer");
    if (!chat || !chat->is_object()) return std::nullopt;
    YouTubeChatStart start;
    // The view menu offers "Top chat" first and the whole "Live chat" second:
    // the whole chat counts every message.
    if (const Json* items = find_key(*chat, "subMenuItems"); items && items->is_array() && items->size() >= 2) {
        if (const Json* c = member((*items)[1], "continuation"))
            if (auto cont = continuation_of(*c)) start.continuation = cont->first;
    }
    // Without a usable second menu entry, the first usable entry of the chat's own "continuations"
    // is taken.
    if (start.continuation.empty()) {
        const Json* conts = member(*chat, "continuations");
        if (conts && conts->is_array())
            for (const auto& c : *conts)
                if (auto cont = continuation_of(c)) {
                    start.continuation = cont->first;
                    break;
                }
    }
    if (start.continuation.empty()) return std::nullopt;
    auto key_char = [](char c) { return alnum(c) || c == '_' || c == '-'; };
    auto version_char = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    // These values are searched in the page's text, not in the parsed data, as they stand outside
    // that object. The key stays empty when it is not found. The unary plus turns the lambda into
    // the plain function pointer config_value takes.
    start.api_key = config_value(page, "INNERTUBE_API_KEY", +key_char);
    start.client_version = config_value(page, "INNERTUBE_CLIENT_VERSION", +version_char);
    if (start.client_version.empty()) start.client_version = YOUTUBE_DEFAULT_CLIENT_VERSION;
    return start;
}

std::string youtube_chat_request(const YouTubeChatStart& start, const std::string& continuation) {
    // Json reads a list of pairs that start with a string as an object, so this gives
    // {"context":{"client":{...}},"continuation":"..."}. Changing the number of braces can turn an
    // object into an array.
    Json body = {{"context", {{"client", {{"clientName", "WEB"}, {"clientVersion", start.client_version}}}}},
                 {"continuation", continuation}};
    return body.dump();
}

// Joins the pieces of a message in order and skips those it cannot read. A run "hi " followed by a
// custom emoji whose first shortcut is ":wave:" gives "hi :wave:".
std::string youtube_runs_text(const Json& runs) {
    std::string out;
    if (!runs.is_array()) return out;
    for (const auto& run : runs) {
        if (!run.is_object()) continue;
        if (const Json* t = member(run, "text"); t && t->is_string()) {
            out += make_utf8(t->get_ref<const std::string&>());
            continue;
        }
        const Json* emoji = member(run, "emoji");
        if (!emoji || !emoji->is_object()) continue;
        const Json* custom = member(*emoji, "isCustomEmoji");
        bool is_custom = custom && custom->is_boolean() && custom->get<bool>();
        const Json* id = member(*emoji, "emojiId");
        // Only an emoji not marked as custom is written by its id. A custom one, or one without a
        // text id, falls through to its first shortcut.
        if (!is_custom && id && id->is_string()) {
            out += make_utf8(id->get_ref<const std::string&>());
            continue;
        }
        const Json* shortcuts = member(*emoji, "shortcuts");
        if (shortcuts && shortcuts->is_array() && !shortcuts->empty() && (*shortcuts)[0].is_string())
            out += make_utf8((*shortcuts)[0].get_ref<const std::string&>());
    }
    return out;
}

YouTubeChatAnswer youtube_chat_answer(std::string_view body) {
    Json j = parse_peer_json(body, YOUTUBE_MAX_JSON_DEPTH, "the live chat answer");
    if (!j.is_object()) throw std::runtime_error("the live chat answer is not a JSON object");
    YouTubeChatAnswer out;
    const Json* chat = path(j, {"continuationContents", "liveChatContinuation"});
    // The continuation is still empty at this point, which is how the caller can tell the end from
    // an answer that merely has no messages.
    if (!chat || !chat->is_object()) return out;  // the chat is over
    if (const Json* actions = member(*chat, "actions"); actions && actions->is_array()) {
        for (const auto& action : *actions) {
            const Json* r = path(action, {"addChatItemAction", "item", "liveChatTextMessageRenderer"});
            // Actions other than a plain text message lack this path and are passed over without
            // an error.
            if (!r || !r->is_object()) continue;
            YouTubeChatItem item;
            item.author = text_of(path(*r, {"authorName", "simpleText"}));
            if (const Json* runs = path(*r, {"message", "runs"})) item.text = youtube_runs_text(*runs);
            out.items.push_back(std::move(item));
        }
    }
    // Negative stands for no wait given. A timeout of 250 ms becomes 1 second, 4000 becomes 4,
    // 60000 becomes 30, and none at all becomes 5.
    double ms = -1;
    if (const Json* conts = member(*chat, "continuations"); conts && conts->is_array()) {
        for (const auto& c : *conts)
            if (auto cont = continuation_of(c)) {
                // The first usable entry supplies both the continuation and its wait, so the two
                // belong together.
                out.continuation = cont->first;
                ms = cont->second;
                break;
            }
    }
    // The wait the answer asks for, kept between 1 and 30 seconds (5 when it
    // names none), so an odd answer neither floods the site nor stalls.
    out.delay = ms < 0 ? 5.0 : std::clamp(ms / 1000.0, 1.0, 30.0);
    return out;
}

}  // namespace varnick
