/*
 * Turns the per-second loudness, transcript words and chat counts of a section into one score,
 * then into a list of moment records. Each input becomes a signal indexed by second;
 * combined_score adds the weighted signals and pick_moments takes the highest seconds that lie far
 * enough apart. The signals are indexed side by side without length checks, so they must all be
 * built for the same section length. Nothing is kept between calls except the compiled phrase
 * pattern.
 */
#include "varnick/scanner/scoring.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "varnick/util/regex.hpp"
#include "varnick/util/text.hpp"

namespace varnick {

bool second_of(double t, double start, size_t secs, size_t& i) {
    const double d = t - start;
    // Range checks stay in double, before the cast, because converting a NaN, negative or
    // oversized value to size_t is undefined.
    if (!std::isfinite(d)) return false;
    const double whole = std::trunc(d);
    // Truncation puts a time less than one second before the start into second 0: -0.4 becomes -0,
    // which is not below 0.
    if (whole < 0.0 || whole >= static_cast<double>(secs)) return false;
    i = static_cast<size_t>(whole);
    return true;
}

namespace {

const Regex& hype_speech() {
    // Compiled once, on the first call; later calls share it.
    static const Regex r(HYPE_SPEECH, regex_caseless());
    return r;
}

}  // namespace

int64_t slot_key(double t) {
    const auto whole = static_cast<int64_t>(std::trunc(t));
    int64_t q = whole / 10;
    // C++ division truncates toward zero, so -5 would give slot 0; the correction gives -10, while
    // -10 has no remainder and stays.
    if (whole % 10 != 0 && whole < 0) --q;  // division rounding down
    return q * 10;
}

double loudness_db(double mean_square) { return 20.0 * std::log10(std::sqrt(mean_square) + 0.0000001); }

Signal audio_score(const Signal& loud) { return _zscore(_smooth_inside(loud, 3), 240); }

Signal word_rate(const Json& words, double start, size_t secs) {
    Signal rate(secs, 0.0);
    for (const Json& w : words) {
        size_t i = 0;
        if (second_of(w.at("s").get<double>(), start, secs, i)) rate[i] += 1.0;
    }
    return rate;
}

Signal phrase_hits(const Json& words, double start, size_t secs) {
    Signal hits(secs, 0.0);
    if (words.empty()) return hits;
    // The joined text and the byte offset of each word in it; match
    // positions are byte offsets too.
    std::string text;
    // The separating blank makes the offsets strictly increasing, as the binary search below
    // requires, and lets a phrase span several words.
    std::vector<size_t> offsets;
    offsets.reserve(words.size());
    for (const Json& w : words) {
        if (!offsets.empty()) text += ' ';
        offsets.push_back(text.size());
        text += w.at("w").get_ref<const std::string&>();
    }
    for (const Regex::Match& m : hype_speech().find_all(text)) {
        // The last offset not above the match start belongs to the word it begins in: with offsets
        // 0, 3, 6 and a match at 3, the search stops at index 2 and k is 1.
        auto it = std::upper_bound(offsets.begin(), offsets.end(), m.start);
        size_t k = it == offsets.begin() ? 0 : static_cast<size_t>(it - offsets.begin()) - 1;
        size_t i = 0;
        if (second_of(words[k].at("s").get<double>(), start, secs, i)) hits[i] += 1.0;
    }
    return hits;
}

Signal speech_score(const Signal& rate, const Signal& hits) {
    Signal a = clip(_zscore(_smooth(rate, 5), 300), -2.0, 5.0);
    Signal b = _smooth(hits, 4);
    Signal out(a.size());
    // The word rate gives -1 to 2.5 and the phrases 0 to 4; a smoothed hit value of 0.25 adds 1.5.
    for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] * 0.5 + std::clamp(b[i] * 6.0, 0.0, 4.0);
    return out;
}

Signal speech_score(const Json& words, double start, size_t secs) {
    return speech_score(word_rate(words, start, secs), phrase_hits(words, start, secs));
}

ChatScore chat_score(const Signal& chat) {
    ChatScore out;
    const double total = std::accumulate(chat.begin(), chat.end(), 0.0);
    if (total > 0.0) {
        out.z = _zscore(_smooth(chat, 4), 300);
        out.weight = 1.3;
    } else {
        // Zeros of full length, since the callers' loops still index this signal.
        out.z.assign(chat.size(), 0.0);
    }
    return out;
}

Signal combined_score(const Signal& audio_z, const Signal& speech, const Signal& chat_z, double w_chat) {
    Signal total(audio_z.size());
    for (size_t i = 0; i < total.size(); ++i) {
        // Negative parts are cut to 0 so that a quiet signal can't cancel a strong one: 3, -1 and
        // 2 with chat weight 1.3 give 3 + 0 + 2.6 = 5.6.
        total[i] = std::max(audio_z[i], 0.0) * 1.0 + std::max(speech[i], 0.0) * 0.8 +
                   std::max(chat_z[i], 0.0) * w_chat;
    }
    return _smooth(total, 5);
}

Json pick_moments(const Signal& score, const Signal& audio_z, const Signal& speech, const Signal& chat_z,
                  double start, const SlotWords& top_words, int64_t max_clips) {
    const size_t secs = score.size();
    std::vector<size_t> order(secs);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return score[a] > score[b]; });

    std::vector<char> taken(secs, 0);
    std::vector<size_t> picked;
    for (size_t i : order) {
        // Scores only fall from here on, so the loop can end; the signed comparison makes a zero
        // or negative max_clips pick nothing.
        if (static_cast<int64_t>(picked.size()) >= max_clips || !(score[i] > 0.8)) break;
        // A pick at second 100 blocks seconds 56 to 145; 55 and 146 are free again.
        const size_t lo = i > 45 ? i - 45 : 0;
        const size_t hi = std::min(secs - 1, i + 44);
        bool blocked = false;
        for (size_t j = lo; j <= hi && !blocked; ++j) blocked = taken[j] != 0;
        if (blocked) continue;
        taken[i] = 1;
        picked.push_back(i);
    }
    std::sort(picked.begin(), picked.end());

    Json out = Json::array();
    for (size_t i : picked) {
        std::string detail;
        auto add = [&](const char* word) {
            if (!detail.empty()) detail += " + ";
            detail += word;
        };
        // The labels read the signals at this exact second, whereas the score is a mean over its
        // neighbours, so a pick may pass no threshold and be called "moment".
        if (audio_z[i] > 2) add("loud");
        if (speech[i] > 1.5) add("reaction");
        if (chat_z[i] > 2) add("chat spike");
        const double time = start + static_cast<double>(i);
        Json words = Json::array();
        // Slots follow source time, not section time: start 95 and second 12 give 107, slot 100.
        // Without an entry "words" stays an empty array.
        if (auto it = top_words.find(slot_key(time)); it != top_words.end())
            for (const std::string& w : it->second) words.push_back(w);
        Json m = Json::object();
        m["time"] = time;
        // Scores from 6.25 up show as 10.
        m["score"] = round_to(std::min(10.0, score[i] * 1.6), 1);
        m["source"] = "scan";
        m["detail"] = detail.empty() ? std::string("moment") : detail;
        m["words"] = std::move(words);
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace varnick
