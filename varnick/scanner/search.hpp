#pragma once
// Search of what was said in the scans and clips: the words of every scan's
// "transcript.json" and every clip's "captions.json" are compared with the
// query position by position. Reads files only, keeps nothing between calls
// and takes no lock but the clip store's (for its list); safe on any number
// of threads at once.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnick/json.hpp"

namespace varnick {

class ClipStore;

// One entry of a transcript's "words": its text and its start as stored.
struct SpokenWord {
    std::string w;
    Json s;  // a number
};
using WordList = std::vector<SpokenWord>;

// The query's terms: white space removed at both ends, lower-cased, cut at
// runs of white space (Unicode rules). Empty when the trimmed, lower-cased
// query has fewer than 2 characters.
std::vector<std::string> search_terms(std::string_view query);

// A word's token: its text lower-cased, then every leading and trailing
// . , ! ? " ' removed.
std::string search_token(std::string_view word);

// The matching of one search: its terms, its hits so far and its limit.
class WordSearch {
public:
    WordSearch(std::vector<std::string> terms, size_t limit);

    // Tests every start index of `words`: the terms before the last must
    // equal their tokens, the last need only begin its token. Appends one
    // hit per match, a copy of `base_hit` with "time" (the first matched
    // word's "s") and "text" (the stored words from 8 before the match to 10
    // after it, joined by blanks). True as soon as `limit` hits are held.
    bool scan_words(const WordList& words, const Json& base_hit);

    const Json& hits() const { return hits_; }
    Json take_hits() { return std::move(hits_); }

private:
    std::vector<std::string> terms_;
    size_t limit_;
    Json hits_ = Json::array();
};

// Hits of `query`, at most `limit`: the scans (folders in SCAN_DIR named by
// a scan id and holding "transcript.json", newest id first), then the clips
// of `store` (newest first) that have a "captions.json". A source whose job,
// transcript or captions file is unreadable or malformed is skipped. Stops
// reading as soon as `limit` hits are found.
Json search(std::string_view query, const ClipStore& store, size_t limit = 40);

}  // namespace varnick
