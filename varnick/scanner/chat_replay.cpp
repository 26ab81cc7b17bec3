/*
 * Turns a broadcast's chat replay into messages per second of a section and the leading words of
 * each time slot. The file reader gets a path from its fetch function, opens it and parses it line
 * by line, passing each text message straight to a sink. The sink made by chat_replay_counts feeds
 * a counter on that call's stack, whose result is built once reading has ended. The JSON helpers
 * report absent or mistyped fields as null or empty, so odd lines are passed over, while stream
 * failures are thrown.
 */
#include "varnick/scanner/chat_replay.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <istream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "varnick/util/text.hpp"

namespace varnick {

ChatCounter::ChatCounter(double start, size_t secs) : start_(start), counts_(secs, 0.0) {}

void ChatCounter::add(const ChatMessage& m) {
    if (!m.time) return;
    size_t i = 0;
    if (!second_of(*m.time, start_, counts_.size(), i)) return;
    counts_[i] += 1.0;
    // The slot is made before the text check, so a message without text still gives its slot an
    // entry, with an empty word list.
    Slot& slot = slots_[slot_key(*m.time)];
    if (!m.text) return;
    for (std::string& w : chat_words(*m.text)) {
        auto it = slot.index.find(w);
        if (it != slot.index.end()) {
            ++slot.words[it->second].second;
        } else {
            // The index takes its copy of the word first, because the next line moves the word
            // away. The size before the append is the position the word is about to get.
            slot.index.emplace(w, slot.words.size());
            slot.words.emplace_back(std::move(w), 1);
        }
    }
}

ChatCounts ChatCounter::result() const {
    ChatCounts out;
    out.counts = counts_;
    for (const auto& [key, slot] : slots_) {
        std::vector<size_t> order(slot.words.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Positions are sorted instead of the words, as the slot is const here. Stability keeps
        // ties in first-counted order: counts a=2, b=3, c=2 give b, a, c.
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return slot.words[a].second > slot.words[b].second; });
        std::vector<std::string>& top = out.top[key];
        for (size_t i = 0; i < order.size() && i < 5; ++i) top.push_back(slot.words[order[i]].first);
    }
    return out;
}

ChatCounts chat_replay_counts(ChatReplaySource& source, const std::string& url, double start, double end,
                              size_t secs) {
    ChatCounter counter(start, secs);
    // If the source throws midway, the local counter is lost with its partial counts.
    source.read(url, start, end, [&](const ChatMessage& m) { counter.add(m); });
    return counter.result();
}

namespace {

using Plain = nlohmann::json;

// The pointer refers into `obj` and is valid only while that value lives unchanged. A key holding
// JSON null still gives a non-null pointer.
const Plain* member(const Plain& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// "videoOffsetTimeMsec" as seconds: the site writes it as a string of digits.
std::optional<double> offset_seconds(const Plain* v) {
    if (!v) return std::nullopt;
    if (v->is_number()) return v->get<double>() / 1000.0;
    if (v->is_string()) {
        const std::string& s = v->get_ref<const std::string&>();
        char* end = nullptr;
        double ms = std::strtod(s.c_str(), &end);
        // The whole string must be a finite number: "12500" gives 12.5, while "", "12x" and "inf"
        // give no time.
        if (end != s.c_str() && *end == '\0' && std::isfinite(ms)) return ms / 1000.0;
    }
    return std::nullopt;
}

// A missing runs array gives no text, an empty one gives an empty text. The blank for an emoji
// keeps its neighbours apart: "gg", emoji, "wp" becomes "gg wp".
std::optional<std::string> message_text(const Plain& renderer) {
    const Plain* message = member(renderer, "message");
    const Plain* runs = message ? member(*message, "runs") : nullptr;
    if (!runs || !runs->is_array()) return std::nullopt;
    std::string text;
    for (const Plain& run : *runs) {
        if (const Plain* t = member(run, "text"); t && t->is_string()) {
            text += make_utf8(t->get_ref<const std::string&>());
        } else if (member(run, "emoji")) {
            text += ' ';
        }
    }
    return text;
}

}  // namespace

void read_live_chat(std::istream& in, double start, double end, const ChatSink& sink) {
    std::string line;
    while (std::getline(in, line)) {
        // Most lines of a busy replay are text messages; the rest are skipped unparsed.
        if (line.find("liveChatTextMessageRenderer") == std::string::npos) continue;
        // With exceptions turned off, a malformed line comes back as a discarded value and costs
        // only itself.
        Plain obj = Plain::parse(line, nullptr, false);
        if (obj.is_discarded() || !obj.is_object()) continue;
        const Plain* replay = member(obj, "replayChatItemAction");
        if (!replay) continue;
        std::optional<double> t = offset_seconds(member(*replay, "videoOffsetTimeMsec"));
        if (!t) t = offset_seconds(member(obj, "videoOffsetTimeMsec"));
        // Both bounds are inclusive, and a message without a time passes, leaving that choice to
        // the sink. For 100 to 160 with 60 seconds, one at 160 is handed on, but the counter drops
        // it as second 60.
        if (t && (*t < start || (end > 0 && *t > end))) continue;
        const Plain* actions = member(*replay, "actions");
        if (!actions || !actions->is_array()) continue;
        for (const Plain& action : *actions) {
            const Plain* add = member(action, "addChatItemAction");
            const Plain* item = add ? member(*add, "item") : nullptr;
            const Plain* renderer = item ? member(*item, "liveChatTextMessageRenderer") : nullptr;
            if (!renderer) continue;
            sink(ChatMessage{t, message_text(*renderer)});
        }
    }
    // The loop ends alike at end of file and on a read error; only the latter sets bad(). Messages
    // already handed to the sink by then are not taken back.
    if (in.bad()) throw std::runtime_error("The chat replay could not be read");
}

LiveChatFileReplay::LiveChatFileReplay(Fetch fetch) : fetch_(std::move(fetch)) {}

void LiveChatFileReplay::read(const std::string& url, double start, double end, const ChatSink& sink) {
    const std::filesystem::path file = fetch_(url);
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("The chat replay could not be read: " + file.string());
    read_live_chat(in, start, end, sink);
}

}  // namespace varnick
