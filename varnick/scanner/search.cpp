#include "varnick/scanner/search.hpp"

#include <algorithm>

#include <simdjson.h>

#include "varnick/config/config.hpp"
#include "varnick/cutter/clip_store.hpp"
#include "varnick/platform/files.hpp"
#include "varnick/util/clock.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;

namespace varnick {

namespace {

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

// The "words" of a transcript or captions file, decoded with `parser` (whose
// buffers are reused from one file to the next). Nothing when the file cannot
// be read, is not UTF-8 JSON, has no "words", or is malformed: "words" not a
// list, or an entry that is not an object with a text "w" and a number "s".
// Every byte is checked: the whole file must be UTF-8 JSON. A key given twice
// counts with its last value.
std::optional<WordList> read_word_list(simdjson::dom::parser& parser, const fs::path& file) {
    using namespace simdjson;
    padded_string text;
    if (padded_string::load(file.string()).get(text)) return std::nullopt;
    if (std::string_view(text).starts_with("\xEF\xBB\xBF")) return std::nullopt;  // not plain UTF-8 JSON
    dom::object top;
    if (parser.parse(text).get_object().get(top)) return std::nullopt;
    std::optional<dom::element> words;
    for (dom::key_value_pair field : top)
        if (field.key == "words") words = field.value;
    dom::array list;
    if (!words || words->get_array().get(list)) return std::nullopt;
    WordList out;
    out.reserve(list.size());
    for (dom::element entry : list) {
        dom::object word;
        if (entry.get_object().get(word)) return std::nullopt;
        std::optional<dom::element> w, s;
        for (dom::key_value_pair field : word) {
            if (field.key == "w") w = field.value;
            else if (field.key == "s") s = field.value;
        }
        std::string_view text_of_w;
        if (!w || !s || w->get_string().get(text_of_w)) return std::nullopt;
        Json start;
        switch (s->type()) {
            case dom::element_type::INT64: start = int64_t(*s); break;
            case dom::element_type::UINT64: start = uint64_t(*s); break;
            case dom::element_type::DOUBLE: start = double(*s); break;
            default: return std::nullopt;  // a start that is not a number
        }
        out.push_back(SpokenWord{std::string(text_of_w), std::move(start)});
    }
    return out;
}

}  // namespace

std::vector<std::string> search_terms(std::string_view query) {
    const std::string q = unicode_lower(trim_unicode(query));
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
    simdjson::dom::parser parser;

    // Scans, the newest id first (ids begin with their creation time).
    std::vector<std::string> names;
    for (std::string& name : list_names(SCAN_DIR))
        if (is_valid_id(name) && regular_file(scan_dir(name) / "transcript.json")) names.push_back(std::move(name));
    std::sort(names.begin(), names.end(), std::greater<>());
    for (const std::string& name : names) {
        const fs::path folder = scan_dir(name);
        std::optional<Json> base = scan_base(folder / "job.json");
        if (!base) continue;
        std::optional<WordList> words = read_word_list(parser, folder / "transcript.json");
        if (!words) continue;
        if (run.scan_words(*words, *base)) return run.take_hits();
    }

    // Clips, the newest first.
    for (const Json& clip : store.list()) {
        auto id = clip.find("id");
        if (id == clip.end() || !id->is_string() || !is_valid_id(id->get_ref<const std::string&>())) continue;
        const fs::path file = clip_dir(id->get_ref<const std::string&>()) / "captions.json";
        if (!regular_file(file)) continue;
        std::optional<WordList> words = read_word_list(parser, file);
        if (!words) continue;
        if (run.scan_words(*words, clip_base(clip))) break;
    }
    return run.take_hits();
}

}  // namespace varnick
