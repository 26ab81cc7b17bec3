// Kick chat against a local HTTPS channel API and a local push-service peer
// (another websocket implementation), both over TLS with the test CA.
#include <gtest/gtest.h>

#include <condition_variable>

#include "tests/chat_support.hpp"
#include "tests/support/local_server.hpp"
#include "tests/support/ws_peer.hpp"
#include "varnick/platform/http.hpp"

using namespace varnick;
using namespace varnick::test;

namespace {

// The chatroom id 4321 comes from the fixture's lookup answer, so this text also proves that the
// reader used "chatroom.id" and not the channel's own id 77. Spacing matters, as the tests compare
// the whole message.
const char* SUBSCRIBE = R"({"event": "pusher:subscribe", "data": {"auth": "", "channel": "chatrooms.4321.v2"}})";
const char* PING = R"({"event": "pusher:ping", "data": {}})";
const char* PONG = R"({"event":"pusher:pong","data":"{}"})";
// The part after "/app/" is the setting kick_app_key, here as it stands when a test does not
// change it.
const char* PUSH_PATH = "/app/7a1e05f3d82c46b0e9d1?protocol=7&client=js&version=8.4.0&flash=false";

// "data" is a text that itself holds JSON, so the inner object is dumped first and then escaped by
// the outer dump. Passing the object directly would make a message that the reader refuses.
std::string chat_event(const Json& inner) {
    return Json{{"event", "App\\Events\\ChatMessageEvent"}, {"data", inner.dump()}, {"channel", "chatrooms.4321.v2"}}
        .dump();
}

// The channel API runs in the fixture, while each test makes its own push peer. The handler runs
// on a server thread, so mu guards the fields below. cv works in both directions: the handler
// announces a lookup, and a test announces the end of a hold.
struct KickFixture : ChatFixture {
    LocalServer api{true};
    std::mutex mu;
    std::condition_variable cv;
    int status = 200;
    std::string body = R"({"id": 77, "slug": "quill", "chatroom": {"id": 4321, "channel_id": 77}})";
    bool hold = false;  // the lookup answers only once released
    int lookups = 0;
    std::string ua, accept, path;

    // The route is in place before the server starts, and the endpoint is set after that, so a
    // reader made by a test already finds both.
    void SetUp() override {
        ChatFixture::SetUp();
        api.server().Get(R"(/api/v2/channels/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock<std::mutex> g(mu);
            ++lookups;
            cv.notify_all();
            ua = req.get_header_value("User-Agent");
            accept = req.get_header_value("Accept");
            path = req.path;
            // Waiting gives up mu, so a test can see the lookup and end the hold meanwhile. The
            // limit of 20 seconds keeps a forgotten hold from blocking the server thread for good.
            // Status and body are read after the wait, so the values at the release count.
            cv.wait_for(g, std::chrono::seconds(20), [&] { return !hold; });
            res.status = status;
            res.set_content(body, "application/json");
        });
        api.start();
        set_endpoint("kick_api", api.base());
    }
    // The hold ends first, since a handler still waiting could delay the server's stop. The
    // readers stop before the API they talk to, and the base fixture goes last.
    void TearDown() override {
        {
            std::lock_guard<std::mutex> g(mu);
            hold = false;
            cv.notify_all();
        }
        stop_readers();
        api.stop();
        ChatFixture::TearDown();
    }
    // The name goes into both the record and its URL unchanged, which lets a test pass in names
    // that are not valid.
    std::shared_ptr<ChatReader> reader(const std::string& name = "quill") {
        return make_reader(channel_record(name, "kick", "https://kick.com/" + name));
    }
    // Changes status and body under one lock, so a lookup never mixes the old status with the new
    // body.
    void answer(int st, std::string b) {
        std::lock_guard<std::mutex> g(mu);
        status = st;
        body = std::move(b);
    }
    int lookup_count() {
        std::lock_guard<std::mutex> g(mu);
        return lookups;
    }
};

}  // namespace

