/*
 * Checks how pasted and stored channel links are read. detect_platform turns a pasted link into a
 * platform, a name and one uniform URL, or throws InputError with a fixed message. kick_channel_of
 * takes a stored URL and gives the Kick channel name or nothing. Each test runs a table through
 * one of the two functions and names the input on a mismatch, so a new form of link needs only a
 * new row.
 */
#include <gtest/gtest.h>

#include <optional>

#include "varnick/config/channel_link.hpp"
#include "varnick/errors.hpp"

using namespace varnick;

// Twitch and Kick names come out in lower case, YouTube names keep their case. A name ends at the
// first character its platform does not take: River-Moth gives "river" on Twitch but stays whole
// on Kick. A video id is exactly 11 characters, so Qm7-rT_x2ZeK loses its K.
TEST(ChannelLink, RecognisedLinks) {
    struct Case { const char* in; const char* platform; const char* name; const char* url; };
    const Case cases[] = {
        {"  twitch.tv/Rivermoth_77\n", "twitch", "rivermoth_77", "https://www.twitch.tv/rivermoth_77"},
        {"http://m.twitch.tv/Rivermoth_77/videos?filter=all", "twitch", "rivermoth_77", "https://www.twitch.tv/rivermoth_77"},
        {"https://twitch.tv/River-Moth", "twitch", "river", "https://www.twitch.tv/river"},
        {"https://www.twitch.tv/abc#frag", "twitch", "abc", "https://www.twitch.tv/abc"},
        {"www.kick.com/River-Moth", "kick", "river-moth", "https://kick.com/river-moth"},
        {"https://kick.com/some_one?x", "kick", "some_one", "https://kick.com/some_one"},
        {"https://www.youtube.com/@Quill.Harbor/streams", "youtube", "@Quill.Harbor", "https://www.youtube.com/@Quill.Harbor/live"},
        {"m.youtube.com/c/QuillHarbor", "youtube", "QuillHarbor", "https://www.youtube.com/c/QuillHarbor/live"},
        {"https://www.youtube.com/channel/UCq7Lx_Vb-Ne3PmZr8TkWa2Q", "youtube", "UCq7Lx_Vb-Ne3PmZr8TkWa2Q",
         "https://www.youtube.com/channel/UCq7Lx_Vb-Ne3PmZr8TkWa2Q/live"},
        {"youtu.be/Qm7-rT_x2ZeK?t=42", "youtube", "Qm7-rT_x2Ze", "https://www.youtube.com/watch?v=Qm7-rT_x2Ze"},
        {"https://www.youtube.com/live/Qm7-rT_x2Ze", "youtube", "Qm7-rT_x2Ze", "https://www.youtube.com/watch?v=Qm7-rT_x2Ze"},
        {"http://youtube.com/watch?v=Qm7-rT_x2Ze&t=1", "youtube", "Qm7-rT_x2Ze", "https://www.youtube.com/watch?v=Qm7-rT_x2Ze"},
        {"https://m.youtube.com/@quill.harbor", "youtube", "@quill.harbor", "https://www.youtube.com/@quill.harbor/live"},
        // Unicode white space at the ends, as copied from a page or a chat app:
        // no-break space, ideographic space, em space, line separator.
        {"\xC2\xA0twitch.tv/Rivermoth_77", "twitch", "rivermoth_77", "https://www.twitch.tv/rivermoth_77"},
        {"\xE3\x80\x80https://kick.com/some_one\xE3\x80\x80", "kick", "some_one", "https://kick.com/some_one"},
        {" \xE2\x80\x83\t\xE2\x80\xA8youtu.be/Qm7-rT_x2Ze\xC2\xA0\n", "youtube", "Qm7-rT_x2Ze",
         "https://www.youtube.com/watch?v=Qm7-rT_x2Ze"},
    };
    for (const auto& c : cases) {
        ChannelLink l = detect_platform(c.in);
        EXPECT_EQ(l.platform, c.platform) << c.in;
        EXPECT_EQ(l.name, c.name) << c.in;
        EXPECT_EQ(l.url, c.url) << c.in;
    }
}

// Scheme and host are matched with their case, although names may contain capitals. The host must
// end where the known name ends, and "v" must be the first parameter of a watch link.
TEST(ChannelLink, RefusedLinks) {
    const char* refused[] = {
        "https://m.kick.com/rivermoth",
        "https://www.youtube.com/watch?v=Qm7-rT",
        "HTTPS://twitch.tv/rivermoth",
        "https://Twitch.tv/rivermoth",
        "twitch.tv/ rivermoth",
        "",
        "   ",
        "https://www.youtube.com/@",
        "https://www.youtube.com/user/abc",
        "https://www.youtube.com/watch?x=1&v=Qm7-rT_x2Ze",
        "https://evil.example/twitch.tv/abc",
        "https://twitch.tv.evil.example/abc",
        "ftp://twitch.tv/abc",
        "https://youtu.be/",
        "twitch.tv/\xC2\xA0rivermoth",        // white space inside stays
        "\xE2\x80\x8Btwitch.tv/rivermoth",    // a zero-width space is not white space
    };
    for (const char* in : refused) {
        try {
            // Returning at all is the failure here; an exception of another type is not caught and
            // fails the test as well.
            detect_platform(in);
            ADD_FAILURE() << "accepted: " << in;
        } catch (const InputError& e) {
            EXPECT_STREQ(e.what(), "Paste a Twitch, Kick or YouTube channel link");
        }
    }
}

// A stored link that is not a Kick channel gives nullopt and no exception, unlike detect_platform.
// The name is put in lower case and ends at a slash or question mark.
TEST(ChannelLink, KickChannelOfAStoredLink) {
    struct Case {
        std::string url;
        std::optional<std::string> name;
    };
    std::vector<Case> cases = {
        {"https://kick.com/quill", "quill"},
        {"https://www.kick.com/Quill_Harbor-2/", "quill_harbor-2"},
        {"http://kick.com/quill?ref=x", "quill"},
        {"https://kick.com/quill/videos", "quill"},
        {"https://kick.com/", std::nullopt},
        {"https://kick.com.evil.example/quill", std::nullopt},
        {"https://kick.com/../etc", std::nullopt},
        {"https://twitch.tv/quill", std::nullopt},
    };
    // Two optionals are compared, so an empty name would not pass for nullopt.
    for (const Case& c : cases) EXPECT_EQ(kick_channel_of(c.url), c.name) << c.url;
}
