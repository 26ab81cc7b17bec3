// YouTube live chat against a local site over HTTPS with the test CA: small
// hand-made pages and live-chat answers in the site's shape.
#include <gtest/gtest.h>

#include <condition_variable>

#include "tests/chat_support.hpp"
#include "tests/support/local_server.hpp"
#include "varnick/platform/http.hpp"

using namespace varnick;
using namespace varnick::test;

namespace {

// The tests run a real ChatReader against a local server that plays the site. A page from
// watch_page() hands the reader a first continuation, each chat_answer() hands it the next, and an
// answer without one ends the chat. Site keeps pages, answers and recorded requests under one
// mutex, because its handlers run on server threads while the test thread fills and reads them.
// The reader's messages, pauses and log lines are then compared with exact lists. Teardown has to
// free a held page request before it stops the readers and the server.
Json text_item(const std::string& author, const Json& runs) {
    Json r = Json::object();
    r["message"]["runs"] = runs;
    if (!author.empty()) r["authorName"]["simpleText"] = author;
    r["id"] = "id-" + author;
    Json item = Json::object();
    item["liveChatTextMessageRenderer"] = r;
    return Json{{"addChatItemAction", {{"item", item}, {"clientId", ""}}}};
}

// Uses another renderer key than text_item(). The first test places it between two text messages
// and expects nothing from it, so it shows that paid items are skipped without losing their
// neighbours.
Json paid_item() {
    Json r = Json::object();
    r["authorName"]["simpleText"] = "rich";
    r["message"]["runs"] = Json::array({Json{{"text", "paid text"}}});
    r["purchaseAmountText"]["simpleText"] = "$5.00";
    Json item = Json::object();
    item["liveChatPaidMessageRenderer"] = r;
    return Json{{"addChatItemAction", {{"item", item}}}};
}

Json chat_answer(const Json& actions, const std::string& next, int timeout_ms) {
    Json cont = Json::object();
    // An empty `next` leaves the key out altogether, which the reader takes as the end of the
    // chat; timeout_ms then goes unused.
    if (!next.empty()) cont["continuations"] = Json::array({Json{
        {"invalidationContinuationData", {{"continuation", next}, {"timeoutMs", timeout_ms}}}}});
    cont["actions"] = actions;
    return Json{{"responseContext", Json::object()}, {"continuationContents", {{"liveChatContinuation", cont}}}};
}

// A live page offers two continuations: "TOP" as the chat's own and first menu entry, "ALL" under
// "Live chat". The tests register an answer for "ALL" alone, so a reader that followed "TOP" would
// get a 404. The page that is not live still holds valid data, so it fails for lack of a chat and
// not as unreadable.
std::string watch_page(bool live) {
    Json initial = Json::object();
    if (live) {
        Json chat = Json::object();
        chat["continuations"] = Json::array({Json{{"reloadContinuationData", {{"continuation", "TOP"}}}}});
        Json items = Json::array({Json{{"title", "Top chat"}, {"continuation", {{"reloadContinuationData", {{"continuation", "TOP"}}}}}},
                                  Json{{"title", "Live chat"}, {"continuation", {{"reloadContinuationData", {{"continuation", "ALL"}}}}}}});
        chat["header"]["liveChatHeaderRenderer"]["viewSelector"]["sortFilterSubMenuRenderer"]["subMenuItems"] = items;
        initial["contents"]["twoColumnWatchNextResults"]["conversationBar"]["liveChatRenderer"] = chat;
    } else {
        initial["contents"]["twoColumnBrowseResultsRenderer"]["tabs"] = Json::array();
    }
    // The reader has to pick the key and client version out of this script, as its chat requests
    // must carry both.
    return "<!DOCTYPE html><html><head><script>ytcfg.set({\"INNERTUBE_API_KEY\":\"AIzaLocalKey\","
           "\"INNERTUBE_CLIENT_VERSION\":\"2.20250101.01.00\"});</script></head><body><script>"
           "var ytInitialData = " +
           initial.dump() + ";</script></body></html>";
}

// `mu` guards the maps, the request list, the counter and `hold`. `srv` is declared first and so
// destroyed after the members its handlers use, which is why TearDown() stops it while they still
// exist.
struct Site {
    LocalServer srv{true};
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::pair<int, std::string>> pages;    // path -> status, body
    std::map<std::string, std::pair<int, std::string>> answers;  // continuation -> status, body
    std::vector<Json> requests;                                  // chat request bodies, with "key" and "ua"
    int page_reads = 0;
    // While true, page requests stay unanswered, which lets a test stop a reader in the middle of
    // one.
    bool hold = false;

