/*
 * Checks the chat code that works on plain text and passed-in times, with no socket opened: the
 * Twitch lines, the Kick frames, the YouTube page and its answers, the wss address and the
 * keep-alive rule. Parsed input ends in one of three ways, and the tests keep them apart: a value,
 * a quiet "nothing here" (an Ignore kind or an empty optional), or a std::runtime_error for input
 * that is broken or refused. The tests share no state and can run in any order. Larger groups of
 * cases are tables whose failures print the input or the row's name, so a new case is usually one
 * more row.
 */
#include <gtest/gtest.h>

#include "varnick/chat/keep_alive.hpp"
#include "varnick/chat/protocol.hpp"
#include "varnick/chat/wss.hpp"

using namespace varnick;

TEST(TwitchLines, LoginLinesAndNickNumber) {
    // The number is the whole seconds modulo 90000, plus 10000: 1700000000 leaves 80000, which
    // gives 90000.
    EXPECT_EQ(twitch_nick_number(1700000000.0), 90000);
    EXPECT_EQ(twitch_nick_number(1700000000.99), 90000);  // truncated, not rounded
    // The two ends of the range. A remainder of 89999 gives 99999 and a remainder of 0 gives
    // 10000, so the number has five digits at both ends.
    EXPECT_EQ(twitch_nick_number(90000.0 * 5 + 89999.5), 99999);
    EXPECT_EQ(twitch_nick_number(90000.0 * 7), 10000);
    // The order is part of the check: the tags request and the password come before the nick, and
    // the join is last. The function adds the "#" and the nick's prefix itself, so callers pass
    // the bare channel name and number.
    EXPECT_EQ(twitch_login_lines("QUARTZLEAF", 90000, "quill_harbor"),
              (std::vector<std::string>{"CAP REQ :twitch.tv/tags", "PASS QUARTZLEAF", "NICK justinfan90000",
                                        "JOIN #quill_harbor"}));
    EXPECT_EQ(twitch_pong_line(), "PONG :tmi.twitch.tv");
    EXPECT_EQ(twitch_ping_line(), "PING :tmi.twitch.tv");
}

