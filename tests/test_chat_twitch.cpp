// Twitch chat against a local secure-websocket peer (another implementation)
// over TLS with the test CA.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/chat_support.hpp"
#include "tests/support/local_server.hpp"
#include "tests/support/ws_peer.hpp"
#include "varnick/chat/wss.hpp"
#include "varnick/detector/chat_spikes.hpp"
#include "varnick/platform/fd.hpp"
#include "varnick/platform/http.hpp"

using namespace varnick;
using namespace varnick::test;

namespace {

// What the peer must receive first from a reader of quill_harbor, one websocket message per entry
// and in this order. Tests compare it with everything the peer got, so an extra, missing or
// reordered login message fails them.
const std::vector<std::string> LOGIN = {"CAP REQ :twitch.tv/tags", "PASS QUARTZLEAF", "NICK justinfan90000",
                                        "JOIN #quill_harbor"};

struct TwitchFixture : ChatFixture {
    std::shared_ptr<ChatReader> reader(const std::string& name = "quill_harbor") {
        // The name goes into both the record and the URL unchecked, which lets a test build a
        // reader for a name that must be refused.
        return make_reader(channel_record(name, "twitch", "https://www.twitch.tv/" + name));
    }
};

// A TCP port on 127.0.0.1 that takes connections and never answers.
struct SilentListener {
    UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port = 0;
    UniqueFd accepted;
    // Port 0 in the zeroed address makes the kernel choose a free port, and getsockname reads it
    // back. The || chain keeps the needed order of bind, listen, getsockname and stops at the
    // first failure. Once listen has succeeded the kernel completes TCP connections by itself, so
    // a client gets as far as waiting for a TLS answer.
    SilentListener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 4) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen");
        port = ntohs(a.sin_port);
    }
    // Returns false if no client arrives within the given seconds. The accepted socket is kept in
    // the member: closing it would show the client a disconnect instead of silence.
    bool accept_one(double seconds) {
        if (wait_readable(fd.get(), -1, seconds) != 1) return false;
        accepted.reset(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return accepted.valid();
    }
};

}  // namespace

TEST_F(TwitchFixture, LogsInAnswersOnePingAndHandsOnChatLines) {
    REQUIRE_WS_PEER();
    WsPeer peer;
    set_endpoint("twitch_chat", peer.url());
    // Counted while the peer is already running, because the peer is still alive when the count is
    // compared at the end.
    size_t fds_before = open_fds();
    auto r = reader();
    r->start();
    EXPECT_EQ(peer.expect("open")["path"], "/");
    for (const auto& want : LOGIN) EXPECT_EQ(peer.expect("text")["data"], want);
    ASSERT_TRUE(wait_connected(*r));

    peer.send("PING :tmi.twitch.tv\r\n");
    const std::string tags = "@badge-info=;badges=;color=#1E90FF;display-name=Alice;emotes=;id=9;room-id=1;"
                             "tmi-sent-ts=1700000000000;user-id=2;user-type=";
    // One websocket message carries several IRC lines, so the reader has to split them itself.
    // Only the two PRIVMSG lines may reach the inbox, one with tags and one without. The text "hi
    // : there" shows that a later " :" belongs to the message and does not split it again.
    peer.send(":tmi.twitch.tv CAP * ACK :twitch.tv/tags\r\n"
              ":tmi.twitch.tv 001 justinfan90000 :Welcome, GLHF!\r\n"
              ":tmi.twitch.tv 376 justinfan90000 :>\r\n"
              ":justinfan90000!justinfan90000@justinfan90000.tmi.twitch.tv JOIN #quill_harbor\r\n"
              "@emote-only=0;room-id=1 :tmi.twitch.tv ROOMSTATE #quill_harbor\r\n" +
              tags + " :alice!alice@alice.tmi.twitch.tv PRIVMSG #quill_harbor :hi : there\r\n" +
              ":bob!bob@bob.tmi.twitch.tv PRIVMSG #quill_harbor :second line\r\n");
    // Both messages must have arrived before the clock moves, or they could be stamped
    // 1700000001.25 instead of 1700000000.
    ASSERT_TRUE(inbox.wait_count(2));
    clock.set(1700000001.25);
    // An empty text after " :" is still a message, while dave's line has no " :" and is dropped.
    // That makes 2 + 2 = 4 messages in the inbox, not 5.
    peer.send(":carol!carol@carol.tmi.twitch.tv PRIVMSG #quill_harbor :\r\n"
              ":dave!dave@dave.tmi.twitch.tv PRIVMSG #quill_harbor no separator\r\n"
              ":erin!erin@erin.tmi.twitch.tv PRIVMSG #quill_harbor :caf\xC3\xA9 \xF0\x9F\x98\x80\r\n");
    ASSERT_TRUE(inbox.wait_count(4));
    EXPECT_EQ(inbox.all(), (std::vector<ChatMsg>{{1700000000.0, "alice", "hi : there"},
                                                 {1700000000.0, "bob", "second line"},
                                                 {1700000001.25, "carol", ""},
                                                 {1700000001.25, "erin", "caf\xC3\xA9 \xF0\x9F\x98\x80"}}));

    stop_and_measure(r);
    // The texts are compared only after the peer has seen the close, when nothing more can arrive
    // on this connection. Code 1000 is the normal websocket closure.
    Json closed = peer.expect("closed");
    EXPECT_EQ(closed["code"], 1000);
    std::vector<std::string> want = LOGIN;
    want.push_back("PONG :tmi.twitch.tv");  // exactly one, and nothing else was sent
    EXPECT_EQ(peer.texts(), want);
    EXPECT_TRUE(env.chat_lines().empty());
    EXPECT_TRUE(pauses.all().empty());
    EXPECT_EQ(fds_settle_to(fds_before), fds_before);
}

