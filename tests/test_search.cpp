// Search of scan transcripts and clip captions.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include "tests/support/test_support.hpp"
#include "varnick/config/config.hpp"
#include "varnick/cutter/clip_store.hpp"
#include "varnick/scanner/search.hpp"

using namespace varnick;
using namespace varnick::test;
namespace fs = std::filesystem;

namespace {

// Words of `text` split at blanks; word k starts at `start` + k / 2 seconds.
Json words_json(const std::string& text, double start = 0.0) {
    // Two blanks in a row give an empty word that still takes up a half second; a single blank at
    // the end adds none.
    Json out = Json::array();
    size_t i = 0, k = 0;
    while (i < text.size()) {
        size_t j = text.find(' ', i);
        // The last word has no blank after it and runs to the end of the text.
        if (j == std::string::npos) j = text.size();
        const double s = start + static_cast<double>(k) * 0.5;
        out.push_back(Json{{"w", text.substr(i, j - i)}, {"s", s}, {"e", s + 0.4}});
        i = j + 1;
        ++k;
    }
    return out;
}

// Built from words_json, so words handed straight to WordSearch have the same times as those read
// from a transcript file. The end time is dropped.
WordList word_list(const std::string& text, double start = 0.0) {
    WordList out;
    for (const Json& w : words_json(text, start)) out.push_back(SpokenWord{w["w"], w["s"]});
    return out;
}

std::vector<double> hit_times(const Json& hits) {
    std::vector<double> out;
    for (const Json& h : hits) out.push_back(h["time"].get<double>());
    return out;
}

// A data folder with scans and clips laid out as the program writes them.
class SearchData {
public:
    SearchData() {
        // The data folder is switched before SCAN_DIR and CLIP_DIR are used, so that both folders
        // are made inside the temporary one.
        set_data_dir(dir_.path());
        fs::create_directories(SCAN_DIR);
        fs::create_directories(CLIP_DIR);
    }

    // Every scan is written with the same "created" value, so the tests tell newer from older
    // scans by the id alone. The folder is returned for tests that watch it.
    fs::path scan(const std::string& id, const std::string& title, const std::string& channel, const Json& words) {
        fs::path folder = SCAN_DIR / id;
        fs::create_directories(folder);
        write_json(folder / "job.json", Json{{"id", id}, {"created", 1.0}, {"kind", "file"}, {"title", title},
                                             {"channel", channel}, {"status", "done"}});
        write_json(folder / "transcript.json", Json{{"language", "en"}, {"words", words}});
        return folder;
    }

    // Clips, unlike scans, get their own "created" value, which the tests use for newest first.
    // Passing nullopt for the words leaves the clip without a "captions.json".
    fs::path clip(const std::string& id, double created, const std::string& title, const std::string& channel,
                  const std::optional<Json>& words) {
        fs::path folder = CLIP_DIR / id;
        fs::create_directories(folder);
        write_json(folder / "meta.json", Json{{"id", id}, {"channel", channel}, {"created", created},
                                              {"status", "ready"}, {"title", title}});
        if (words) write_json(folder / "captions.json", Json{{"language", "en"}, {"words", *words}});
        return folder;
    }

private:
    // The tests declare their SearchData before the ClipStore, so the store is destroyed first and
    // never outlives its folder.
    TempDir dir_;
};

// Names of the files opened in one folder while it is watched.
class OpenWatch {
public:
    // Without IN_NONBLOCK, opened() would hang in read once the queue is empty. Only opens after
    // this constructor are seen, so files written during the setup don't count.
    explicit OpenWatch(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_OPEN) < 0) throw std::runtime_error("inotify");
    }
    ~OpenWatch() { ::close(fd_); }
    // Empties the event queue, so each call reports only the opens since the call before it. A
    // file opened twice may be listed twice.
    std::vector<std::string> opened() {
        std::vector<std::string> names;
        // The events are read in place through a cast, so the buffer needs their alignment.
        alignas(inotify_event) char buf[8192];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                // An open of the watched folder itself carries no name and is left out.
                if (e->len > 0) names.emplace_back(e->name);
                // Events vary in size: len counts the name with its padding, so this step lands on
                // the next event.
                p += sizeof(inotify_event) + e->len;
            }
        }
        return names;
    }