TEST_F(KickFixture, SubscribesPingsOnlyAfterMoreThan60sAndHandsOnChat) {
    REQUIRE_WS_PEER();
    WsPeer peer;
    set_endpoint("kick_push", peer.url());
    const double t0 = 1700000000.0;
    // Counted with the servers already up and the reader not yet made, so that the comparison at
    // the end measures what the reader leaves open.
    size_t fds_before = open_fds();
    auto r = reader();
    r->start();
    EXPECT_EQ(peer.expect("open")["path"], PUSH_PATH);
    EXPECT_EQ(peer.expect("text")["data"], SUBSCRIBE);  // byte for byte
    ASSERT_TRUE(wait_connected(*r));
    {
        std::lock_guard<std::mutex> g(mu);
        EXPECT_EQ(path, "/api/v2/channels/quill");
        EXPECT_EQ(ua, UA);
        EXPECT_EQ(accept, "application/json");
    }

    // Other events are ignored and answered with nothing.
    peer.send(R"({"event":"pusher:connection_established","data":"{\"socket_id\":\"123.456\"}"})");
    peer.send(R"({"event":"pusher_internal:subscription_succeeded","data":"{}","channel":"chatrooms.4321.v2"})");
    peer.send(R"({"event":"App\\Events\\UserBannedEvent","data":"{\"user\":{}}","channel":"chatrooms.4321.v2"})");
    // A missing name or content becomes an empty text and the message is still handed on. Waiting
    // for three messages also proves that the ignored events before them were read, as one
    // connection keeps its order.
    peer.send(chat_event({{"id", "a"}, {"content", "first"}, {"sender", {{"id", 1}, {"username", "alice"}}}}));
    peer.send(chat_event({{"content", "no name"}, {"sender", {{"id", 2}}}}));
    peer.send(chat_event({{"sender", {{"username", "bob"}}}}));
    ASSERT_TRUE(inbox.wait_count(3));

    // Exactly 60 s after the subscription: still no ping. Two messages make
    // sure that at least one pass has tested the time at 60 s.
    clock.set(t0 + 60);
    peer.send(chat_event({{"content", "at sixty"}, {"sender", {{"username", "carol"}}}}));
    ASSERT_TRUE(inbox.wait_count(4));
    peer.send(chat_event({{"content", "still sixty"}, {"sender", {{"username", "carol"}}}}));
    ASSERT_TRUE(inbox.wait_count(5));
    // Past 60 s: the ping goes out within about a second; the service
    // answers it.
    clock.set(t0 + 60.5);
    // 60.5 is more than 60, so the reader pings without a message having to arrive first.
    Json ping = peer.expect("text");
    EXPECT_EQ(ping["data"], PING);
    peer.send(PONG);
    peer.send(chat_event({{"content", "after the ping"}, {"sender", {{"username", "carol"}}}}));
    ASSERT_TRUE(inbox.wait_count(6));
    // Exactly 60 s after that ping: none again.
    clock.set(t0 + 120.5);
    // 120.5 - 60.5 is exactly 60: the wait counts from the last ping, not from the subscription,
    // and has to be exceeded.
    peer.send(chat_event({{"content", "later"}, {"sender", {{"username", "dave"}}}}));
    ASSERT_TRUE(inbox.wait_count(7));
    peer.send(chat_event({{"content", "last"}, {"sender", {{"username", "dave"}}}}));
    ASSERT_TRUE(inbox.wait_count(8));

    stop_and_measure(r);
    // 1000 is the websocket code for a normal close. Waiting for it also makes the list of
    // received texts complete before it is compared.
    EXPECT_EQ(peer.expect("closed")["code"], 1000);
    // Everything the reader sent, before its close: the subscription and one ping.
    EXPECT_EQ(peer.texts(), (std::vector<std::string>{SUBSCRIBE, PING}));
    // The times are those of the test clock when each message arrived, since the events carry
    // none.
    EXPECT_EQ(inbox.all(), (std::vector<ChatMsg>{{t0, "alice", "first"},
                                                 {t0, "", "no name"},
                                                 {t0, "bob", ""},
                                                 {t0 + 60, "carol", "at sixty"},
                                                 {t0 + 60, "carol", "still sixty"},
                                                 {t0 + 60.5, "carol", "after the ping"},
                                                 {t0 + 120.5, "dave", "later"},
                                                 {t0 + 120.5, "dave", "last"}}));
    EXPECT_TRUE(env.chat_lines().empty());
    EXPECT_EQ(fds_settle_to(fds_before), fds_before);
}