TEST_F(TwitchFixture, ABinaryMessageACloseOrABreakFailsTheAttempt) {
    REQUIRE_WS_PEER();
    WsPeer peer;
    set_endpoint("twitch_chat", peer.url());
    struct Row {
        Json cmd;
        std::string line;
    };
    // Each row is a command to the peer and the log line it must cause. The line break in the
    // close reason has to come out as visible backslash sequences, so that the server's text
    // cannot start a log line of its own. The long text is one byte over the limit.
    const Row rows[] = {
        {{{"cmd", "binary"}, {"hex", "00ff"}}, "chat quill_harbor: the chat server sent a binary message"},
        {{{"cmd", "close"}, {"code", 4000}, {"reason", "bye\r\nforged line"}},
         "chat quill_harbor: the server closed the connection (code 4000: bye\\r\\nforged line)"},
        {{{"cmd", "drop"}}, "chat quill_harbor: receive failed: "},
        // The cause itself, not the error of the TLS shutdown that follows it.
        {{{"cmd", "send"}, {"text", std::string(WS_MAX_MESSAGE + 1, 'x')}},
         "chat quill_harbor: the server sent a message larger than 1048576 bytes"},
        {{{"cmd", "raw_text"}, {"hex", "68c328"}},
         "chat quill_harbor: the server sent a text message that is not valid UTF-8"},
    };
    // One peer serves all rows, so this running number goes from 1 to 5 across them.
    int conn = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cmd.dump());
        env.clear_log();
        pauses.clear();
        auto r = reader();
        r->start();
        ASSERT_TRUE(fail_connection(*r, peer, row.cmd, ++conn));
        std::vector<std::string> lines = env.chat_lines();
        ASSERT_EQ(lines.size(), 1u);
        // A row ending in ": " gives only the start of the line, as the rest is an error text that
        // can vary. rfind at position 0 yields 0 only if the line begins with the row's text.
        if (row.line.ends_with(": ")) EXPECT_EQ(lines[0].rfind(row.line, 0), 0u) << lines[0];
        else EXPECT_EQ(lines[0], row.line);
        // Each row has a new reader, so each failure is that reader's first and is followed by a
        // pause of 3.
        EXPECT_EQ(pauses.all(), std::vector<double>{3});
        stop_and_measure(r);
        peer.expect("closed");
    }
}

