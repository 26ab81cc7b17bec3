#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "varnick/detector/moment.hpp"
#include "varnick/util/clock.hpp"

namespace varnick {

// True when a chat text is a hype message (weighs 1.6 instead of 1.0). The
// pattern is matched anywhere in the text, ignoring case, with Unicode rules;
// "^" and "$" stand for the start and end of the whole text ("$" also just
// before a final line break). Invalid UTF-8 never matches inside a bad sequence.
bool is_hype(std::string_view text);

// The words that the word count skips.
const std::unordered_set<std::string>& STOP();

// The countable tokens of one message: lower-cased (Unicode), cut into runs of
// word characters, "?", "!" and "'", and kept when at least 2 characters long,
// not a stop word and not already seen in this message; in text order.
std::vector<std::string> message_words(std::string_view text);

// Chat-spike detector of one channel. `add` runs on the chat reader's thread,
// `tick` on the engine thread, `rate_now` on any thread; all are safe together.
class ChatSpikes {
public:
    ChatSpikes(SensitivityFn sensitivity_fn, MomentFn on_moment, ClockFn clock = wall_now);

    // One chat message that arrived at wall-clock time `t`; the author is not used.
    void add(double t, std::string_view author, std::string_view text);

    // One evaluation at wall-clock time `now`; hands at most one moment on.
    void tick(double now);

    // Weighted messages per second over the eleven seconds up to the last
    // complete one, rounded to two decimals.
    double rate_now() const;

    // The `n` most frequent words of the messages that arrived in [a, b).
    std::vector<std::string> top_words(int64_t a, int64_t b, size_t n = 6) const;

    // Discards a spike still open, so that a spike of a recording that has
    // ended never becomes a moment. Messages and rates are kept.
    void drop_open_spike();

    // Introspection for tests and the state report.
    bool has_open_spike() const;

    double _rate(int64_t a, int64_t b) const;

    // Bytes held by the stored texts (their capacity).
    size_t text_bytes() const;

    static constexpr size_t MAX_TEXTS = 4000;
    // Code points kept of each text: its words and the spike's top words
    // come from the start of a message, and a flood of huge messages keeps
    // the memory small.
    static constexpr size_t MAX_TEXT_CODEPOINTS = 500;
    static constexpr int64_t KEEP_SECONDS = 600;

private:
    struct Spike {
        int64_t start;
        double peak_ratio;
        int64_t last_hot;
    };
    struct Bucket {
        int64_t sec;
        double weight;
    };
    struct Text {
        double t = 0;
        std::string text;
    };

    double rate_locked(int64_t a, int64_t b) const;

    SensitivityFn sensitivity_fn_;
    MomentFn on_moment_;
    ClockFn clock_;

    // Guarded by lock_: the per-second weights in the order in which each second
    // got its first message, with an index from second to position, and the
    // ring of the last MAX_TEXTS messages (each cut to MAX_TEXT_CODEPOINTS).
    mutable std::mutex lock_;
    std::deque<Bucket> buckets_;
    uint64_t front_seq_ = 0;  // sequence number of buckets_.front()
    std::unordered_map<int64_t, uint64_t> bucket_seq_;
    std::vector<Text> texts_;
    size_t texts_head_ = 0;  // index of the oldest message
    size_t texts_count_ = 0;

    // Guarded by spike_lock_: the open spike and the generation that
    // drop_open_spike advances, so an evaluation running at the same moment
    // cannot revive a dropped spike.
    mutable std::mutex spike_lock_;
    std::optional<Spike> active_;
    uint64_t generation_ = 0;
};

}  // namespace varnick