    Site() {
        srv.server().Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock<std::mutex> g(mu);
            // Counted and announced before the wait below, so a test can tell that a request has
            // arrived while it is still being held.
            ++page_reads;
            cv.notify_all();
            // Waiting gives up `mu`, so the test can take it to clear `hold`. With `hold` false
            // this returns at once; the 20 seconds keep a forgotten hold from blocking the server
            // thread for good.
            cv.wait_for(g, std::chrono::seconds(20), [&] { return !hold; });
            // The path comes without its query, so a "v" parameter is put back to form keys such
            // as "/watch?v=abcdefghijk". Other parameters are dropped.
            auto it = pages.find(req.path + (req.params.count("v") ? "?v=" + req.get_param_value("v") : ""));
            if (it == pages.end()) {
                res.status = 404;
                return;
            }
            res.status = it->second.first;
            res.set_content(it->second.second, "text/html");
        });
        srv.server().Post("/youtubei/v1/live_chat/get_live_chat", [this](const httplib::Request& req,
                                                                         httplib::Response& res) {
            std::lock_guard<std::mutex> g(mu);
            Json body = Json::parse(req.body);
            body["key"] = req.get_param_value("key");
            body["ua"] = req.get_header_value("User-Agent");
            body["type"] = req.get_header_value("Content-Type");
            // Recorded before the lookup, so a request with an unknown continuation is counted
            // too.
            requests.push_back(body);
            auto it = answers.find(body.value("continuation", ""));
            if (it == answers.end()) {
                res.status = 404;
                return;
            }
            res.status = it->second.first;
            res.set_content(it->second.second, "application/json");
        });
        // Both handlers are registered by now, so no request can come in before them. The endpoint
        // then leads YouTube links to this server.
        srv.start();
        set_endpoint("youtube", srv.base());
    }
};

struct YouTubeFixture : ChatFixture {
    std::unique_ptr<Site> site;

    void SetUp() override {
        ChatFixture::SetUp();
        site = std::make_unique<Site>();
    }
    void TearDown() override {
        {
            // The lock lives in its own block because a page handler woken here needs `mu` again
            // before it can finish; holding it across the stops below could block them.
            std::lock_guard<std::mutex> g(site->mu);
            site->hold = false;
            site->cv.notify_all();
        }
        stop_readers();
        site->srv.stop();
        ChatFixture::TearDown();
    }
    std::shared_ptr<ChatReader> reader(const std::string& name = "@quill",
                                       const std::string& url = "https://www.youtube.com/@quill/live") {
        return make_reader(channel_record(name, "youtube", url));
    }
};

}  // namespace