TEST_F(TwitchFixture, AfterSixQuietMinutesItPingsAndASilentServerFailsTheAttempt) {
    REQUIRE_WS_PEER();
    WsPeer peer;
    set_endpoint("twitch_chat", peer.url());
    // Must equal the fixture clock's starting value, since all the steps below are offsets from
    // it.
    const double t0 = 1700000000.0;
    auto r = reader();
    r->start();
    peer.expect("open");
    // Takes the login messages off the peer's events, so that the next "text" expected is the
    // PING.
    for (size_t i = 0; i < LOGIN.size(); ++i) peer.expect("text");
    ASSERT_TRUE(wait_connected(*r));

    // Six minutes and a second without a message: one PING, which the
    // server answers; 16 s later the connection still holds.
    clock.set(t0 + 361);
    EXPECT_EQ(peer.expect("text")["data"], "PING :tmi.twitch.tv");
    peer.send("PONG :tmi.twitch.tv\r\n");
    // This chat line follows the PONG on the same connection, so its arrival in the inbox shows
    // that the PONG was read too. Only then may the clock move on. At t0 + 377, 16 s after the
    // PING, an unanswered one would be past the 15 s limit.
    peer.send(":alice!alice@alice.tmi.twitch.tv PRIVMSG #quill_harbor :one\r\n");
    ASSERT_TRUE(inbox.wait_count(1));
    clock.set(t0 + 377);
    peer.send(":alice!alice@alice.tmi.twitch.tv PRIVMSG #quill_harbor :two\r\n");
    ASSERT_TRUE(inbox.wait_count(2));
    EXPECT_TRUE(r->connected());

    // Six minutes after that message the server has gone silent: more than
    // 15 s after the next PING the attempt fails.
    clock.set(t0 + 738);
    // 738 - 377 = 361 s of silence, just over six minutes. The PING must be seen before the clock
    // moves again, because the 15 s count from it: 753.5 - 738 = 15.5.
    EXPECT_EQ(peer.expect("text")["data"], "PING :tmi.twitch.tv");
    clock.set(t0 + 753.5);
    ASSERT_TRUE(pauses.wait_count(1));
    EXPECT_FALSE(r->connected());
    EXPECT_EQ(env.chat_lines(), std::vector<std::string>{"chat quill_harbor: the chat server sent nothing for 6 "
                                                         "minutes and did not answer a PING within 15 seconds"});
    peer.expect("closed");
    std::vector<std::string> want = LOGIN;
    want.insert(want.end(), 2, "PING :tmi.twitch.tv");
    EXPECT_EQ(peer.texts(), want);
    stop_and_measure(r);
}

TEST_F(TwitchFixture, HugeMessagesLeaveOnlyTheirStartInTheDetector) {
    REQUIRE_WS_PEER();
    WsPeer peer;
    set_endpoint("twitch_chat", peer.url());
    ChatSpikes spikes([] { return 3.0; }, [](const Json&) {}, clock.fn());
    auto r = keep(std::make_shared<ChatReader>(
        channel_record("quill_harbor", "twitch"),
        [&](double t, std::string_view a, std::string_view x) {
            // The detector is fed before the inbox, so once the inbox holds all the messages the
            // detector has them as well.
            spikes.add(t, a, x);
            inbox.fn()(t, a, x);
        },
        *env.settings, hooks(pauses.fn(), {}, clock.fn())));
    r->start();
    peer.expect("open");
    ASSERT_TRUE(wait_connected(*r));
    // Lines of 1,000,000 bytes: "message K " and then "pog " to the end.
    const int count = 8;
    peer.command({{"cmd", "huge"}, {"count", count}, {"size", 1000000}, {"channel", "quill_harbor"}});
    EXPECT_EQ(peer.expect("flooded", 60)["sent"], count);
    ASSERT_TRUE(inbox.wait_count(count, 60));
    // The margin below 1,000,000 leaves room for the part of the line in front of the text.
    for (const ChatMsg& m : inbox.all()) EXPECT_GT(m.text.size(), 990000u);  // handed on whole
    // The detector keeps 500 code points of each: a few kilobytes in all.
    EXPECT_LE(spikes.text_bytes(), count * 1024u);
    // "message K " and 122 times "pog ", then the cut: "po".
    EXPECT_EQ(spikes.top_words(1700000000, 1700000001), (std::vector<std::string>{"message", "pog", "po"}));
    stop_and_measure(r);
}