TEST_F(KickFixture, APingWithoutAnswerWithin30sFailsTheAttempt) {
    REQUIRE_WS_PEER();
    WsPeer peer;
    set_endpoint("kick_push", peer.url());
    const double t0 = 1700000000.0;
    auto r = reader();
    r->start();
    peer.expect("open");
    peer.expect("text");  // the subscription
    ASSERT_TRUE(wait_connected(*r));

    // The first ping is answered: 31 s later the connection still holds.
    clock.set(t0 + 61);
    EXPECT_EQ(peer.expect("text")["data"], PING);
    peer.send(PONG);
    // This message follows the pong on the same connection, so once it is in the inbox the pong
    // has been read. Moving the clock earlier could fail the attempt by chance.
    peer.send(chat_event({{"content", "one"}, {"sender", {{"username", "alice"}}}}));
    ASSERT_TRUE(inbox.wait_count(1));
    // 31 s after the ping an unanswered one would have run out, but the next ping is not yet due,
    // so this step tests the answer alone.
    clock.set(t0 + 92);
    peer.send(chat_event({{"content", "two"}, {"sender", {{"username", "alice"}}}}));
    ASSERT_TRUE(inbox.wait_count(2));
    EXPECT_TRUE(r->connected());

    // The next ping meets silence: more than 30 s later the attempt fails.
    clock.set(t0 + 122);
    // Due because 122 - 61 = 61 s have passed since the last ping. Receiving it before the clock
    // moves again fixes its time at 122.
    EXPECT_EQ(peer.expect("text")["data"], PING);
    // 152.5 - 122 = 30.5 s without an answer, just over the limit of 30.
    clock.set(t0 + 152.5);
    ASSERT_TRUE(pauses.wait_count(1));
    EXPECT_FALSE(r->connected());
    EXPECT_EQ(env.chat_lines(),
              std::vector<std::string>{"chat quill: the push service did not answer a ping within 30 seconds"});
    peer.expect("closed");
    EXPECT_EQ(peer.texts(), (std::vector<std::string>{SUBSCRIBE, PING, PING}));
    EXPECT_EQ(pauses.all(), std::vector<double>{3});
    stop_and_measure(r);
}

TEST_F(KickFixture, AFailedLookupOpensNoSocket) {
    REQUIRE_WS_PEER();
    WsPeer peer;
    set_endpoint("kick_push", peer.url());
    struct Row {
        int status;
        std::string body, line;
    };
    // Only "chatroom.id" counts, so neither "id" nor "channel_id" can stand in for it. The padded
    // body has 1 << 20 = 1048576 filler characters, and the text around them takes it over the
    // limit. Its id is valid, as is that of the nested body, so only size or depth can be the
    // reason for refusal.
    const Row rows[] = {
        {404, R"({"message":"Not found"})", "chat quill: Kick channel lookup failed: HTTP 404"},
        {200, "<html>not json</html>", "chat quill: Kick channel lookup failed: the answer is not JSON"},
        {200, R"({"id": 77, "chatroom": {"channel_id": 77}})",
         "chat quill: Kick channel lookup failed: the answer has no chatroom id"},
        {200, R"({"id": 77})", "chat quill: Kick channel lookup failed: the answer has no chatroom id"},
        {200, R"({"chatroom": {"id": 1}, "pad": ")" + std::string(1 << 20, 'x') + "\"}",
         "chat quill: Kick channel lookup failed: the answer is larger than 1048576 bytes"},
        {200, "{\"chatroom\": {\"id\": 1}, \"x\": " + std::string(40, '[') + std::string(40, ']') + "}",
         "chat quill: Kick channel lookup failed: the answer nests too deep"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        env.clear_log();
        pauses.clear();
        answer(row.status, row.body);
        auto r = reader();
        r->start();
        // The recorded pause marks the end of the failed attempt, so the log line can be compared
        // after it.
        ASSERT_TRUE(pauses.wait_count(1));
        EXPECT_FALSE(r->connected());
        stop_and_measure(r);
        EXPECT_EQ(env.chat_lines(), std::vector<std::string>{row.line});
        EXPECT_EQ(pauses.all(), std::vector<double>{3});
    }
    // The peer stayed up through all rows; a throw after 0.3 seconds means that no upgrade request
    // reached it.
    EXPECT_THROW(peer.expect("upgrade", 0.3), std::runtime_error);
}

TEST_F(KickFixture, ABadPushMessageFailsTheAttempt) {
    REQUIRE_WS_PEER();
    WsPeer peer;
    set_endpoint("kick_push", peer.url());
    // 40 levels of brackets, above the limit of 32 that the expected line names.
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    struct Row {
        Json cmd;
        std::string line;
    };
    const Row rows[] = {
        {{{"cmd", "send"}, {"text", "not json"}}, "chat quill: a push message is not JSON"},
        {{{"cmd", "send"}, {"text", "[1, 2]"}}, "chat quill: a push message is not a JSON object"},
        {{{"cmd", "send"}, {"text", R"({"event":"App\\Events\\ChatMessageEvent"})"}},
         "chat quill: a chat message event has no \"data\""},
        {{{"cmd", "send"}, {"text", R"({"event":"App\\Events\\ChatMessageEvent","data":{"content":"x"}})"}},
         "chat quill: the \"data\" of a chat message event is not a text"},
        {{{"cmd", "send"}, {"text", R"({"event":"App\\Events\\ChatMessageEvent","data":"{broken"})"}},
         "chat quill: the \"data\" of a chat message is not JSON"},
        {{{"cmd", "send"}, {"text", Json{{"event", "App\\Events\\ChatMessageEvent"}, {"data", deep}}.dump()}},
         "chat quill: the \"data\" of a chat message nests deeper than 32 levels"},
        {{{"cmd", "binary"}, {"hex", "7b7d"}}, "chat quill: the push service sent a binary message"},
        {{{"cmd", "close"}, {"code", 4200}}, "chat quill: the server closed the connection (code 4200)"},
    };
    // The peer outlives the rows, so the number of the connection keeps growing from row to row
    // and is not reset.
    int conn = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        env.clear_log();
        pauses.clear();
        auto r = reader();
        r->start();
        ASSERT_TRUE(fail_connection(*r, peer, row.cmd, ++conn));
        EXPECT_EQ(env.chat_lines(), std::vector<std::string>{row.line});
        stop_and_measure(r);
        // Takes this connection's close event off the peer, so that the next row does not meet it.
        peer.expect("closed");
    }
    EXPECT_TRUE(inbox.all().empty());
}