private:
    int fd_;
};

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

}  // namespace

TEST(Search, QueryTermsAndTokens) {
    using Terms = std::vector<std::string>;
    // A query of one character, once trimmed, gives no terms at all; two are enough. The É case
    // below shows that characters count, not bytes, since É takes two bytes.
    EXPECT_EQ(search_terms("  a  "), Terms{});
    EXPECT_EQ(search_terms(""), Terms{});
    EXPECT_EQ(search_terms("ab"), Terms{"ab"});
    EXPECT_EQ(search_terms(" Oh  MY\xE3\x80\x80god\t"), (Terms{"oh", "my", "god"}));  // U+3000 is white space
    EXPECT_EQ(search_terms("\xC2\xA0\xC3\x89\xC2\xA0"), Terms{});                       // one letter between NBSPs
    EXPECT_EQ(search_terms("\xC3\x89T\xC3\x89"), Terms{"\xC3\xA9t\xC3\xA9"});            // ÉTÉ -> été
    EXPECT_EQ(search_terms("hello, world"), (Terms{"hello,", "world"}));                // punctuation stays

    struct Case {
        const char* word;
        const char* token;
    };
    const Case cases[] = {
        {"Hello,", "hello"}, {"Don't!", "don't"}, {"'Cause", "cause"}, {"...", ""},
        {"\"Quoted?!\"", "quoted"}, {"a.b", "a.b"}, {" x ", " x "}, {"\xC3\x89T\xC3\x89.", "\xC3\xA9t\xC3\xA9"},
    };
    // Punctuation goes from both ends of a word but stays inside it, as in "a.b" and "don't".
    // Blanks are not stripped, and a word of punctuation alone becomes an empty token.
    for (const Case& c : cases) EXPECT_EQ(search_token(c.word), c.token) << c.word;
}

TEST(Search, QueryTermsOfBrokenText) {
    using Terms = std::vector<std::string>;
    // The literals are split because a hex escape takes in all hex digits that follow, so "\xFFAB"
    // would be read as one escape. The lone é stays a term: the two-character minimum is for the
    // whole query, not for each term.
    EXPECT_EQ(search_terms("\xC2\xA0\xFF" "AB \xC3\xA9\xC2\xA0"), (Terms{"\xEF\xBF\xBD" "ab", "\xC3\xA9"}));
    EXPECT_EQ(search_terms("\xE3\x80\x80\xFF\xE3\x80\x80"), Terms{});  // one character, U+FFFD
    // Each broken byte becomes its own U+FFFD, which makes two characters and so a valid query.
    EXPECT_EQ(search_terms("\xFF\xFE"), (Terms{"\xEF\xBF\xBD\xEF\xBF\xBD"}));
}

TEST(Search, QueryTable) {
    struct Case {
        const char* words;
        const char* query;
        std::vector<double> times;  // word k starts at k / 2 seconds
    };
    const Case cases[] = {
        {"Hello, world", "hel", {0.0}},                     // one term: a prefix of the word
        {"Oh, my god and oh mystery", "oh my", {0.0, 2.0}}, // last term as a prefix
        {"oh my", "o my", {}},                              // earlier terms must be whole
        {"Hello, world", "hello, world", {}},               // no token ends in a comma
        {"Don't! 'Cause", "don't", {0.0}},
        {"Don't! 'Cause", "cause", {0.5}},
        {"ha ... ha", "ha ha", {}},                         // "..." is an empty token
        {"ha", "ha ha", {}},                                // fewer words than terms
        {"ha ha ha", "ha ha", {0.0, 0.5}},                  // overlapping matches both count
        {"\xC3\x89t\xC3\xA9 CHAUD", "\xC3\xA9T\xC3\xA9 chaud", {0.0}},
        {"the end", "end of", {}},                          // never past the last word
    };
    for (const Case& c : cases) {
        WordSearch run(search_terms(c.query), 40);
        // No case comes near the limit of 40, and scan_words returns false for all of them.
        EXPECT_FALSE(run.scan_words(word_list(c.words), Json{{"kind", "scan"}}));
        // A hit has the start time of its first matched word: in "Oh, my god and oh mystery" the
        // second match begins at word 4, so at 2.0 seconds.
        EXPECT_EQ(hit_times(run.hits()), c.times) << c.query << " in " << c.words;
    }
}

