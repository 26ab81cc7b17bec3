#include "varnick/scanner/search.hpp"

#include <algorithm>

#include "varnick/config/config.hpp"
#include "varnick/cutter/clip_store.hpp"
#include "varnick/platform/files.hpp"
#include "varnick/scanner/text_match.hpp"
#include "varnick/util/clock.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;

namespace varnick {

namespace {

// Collects the "words" of a transcript while it is parsed, without building
// the whole document. Depth 1 is the top object, 2 the "words" list, 3 one
// word entry.
class WordsReader : public nlohmann::json_sax<Json> {
public:
    bool null() override { return scalar(Json()); }
    bool boolean(bool v) override { return scalar(Json(v)); }
    bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
    bool binary(binary_t&) override { return scalar(Json()); }

    bool string(string_t& v) override {
        if (depth_ == 3 && in_words_ && key_ == Key::W) {
            entry_.w = std::move(v);
            have_w_ = true;
            return true;
        }
        return scalar(Json());
    }

    bool start_object(std::size_t) override {
        open(true);
        if (depth_ == 3 && in_words_) {
            entry_ = SpokenWord{};
            have_w_ = have_s_ = false;
            key_ = Key::Other;
        }
        return true;
    }

    bool key(string_t& k) override {
        if (depth_ == 1) {
            top_key_words_ = k == "words";
        } else if (depth_ == 3 && in_words_) {
            key_ = k == "w" ? Key::W : k == "s" ? Key::S : Key::Other;
        }
        return true;
    }

    bool end_object() override {
        if (depth_ == 3 && in_words_) {
            if (have_w_ && have_s_) {
                list_.push_back(std::move(entry_));
            } else {
                bad_ = true;
            }
        }
        close();
        return true;
    }

    bool start_array(std::size_t) override {
        open(false);
        if (depth_ == 2 && top_key_words_) {
            // A repeated "words" key: the last one counts.
            in_words_ = true;
            found_ = true;
            bad_ = false;
            list_.clear();
        }
        return true;
    }

    bool end_array() override {
        if (depth_ == 2) in_words_ = false;
        close();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        failed_ = true;
        return false;
    }

    std::optional<WordList> result() {
        if (failed_ || !top_is_object_ || !found_ || bad_) return std::nullopt;
        return std::move(list_);
    }

private:
    enum class Key { W, S, Other };

    void open(bool object) {
        ++depth_;
        if (depth_ == 1) top_is_object_ = object;
        // The "words" value must be a list, and each entry an object whose
        // "w" and "s" are no containers.
        if (depth_ == 2 && top_key_words_ && object) words_not_a_list();
        if (depth_ == 3 && in_words_ && !object) bad_ = true;
        if (depth_ == 4 && in_words_ && key_ != Key::Other) bad_ = true;
    }

    void close() { --depth_; }

    // A value that is no container, at the current depth.
    bool scalar(const Json& v) {
        if (depth_ == 1 && top_key_words_) words_not_a_list();
        if (depth_ == 2 && in_words_) bad_ = true;  // an entry that is not an object
        if (depth_ == 3 && in_words_) {
            if (key_ == Key::W) bad_ = true;  // "w" that is not text
            if (key_ == Key::S) {
                if (v.is_number()) {
                    entry_.s = v;
                    have_s_ = true;
                } else {
                    bad_ = true;
                }
            }
        }
        return true;
    }

    // "words" given a value that is not a list.
    void words_not_a_list() {
        found_ = true;
        bad_ = true;
        list_.clear();
    }

