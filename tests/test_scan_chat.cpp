// Chat replay counts: words of a message, counting per second and per slot,
// and the live-chat file that yt-dlp writes for a past broadcast.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/test_support.hpp"
#include "varnick/scanner/chat_replay.hpp"
#include "varnick/util/text.hpp"

using namespace varnick;
using namespace varnick::test;
namespace fs = std::filesystem;

namespace {

using Words = std::vector<std::string>;

ChatMessage msg(double t, const char* text) { return ChatMessage{t, std::string(text)}; }

ChatCounts count(const std::vector<ChatMessage>& messages, double start, size_t secs) {
    ChatCounter c(start, secs);
    for (const ChatMessage& m : messages) c.add(m);
    return c.result();
}

// One line of the live-chat file: a replayed text message at `ms`.
std::string text_line(const std::string& ms, const std::string& runs) {
    return R"({"clickTrackingParams": "CAEQl98BIhMIx", "replayChatItemAction": {"actions": [{"addChatItemAction": )"
           R"({"item": {"liveChatTextMessageRenderer": {"message": {"runs": )" +
           runs +
           R"(}, "authorName": {"simpleText": "viewer"}, "authorPhoto": {"thumbnails": [{"url": "https://yt3.example/a", )"
           R"("width": 32, "height": 32}]}, "id": "ChwKGkNPbnE0", "timestampUsec": "1680000000000000", )"
           R"("authorExternalChannelId": "UCx", "timestampText": {"simpleText": "2:05"}}}, "clientId": "CO1"}}], )"
           R"("videoOffsetTimeMsec": ")" +
           ms + R"("}})";
}

// A hand-made live-chat file in the shape yt-dlp writes: one action a line.
std::string live_chat_fixture() {
    std::string f;
    auto line = [&](const std::string& l) { f += l + "\n"; };
    line(text_line("99000", R"([{"text": "too early"}])"));
    line(text_line("125300", R"([{"text": "LOL lol"}])"));
    line(text_line("126000", R"([{"text": "lol!!"}])"));
    line(text_line("127100", R"([{"text": "what lol"}])"));
    line(text_line("128000", R"([{"text": "a b"}])"));
    line(text_line("129900", R"([{"text": "What?"}])"));
    // A paid message and a ticker item are no plain text messages.
    line(R"({"replayChatItemAction": {"actions": [{"addChatItemAction": {"item": {"liveChatPaidMessageRenderer": )"
         R"({"message": {"runs": [{"text": "paid words"}]}, "purchaseAmountText": {"simpleText": "$5.00"}}}}}], )"
         R"("videoOffsetTimeMsec": "130000"}})");
    line(R"({"replayChatItemAction": {"actions": [{"addLiveChatTickerItemAction": {"item": )"
         R"({"liveChatTickerPaidMessageItemRenderer": {"id": "t1"}}, "durationSec": "10"}}], )"
         R"("videoOffsetTimeMsec": "130500"}})");
    // Two actions on one line: a text message and a membership item.
    line(R"({"replayChatItemAction": {"actions": [{"addChatItemAction": {"item": {"liveChatTextMessageRenderer": )"
         R"({"message": {"runs": [{"text": "gg wp"}]}}}}}, {"addChatItemAction": {"item": )"
         R"({"liveChatMembershipItemRenderer": {"headerSubtext": {"runs": [{"text": "Welcome"}]}}}}}], )"
         R"("videoOffsetTimeMsec": "131000"}})");
    // An emoji between two runs of text separates them.
    line(text_line("132000", R"([{"text": "pog"}, {"emoji": {"emojiId": "\ud83d\ude02", "shortcuts": [":joy:"], )"
                             R"("image": {"thumbnails": []}}}, {"text": "pog champ"}])"));
    line(text_line("133000", R"([{"emoji": {"emojiId": "UCx/abc", "shortcuts": [":_custom:"], "isCustomEmoji": true}}])"));
    line(R"({"replayChatItemAction": {"actio)");  // cut short
    line(R"({"replayChatItemAction": {"actions": [{"addChatItemAction": {"item": {"liveChatTextMessageRenderer": )"
         R"({"message": {"runs": [{"text": "no time at all"}]}}}}}]}})");
    line(text_line("141000", R"([{"text": "\u00c7A VA? \u00e7a va"}])"));
    line(text_line("160500", R"([{"text": "past the section"}])"));
    line(text_line("175000", R"([{"text": "past the end"}])"));
    return f;
}

}  // namespace