TEST(Search, TextWindowsAroundTheMatch) {
    std::string text;
    // The first word gets no blank before it, since words_json would turn that into an empty word
    // and shift all positions by one.
    for (int i = 0; i < 40; ++i) text += (i ? " w" : "w") + std::to_string(i);
    const WordList words = word_list(text);
    auto window = [&](const std::string& query) {
        WordSearch run(search_terms(query), 40);
        run.scan_words(words, Json::object());
        return run.hits().at(0)["text"].get<std::string>();
    };
    // The window runs from 8 words before the match to 10 after it: 20 - 8 = 12 to 20 + 10 = 30.
    EXPECT_EQ(window("w20"), "w12 w13 w14 w15 w16 w17 w18 w19 w20 w21 w22 w23 w24 w25 w26 w27 w28 w29 w30");
    // The 10 words after are counted from the last matched word, so a second term adds one word at
    // the end only.
    EXPECT_EQ(window("w20 w21"),
              "w12 w13 w14 w15 w16 w17 w18 w19 w20 w21 w22 w23 w24 w25 w26 w27 w28 w29 w30 w31");  // n + 18
    // At either end of the transcript the window is cut short, not shifted: w0 keeps its 10 words
    // after, and w38 below its 8 words before.
    EXPECT_EQ(window("w0"), "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10");
    EXPECT_EQ(window("w38"), "w30 w31 w32 w33 w34 w35 w36 w37 w38 w39");
    // The words appear as stored, with their case and punctuation.
    WordSearch run(search_terms("hel"), 40);
    run.scan_words(word_list("Well, Hello, WORLD!"), Json::object());
    EXPECT_EQ(run.hits()[0]["text"], "Well, Hello, WORLD!");
}

TEST(Search, HitsComeFromTheNewestScanFirstThenTheNewestClip) {
    SearchData data;
    // The words start at 600 seconds, so the two hellos, words 2 and 4, are expected at 601 and
    // 602. Hits within one scan stay in spoken order.
    data.scan("20240102-090000-00aa", "Older stream", "alice", words_json("we said hello twice hello", 600.0));
    data.scan("20240105-090000-00bb", "Newer stream", "bob", words_json("hello there", 30.0));
    data.clip("20240103-100000-0c01", 200.0, "", "carol", words_json("hello from a clip"));
    data.clip("20240104-100000-0c02", 300.0, "My clip", "dave", words_json("and hello again"));
    // The newest clip has no captions and must add no hit without stopping the search of the older
    // clips.
    data.clip("20240104-110000-0c03", 400.0, "No captions", "erin", std::nullopt);
    ClipStore store;

    Json hits = search("HELLO", store);
    // The count is asserted, not just expected, because the checks below index up to hits[4].
    ASSERT_EQ(hits.size(), 5u) << hits.dump();
    // Comparing the dumped text also fixes the order of the keys and that the time stays a decimal
    // number, 30.0.
    EXPECT_EQ(hits[0].dump(),
              R"({"kind":"scan","scan":"20240105-090000-00bb","title":"Newer stream","channel":"bob","time":30.0,)"
              R"("text":"hello there"})");
    EXPECT_EQ(hits[1]["time"], 601.0);  // times as the transcript stores them
    EXPECT_EQ(hits[2]["time"], 602.0);
    EXPECT_EQ(hits[2]["scan"], "20240102-090000-00aa");
    EXPECT_EQ(hits[3].dump(),
              R"({"kind":"clip","clip":"20240104-100000-0c02","title":"My clip","channel":"dave","time":0.5,)"
              R"("text":"and hello again"})");
    EXPECT_EQ(hits[4]["clip"], "20240103-100000-0c01");
    EXPECT_EQ(hits[4]["title"], "carol");  // an empty title gives the channel

    // As a prefix, "he" finds the same five hellos; "there" does not count because the match must
    // begin at the start of a word.
    EXPECT_EQ(search("he", store).size(), 5u);
    EXPECT_TRUE(search("h", store).empty());
    EXPECT_TRUE(search("nothing here", store).empty());
    EXPECT_EQ(search("hello", store, 2).size(), 2u);
}