TEST_F(KickFixture, UnsafeNamesAndKeysAreRefusedBeforeAnythingIsSent) {
    REQUIRE_WS_PEER();
    WsPeer peer;
    set_endpoint("kick_push", peer.url());
    // The names cover line breaks, path and query characters, the empty name and one of 65
    // letters. Each must fail before the lookup, because the name becomes part of the request
    // path.
    for (const std::string& name : {std::string("quill\r\nx"), std::string("../quill"), std::string(65, 'a'),
                                    std::string("quill?x=1"), std::string("quill#x"), std::string()}) {
        env.clear_log();
        auto r = reader(name);
        r->start();
        ASSERT_TRUE(pauses.wait_count(1)) << name;
        stop_and_measure(r);
        ASSERT_EQ(env.chat_lines().size(), 1u);
        EXPECT_NE(env.chat_lines()[0].find(": not a Kick channel name"), std::string::npos) << env.chat_lines()[0];
        // Without this, the wait in the next round would return at once on the old pause.
        pauses.clear();
    }
    env.clear_log();
    env.settings->update({{"kick_app_key", "../../other?x="}});
    auto r = reader();
    r->start();
    ASSERT_TRUE(pauses.wait_count(1));
    stop_and_measure(r);
    EXPECT_EQ(env.chat_lines(),
              std::vector<std::string>{"chat quill: the setting kick_app_key is not usable (1 to 64 letters and digits)"});
    // Zero after the bad key as well: the key is checked before the lookup, not first when the
    // socket opens.
    EXPECT_EQ(lookup_count(), 0);
    EXPECT_THROW(peer.expect("upgrade", 0.3), std::runtime_error);

    // The key is the setting, read at each attempt.
    env.settings->update({{"kick_app_key", "abc123"}});
    // A new reader with the same channel now connects, and the changed key shows up in the path.
    r = reader();
    r->start();
    EXPECT_EQ(peer.expect("open")["path"], "/app/abc123?protocol=7&client=js&version=8.4.0&flash=false");
    ASSERT_TRUE(wait_connected(*r));
    stop_and_measure(r);
}

// Stops the reader at two points: while it waits for the lookup's answer, and after a burst of
// messages on an open connection.
TEST_F(KickFixture, ConcurrencyStopDuringTheLookupAndWhileReceiving) {
    REQUIRE_WS_PEER();
    WsPeer peer;
    set_endpoint("kick_push", peer.url());
    {
        std::lock_guard<std::mutex> g(mu);
        hold = true;
    }
    auto r = reader();
    r->start();
    {
        std::unique_lock<std::mutex> g(mu);
        // Waits until the request has reached the server, so that the stop below really meets a
        // lookup under way.
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return lookups > 0; }));
    }
    // The hold ends only further down, so the stop cannot count on the lookup being answered. A
    // stop that was asked for is no failure: it leaves no log line and no pause.
    stop_and_measure(r);
    EXPECT_TRUE(env.chat_lines().empty());
    EXPECT_TRUE(pauses.all().empty());
    {
        std::lock_guard<std::mutex> g(mu);
        hold = false;
        cv.notify_all();
    }
    // The late answer, now released, must not lead the stopped reader on to the push service.
    EXPECT_THROW(peer.expect("upgrade", 0.3), std::runtime_error);

    r = reader();
    r->start();
    peer.expect("open");
    ASSERT_TRUE(wait_connected(*r));
    for (int i = 0; i < 50; ++i)
        peer.send(chat_event({{"content", "m" + std::to_string(i)}, {"sender", {{"username", "u"}}}}));
    // All 50 messages have to arrive before the stop, so none may be lost in the burst.
    ASSERT_TRUE(inbox.wait_count(50));
    stop_and_measure(r);
    EXPECT_EQ(peer.expect("closed")["code"], 1000);
}
