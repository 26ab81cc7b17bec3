#pragma once
// Scoring of a scanned section and picking of its moments. Every signal has
// one element per second of the section; second i begins at `start` + i
// seconds of the source. Pure functions, called on the scanner thread.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "varnick/json.hpp"
#include "varnick/scanner/signals.hpp"

namespace varnick {

// Excited phrases in a transcript; matched ignoring case, with Unicode word
// boundaries.
inline constexpr const char* HYPE_SPEECH =
    "\\b(no way|oh my god|omg|what the|wtf|let'?s go+|bro+|dude|holy|yo+|insane|crazy|are you serious|"
    "i can'?t|what|no no|yes+|dang|damn|shit|oh no|run|help)\\b";

inline constexpr int SCAN_SAMPLE_RATE = 16000;  // samples per second of "audio.wav"

// Chat words of each 10-second slot of the source, by slot key.
using SlotWords = std::map<int64_t, std::vector<std::string>>;

// The 10-second slot of a time in seconds of the source: the time truncated
// toward zero to whole seconds, divided by 10 rounding down, times 10.
int64_t slot_key(double t);

// Second of the section (`secs` seconds from `start`) in which time `t`
// (seconds of the source) lies, as the whole part of t - start truncated
// toward zero, in `i`; false outside the section or for a time that is not a
// usable number.
bool second_of(double t, double start, size_t secs, size_t& i);

// Loudness of one second in dBFS from the mean of its squared samples:
// 20 * log10(RMS + 1e-7); digital silence gives -140.
double loudness_db(double mean_square);

// Loudness score: _zscore(_smooth_inside(loud, 3), 240).
Signal audio_score(const Signal& loud);

// Transcript words (each with "s", its start in seconds of the source)
// starting in each second. Words outside the section are not counted.
Signal word_rate(const Json& words, double start, size_t secs);

// Matches of HYPE_SPEECH in the words' "w" texts joined by blanks, each
// counted in the second of the word the match begins in.
Signal phrase_hits(const Json& words, double start, size_t secs);

// Speech score: clip(_zscore(_smooth(rate, 5), 300), -2, 5) * 0.5
//             + clip(_smooth(hits, 4) * 6, 0, 4).
Signal speech_score(const Signal& rate, const Signal& hits);
Signal speech_score(const Json& words, double start, size_t secs);

// Chat score and its weight: _zscore(_smooth(chat, 4), 300) and 1.3 when the
// section had a chat message, else zeros and 0.
struct ChatScore {
    Signal z;
    double weight = 0.0;
};
ChatScore chat_score(const Signal& chat);

// The combined score: the five-second moving mean of
// max(audio_z, 0) + 0.8 * max(speech, 0) + w_chat * max(chat_z, 0).
Signal combined_score(const Signal& audio_z, const Signal& speech, const Signal& chat_z, double w_chat);

// The picked moment records, sorted by "time": seconds in descending order
// of `score` (equal scores: the earlier second first), until `max_clips` are
// picked or a score is 0.8 or less; a second within 45 seconds before or 44
// after an earlier pick is skipped. Each record is
// {"time", "score", "source": "scan", "detail", "words"}.
// All signals must have the same length.
Json pick_moments(const Signal& score, const Signal& audio_z, const Signal& speech, const Signal& chat_z,
                  double start, const SlotWords& top_words, int64_t max_clips);

}  // namespace varnick