TEST_F(YouTubeFixture, MessagesInOrderWithAuthorsThenTheEndAndA3sPause) {
    site->pages["/@quill/live"] = {200, watch_page(true)};
    Json first = Json::array({text_item("alice", Json::array({Json{{"text", "hi "}},
                                                              Json{{"emoji", {{"emojiId", "\xF0\x9F\x98\x80"}}}},
                                                              Json{{"text", " there"}}})),
                              paid_item(),
                              text_item("bob", Json::array({Json{{"text", "second"}}})),
                              text_item("", Json::array({Json{{"text", "no author"}}}))});
    // The 2500 ms become the first pause of 2.5 s. The 100 ms in the next answer are raised to the
    // minimum, giving 1.0 s.
    site->answers["ALL"] = {200, chat_answer(first, "C2", 2500).dump()};
    site->answers["C2"] = {200, chat_answer(Json::array({text_item("carol", Json::array({Json{{"text", "third"}}}))}),
                                            "C3", 100)
                                    .dump()};
    site->answers["C3"] = {200, chat_answer(Json::array(), "", 0).dump()};  // the chat is over
    pauses.hold = false;
    // The third recorded pause ends the reader; without a limit it would start over after the
    // chat's end.
    pauses.stop_after = 3;
    auto r = reader();
    bool connected_during = true;
    // Runs for each delivered message, so the flag turns false if the reader is not connected
    // during even one of them.
    inbox.hook = [&](const ChatMsg&) { connected_during = connected_during && r->connected(); };
    r->start();
    ASSERT_TRUE(r->wait_ended(10));
    // The three runs of the first message are joined as they stand, blanks included. The hand-made
    // items hold no time, so the time comes from the reader's side.
    EXPECT_EQ(inbox.all(), (std::vector<ChatMsg>{{1700000000.0, "alice", "hi \xF0\x9F\x98\x80 there"},
                                                 {1700000000.0, "bob", "second"},
                                                 {1700000000.0, "", "no author"},
                                                 {1700000000.0, "carol", "third"}}));
    EXPECT_TRUE(connected_during);
    // Waits between polls as the answers ask (at least 1 s), then the pause
    // after a normal end.
    EXPECT_EQ(pauses.all(), (std::vector<double>{2.5, 1.0, 3.0}));
    EXPECT_TRUE(env.chat_lines().empty());
    std::lock_guard<std::mutex> g(site->mu);
    // Asserted, not just expected, since the lines below index into the list. The three requests
    // are "ALL", "C2" and "C3".
    ASSERT_EQ(site->requests.size(), 3u);
    EXPECT_EQ(site->requests[0]["continuation"], "ALL");
    EXPECT_EQ(site->requests[1]["continuation"], "C2");
    EXPECT_EQ(site->requests[0]["key"], "AIzaLocalKey");
    EXPECT_EQ(site->requests[0]["context"]["client"]["clientVersion"], "2.20250101.01.00");
    EXPECT_EQ(site->requests[0]["ua"], UA);
    EXPECT_EQ(site->requests[0]["type"], "application/json");
}