// KeepAlive is driven purely by the times it is given, so minutes of silence are tested without
// waiting. Both limits are strict: a time exactly on the limit still counts as inside it.
TEST(KeepAlive, WhenToPingAndWhenToGiveUp) {
    using S = KeepAlive::Step;
    // One event a row: a step at `t`, or (heard) a message arriving at `t`.
    struct Ev {
        // Seconds on the same scale as the start(0) below.
        double t;
        bool heard;
        // Looked at for a step only; a heard event returns nothing to compare, so its rows just
        // fill in Nothing.
        S want;
    };
    struct Row {
        const char* what;
        // Seconds before a ping is due, and seconds an unanswered ping may wait before the
        // connection counts as dead.
        double ping_after, answer_within;
        // False: pings keep their own rhythm and messages do not delay them. True: each message
        // restarts the wait for the next ping.
        bool quiet_resets;
        std::vector<Ev> evs;
    };
    // In the first row the ping at 60.5 sets the next limit: 120.5 is exactly 60 s later and gives
    // Nothing, 120.6 gives Ping. In the third, the message at 300 moves the limit to 660, so 660.5
    // pings, and with 15 s to answer 675.5 is still in time but 675.6 is Dead. Dead is also
    // lasting: the second row asks again at 153 and gets the same. In the last row a jump to 1000
    // must not count as an unanswered ping, because none had been sent yet.
    const Row rows[] = {
        {"kick: every ping more than 60 s after the last, whatever arrives",
         60, 30, false,
         {{60, false, S::Nothing}, {50, true, S::Nothing}, {60.5, false, S::Ping}, {61, true, S::Nothing},
          {120.5, false, S::Nothing}, {120.6, false, S::Ping}}},
        {"kick: an answer after exactly 30 s is in time; none at 30.5 s is dead",
         60, 30, false,
         {{61, false, S::Ping}, {91, false, S::Nothing}, {91, true, S::Nothing}, {122, false, S::Ping},
          {152, false, S::Nothing}, {152.5, false, S::Dead}, {153, false, S::Dead}}},
        {"twitch: a ping only after more than 360 s without any message",
         360, 15, true,
         {{300, true, S::Nothing}, {660, false, S::Nothing}, {660.5, false, S::Ping}, {661, false, S::Nothing},
          {675.5, false, S::Nothing}, {675.6, false, S::Dead}}},
        {"twitch: any message answers the ping and starts the quiet again",
         360, 15, true,
         {{361, false, S::Ping}, {370, true, S::Nothing}, {730, false, S::Nothing}, {731, false, S::Ping}}},
        {"a clock jump pings first and gives up only later",
         60, 30, false,
         {{1000, false, S::Ping}, {1000, false, S::Nothing}, {1031, false, S::Dead}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh object for each row, so that a pending ping or a Dead state cannot leak into the
        // next one.
        KeepAlive k(row.ping_after, row.answer_within, row.quiet_resets);
        k.start(0);
        // The events of a row build on each other and must stay in this order.
        for (const Ev& e : row.evs) {
            if (e.heard) k.heard(e.t);
            else EXPECT_EQ(k.step(e.t), e.want) << "at " << e.t;
        }
    }
}

TEST(TwitchLines, MessageTable) {
    struct Row {
        const char* line;
        TwitchLine::Kind kind;
        const char* author;
        const char* text;
    };
    // The tags hold no blank, which matters because the first blank ends the tags part of a line.
    const std::string tags = "@badge-info=;badges=;color=#1E90FF;display-name=Alice;emotes=;id=abc;mod=0;"
                             "room-id=1;subscriber=0;tmi-sent-ts=1;turbo=0;user-id=2;user-type=";
    // The rows keep only a pointer into this string, so it has to live as long as the table.
    const std::string with_tags = tags + " :alice!alice@alice.tmi.twitch.tv PRIVMSG #quill :hi : there";
    // The text begins after the first " :" that follows the head, so a later " :" belongs to the
    // message: "hi : there" arrives whole. An empty text is still a Message, and so is a single
    // blank, which is not trimmed. PING is matched as a prefix (PINGALING counts), while PRIVMSG
    // must be a whole word (PRIVMSGS is ignored). Server lines that also contain " :", such as the
    // 001 welcome, must not turn into chat.
    const Row rows[] = {
        {with_tags.c_str(), TwitchLine::Message, "alice", "hi : there"},
        {":alice!alice@alice.tmi.twitch.tv PRIVMSG #quill :hi : there", TwitchLine::Message, "alice", "hi : there"},
        {":bob!bob@bob.tmi.twitch.tv PRIVMSG #quill :", TwitchLine::Message, "bob", ""},
        {":bob!bob@bob.tmi.twitch.tv PRIVMSG #quill : ", TwitchLine::Message, "bob", " "},
        {"::carol PRIVMSG #quill :no bang", TwitchLine::Message, "carol PRIVMSG #quill", "no bang"},  // no "!": all of the head
        {":dave!dave@x PRIVMSG #quill :caf\xC3\xA9 \xF0\x9F\x98\x80", TwitchLine::Message, "dave", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"@tags-without-blank PRIVMSG x", TwitchLine::Ignore, "", ""},         // the tags part is all of it
        {":erin!erin@x PRIVMSG #quill no-separator", TwitchLine::Ignore, "", ""},
        {"PING :tmi.twitch.tv", TwitchLine::Ping, "", ""},
        {"PINGALING", TwitchLine::Ping, "", ""},
        {":tmi.twitch.tv CAP * ACK :twitch.tv/tags", TwitchLine::Ignore, "", ""},
        {":tmi.twitch.tv 001 justinfan90000 :Welcome, GLHF!", TwitchLine::Ignore, "", ""},
        {":tmi.twitch.tv 353 justinfan90000 = #quill :justinfan90000", TwitchLine::Ignore, "", ""},
        {":justinfan90000!justinfan90000@justinfan90000.tmi.twitch.tv JOIN #quill", TwitchLine::Ignore, "", ""},
        {"@emote-only=0;room-id=1 :tmi.twitch.tv ROOMSTATE #quill", TwitchLine::Ignore, "", ""},
        {"@badges= :tmi.twitch.tv USERSTATE #quill", TwitchLine::Ignore, "", ""},
        {":x PRIVMSGS #quill :close but not the command", TwitchLine::Ignore, "", ""},
        {"", TwitchLine::Ignore, "", ""},
    };
    for (const auto& r : rows) {
        // A line that is not chat must also leave author and text empty, so all three fields are
        // compared for every row.
        TwitchLine got = twitch_line(r.line);
        EXPECT_EQ(got.kind, r.kind) << r.line;
        EXPECT_EQ(got.author, r.author) << r.line;
        EXPECT_EQ(got.text, r.text) << r.line;
    }
}

TEST(TwitchLines, SplitDropsEmptyPieces) {
    using V = std::vector<std::string_view>;
    // A CR LF at the very end does not produce a last empty piece.
    EXPECT_EQ(twitch_split("a\r\nb\r\n"), (V{"a", "b"}));
    EXPECT_EQ(twitch_split("a\r\n\r\nb"), (V{"a", "b"}));
    // Text without a line end is still returned as a piece rather than held back for more input.
    EXPECT_EQ(twitch_split("only"), (V{"only"}));
    EXPECT_EQ(twitch_split("lone\nfeed\r\n"), (V{"lone\nfeed"}));  // only CR LF ends a line
    EXPECT_EQ(twitch_split(""), V{});
}

TEST(ChatNames, ChannelNamesAndSecrets) {
    // Twitch names take up to 25 characters of lower-case letters, digits and underscores as
    // tested here; 26 is too long and a capital or a hyphen is refused.
    EXPECT_TRUE(valid_twitch_name("quill_harbor_22"));
    EXPECT_TRUE(valid_twitch_name(std::string(25, 'a')));
    // The name is put into a JOIN line, where a CR LF would end that line and begin another
    // command.
    for (std::string bad : {std::string(), std::string(26, 'a'), std::string("Quill"), std::string("a-b"),
                            std::string("a\r\nPRIVMSG #x :hi"), std::string("../x"), std::string("a b")})
        EXPECT_FALSE(valid_twitch_name(bad)) << bad;
    // Kick names are wider: capitals and hyphens pass, and the limit is 64 characters. Characters
    // with a meaning in a URL, such as "/", "?" and "#", are refused, and so are bytes outside
    // ASCII.
    EXPECT_TRUE(valid_kick_name("Quill-Harbor_2"));
    EXPECT_TRUE(valid_kick_name(std::string(64, 'z')));
    for (std::string bad : {std::string(), std::string(65, 'a'), std::string("../x"), std::string("a?b"),
                            std::string("a#b"), std::string("a/b"), std::string("a\nb"), std::string("caf\xC3\xA9")})
        EXPECT_FALSE(valid_kick_name(bad)) << bad;
    // The valid_ functions answer with a bool; the check_ functions throw instead, for callers
    // that cannot go on.
    EXPECT_THROW(check_twitch_name("a\r\nb"), std::runtime_error);
    EXPECT_NO_THROW(check_twitch_pass("QUARTZLEAF"));
    EXPECT_NO_THROW(check_twitch_pass("oauth:abc123"));
    // An empty password is refused too, as is a blank or a line break, since the value becomes the
    // rest of a PASS line.
    for (std::string bad : {std::string(), std::string("a b"), std::string("x\r\nJOIN #y"), std::string(201, 'a')})
        EXPECT_THROW(check_twitch_pass(bad), std::runtime_error) << bad;
    EXPECT_NO_THROW(check_kick_app_key("7a1dfb275fa7b8d47761"));
    // The key becomes a path segment in kick_push_target, so "/" or "?" in it would change the
    // address that is asked for.
    for (std::string bad : {std::string(), std::string("../x"), std::string("a?b=c"), std::string(65, 'a')})
        EXPECT_THROW(check_kick_app_key(bad), std::runtime_error) << bad;
    // A failure text never carries the secret.
    try {
        check_twitch_pass("sec ret");
        // Reached only when nothing was thrown; FAIL records the failure and returns from the
        // test.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).find("sec ret"), std::string::npos);
    }
}

TEST(KickLines, SubscriptionAndPingTexts) {
    // Compared as exact text, blanks after the colons and commas included, so building it with a
    // different JSON writer setting fails here. The chatroom number lands in the middle of the
    // channel name.
    EXPECT_EQ(kick_subscribe_text("4321"),
              R"({"event": "pusher:subscribe", "data": {"auth": "", "channel": "chatrooms.4321.v2"}})");
    EXPECT_EQ(kick_ping_text(), R"({"event": "pusher:ping", "data": {}})");
    EXPECT_EQ(kick_push_target("7a1dfb275fa7b8d47761"),
              "/app/7a1dfb275fa7b8d47761?protocol=7&client=js&version=8.4.0&flash=false");
}

TEST(KickLines, MessageTable) {
    // The chat event carries its data as a string that itself holds JSON, so a message is parsed
    // twice. Passing `inner` as a plain string lets dump() do the escaping, and lets a row supply
    // broken inner text inside a sound frame.
    auto chat = [](const std::string& inner) {
        return Json{{"event", KICK_CHAT_EVENT}, {"data", inner}, {"channel", "chatrooms.4321.v2"}}.dump();
    };
    struct Row {
        std::string frame;
        // Chat gives a value, Ignored an empty optional, and Fails an exception.
        enum { Chat, Ignored, Fails } want;
        std::string author, text;
    };
    // Forty levels of nesting, used once inside the data string and once in the frame itself.
    // Brackets inside a string do not count for the outer parse, so both parses need their own
    // depth limit.
    std::string deep = std::string(40, '[') + std::string(40, ']');
    // The event name decides first: another event is ignored without a look at its data, even when
    // that is "not even json". Once the event is chat, data must be a string holding a JSON
    // object, otherwise the call throws. Within that object the sender, name and content may each
    // be absent and become empty text.
    const Row rows[] = {
        {chat(R"({"id":"x","content":"hello there","sender":{"id":1,"username":"quill","slug":"quill"}})"), Row::Chat,
         "quill", "hello there"},
        {chat(R"({"content":"no sender"})"), Row::Chat, "", "no sender"},
        {chat(R"({"sender":{"slug":"s"},"content":"no name"})"), Row::Chat, "", "no name"},
        {chat(R"({"sender":{"username":"solo"}})"), Row::Chat, "solo", ""},
        {chat(R"({"sender":{"username":"u"},"content":"caf\u00e9 \"quoted\""})"), Row::Chat, "u", "caf\xC3\xA9 \"quoted\""},
        {R"({"event":"pusher:connection_established","data":"{\"socket_id\":\"1.2\"}"})", Row::Ignored, "", ""},
        {R"({"event":"pusher_internal:subscription_succeeded","data":"{}","channel":"chatrooms.4321.v2"})", Row::Ignored, "", ""},
        {R"({"event":"App\\Events\\MessageDeletedEvent","data":"not even json"})", Row::Ignored, "", ""},
        {R"({"event":"pusher:pong","data":{}})", Row::Ignored, "", ""},
        {R"({"data":"{}"})", Row::Ignored, "", ""},
        {R"({"event":5})", Row::Ignored, "", ""},
        {"not json", Row::Fails, "", ""},
        {"[1,2]", Row::Fails, "", ""},
        {"\"text\"", Row::Fails, "", ""},
        {Json{{"event", KICK_CHAT_EVENT}}.dump(), Row::Fails, "", ""},
        {Json{{"event", KICK_CHAT_EVENT}, {"data", Json::object()}}.dump(), Row::Fails, "", ""},
        {chat("not json"), Row::Fails, "", ""},
        {chat("[1]"), Row::Fails, "", ""},
        {chat(deep), Row::Fails, "", ""},
        {"{\"event\":" + deep + "}", Row::Fails, "", ""},
    };
    for (const auto& r : rows) {
        if (r.want == Row::Fails) {
            EXPECT_THROW(kick_message(r.frame), std::runtime_error) << r.frame;
            // There is no result to compare after a throw.
            continue;
        }
        std::optional<KickChat> got = kick_message(r.frame);
        ASSERT_EQ(got.has_value(), r.want == Row::Chat) << r.frame;
        if (got) {
            EXPECT_EQ(got->author, r.author) << r.frame;
            EXPECT_EQ(got->text, r.text) << r.frame;
        }
    }
}

TEST(PeerJson, DepthCountsOutsideStrings) {
    // The outer object, the array and the inner object make three levels.
    EXPECT_EQ(json_depth(R"({"a":[1,{"b":2}]})", 10), 3);
    EXPECT_EQ(json_depth(R"({"a":"[[[[{{{{"})", 10), 1);
    // The escaped quote does not close the string, so the brackets after it are still text.
    EXPECT_EQ(json_depth(R"({"a":"\"[[[["})", 10), 1);
    // The result is limit + 1, here 33, which tells the caller "too deep" without walking all
    // 100000 characters.
    EXPECT_EQ(json_depth(std::string(100000, '['), 32), 33);  // stops counting past the limit
    // The limit is inclusive: 32 levels parse, 33 throw.
    EXPECT_THROW(parse_peer_json(std::string(33, '[') + std::string(33, ']'), 32, "x"), std::runtime_error);
    EXPECT_NO_THROW(parse_peer_json(std::string(32, '[') + std::string(32, ']'), 32, "x"));
}

TEST(WssAddress, Parts) {
    WsAddress a = parse_wss_url("wss://irc-ws.chat.twitch.tv:443");
    EXPECT_EQ(a.host, "irc-ws.chat.twitch.tv");
    EXPECT_EQ(a.port, "443");
    // An address without a path gets "/", since a request needs a target.
    EXPECT_EQ(a.target, "/");
    a = parse_wss_url("wss://127.0.0.1:5555/app/k?protocol=7&client=js");
    EXPECT_EQ(a.host, "127.0.0.1");
    EXPECT_EQ(a.port, "5555");
    EXPECT_EQ(a.target, "/app/k?protocol=7&client=js");
    a = parse_wss_url("wss://[::1]:9/x");
    // The brackets only separate the IPv6 address from the port, so they are not part of the host.
    EXPECT_EQ(a.host, "::1");
    EXPECT_EQ(a.target, "/x");
    // A query straight after the host gets the "/" put in front of it.
    EXPECT_EQ(parse_wss_url("wss://h?q=1").target, "/?q=1");
    // Other schemes, an empty host, ports outside 1 to 65535, a user part, and blanks or line
    // breaks in the target are refused.
    for (const char* bad : {"ws://h/", "https://h/", "wss://", "wss://h:0/", "wss://h:99999/", "wss://h:x/",
                            "wss://user@h/", "wss://h/a b", "wss://h/a\r\nb"})
        EXPECT_THROW(parse_wss_url(bad), std::runtime_error) << bad;
}

namespace {

// `cfg` goes in as raw script text, so a test can choose its exact escapes. The second script
// after the data makes the reader find where the data really ends instead of taking everything up
// to the last brace.
std::string page_with(const Json& initial, const std::string& cfg) {
    return "<!DOCTYPE html><html><head><script>ytcfg.set(" + cfg + ");</script></head><body><script>var ytInitialData = " +
           initial.dump() + ";</script><script>var other = {\"x\":1};</script></body></html>";
}

// With the menu there are two continuations to choose from, TOP and ALL; without it only TOP
// exists. Json::array keeps the lists arrays where the nested braces could be read as an object.
Json live_chat_renderer(bool with_menu) {
    Json chat = {{"continuations", Json::array({{{"reloadContinuationData", {{"continuation", "TOP"}}}}})}};
    if (with_menu)
        chat["header"] = {{"liveChatHeaderRenderer",
                           {{"viewSelector",
                             {{"sortFilterSubMenuRenderer",
                               {{"subMenuItems",
                                 Json::array({{{"title", "Top chat"},
                                               {"continuation", {{"reloadContinuationData", {{"continuation", "TOP"}}}}}},
                                              {{"title", "Live chat"},
                                               {"continuation", {{"reloadContinuationData", {{"continuation", "ALL"}}}}}}})}}}}}}}};
    return {{"contents", {{"twoColumnWatchNextResults", {{"conversationBar", {{"liveChatRenderer", chat}}}}}}}};
}

}  // namespace

TEST(YouTubePage, FindsTheLiveChat) {
    const std::string cfg = R"({"INNERTUBE_API_KEY":"AIzaTest_key-1","INNERTUBE_CLIENT_VERSION":"2.20250101.01.00"})";
    auto start = youtube_chat_start(page_with(live_chat_renderer(true), cfg));
    ASSERT_TRUE(start);
    EXPECT_EQ(start->continuation, "ALL");  // the whole chat, not the top chat
    EXPECT_EQ(start->api_key, "AIzaTest_key-1");
    EXPECT_EQ(start->client_version, "2.20250101.01.00");

    // Without a menu the chat's own continuation is used. Without settings in the page the key is
    // empty, but the version still gets some value.
    start = youtube_chat_start(page_with(live_chat_renderer(false), "{}"));
    ASSERT_TRUE(start);
    EXPECT_EQ(start->continuation, "TOP");
    EXPECT_EQ(start->api_key, "");
    EXPECT_FALSE(start->client_version.empty());

    // A key or version that would change the request is not taken.
    start = youtube_chat_start(page_with(live_chat_renderer(false),
                                         R"({"INNERTUBE_API_KEY":"a&b=c","INNERTUBE_CLIENT_VERSION":"1\u0026x"})"));
    ASSERT_TRUE(start);
    EXPECT_EQ(start->api_key, "");
    EXPECT_EQ(start->client_version.find('&'), std::string::npos);

    // A channel page that is not live, or a page without data: no chat.
    EXPECT_FALSE(youtube_chat_start(page_with({{"contents", {{"tabs", Json::array()}}}}, "{}")));
    EXPECT_FALSE(youtube_chat_start("<html>nothing here</html>"));
    // Data that starts but never closes throws, unlike a page without any data, which just has no
    // chat.
    EXPECT_THROW(youtube_chat_start("<script>var ytInitialData = {\"a\": [1, 2</script>"), std::runtime_error);
    EXPECT_THROW(youtube_chat_start("var ytInitialData = {" + std::string(300, '[') + "};"), std::runtime_error);

    // Braces inside strings do not end the data early.
    Json tricky = live_chat_renderer(false);
    // The title follows the contents at the outermost level, so a scan that counted the "}" in it
    // would stop there and cut the JSON inside a string. The escaped quote checks that the scan
    // does not leave the string too soon.
    tricky["title"] = "a } in a \" title {";
    start = youtube_chat_start(page_with(tricky, "{}"));
    ASSERT_TRUE(start);
    EXPECT_EQ(start->continuation, "TOP");
}

TEST(YouTubeAnswer, ItemsContinuationAndWait) {
    auto item_of = [](const char* kind, const Json& renderer) {
        Json item = Json::object();
        item[kind] = renderer;
        return Json{{"addChatItemAction", {{"item", item}}}};
    };
    // Leaves authorName out of reach of no caller: it is always set here, so the item without an
    // author is built by hand below.
    auto text_item = [&](const std::string& author, const Json& runs) {
        Json r = Json::object();
        r["message"]["runs"] = runs;
        r["authorName"]["simpleText"] = author;
        r["id"] = "x";
        return item_of("liveChatTextMessageRenderer", r);
    };
    Json grin = Json::object();
    // An ordinary emoji carries the character itself as its id, and that is what goes into the
    // text, not the shortcut.
    grin["emoji"] = {{"emojiId", "\xF0\x9F\x98\x80"}, {"shortcuts", Json::array({":grinning:"})}};
    Json custom = Json::object();
    // The id of a custom emoji is no readable text, so its first shortcut is used: ":yt:", not
    // ":other:".
    custom["emoji"] = {{"emojiId", "UCx/abc"}, {"isCustomEmoji", true}, {"shortcuts", Json::array({":yt:", ":other:"})}};
    Json bare = Json::object();
    bare["emoji"] = {{"emojiId", "UCx/def"}, {"isCustomEmoji", true}};
    Json paid = Json::object();
    paid["message"]["runs"] = Json::array({Json{{"text", "paid"}}});
    paid["authorName"]["simpleText"] = "rich";
    Json anon = Json::object();
    anon["message"]["runs"] = Json::array({Json{{"text", "anon"}}});

    // Six actions go in and three items come out: the paid message, the membership item and the
    // deletion are passed over, and the rest keep their order.
    Json actions = Json::array();
    actions.push_back(text_item("alice", Json::array({Json{{"text", "hi "}}, grin, Json{{"text", " there"}}})));
    actions.push_back(item_of("liveChatPaidMessageRenderer", paid));
    actions.push_back(item_of("liveChatMembershipItemRenderer", Json::object()));
    actions.push_back(Json{{"markChatItemAsDeletedAction", {{"targetItemId", "x"}}}});
    actions.push_back(text_item("bob", Json::array({custom, bare})));
    actions.push_back(item_of("liveChatTextMessageRenderer", anon));
    Json answer = {{"responseContext", Json::object()},
                   {"continuationContents",
                    {{"liveChatContinuation",
                      {{"continuations", {{{"invalidationContinuationData", {{"continuation", "C2"}, {"timeoutMs", 2500}}}}}},
                       {"actions", actions}}}}}};
    YouTubeChatAnswer a = youtube_chat_answer(answer.dump());
    // Stops the test here on a wrong count, because the lines below index into the list.
    ASSERT_EQ(a.items.size(), 3u);
    EXPECT_EQ(a.items[0].author, "alice");
    EXPECT_EQ(a.items[0].text, "hi \xF0\x9F\x98\x80 there");
    EXPECT_EQ(a.items[1].author, "bob");
    EXPECT_EQ(a.items[1].text, ":yt:");  // a custom emoji without a shortcut gives nothing
    EXPECT_EQ(a.items[2].author, "");
    EXPECT_EQ(a.items[2].text, "anon");
    EXPECT_EQ(a.continuation, "C2");
    // timeoutMs is in milliseconds and delay in seconds: 2500 becomes 2.5.
    EXPECT_DOUBLE_EQ(a.delay, 2.5);

    struct Wait {
        Json data;
        double delay;
    };
    // The wait is kept between 1 and 30 seconds: 10 ms is raised to 1.0 and 600000 ms is cut to
    // 30.0. Without a timeout it is 5.0.
    for (const Wait& w : {Wait{{{"timedContinuationData", {{"continuation", "c"}, {"timeoutMs", 10}}}}, 1.0},
                          Wait{{{"timedContinuationData", {{"continuation", "c"}, {"timeoutMs", 600000}}}}, 30.0},
                          Wait{{{"timedContinuationData", {{"continuation", "c"}}}}, 5.0}}) {
        Json ans = {{"continuationContents", {{"liveChatContinuation", {{"continuations", {w.data}}}}}}};
        EXPECT_DOUBLE_EQ(youtube_chat_answer(ans.dump()).delay, w.delay) << ans;
    }

    // The end of the chat: no continuation, or no chat at all.
    EXPECT_FALSE(youtube_chat_answer(R"({"continuationContents":{"liveChatContinuation":{"actions":[]}}})").continuation);
    // An empty continuation is the signal that the chat is over, so it must stay distinct from the
    // exceptions below for an answer that is not a JSON object.
    EXPECT_FALSE(youtube_chat_answer(R"({"responseContext":{}})").continuation);
    EXPECT_THROW(youtube_chat_answer("<html>"), std::runtime_error);
    EXPECT_THROW(youtube_chat_answer("[]"), std::runtime_error);
}

TEST(YouTubeAnswer, RequestBody) {
    YouTubeChatStart s{"ALL", "k", "2.1"};
    // Parsed again rather than compared as text, so the order of the keys does not matter.
    Json body = Json::parse(youtube_chat_request(s, "C9"));
    EXPECT_EQ(body["context"]["client"]["clientName"], "WEB");
    EXPECT_EQ(body["context"]["client"]["clientVersion"], "2.1");
    // The continuation comes from the second argument, not from the "ALL" in the start data, since
    // it changes with each answer.
    EXPECT_EQ(body["continuation"], "C9");
}
