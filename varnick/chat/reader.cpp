/*
 * Runs one channel's chat as a loop of attempts. run() picks the method for the platform, and that
 * method connects, sets connected_ and hands messages to the callback until it returns or throws.
 * The two websocket platforms share one pattern: check the name and secret, open, log in or
 * subscribe, then alternate a keep-alive step with a short receive. YouTube pulls items from a
 * source object instead. Failures travel as exceptions to run(), which logs them and pauses, and
 * one stop signal is shared by the loops, the sockets and the pauses.
 */
#include "varnick/chat/reader.hpp"

#include <algorithm>
#include <stdexcept>

#include "varnick/chat/keep_alive.hpp"
#include "varnick/chat/protocol.hpp"
#include "varnick/chat/wss.hpp"
#include "varnick/config/settings.hpp"
#include "varnick/log.hpp"
#include "varnick/platform/http.hpp"
#include "varnick/platform/thread.hpp"
#include "varnick/util/text.hpp"

namespace varnick {

namespace {

constexpr double OPEN_TIMEOUT = 15;     // seconds for a whole websocket opening
// Also sets how promptly the loops react: the keep-alive step runs once per receive, so a due ping
// goes out about a second late at most.
constexpr double RECEIVE_WAIT = 1;      // longest wait for one message

// Keep-alive: Kick pings once more than 60 s have passed since its last ping
// and expects something back within 30 s; Twitch, whose server pings about
// every 5 minutes, pings after 6 minutes without any message and expects
// something back within 15 s.
constexpr int KICK_PING_EVERY = 60;
constexpr int KICK_PING_ANSWER = 30;
constexpr int TWITCH_QUIET = 6 * 60;
constexpr int TWITCH_PING_ANSWER = 15;

std::shared_ptr<spdlog::logger> chat_log() {
    static auto log = logger("chat");
    return log;
}

// A missing key gives an empty text. A value that is not a string is written as JSON, so the
// number 42 becomes "42" and null becomes "null".
std::string text_field(const Json& rec, const char* key) {
    auto it = rec.find(key);
    if (it == rec.end()) return {};
    if (it->is_string()) return make_utf8(it->get_ref<const std::string&>());
    return make_utf8(it->dump());
}

std::string without_trailing_slash(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

// A record that is not an object gives three empty texts instead of an error here; each attempt
// then fails in run() on the empty platform.
ChatReader::ChatReader(const Json& channel, MessageFn on_message_fn, Settings& settings, ChatReaderHooks hooks)
    : name_(channel.is_object() ? text_field(channel, "name") : std::string()),
      platform_(channel.is_object() ? text_field(channel, "platform") : std::string()),
      url_(channel.is_object() ? text_field(channel, "url") : std::string()),
      on_message_(std::move(on_message_fn)),
      settings_(settings),
      clock_(hooks.clock ? std::move(hooks.clock) : ClockFn(wall_now)),
      wait_(hooks.wait ? std::move(hooks.wait)
                       : PauseFn([](const StopSignal& stop, double s) { return stop.wait_for(s); })),
      youtube_(hooks.youtube ? std::move(hooks.youtube) : YouTubeOpenFn(open_youtube_chat)) {}

void ChatReader::start() {
    // The exchange lets one caller through even when two threads start at once. The flag is never
    // reset, so a stopped reader cannot be started again.
    if (started_.exchange(true)) return;
    // Throws std::bad_weak_ptr unless a std::shared_ptr already owns the reader.
    auto self = shared_from_this();
    start_thread("chat-" + name_, [self] { self->run(); });
}

void ChatReader::stop() { stop_event_.set(); }

void ChatReader::run() {
    int backoff = FIRST_PAUSE;
    try {
        while (!stop_event_.is_set()) {
            try {
                if (platform_ == "twitch") _twitch();
                else if (platform_ == "kick") _kick();
                else if (platform_ == "youtube") _youtube();
                else throw std::runtime_error("'" + platform_ + "'");
                // Without a stop, only YouTube gets here, when its source runs out; the websocket
                // methods return only once the stop signal is set.
                backoff = FIRST_PAUSE;
            } catch (const ChatStopped&) {
                // A stop cut the attempt short: no failure.
            } catch (...) {
                // An exception from the message callback lands here too, so it ends the attempt
                // just like a lost connection.
                chat_log()->info("chat {}: {}", name_, error_text(std::current_exception()));
            }
            connected_ = false;
            // The pause is used before it is doubled: failures in a row wait 3, 6, 12, 24, 48, 96
            // and then 120 s.
            if (stop_event_.is_set() || wait_(stop_event_, backoff)) break;
            backoff = std::min(backoff * 2, MAX_PAUSE);
        }
    } catch (...) {
        // Reached when the pause or the logging throws. ended_ is set first so that wait_ended
        // does not wait in vain.
        connected_ = false;
        ended_.set();
        throw;
    }
    ended_.set();
}

void ChatReader::_twitch() {
    check_twitch_name(name_);
    std::string pass = settings_.text("twitch_chat_pass");
    check_twitch_pass(pass);

    WsClient ws(&stop_event_);
    ws.open(endpoint("twitch_chat", TWITCH_CHAT_URL), OPEN_TIMEOUT);
    for (const auto& line : twitch_login_lines(pass, twitch_nick_number(clock_()), name_)) ws.send_text(line);
    // Means that the login lines were sent; no reply is awaited first.
    connected_ = true;

    KeepAlive alive(TWITCH_QUIET, TWITCH_PING_ANSWER, true);
    alive.start(clock_());
    while (!stop_event_.is_set()) {
        switch (alive.step(clock_())) {
        case KeepAlive::Step::Ping: ws.send_text(twitch_ping_line()); break;
        case KeepAlive::Step::Dead:
            throw std::runtime_error("the chat server sent nothing for " + std::to_string(TWITCH_QUIET / 60) +
                                     " minutes and did not answer a PING within " +
                                     std::to_string(TWITCH_PING_ANSWER) + " seconds");
        case KeepAlive::Step::Nothing: break;
        }
        std::optional<WsMessage> raw = ws.receive(RECEIVE_WAIT);
        if (!raw) continue;
        // Called before the content is looked at, so any message counts as a sign of life, the
        // server's own PING included.
        alive.heard(clock_());
        if (!raw->text) throw std::runtime_error("the chat server sent a binary message");
        for (std::string_view piece : twitch_split(raw->data)) {
            TwitchLine line = twitch_line(piece);
            if (line.kind == TwitchLine::Ping) {
                ws.send_text(twitch_pong_line());
            } else if (line.kind == TwitchLine::Message) {
                std::string author = make_utf8(line.author), text = make_utf8(line.text);
                // Runs inside the read loop: while the callback blocks, no PING is answered or
                // sent.
                on_message_(clock_(), author, text);
            }
        }
    }
    ws.close();
}

void ChatReader::_kick() {
    check_kick_name(name_);
    std::string key = settings_.text("kick_app_key");
    check_kick_app_key(key);

    // The subscription needs the chatroom id, which the settings and the channel record do not
    // supply, so it is looked up by name first.
    KickChannel ch = kick_lookup(name_, OPEN_TIMEOUT, &stop_event_);
    if (!ch.chatroom_id) throw std::runtime_error("Kick channel lookup failed: the answer has no chatroom id");

    WsClient ws(&stop_event_);
    ws.open(without_trailing_slash(endpoint("kick_push", KICK_PUSH_URL)) + kick_push_target(key), OPEN_TIMEOUT);
    ws.send_text(kick_subscribe_text(*ch.chatroom_id));
    connected_ = true;

    KeepAlive alive(KICK_PING_EVERY, KICK_PING_ANSWER, false);
    alive.start(clock_());
    while (!stop_event_.is_set()) {
        switch (alive.step(clock_())) {
        case KeepAlive::Step::Ping: ws.send_text(kick_ping_text()); break;
        case KeepAlive::Step::Dead:
            throw std::runtime_error("the push service did not answer a ping within " +
                                     std::to_string(KICK_PING_ANSWER) + " seconds");
        case KeepAlive::Step::Nothing: break;
        }
        std::optional<WsMessage> raw = ws.receive(RECEIVE_WAIT);
        if (!raw) continue;
        alive.heard(clock_());
        if (!raw->text) throw std::runtime_error("the push service sent a binary message");
        if (std::optional<KickChat> chat = kick_message(raw->data)) on_message_(clock_(), chat->author, chat->text);
    }
    ws.close();
}

void ChatReader::_youtube() {
    std::unique_ptr<ChatItemSource> chat =
        youtube_(url_, &stop_event_, [this](double s) { return wait_(stop_event_, s); });
    // A page without a live chat (the channel is not live, or its chat is
    // off) fails the attempt, so it is logged and the pauses grow.
    if (!chat) throw std::runtime_error("the channel's page has no live chat");
    connected_ = true;
    while (std::optional<ChatItem> item = chat->next()) {
        // A stop drops the item just fetched.
        if (stop_event_.is_set()) return;
        on_message_(clock_(), item->author, item->message);
    }
}

}  // namespace varnick
