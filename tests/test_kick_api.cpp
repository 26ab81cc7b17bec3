// Kick channel lookup against a local server, and Kick channels through the
// live-stream library (lookup, then the playback address as an HLS link).
#include <gtest/gtest.h>

#include <mutex>

#include "tests/support/local_server.hpp"
#include "tests/support/test_support.hpp"
#include "varnick/chat/kick_api.hpp"
#include "varnick/platform/http.hpp"
#include "varnick/recorder/live.hpp"

using namespace varnick;
using namespace varnick::test;

namespace {

// Stands in for the Kick service: it serves a canned reply and records what the client sent.
// Requests are handled on the server's side while the test thread changes the reply, so m guards
// the recorded fields as well as status and body.
struct KickApi {
    LocalServer srv;
    std::mutex m;
    std::string ua, accept, path;
    int status = 200;
    std::string body;

    // Both routes are in place before the server starts, and only then is the lookup pointed at
    // it.
    KickApi() {
        // The pattern takes any channel name, so a wrongly built name shows up in path rather than
        // as a 404.
        srv.server().Get(R"(/api/v2/channels/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(m);
            ua = req.get_header_value("User-Agent");
            accept = req.get_header_value("Accept");
            path = req.path;
            res.status = status;
            res.set_content(body, "application/json");
        });
        // A master playlist that streamlink can list without fetching media.
        srv.server().Get("/hls/master.m3u8", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(
                "#EXTM3U\n"
                "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1280x720\nv0.m3u8\n"
                "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nv1.m3u8\n",
                "application/vnd.apple.mpegurl");
        });
        srv.start();
        set_endpoint("kick_api", srv.base());
    }
    // The override outlives this object unless cleared, and later lookups would go to a server
    // that is gone.
    ~KickApi() { clear_endpoints(); }
    // Sets status and body under one lock, so a request never sees the new status with the old
    // body.
    void answer(int st, const std::string& b) {
        std::lock_guard<std::mutex> g(m);
        status = st;
        body = b;
    }
};

}  // namespace

TEST(KickApi, LookupGivesChatroomAndPlayback) {
    KickApi api;
    api.answer(200, R"({"id": 77, "slug": "quill", "playback_url": "https://cdn.example/x/master.m3u8",
                        "chatroom": {"id": 4321, "channel_id": 77},
                        "livestream": {"id": 9, "is_live": true, "session_title": "Late night \u00e9"}})");
    KickChannel ch = kick_lookup("quill_harbor-2");
    // The id is a number in the reply but text in the result.
    EXPECT_EQ(ch.chatroom_id, "4321");
    EXPECT_TRUE(ch.live);
    EXPECT_EQ(ch.playback_url, "https://cdn.example/x/master.m3u8");
    EXPECT_EQ(ch.title, "Late night \xc3\xa9");
    // The recorded fields are written by the request handler, so reading them takes the same lock.
    std::lock_guard<std::mutex> g(api.m);
    EXPECT_EQ(api.path, "/api/v2/channels/quill_harbor-2");
    EXPECT_EQ(api.ua, KICK_USER_AGENT);
    EXPECT_EQ(api.accept, "application/json");
}

TEST(KickApi, OfflineAndFailures) {
    KickApi api;
    struct Case {
        int status;
        std::string body;
        bool throws;
        bool live;
        std::optional<std::string> room;
    };
    // A chatroom id may be a number or text, and may be absent. A livestream object without
    // is_live counts as live, and a title that is not text does no harm. The lookup throws on an
    // error status, on a body that is not JSON and on JSON that is not an object; for those rows
    // live and room are not compared.
    std::vector<Case> cases = {
        {200, R"({"chatroom": {"id": 5}, "livestream": null, "playback_url": "https://a/b.m3u8"})", false, false, "5"},
        {200, R"({"chatroom": {"id": "12"}, "livestream": {"is_live": false}})", false, false, "12"},
        {200, R"({"livestream": {"session_title": 3}})", false, true, std::nullopt},
        {404, R"({"message": "Not found"})", true, false, std::nullopt},
        {200, "<html>blocked</html>", true, false, std::nullopt},
        {200, "[1, 2]", true, false, std::nullopt},
    };
    for (const Case& c : cases) {
        api.answer(c.status, c.body);
        if (c.throws) {
            EXPECT_THROW(kick_lookup("x"), std::runtime_error) << c.body;
            continue;
        }
        KickChannel ch = kick_lookup("x");
        EXPECT_EQ(ch.live, c.live) << c.body;
        EXPECT_EQ(ch.chatroom_id, c.room) << c.body;
    }
}

TEST(KickApi, LiveLibraryListsAKickChannelThroughItsPlaybackAddress) {
    REQUIRE_TOOL("streamlink");
    KickApi api;
    auto session = streamlink_library()->new_session(2);

    // The raw string is split to insert the local server's address, so the playback link leads to
    // the playlist served by KickApi.
    api.answer(200, R"({"chatroom": {"id": 1}, "playback_url": ")" + api.srv.base() +
                        R"(/hls/master.m3u8", "livestream": {"is_live": true, "session_title": "Speedrun"}})");
    StreamMap streams = session->streams("https://kick.com/runner");
    std::vector<std::string> names;
    for (auto& kv : streams) names.push_back(kv.first);
    // The first two names come from the playlist's heights, 360 and 720, followed by the two
    // aliases. The vector comparison checks the order too: lowest quality first, although the
    // playlist lists 720 first.
    EXPECT_EQ(names, (std::vector<std::string>{"360p", "720p", "worst", "best"}));
    EXPECT_EQ(session->title(), "Speedrun");

    // Offline: no variants, no title.
    api.answer(200, R"({"chatroom": {"id": 1}, "playback_url": null, "livestream": null})");
    EXPECT_TRUE(session->streams("https://kick.com/runner").empty());
    // The same session held "Speedrun" a moment ago, so this also shows that an old title does not
    // linger.
    EXPECT_EQ(session->title(), std::nullopt);

    // A playback address that is not an http(s) link is refused.
    for (const char* bad : {"file:///etc/passwd", "--output=/tmp/x", "hls://x"}) {
        // The channel is reported live, so the failure has to come from the address and not from
        // being offline.
        api.answer(200, std::string(R"({"playback_url": ")") + bad + R"(", "livestream": {"is_live": true}})");
        EXPECT_THROW(session->streams("https://kick.com/runner"), std::runtime_error) << bad;
    }
    // A failed lookup is a failure of the check, not "no plugin".
    api.answer(500, "{}");
    // EXPECT_THROW could not tell the two failures apart. The specific handler stands first
    // because a runtime_error handler above it would also catch any type derived from
    // runtime_error. The message must carry the status, 500.
    try {
        session->streams("https://kick.com/runner");
        ADD_FAILURE() << "no failure";
    } catch (const NoPluginError&) {
        ADD_FAILURE() << "taken for a link without plugin";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("500"), std::string::npos);
    }
}

// A link starting with a dash would be read as an option on a command line, so it has to be
// refused before one is built. No local server is needed for that.
TEST(KickApi, LinksThatLookLikeOptionsNeverReachStreamlink) {
    auto session = streamlink_library()->new_session(2);
    EXPECT_THROW(session->streams("--help"), std::runtime_error);
    EXPECT_THROW(session->streams("-o/tmp/x"), std::runtime_error);
}