TEST_F(YouTubeFixture, NoLiveChatAndSiteErrorsFailTheAttempt) {
    // Not live: every attempt reads the page once, fails and is logged, and
    // the pauses grow to 120 s.
    site->pages["/@quill/live"] = {200, watch_page(false)};
    pauses.hold = false;
    pauses.stop_after = 8;
    auto r = reader();
    r->start();
    ASSERT_TRUE(r->wait_ended(10));
    // The pause doubles after each failure: 3, 6, 12 and so on to 96. The next would be 192, which
    // is held at 120.
    EXPECT_EQ(pauses.all(), (std::vector<double>{3, 6, 12, 24, 48, 96, 120, 120}));
    EXPECT_EQ(env.chat_lines(), std::vector<std::string>(8, "chat @quill: the channel's page has no live chat"));
    {
        std::lock_guard<std::mutex> g(site->mu);
        EXPECT_EQ(site->page_reads, 8);
        EXPECT_TRUE(site->requests.empty());
    }

    // The page fails, or the chat answer of a live page fails.
    pauses.stop_after = 1;

    struct Row {
        int page_status;
        std::string page;
        int chat_status;
        std::string chat, line;
    };
    // A chat status of 0 marks rows that fail at the page, before the chat is asked. The second
    // row cuts the data off inside an array, and the last is one byte over the limit.
    const Row rows[] = {
        {500, "oops", 0, "", "chat @quill: reading the channel's page failed: HTTP 500"},
        {200, "<script>var ytInitialData = {\"a\": [1, 2</script>", 0, "", "chat @quill: the page's data cannot be read"},
        {200, watch_page(true), 503, "busy", "chat @quill: reading the live chat failed: HTTP 503"},
        {200, watch_page(true), 200, "<html>", "chat @quill: the live chat answer is not JSON"},
        {200, std::string(YOUTUBE_MAX_PAGE + 1, 'x'), 0, "",
         "chat @quill: the answer is larger than " + std::to_string(YOUTUBE_MAX_PAGE) + " bytes"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        env.clear_log();
        pauses.clear();
        {
            std::lock_guard<std::mutex> g(site->mu);
            site->pages["/@quill/live"] = {row.page_status, row.page};
            site->answers["ALL"] = {row.chat_status, row.chat};
        }
        r = reader();
        r->start();
        ASSERT_TRUE(r->wait_ended(10));
        EXPECT_EQ(env.chat_lines(), std::vector<std::string>{row.line});
        // A new reader starts again at 3 s, whatever the readers before it had reached.
        EXPECT_EQ(pauses.all(), std::vector<double>{3});
    }
    EXPECT_TRUE(inbox.all().empty());
}

TEST_F(YouTubeFixture, OnlyCanonicalLinksReachTheSite) {
    site->pages["/watch?v=abcdefghijk"] = {200, watch_page(false)};
    pauses.hold = false;
    pauses.stop_after = 1;
    auto r = reader("abcdefghijk", "https://www.youtube.com/watch?v=abcdefghijk");
    r->start();
    ASSERT_TRUE(r->wait_ended(10));
    EXPECT_EQ(env.chat_lines(), std::vector<std::string>{"chat abcdefghijk: the channel's page has no live chat"});
    // In turn: a path that climbs out of the channel, another host, a line break that would add a
    // header, and an empty link.
    for (const std::string& url : {std::string("https://www.youtube.com/@quill/live/../../admin"),
                                   std::string("https://evil.example/@quill/live"),
                                   std::string("https://www.youtube.com/@quill/live\r\nX: y"), std::string()}) {
        env.clear_log();
        pauses.clear();
        r = reader("@quill", url);
        r->start();
        ASSERT_TRUE(r->wait_ended(10));
        EXPECT_EQ(env.chat_lines(), std::vector<std::string>{"chat @quill: not a YouTube channel link"}) << url;
    }
    std::lock_guard<std::mutex> g(site->mu);
    // The one read belongs to the valid watch link, so the four refused links were turned down
    // before any page request.
    EXPECT_EQ(site->page_reads, 1);
}

TEST_F(YouTubeFixture, ConcurrencyStopBetweenPollsAndDuringARequest) {
    site->pages["/@quill/live"] = {200, watch_page(true)};
    // The answer asks for a 20-second wait, long enough that the stop below falls inside it.
    site->answers["ALL"] = {200, chat_answer(Json::array({text_item("a", Json::array({Json{{"text", "x"}}}))}), "C2",
                                             20000)
                                     .dump()};
    // Between polls, with the real timed wait.
    size_t fds_before = open_fds();
    auto r = keep(std::make_shared<ChatReader>(
        channel_record("@quill", "youtube", "https://www.youtube.com/@quill/live"), inbox.fn(), *env.settings));
    r->start();
    // The message proves that the first poll was answered; with the next one 20 s away, the reader
    // is now between polls.
    ASSERT_TRUE(inbox.wait_count(1));
    EXPECT_TRUE(r->connected());
    stop_and_measure(r);
    EXPECT_TRUE(env.chat_lines().empty());
    EXPECT_EQ(fds_settle_to(fds_before), fds_before);

    // While the page request waits for the site.
    {
        std::lock_guard<std::mutex> g(site->mu);
        site->hold = true;
    }
    // Read while no reader runs, so any higher count seen below comes from the new reader's
    // request.
    int reads_before = site->page_reads;
    r = reader();
    r->start();
    {
        std::unique_lock<std::mutex> g(site->mu);
        ASSERT_TRUE(site->cv.wait_for(g, std::chrono::seconds(10), [&] { return site->page_reads > reads_before; }));
    }
    stop_and_measure(r);
    EXPECT_TRUE(env.chat_lines().empty());
    // A stop during a request is not a failed attempt: it is neither logged nor followed by a
    // pause.
    EXPECT_TRUE(pauses.all().empty());
}