// Forty hits from the scans end the search before any clip's captions are
// opened; with fewer, the clips are read.
TEST(Search, StopsReadingAtTheLimit) {
    SearchData data;
    std::string many;
    // "yeah" shares only "ye" with the query, so each pair of words gives exactly one hit.
    for (int i = 0; i < 25; ++i) many += i ? " yes yeah" : "yes yeah";  // 25 hits of "yes"
    data.scan("20240101-000000-0001", "one", "a", words_json(many));
    data.scan("20240102-000000-0002", "two", "a", words_json(many, 100.0));
    // This newest scan is searched first and gives nothing, so the hits must start with the scan
    // after it.
    data.scan("20240103-000000-0003", "three", "a", words_json("nothing to see"));
    // Written last but with the lowest id, so it comes last among the scans and lies beyond the
    // limit.
    fs::path oldest_scan = data.scan("20240101-000000-0000", "zero", "a", words_json("yes"));
    fs::path clip = data.clip("20240105-000000-0c00", 500.0, "clip", "a", words_json("yes yes"));
    ClipStore store;

    // The watches start after the files are written and the store is built, so what they report
    // comes from the searches.
    OpenWatch clip_watch(clip), scan_watch(oldest_scan);
    Json hits = search("yes", store);
    ASSERT_EQ(hits.size(), 40u);
    for (size_t i = 0; i < 25; ++i) EXPECT_EQ(hits[i]["scan"], "20240102-000000-0002") << i;
    // The first 25 hits leave room for 15 more, so the second scan is cut off in the middle of its
    // own 25.
    for (size_t i = 25; i < 40; ++i) EXPECT_EQ(hits[i]["scan"], "20240101-000000-0001") << i;
    // Other files of the clip may be opened; only its captions must stay unread. The call also
    // empties the queue, so the later check on this watch sees the second search alone.
    EXPECT_FALSE(has(clip_watch.opened(), "captions.json"));
    EXPECT_FALSE(has(scan_watch.opened(), "transcript.json"));

    Json all = search("yes", store, 100);
    // 25 + 25 from the two long scans, 1 from the oldest and 2 from the clip make 53, which puts
    // the first clip hit at index 51.
    EXPECT_EQ(all.size(), 53u);
    EXPECT_EQ(all[51]["kind"], "clip");
    EXPECT_TRUE(has(clip_watch.opened(), "captions.json"));

    // A fresh watch is needed: the search with limit 100 opened this transcript, and scan_watch
    // still holds that event.
    OpenWatch again(oldest_scan);
    EXPECT_TRUE(search(" y ", store).empty());  // too short: no file is read
    EXPECT_TRUE(again.opened().empty());
}

