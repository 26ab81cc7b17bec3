#pragma once
// Chat replay of a past broadcast, counted for a scanned section: messages per
// second of the section, and the five words most messages used in each
// 10-second slot of the broadcast. Runs on the scanner thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "varnick/scanner/scoring.hpp"
#include "varnick/scanner/signals.hpp"

namespace varnick {

// One plain text message of a replay: its time in seconds from the start of
// the broadcast and its text, either possibly missing.
struct ChatMessage {
    std::optional<double> time;
    std::optional<std::string> text;
};
using ChatSink = std::function<void(const ChatMessage&)>;

// Where a replay comes from.
class ChatReplaySource {
public:
    virtual ~ChatReplaySource() = default;
    // Hands the plain text messages of the broadcast at `url` whose times lie
    // from `start` to `end` seconds (no upper bound when `end` <= 0) to
    // `sink`, one by one in order. Throws when the replay cannot be read.
    virtual void read(const std::string& url, double start, double end, const ChatSink& sink) = 0;
};

struct ChatCounts {
    Signal counts;    // messages in each second of the section
    SlotWords top;    // slot key -> up to 5 words, most used first
};

// Counts messages for the section that starts at `start` and has `secs`
// seconds. A message without a time is ignored; one whose time truncated
// (t - start) lies outside 0 .. secs - 1 is dropped. A counted message adds
// each of its distinct words once to its own slot (the slot of its time).
class ChatCounter {
public:
    ChatCounter(double start, size_t secs);
    void add(const ChatMessage& m);
    // The counts, and each slot's five words with the most messages (ties in
    // the order first counted). Every slot with a counted message has an entry.
    ChatCounts result() const;

private:
    struct Slot {
        std::vector<std::pair<std::string, int64_t>> words;  // in order first counted
        std::unordered_map<std::string, size_t> index;
    };
    double start_;
    Signal counts_;
    std::unordered_map<int64_t, Slot> slots_;
};

// Reads the replay of `url` for the section from `source` and counts it.
// Errors of the source reach the caller.
ChatCounts chat_replay_counts(ChatReplaySource& source, const std::string& url, double start, double end,
                              size_t secs);

// The messages of a live-chat file as yt-dlp writes it for the subtitle
// language "live_chat": one JSON object per line, holding a
// "replayChatItemAction" with its "videoOffsetTimeMsec" and its "actions".
// Only "addChatItemAction" items that are a "liveChatTextMessageRenderer"
// are messages; their text is the "text" of their message runs joined (an
// emoji run counts as a blank). Lines that are not JSON objects are skipped.
// Messages outside `start` .. `end` (no upper bound when `end` <= 0) are not
// handed on.
void read_live_chat(std::istream& in, double start, double end, const ChatSink& sink);

// A replay read from yt-dlp's live-chat file. `fetch` gives the path of the
// file for a link (for example by running yt-dlp) and throws when there is
// none; the file is read, not removed.
class LiveChatFileReplay : public ChatReplaySource {
public:
    using Fetch = std::function<std::filesystem::path(const std::string& url)>;
    explicit LiveChatFileReplay(Fetch fetch);
    void read(const std::string& url, double start, double end, const ChatSink& sink) override;

private:
    Fetch fetch_;
};

}  // namespace varnick
