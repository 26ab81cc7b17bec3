/*
 * Turns a channel link into a sequence of chat messages. open_youtube_chat checks the link,
 * fetches the page and hands the chat data found in it to a YouTubeLiveChat, whose next() empties
 * a queue that poll() refills from the live-chat endpoint. Each answer replaces the continuation
 * and the delay used for the following poll, so the polls of one object have to run one after
 * another.
 */
#include "varnick/chat/youtube.hpp"

#include <deque>
#include <stdexcept>

#include "varnick/chat/chat_http.hpp"
#include "varnick/chat/kick_api.hpp"
#include "varnick/config/channel_link.hpp"
#include "varnick/errors.hpp"
#include "varnick/platform/http.hpp"

namespace varnick {

namespace {

constexpr const char* YOUTUBE_SITE = "https://www.youtube.com";
constexpr double YOUTUBE_TIMEOUT = 15;

std::vector<std::string> site_headers() {
    return {std::string("User-Agent: ") + KICK_USER_AGENT, "Accept-Language: en-US,en;q=0.9"};
}

void check_status(const HttpResponse& r, const char* what) {
    if (r.status < 200 || r.status >= 300)
        throw std::runtime_error(std::string(what) + " failed: HTTP " + std::to_string(r.status));
}

class YouTubeLiveChat : public ChatItemSource {
public:
    YouTubeLiveChat(YouTubeChatStart start, const StopSignal* stop, StopWaitFn wait)
        : start_(std::move(start)), continuation_(start_.continuation), stop_(stop), wait_(std::move(wait)) {}

    std::optional<ChatItem> next() override {
        for (;;) {
            // The queue is served before the end of the chat or a stop is looked at, so messages
            // that came with the last answer still go out. An answer without messages leads round
            // to the next wait and poll.
            if (!pending_.empty()) {
                ChatItem item = std::move(pending_.front());
                pending_.pop_front();
                return item;
            }
            if (!continuation_) return std::nullopt;  // the chat is over
            // The first poll goes out without a wait. A stopped wait leaves the continuation in
            // place, so nothing returned here does not by itself mean that the chat is over.
            if (polled_ && wait_(delay_)) return std::nullopt;
            poll();
        }
    }

private:
    void poll() {
        polled_ = true;
        ChatRequest req;
        req.url = youtube_base() + "/youtubei/v1/live_chat/get_live_chat?prettyPrint=false";
        if (!start_.api_key.empty()) req.url += "&key=" + start_.api_key;
        req.headers = site_headers();
        req.headers.push_back("Content-Type: application/json");
        // The dereference relies on next(), which calls poll() only while a continuation is held.
        req.post = youtube_chat_request(start_, *continuation_);
        req.timeout = YOUTUBE_TIMEOUT;
        req.max_body = YOUTUBE_MAX_ANSWER;
        req.stop = stop_;
        HttpResponse r = chat_http(req);
        check_status(r, "reading the live chat");
        YouTubeChatAnswer a = youtube_chat_answer(r.body);
        for (auto& it : a.items) pending_.push_back({std::move(it.author), std::move(it.text)});
        // An answer without a continuation ends the chat, once next() has drained the queue.
        continuation_ = std::move(a.continuation);
        delay_ = a.delay;
    }

    YouTubeChatStart start_;
    std::optional<std::string> continuation_;
    const StopSignal* stop_;
    StopWaitFn wait_;
    std::deque<ChatItem> pending_;
    bool polled_ = false;
    double delay_ = 0;
};

}  // namespace

std::string youtube_base() {
    // Callers add a path that starts with "/", so trailing slashes are taken off to avoid
    // "//youtubei".
    std::string base = endpoint("youtube", YOUTUBE_SITE);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::unique_ptr<ChatItemSource> open_youtube_chat(const std::string& channel_url, const StopSignal* stop,
                                                  StopWaitFn wait) {
    // Only a link in its canonical form reaches the site, under its own path.
    const std::string prefix = std::string(YOUTUBE_SITE) + "/";
    bool ok = false;
    try {
        ChannelLink link = detect_platform(channel_url);
        ok = link.platform == "youtube" && link.url == channel_url && channel_url.starts_with(prefix);
    } catch (const InputError&) {
    }
    if (!ok) throw std::runtime_error("not a YouTube channel link");

    ChatRequest req;
    req.url = youtube_base() + "/" + channel_url.substr(prefix.size());
    req.headers = site_headers();
    req.timeout = YOUTUBE_TIMEOUT;
    req.max_body = YOUTUBE_MAX_PAGE;
    req.stop = stop;
    HttpResponse r = chat_http(req);
    check_status(r, "reading the channel's page");
    std::optional<YouTubeChatStart> start = youtube_chat_start(r.body);
    if (!start) return nullptr;
    return std::make_unique<YouTubeLiveChat>(std::move(*start), stop, std::move(wait));
}

}  // namespace varnick