TEST_F(TwitchFixture, AnUntrustedCertificateIsRefused) {
    REQUIRE_WS_PEER();
    WsPeer peer({.untrusted_cert = true});
    set_endpoint("twitch_chat", peer.url());
    auto r = reader();
    r->start();
    // The recorded pause marks the end of the failed attempt, so its log line can be read from
    // here on.
    ASSERT_TRUE(pauses.wait_count(1));
    std::vector<std::string> lines = env.chat_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("certificate verify failed"), std::string::npos) << lines[0];
    stop_and_measure(r);
    // Asked after the reader has stopped, so no further attempt can produce the event. The
    // expected exception is the wait running out.
    EXPECT_THROW(peer.expect("upgrade", 0.5), std::runtime_error);  // nothing reached the websocket layer
}

TEST_F(TwitchFixture, ACertificateForAnotherNameIsRefused) {
    REQUIRE_WS_PEER();
    {
        // Signed by the trusted CA, but for "chat.example.invalid" only.
        WsPeer peer({.other_name_cert = true});
        set_endpoint("twitch_chat", peer.url());
        auto r = reader();
        r->start();
        ASSERT_TRUE(pauses.wait_count(1));
        stop_and_measure(r);
        ASSERT_EQ(env.chat_lines().size(), 1u);
        EXPECT_NE(env.chat_lines()[0].find("certificate verify failed"), std::string::npos) << env.chat_lines()[0];
        EXPECT_THROW(peer.expect("upgrade", 0.3), std::runtime_error);
    }
    // The test certificate names 127.0.0.1 and localhost: through the name
    // "localhost" it is taken.
    env.clear_log();
    // Without this the pause recorded for the refused certificate would still be in the list.
    pauses.clear();
    WsPeer peer;
    set_endpoint("twitch_chat", "wss://localhost:" + std::to_string(peer.port()));
    auto r = reader();
    r->start();
    peer.expect("open");
    ASSERT_TRUE(wait_connected(*r));
    stop_and_measure(r);
    EXPECT_TRUE(env.chat_lines().empty());
}

TEST_F(TwitchFixture, UnsafeNamesAndPasswordsAreRefusedBeforeAnythingIsSent) {
    REQUIRE_WS_PEER();
    WsPeer peer;
    set_endpoint("twitch_chat", peer.url());
    // These cover a line break, path characters, 26 letters, a capital and the empty name. With
    // the line break let through, the text after it would become an IRC command of its own.
    const std::string names[] = {"quill\r\nPRIVMSG #other :hi", "../quill", std::string(26, 'a'), "Quill", ""};
    for (const auto& name : names) {
        env.clear_log();
        pauses.clear();
        auto r = reader(name);
        r->start();
        ASSERT_TRUE(pauses.wait_count(1)) << name;
        stop_and_measure(r);
        std::vector<std::string> lines = env.chat_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(": not a Twitch channel name"), std::string::npos) << lines[0];
        // The refused name is quoted in the log line, so its carriage return must not appear there
        // raw.
        EXPECT_EQ(lines[0].find('\r'), std::string::npos);
    }
    env.clear_log();
    pauses.clear();
    // A line break in the password would likewise add a command to the login. The expected log
    // line names the setting but not its value.
    env.settings->update({{"twitch_chat_pass", "x\r\nJOIN #elsewhere"}});
    auto r = reader();
    r->start();
    ASSERT_TRUE(pauses.wait_count(1));
    stop_and_measure(r);
    ASSERT_EQ(env.chat_lines().size(), 1u);
    EXPECT_EQ(env.chat_lines()[0], "chat quill_harbor: the setting twitch_chat_pass is not usable "
                                   "(1 to 200 visible ASCII characters)");
    // A single check covers all the refused attempts above, as they all pointed at this peer.
    EXPECT_THROW(peer.expect("upgrade", 0.3), std::runtime_error);

    // The password is the setting, read at each attempt.
    env.settings->update({{"twitch_chat_pass", "oauth:other"}});
    // The log is deliberately not cleared here: the one line counted below is still the refusal of
    // the earlier password.
    pauses.clear();
    r = reader();
    r->start();
    peer.expect("open");
    // Skips the CAP REQ message, which comes before PASS.
    peer.expect("text");
    EXPECT_EQ(peer.expect("text")["data"], "PASS oauth:other");
    ASSERT_TRUE(wait_connected(*r));
    stop_and_measure(r);
    EXPECT_EQ(env.chat_lines().size(), 1u);  // the password never reaches the log
    EXPECT_EQ(read_text(env.dir / "app.log").find("oauth:other"), std::string::npos);
}

