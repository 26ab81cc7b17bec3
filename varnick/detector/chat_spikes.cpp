/*
 * Weighs chat messages per second and turns a burst, compared with the channel's own longer
 * average, into a moment. Messages feed two stores under one lock: per-second weights for the
 * rates and a ring of recent texts for the words. Each tick derives a short and a long rate from
 * the weights, then opens, extends or closes a single spike under a second lock, and only a closed
 * spike becomes a moment. The two locks are never held together, and the sink is called with
 * neither held.
 */
#include "varnick/detector/chat_spikes.hpp"

#include <algorithm>
#include <cmath>

#include "varnick/config/config.hpp"
#include "varnick/util/regex.hpp"
#include "varnick/util/text.hpp"

namespace varnick {
namespace {

const Regex& hype_pattern() {
    static const Regex p(
        "(clip|kekw|lul|lmao+|lol+|omegalul|pog|poggers|w{2,}|^w$|\\?{3,}|!{3,}|haha|xd|wtf|holy|no "
        "way|insane|bro+)",
        regex_caseless());
    return p;
}

// Whole wall-clock second of `t` (truncated toward zero); false for a time
// that is not a usable number.
bool second_of(double t, int64_t& sec) {
    // The bound keeps the cast to int64_t defined and lies within the range where a double still
    // holds whole seconds exactly.
    if (!std::isfinite(t) || std::fabs(t) > 9.0e15) return false;
    sec = static_cast<int64_t>(std::trunc(t));
    return true;
}

}  // namespace

bool is_hype(std::string_view text) {
    Regex::Match m{};
    return hype_pattern().find(text, 0, m);
}

const std::unordered_set<std::string>& STOP() {
    static const std::unordered_set<std::string> stop = {
        "a",  "an", "and",  "are",  "be", "for", "he",  "i",    "in",   "is",
        "it", "just", "like", "me", "my", "of",  "on",  "or",   "she",  "so",
        "that", "the", "they", "this", "to", "was", "we", "what", "you"};
    return stop;
}

std::vector<std::string> message_words(std::string_view text) {
    std::vector<std::string> out = chat_words(text);
    // Erasing in place keeps the remaining words in text order, on which the tie rule in top_words
    // depends.
    std::erase_if(out, [](const std::string& w) { return STOP().count(w) > 0; });
    return out;
}

ChatSpikes::ChatSpikes(SensitivityFn sensitivity_fn, MomentFn on_moment, ClockFn clock)
    : sensitivity_fn_(std::move(sensitivity_fn)),
      on_moment_(std::move(on_moment)),
      clock_(clock ? std::move(clock) : ClockFn(wall_now)) {
    texts_.reserve(MAX_TEXTS);
}

void ChatSpikes::add(double t, std::string_view /*author*/, std::string_view text) {
    const double w = is_hype(text) ? 1.6 : 1.0;  // the whole text
    int64_t sec = 0;
    if (!second_of(t, sec)) return;
    const std::string_view kept = first_codepoints(text, MAX_TEXT_CODEPOINTS);
    std::lock_guard<std::mutex> g(lock_);
    if (!buckets_.empty() && buckets_.back().sec == sec) {
        buckets_.back().weight += w;
    } else {
        auto it = bucket_seq_.find(sec);
        if (it != bucket_seq_.end()) {
            // Sequence numbers stay fixed while the front is removed, so the position is their
            // difference: with front_seq_ at 100, sequence 103 is index 3.
            buckets_[static_cast<size_t>(it->second - front_seq_)].weight += w;
        } else {
            // A late message for a second without a bucket is also appended at the back, so
            // buckets_ need not be sorted by second.
            bucket_seq_.emplace(sec, front_seq_ + buckets_.size());
            buckets_.push_back(Bucket{sec, 0.0 + w});
        }
    }
    if (texts_count_ < MAX_TEXTS) {
        texts_.push_back(Text{t, std::string(kept)});
        ++texts_count_;
    } else {
        // Once the ring is full the oldest slot is overwritten, and its string can reuse the
        // memory it already has.
        Text& slot = texts_[texts_head_];
        slot.t = t;
        slot.text.assign(kept.data(), kept.size());
        texts_head_ = (texts_head_ + 1) % MAX_TEXTS;
    }
    while (!buckets_.empty() && buckets_.front().sec < sec - KEEP_SECONDS) {
        // The index entry must go together with its bucket, or a later message of that second
        // would compute a position before the front.
        bucket_seq_.erase(buckets_.front().sec);
        buckets_.pop_front();
        ++front_seq_;
    }
}

double ChatSpikes::rate_locked(int64_t a, int64_t b) const {
    double sum = 0.0;
    // Every bucket is tested because late seconds can stand anywhere. Seconds without messages
    // have no bucket but still count in the divisor.
    for (const Bucket& bk : buckets_)
        if (bk.sec >= a && bk.sec < b) sum += bk.weight;
    return sum / static_cast<double>(std::max<int64_t>(1, b - a));
}

double ChatSpikes::_rate(int64_t a, int64_t b) const {
    std::lock_guard<std::mutex> g(lock_);
    return rate_locked(a, b);
}

void ChatSpikes::tick(double now) {
    int64_t sec = 0;
    if (!second_of(now, sec)) return;
    sec -= 1;  // the last complete second
    uint64_t gen = 0;
    {
        std::lock_guard<std::mutex> s(spike_lock_);
        gen = generation_;
    }
    bool has_base = false;
    double base = 0.0, shortr = 0.0;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (buckets_.empty()) return;
        const int64_t history = sec - buckets_.front().sec;
        if (history > 60) {
            has_base = true;
            // The long average ends well before the short window begins, so the start of a burst
            // does not lift its own base.
            base = rate_locked(sec - 300, sec - 15);
        }
        shortr = rate_locked(sec - 4, sec + 1);
    }
    if (!has_base) return;
    // The floor keeps a quiet chat from giving huge ratios: a base of 0.1 and a short rate of 2
    // give 8, not 20.
    base = std::max(base, 0.25);
    const double ratio = shortr / base;
    const double sens = usable_sensitivity(sensitivity_fn_(), DEFAULTS().at("sensitivity").get<double>());