    int depth_ = 0;
    bool top_is_object_ = false;
    bool top_key_words_ = false;
    bool in_words_ = false;
    bool found_ = false;
    bool bad_ = false;
    bool failed_ = false;
    Key key_ = Key::Other;
    bool have_w_ = false, have_s_ = false;
    SpokenWord entry_;
    WordList list_;
};

// Text of a JSON file, or nothing when it cannot be read or starts with a
// byte-order mark (not plain UTF-8 JSON).
std::optional<std::string> read_json_text(const fs::path& file) {
    try {
        std::string text = read_file(file);
        if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool is_strip_char(char c) { return c == '.' || c == ',' || c == '!' || c == '?' || c == '"' || c == '\''; }

bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The base record of a scan from its "job.json"; nothing when the file is
// unreadable, not JSON, or not a job (an object with an id of the scan id
// form, a "title" and a "channel").
std::optional<Json> scan_base(const fs::path& job_file) {
    auto text = read_json_text(job_file);
    if (!text) return std::nullopt;
    Json job = Json::parse(*text, nullptr, false);
    if (job.is_discarded() || !job.is_object()) return std::nullopt;
    auto id = job.find("id");
    auto title = job.find("title");
    auto channel = job.find("channel");
    if (id == job.end() || !id->is_string() || !is_valid_id(id->get_ref<const std::string&>()) ||
        title == job.end() || channel == job.end())
        return std::nullopt;
    Json base = Json::object();
    base["kind"] = "scan";
    base["scan"] = *id;
    base["title"] = *title;
    base["channel"] = *channel;
    return base;
}

Json clip_base(const Json& clip) {
    Json channel = clip.contains("channel") ? clip["channel"] : Json("");
    Json title = clip.contains("title") ? clip["title"] : Json();
    bool set = !title.is_null() && !(title.is_string() && title.get_ref<const std::string&>().empty());
    Json base = Json::object();
    base["kind"] = "clip";
    base["clip"] = clip["id"];
    base["title"] = set ? title : channel;
    base["channel"] = channel;
    return base;
}

}  // namespace

std::optional<WordList> read_word_list(const fs::path& file) {
    auto text = read_json_text(file);
    if (!text) return std::nullopt;
    WordsReader reader;
    Json::sax_parse(*text, &reader);
    return reader.result();
}

std::vector<std::string> search_terms(std::string_view query) {
    const std::string q = unicode_lower(unicode_trim(query));
    if (count_codepoints(q) < 2) return {};
    return unicode_split(q);
}

std::string search_token(std::string_view word) {
    std::string t = unicode_lower(word);
    size_t a = 0, b = t.size();
    while (a < b && is_strip_char(t[a])) ++a;
    while (b > a && is_strip_char(t[b - 1])) --b;
    return t.substr(a, b - a);
}

WordSearch::WordSearch(std::vector<std::string> terms, size_t limit) : terms_(std::move(terms)), limit_(limit) {}

bool WordSearch::scan_words(const WordList& words, const Json& base_hit) {
    const size_t n = terms_.size();
    if (n == 0 || words.size() < n) return hits_.size() >= limit_;
    std::vector<std::string> tokens;
    tokens.reserve(words.size());
    for (const SpokenWord& w : words) tokens.push_back(search_token(w.w));
    const std::string& last = terms_[n - 1];
    for (size_t i = 0; i + n <= tokens.size(); ++i) {
        bool fits = true;
        for (size_t k = 0; k + 1 < n && fits; ++k) fits = tokens[i + k] == terms_[k];
        if (!fits || !tokens[i + n - 1].starts_with(last)) continue;
        const size_t a = i >= 8 ? i - 8 : 0;
        const size_t b = std::min(words.size(), i + n + 10);
        std::string text;
        for (size_t j = a; j < b; ++j) {
            if (j > a) text += ' ';
            text += words[j].w;
        }
        Json hit = base_hit;
        hit["time"] = words[i].s;
        hit["text"] = std::move(text);
        hits_.push_back(std::move(hit));
        if (hits_.size() >= limit_) return true;
    }
    return false;
}

Json search(std::string_view query, const ClipStore& store, size_t limit) {
    std::vector<std::string> terms = search_terms(query);
    if (terms.empty() || limit == 0) return Json::array();
    WordSearch run(std::move(terms), limit);

    // Scans, the newest id first (ids begin with their creation time).
    std::vector<std::string> names;
    for (std::string& name : list_names(SCAN_DIR))
        if (is_valid_id(name) && regular_file(scan_dir(name) / "transcript.json")) names.push_back(std::move(name));
    std::sort(names.begin(), names.end(), std::greater<>());
    for (const std::string& name : names) {
        const fs::path folder = scan_dir(name);
        std::optional<Json> base = scan_base(folder / "job.json");
        if (!base) continue;
        std::optional<WordList> words = read_word_list(folder / "transcript.json");
        if (!words) continue;
        if (run.scan_words(*words, *base)) return run.take_hits();
    }

    // Clips, the newest first.
    for (const Json& clip : store.list()) {
        auto id = clip.find("id");
        if (id == clip.end() || !id->is_string() || !is_valid_id(id->get_ref<const std::string&>())) continue;
        const fs::path file = clip_dir(id->get_ref<const std::string&>()) / "captions.json";
        if (!regular_file(file)) continue;
        std::optional<WordList> words = read_word_list(file);
        if (!words) continue;
        if (run.scan_words(*words, clip_base(clip))) break;
    }
    return run.take_hits();
}

}  // namespace varnick