TEST_F(TwitchFixture, AnUnreachableServerFailsTheAttempt) {
    // Binding first yields a port number that was free a moment ago. Closing the socket then makes
    // a connection to it fail at once instead of hanging.
    SilentListener closed_port;
    int port = closed_port.port;
    closed_port.fd.reset();  // nothing listens there now
    set_endpoint("twitch_chat", "wss://127.0.0.1:" + std::to_string(port));
    auto r = reader();
    r->start();
    ASSERT_TRUE(pauses.wait_count(1));
    stop_and_measure(r);
    ASSERT_EQ(env.chat_lines().size(), 1u);
    // Only the start is compared, because the port differs from run to run.
    EXPECT_EQ(env.chat_lines()[0].rfind("chat quill_harbor: cannot connect to 127.0.0.1:", 0), 0u);
}

TEST_F(TwitchFixture, ConcurrencyStopEndsTheThreadInEveryState) {
    REQUIRE_WS_PEER();
    // While the TLS handshake waits for a server that never answers.
    {
        SilentListener silent;
        set_endpoint("twitch_chat", "wss://127.0.0.1:" + std::to_string(silent.port));
        size_t fds_before = open_fds();
        auto r = reader();
        r->start();
        // An accepted connection shows that the reader has got past TCP and now depends on an
        // answer that will not come.
        ASSERT_TRUE(silent.accept_one(10));
        stop_and_measure(r);
        // A stop is not a failed attempt, so it must leave neither a log line nor a pause.
        EXPECT_TRUE(env.chat_lines().empty());
        EXPECT_TRUE(pauses.all().empty());
        // This socket was opened after the count was taken and would otherwise make the comparison
        // fail.
        silent.accepted.reset();
        EXPECT_EQ(fds_settle_to(fds_before), fds_before);
    }
    // While the websocket upgrade is held by the server.
    {
        WsPeer stalled({.stall = 30});
        set_endpoint("twitch_chat", stalled.url());
        auto r = reader();
        r->start();
        // The upgrade request arrives only once TLS is established, so the stop hits the next
        // stage of connecting.
        stalled.expect("upgrade");
        stop_and_measure(r);
        // The helper also gives up the caller's reference, so r must not be used after it.
        EXPECT_FALSE(r);
    }
    WsPeer peer;
    set_endpoint("twitch_chat", peer.url());
    // While receiving in a quiet chat.
    {
        auto r = reader();
        r->start();
        peer.expect("open");
        ASSERT_TRUE(wait_connected(*r));
        stop_and_measure(r);
        EXPECT_EQ(peer.expect("closed")["code"], 1000);
    }
    // During a pause, with the real timed wait.
    {
        // Built without the hooks that reader() passes in, so the pause is a real wait that the
        // stop has to interrupt, not a recorded number.
        auto r = keep(std::make_shared<ChatReader>(channel_record("quill_harbor", "twitch"), inbox.fn(), *env.settings));
        r->start();
        peer.expect("open");
        ASSERT_TRUE(wait_connected(*r));
        peer.command({{"cmd", "binary"}, {"hex", "01"}});
        // The log line tells that the attempt has failed. pauses cannot be used for this, since
        // nothing records into it here.
        eventually([&] { return !env.chat_lines().empty(); }, 10);
        ASSERT_EQ(env.chat_lines().size(), 1u);
        stop_and_measure(r);
        EXPECT_EQ(env.chat_lines().size(), 1u);  // no line for the stop
    }
    // None of the connections carried a chat line, so no state on the way to a stop may have
    // handed one on.
    EXPECT_TRUE(inbox.all().empty());
}