TEST(ScanChat, WordsOfAMessage) {
    struct Case {
        const char* text;
        Words want;
    };
    const Case cases[] = {
        {"LOL lol", {"lol"}},                          // a repeated word once
        {"lol!!", {"lol!!"}},                          // "!" and "?" belong to words
        {"what lol", {"what", "lol"}},
        {"a b", {}},                                   // single characters are no words
        {"What?", {"what?"}},
        {"I can't", {"can't"}},
        {"gg, wp. gg", {"gg", "wp"}},
        {"x_y 42", {"x_y", "42"}},
        {"pog\xF0\x9F\x98\x82pog", {"pog"}},           // an emoji separates words
        {"\xC3\x87" "A VA", {"\xC3\xA7" "a", "va"}},   // ÇA VA: Unicode lower case
        {"\xE6\x97\xA5\xE6\x9C\xAC ok", {"\xE6\x97\xA5\xE6\x9C\xAC", "ok"}},  // letters of any script
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(chat_words(c.text), c.want) << c.text;
}

TEST(ScanChat, MessagesCountInTheirSecondAndSlot) {
    ChatCounts r = count({msg(100.0, "first"), msg(159.99, "last"), msg(160.0, "dropped"), msg(99.5, "early"),
                          ChatMessage{std::nullopt, std::string("no time")}, ChatMessage{140.2, std::nullopt}},
                         100.0, 60);
    ASSERT_EQ(r.counts.size(), 60u);
    EXPECT_EQ(r.counts[0], 2);   // 100.0, and 99.5 (-0.5 truncates to 0)
    EXPECT_EQ(r.counts[59], 1);  // 159.99
    EXPECT_EQ(r.counts[40], 1);  // a message without text still counts
    double total = 0;
    for (double v : r.counts) total += v;
    EXPECT_EQ(total, 4);
    const SlotWords want = {{90, {"early"}}, {100, {"first"}}, {140, {}}, {150, {"last"}}};
    EXPECT_EQ(r.top, want);
}

TEST(ScanChat, SlotWordsCountMessagesAndKeepTies) {
    ChatCounts r = count({msg(121, "LOL lol"), msg(122, "lol!!"), msg(123, "what lol"), msg(124, "a b"),
                          msg(125, "What?")},
                         100, 60);
    EXPECT_EQ(r.top.at(120), (Words{"lol", "lol!!", "what", "what?"}));

    // More than five distinct words: the five used by most messages; "four"
    // and "seven" tie and keep the order in which they were first counted.
    ChatCounts many = count({msg(10, "one two three four five six seven"), msg(11, "seven six"), msg(12, "six"),
                             msg(13, "four")},
                            0, 30);
    EXPECT_EQ(many.top.at(10), (Words{"six", "four", "seven", "one", "two"}));

    ChatCounts empty = count({}, 0, 25);
    EXPECT_EQ(empty.counts, Signal(25, 0.0));
    EXPECT_TRUE(empty.top.empty());
}

TEST(ScanChat, LiveChatFileThroughTheReplaySource) {
    TempDir dir;
    const fs::path file = dir / "vod.live_chat.json";
    write_text(file, live_chat_fixture());
    std::string asked;
    LiveChatFileReplay source([&](const std::string& url) {
        asked = url;
        return file;
    });
    ChatCounts r = chat_replay_counts(source, "https://www.youtube.com/watch?v=abc", 100, 170, 60);
    EXPECT_EQ(asked, "https://www.youtube.com/watch?v=abc");
    Signal want(60, 0.0);
    for (size_t i : {25, 26, 27, 28, 29, 31, 32, 33, 41}) want[i] = 1;
    EXPECT_EQ(r.counts, want);
    const SlotWords top = {{120, {"lol", "lol!!", "what", "what?"}},
                           {130, {"gg", "wp", "pog", "champ"}},
                           {140, {"\xC3\xA7" "a", "va?", "va"}}};
    EXPECT_EQ(r.top, top);
}

TEST(ScanChat, ReaderHandsOnMessagesInTheRangeOnly) {
    std::istringstream in(live_chat_fixture());
    std::vector<ChatMessage> got;
    read_live_chat(in, 125.3, 0, [&](const ChatMessage& m) { got.push_back(m); });
    // From 125.3 with no end: everything but the early one, timeless ones included.
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(*got.front().time, 125.3);
    EXPECT_EQ(*got.front().text, "LOL lol");
    EXPECT_EQ(*got.back().time, 175.0);
    size_t timeless = 0;
    for (const ChatMessage& m : got) timeless += !m.time;
    EXPECT_EQ(timeless, 1u);
}

TEST(ScanChat, ReplayFailuresReachTheCaller) {
    LiveChatFileReplay none([](const std::string&) -> fs::path { throw std::runtime_error("no chat replay"); });
    EXPECT_THROW(chat_replay_counts(none, "u", 0, 60, 60), std::runtime_error);
    TempDir dir;
    LiveChatFileReplay missing([&](const std::string&) { return dir / "gone.json"; });
    EXPECT_THROW(chat_replay_counts(missing, "u", 0, 60, 60), std::runtime_error);
}