    std::optional<Spike> closed;
    {
        std::lock_guard<std::mutex> s(spike_lock_);
        if (generation_ != gen) return;  // dropped while this evaluation ran
        if (!active_) {
            // shortr * 5 is the total weight of the five-second window. Seven plain messages weigh
            // 7 and open nothing, while six hype messages weigh 9.6 and can.
            if (ratio >= sens && shortr * 5 >= 8) active_ = Spike{sec - 4, ratio, sec};
            return;
        }
        Spike& sp = *active_;
        if (ratio > sp.peak_ratio) sp.peak_ratio = ratio;
        if (ratio >= sens * 0.6) sp.last_hot = sec;
        // With a sensitivity of 3 the spike stays hot down to a ratio of 1.8. If last_hot is 100,
        // it closes when sec reaches 104; the second test ends a spike that never cools.
        if (sec - sp.last_hot >= 4 || sec - sp.start > 40) {
            closed = sp;
            active_.reset();
        }
    }
    if (!closed) return;
    // The end of the range is exclusive, so one is added to include the last hot second.
    std::vector<std::string> words = top_words(closed->start, closed->last_hot + 1);
    Json moment = make_moment(Json(closed->start - 3), Json(moment_score(closed->peak_ratio / sens * 5.0)),
                              "chat", "chat x" + fixed(closed->peak_ratio, 1), words);
    on_moment_(moment);
}

double ChatSpikes::rate_now() const {
    int64_t sec = 0;
    if (!second_of(clock_(), sec)) return 0.0;
    sec -= 1;
    std::lock_guard<std::mutex> g(lock_);
    return round_to(rate_locked(sec - 10, sec + 1), 2);
}

std::vector<std::string> ChatSpikes::top_words(int64_t a, int64_t b, size_t n) const {
    std::vector<std::string> chosen;
    {
        const double fa = static_cast<double>(a), fb = static_cast<double>(b);
        std::lock_guard<std::mutex> g(lock_);
        for (size_t i = 0; i < texts_count_; ++i) {
            // While the ring is filling, texts_head_ is 0 and the modulus changes nothing. Once it
            // is full, texts_count_ equals MAX_TEXTS and the walk goes from oldest to newest.
            const Text& m = texts_[(texts_head_ + i) % texts_count_];
            if (m.t >= fa && m.t < fb) chosen.push_back(m.text);
        }
    }
    std::vector<std::pair<std::string, size_t>> counts;  // in order of first count
    std::unordered_map<std::string, size_t> index;
    // Splitting into words works on copies after the lock is released, so it does not hold up add.
    for (const std::string& text : chosen) {
        for (std::string& w : message_words(text)) {
            auto it = index.find(w);
            if (it != index.end()) {
                ++counts[it->second].second;
            } else {
                index.emplace(w, counts.size());
                counts.emplace_back(std::move(w), 1);
            }
        }
    }
    // A stable sort leaves words with equal counts in order of first appearance.
    std::stable_sort(counts.begin(), counts.end(),
                     [](const auto& x, const auto& y) { return x.second > y.second; });
    std::vector<std::string> out;
    for (size_t i = 0; i < counts.size() && i < n; ++i) out.push_back(std::move(counts[i].first));
    return out;
}

size_t ChatSpikes::text_bytes() const {
    std::lock_guard<std::mutex> g(lock_);
    size_t n = 0;
    for (const Text& m : texts_) n += m.text.capacity();
    return n;
}

void ChatSpikes::drop_open_spike() {
    std::lock_guard<std::mutex> s(spike_lock_);
    active_.reset();
    // The generation advances even with no spike open, because a tick already under way might be
    // about to open one.
    ++generation_;
}

bool ChatSpikes::has_open_spike() const {
    std::lock_guard<std::mutex> s(spike_lock_);
    return active_.has_value();
}

}  // namespace varnick