// A scan or clip whose files are unreadable or malformed is skipped; the
// other sources are still searched.
TEST(Search, BrokenSourcesAreSkipped) {
    SearchData data;
    data.scan("20240101-000000-0001", "good", "a", words_json("match here"));
    data.clip("20240101-000000-0c01", 100.0, "good clip", "a", words_json("match there"));

    struct Bad {
        const char* job;         // nullptr: no "job.json"
        const char* transcript;
    };
    // The job texts are printf formats: %s is filled with the id of the folder. A text without %s
    // is written as it stands.
    const char* good_job = R"({"id": "%s", "title": "t", "channel": "c"})";
    // Nearly all bad sources still contain the searched word, so one accepted by mistake shows up
    // as an extra hit.
    const char* good_words = R"({"words": [{"w": "match", "s": 1.0, "e": 1.2}]})";
    // One malformed word rejects the whole transcript: in the rows with two words the second is
    // valid, yet it must not be found.
    const Bad bads[] = {
        {nullptr, good_words},
        {"{not json", good_words},
        {"[1, 2]", good_words},
        {R"({"id": "%s", "channel": "c"})", good_words},             // no title
        {R"({"id": "../../x", "title": "t", "channel": "c"})", good_words},
        {"\xEF\xBB\xBF" R"({"id": "%s", "title": "t", "channel": "c"})", good_words},  // byte-order mark
        {good_job, "{not json"},
        {good_job, R"({"language": "en"})"},                        // no words
        {good_job, R"({"words": {"w": "match", "s": 1}})"},          // words not a list
        {good_job, R"({"words": ["match"]})"},
        {good_job, R"({"words": [{"w": "match"}]})"},                // no start
        {good_job, R"({"words": [{"s": 1.0}, {"w": "match", "s": 2}]})"},
        {good_job, R"({"words": [{"w": 5, "s": 1.0}, {"w": "match", "s": 2}]})"},
        {good_job, R"({"words": [{"w": "match", "s": "1.0"}]})"},
        {good_job, R"({"words": [{"w": ["match"], "s": 1.0}]})"},
        {good_job, "{\"words\": [{\"w\": \"match\xFF\", \"s\": 1.0}]}"},  // not UTF-8
        {good_job, R"([{"words": [{"w": "match", "s": 1.0}]}])"},
        {good_job, R"({"words": [{"w": "match", "s": 1.0}])"},           // cut short
        {good_job, R"({"words": [{"w": "match", "s": 1.0}]} [])"},       // more after the object
    };
    int n = 0;
    for (const Bad& b : bads) {
        char id[32];
        // These ids are later than that of the good scan, so the bad folders come first in the
        // search. An error that ended the search there would lose the good hit.
        std::snprintf(id, sizeof id, "20240201-000000-%04x", n++);
        fs::path folder = SCAN_DIR / id;
        fs::create_directories(folder);
        if (b.job) {
            char job[256];
            std::snprintf(job, sizeof job, b.job, id);
            write_text(folder / "job.json", job);
        }
        write_text(folder / "transcript.json", b.transcript);
    }
    // A folder not named by a scan id, and clips with broken or no captions.
    fs::create_directories(SCAN_DIR / "notes");
    write_text(SCAN_DIR / "notes" / "job.json", R"({"id": "20240301-000000-ffff", "title": "t", "channel": "c"})");
    write_text(SCAN_DIR / "notes" / "transcript.json", good_words);
    // Both clips without usable captions are newer than the good clip, so the search has to get
    // past them to reach it.
    fs::path broken = data.clip("20240301-000000-0c02", 200.0, "broken", "a", std::nullopt);
    write_text(broken / "captions.json", R"({"words": [{"w": "match"}]})");
    data.clip("20240301-000000-0c03", 300.0, "none", "a", std::nullopt);
    ClipStore store;

    Json hits = search("match", store);
    ASSERT_EQ(hits.size(), 2u) << hits.dump();
    EXPECT_EQ(hits[0]["title"], "good");
    EXPECT_EQ(hits[1]["title"], "good clip");

    // A list with an unused key, extra fields and integer starts is fine.
    fs::path extra = SCAN_DIR / "20240401-000000-0001";
    fs::create_directories(extra);
    // A title of null is accepted and passed on as null, whereas the row above without a title is
    // skipped: the key must be there, its value may be null.
    write_text(extra / "job.json", R"({"id": "20240401-000000-0001", "title": null, "channel": "", "x": [1]})");
    // Only the top-level "words" is the list, and only a word's own "s" is its start. The same
    // keys nested in "meta" and "p" must not replace them.
    write_text(extra / "transcript.json",
               R"({"meta": {"words": 1}, "words": [{"w": "match", "s": 7, "e": 8, "p": {"s": "x"}}]})");
    hits = search("match", store);
    ASSERT_EQ(hits.size(), 3u);
    // The start was stored as the integer 7 and comes back as 7, not 7.0.
    EXPECT_EQ(hits[0].dump(),
              R"({"kind":"scan","scan":"20240401-000000-0001","title":null,"channel":"","time":7,"text":"match"})");
}

TEST(Search, NoScansFolderIsNoError) {
    SearchData data;
    data.clip("20240101-000000-0c01", 100.0, "c", "a", words_json("still found"));
    // The SearchData constructor makes this folder, so it has to be removed to get a data folder
    // with clips only.
    fs::remove_all(SCAN_DIR);
    ClipStore store;
    EXPECT_EQ(search("found", store).size(), 1u);
}
