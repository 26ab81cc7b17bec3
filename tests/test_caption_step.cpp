// The caption step (speech of a new source into "captions.json" and the
// quote) with scripted recognition, and the quote itself.
#include <gtest/gtest.h>

#include "tests/render_support.hpp"
#include "varnick/captions/quote.hpp"
#include "varnick/util/text.hpp"

using namespace varnick;
using namespace varnick::test;
namespace fs = std::filesystem;

namespace {

// Word n starts at second n - 1 and ends half a second later, so the rows of the table can be
// checked by counting: "one" starts at 0, "six" at 5, "twelve" at 11.
Json numbered_words() {
    const char* names[] = {"one", "two", "three", "four", "five", "six",
                           "seven", "eight", "nine", "ten", "eleven", "twelve"};
    Json out = Json::array();
    for (int i = 0; i < 12; ++i) out.push_back(Json{{"w", names[i]}, {"s", i}, {"e", i + 0.5}});
    return out;
}

// Only start times are given; a word lasts 0.4 s, so words a second apart do not overlap.
Json words_of(std::initializer_list<std::pair<const char*, double>> ws) {
    Json out = Json::array();
    for (auto [w, s] : ws) out.push_back(Json{{"w", w}, {"s", s}, {"e", s + 0.4}});
    return out;
}

// A world whose renders are small and quick.
void small_video(RenderWorld& w) { w.settings->update({{"export_height", 320}}); }

}  // namespace

// The rows fix the rules of make_quote. The quote begins with the words from 3 seconds before the
// moment: for moment 5 that is second 2, "three". It takes at most nine words. For moment 12 only
// three words start at 9 or later, which is too few, so it falls back to the first nine inside the
// clip. Four are enough, as clip 3 to 8 with moment 7 shows.
TEST(Quote, Table) {
    const Json twelve = numbered_words();
    // "quote" is the expected text, except in two rows where it is a marker (eight x, seven y) and
    // the loop builds the expectation.
    struct Row {
        std::string what;
        Json words;
        double t_in, t_out, moment;
        std::string quote;
    } rows[] = {
        {"moment 5", twelve, 0, 12, 5, "three four five six seven eight nine ten eleven\u2026"},
        {"too few after the moment: the first nine", twelve, 0, 12, 12, "one two three four five six seven eight nine\u2026"},
        {"no word that late: the first nine", twelve, 0, 12, 100, "one two three four five six seven eight nine\u2026"},
        {"clip 3 to 8, moment 7", twelve, 3, 8, 7, "five six seven eight"},
        {"a word at the in point is inside, one at the out point is not", twelve, 3, 8, 0,
         "four five six seven eight"},
        {"ends trimmed, inner punctuation kept", words_of({{"-Hello,", 1}, {"world.", 2}}), 0, 10, 0, "Hello, world"},
        {"blanks around words", words_of({{"  a ", 1}, {"b\t", 2}}), 0, 10, 0, "a b"},
        {"no word inside", twelve, 20, 30, 25, ""},
        {"only punctuation", words_of({{"...", 1}, {"-", 2}}), 0, 10, 0, ""},
        {"nine words of eight letters: 80 characters, the ellipsis cut off",
         words_of({{"abcdefgh", 0}, {"abcdefgh", 1}, {"abcdefgh", 2}, {"abcdefgh", 3}, {"abcdefgh", 4},
                   {"abcdefgh", 5}, {"abcdefgh", 6}, {"abcdefgh", 7}, {"abcdefgh", 8}}),
         0, 10, 0, std::string(8, 'x')},
        {"nine words of seven letters: 71 characters and the ellipsis",
         words_of({{"abcdefg", 0}, {"abcdefg", 1}, {"abcdefg", 2}, {"abcdefg", 3}, {"abcdefg", 4},
                   {"abcdefg", 5}, {"abcdefg", 6}, {"abcdefg", 7}, {"abcdefg", 8}}),
         0, 10, 0, std::string(7, 'y')},
    };
    for (const Row& r : rows) {
        std::string q = make_quote(r.words, r.t_in, r.t_out, r.moment);
        // Nine words of eight letters and eight spaces are 72 + 8 = 80 characters. A full nine
        // words get an ellipsis even when no tenth follows, but here it would be character 81,
        // past the limit of 80.
        if (r.quote == std::string(8, 'x')) {
            std::string want;
            for (int i = 0; i < 9; ++i) want += (i ? " " : "") + std::string("abcdefgh");
            EXPECT_EQ(q, want) << r.what;
            EXPECT_EQ(count_codepoints(q), 80u) << r.what;
        } else if (r.quote == std::string(7, 'y')) {
            // Here 63 + 8 = 71 characters leave room, and the ellipsis is the 72nd. It counts as
            // one character though it takes three bytes in UTF-8.
            std::string want;
            for (int i = 0; i < 9; ++i) want += (i ? " " : "") + std::string("abcdefg");
            EXPECT_EQ(q, want + "\u2026") << r.what;
            EXPECT_EQ(count_codepoints(q), 72u) << r.what;
        } else {
            EXPECT_EQ(q, r.quote) << r.what;
        }
    }
    // Cut by characters, never inside one.
    Json wide = Json::array();
    // Each word is eight two-byte characters, so the joined text has 80 characters in 152 bytes. A
    // limit counted in bytes would cut too early and fail the count below.
    for (int i = 0; i < 9; ++i) wide.push_back(Json{{"w", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}, {"s", i}, {"e", i}});
    std::string q = make_quote(wide, 0, 10, 0);
    EXPECT_EQ(count_codepoints(q), 80u);
    EXPECT_EQ(make_utf8(q), q);
}

TEST(CaptionStep, StatusOrderTranscriptAndQuote) {
    REQUIRE_TOOL("ffmpeg");
    RenderWorld w;
    small_video(w);
    // Set before the job runs, because the recogniser is called with both values; the recorded
    // call ends in "|base|de".
    w.settings->update({{"caption_model", "base"}, {"caption_language", "de"}});
    TempDir media;
    make_source(media / "talk.mp4", SourceSpec(8.0, 320, 180));
    // Times count from the start of the source, not from the in point: "early" at 1.0 lies before
    // the in point of about 5, so it belongs in the transcript but not in the quote.
    w.speech = Json::parse(R"({"language": "de", "words": [
        {"w": "early", "s": 1.0, "e": 1.4},
        {"w": "alpha", "s": 5.1, "e": 5.5},
        {"w": "beta", "s": 5.62, "e": 5.96},
        {"w": "gamma", "s": 6.0, "e": 6.25},
        {"w": "delta,", "s": 7.5, "e": 7.99}]})");
    std::string cid = w.clip();
    w.renderer->run_job({"cutfile", cid, {{"path", (media / "talk.mp4").string()}, {"start", 0}, {"end", 8}}});

    Json rec = w.rec(cid);
    ASSERT_EQ(rec["status"], "ready") << rec.dump();
    EXPECT_EQ(w.statuses_of(cid), (std::vector<std::string>{"cutting", "captions", "rendering", "ready"}));
    const fs::path dir = w.dir(cid);
    // The transcript as the recogniser gave it, keys in order, two-decimal times.
    EXPECT_EQ(read_text(dir / "captions.json"), dump_json(w.speech));
    // Looks at the raw text, since a comparison of parsed values would not notice 5.62 written
    // with a long binary tail.
    EXPECT_NE(read_text(dir / "captions.json").find("\"s\": 5.62,\n"), std::string::npos);
    // The sound file serves only the recogniser, which is called with this path, and has to be
    // gone afterwards.
    EXPECT_FALSE(fs::exists(dir / "audio.wav"));
    ASSERT_EQ(w.speech_calls.size(), 1u);
    EXPECT_EQ(w.speech_calls[0], (dir / "audio.wav").string() + "|base|de");
    // In 5, out 8, moment 30: the words inside, from the first. (A copy
    // from the file's start keeps the sound's lead-in, the AAC priming, in
    // front of the picture: "in" lies that much later in the source.)
    EXPECT_NEAR(rec["in"].get<double>(), 5.0, 0.025);
    // No word starts near moment 30, so the first words inside the clip are taken. Four words are
    // fewer than nine, hence no ellipsis, and the comma of "delta," goes because it stands at the
    // end.
    EXPECT_EQ(rec["quote"], "alpha beta gamma delta");
}

// A recogniser error ends the job before rendering, and its message becomes the clip's error word
// for word. The source has to stay, because a later render works from it without a new cut.
TEST(CaptionStep, FailedRecognitionFailsTheClipAndKeepsTheSource) {
    REQUIRE_TOOL("ffmpeg");
    RenderWorld w;
    small_video(w);
    w.speech_error = "model could not be loaded";
    TempDir media;
    make_source(media / "talk.mp4", SourceSpec(6.0, 320, 180));
    // The clip starts with a quote, to show that a failed step leaves the old one in place.
    std::string cid = w.clip({{"quote", "earlier"}});
    w.renderer->run_job({"cutfile", cid, {{"path", (media / "talk.mp4").string()}, {"start", 0}, {"end", 6}}});
    Json rec = w.rec(cid);
    EXPECT_EQ(rec["status"], "failed");
    EXPECT_EQ(rec["error"], "model could not be loaded");
    EXPECT_EQ(rec["quote"], "earlier");
    const fs::path dir = w.dir(cid);
    EXPECT_TRUE(fs::exists(dir / "source.mp4"));
    EXPECT_FALSE(fs::exists(dir / "audio.wav"));
    EXPECT_FALSE(fs::exists(dir / "captions.json"));
    EXPECT_FALSE(fs::exists(dir / "vertical.mp4"));
    EXPECT_EQ(w.statuses_of(cid), (std::vector<std::string>{"cutting", "captions", "failed"}));
}

TEST(CaptionStep, ANewRenderAfterAFailedCaptionStepMakesTheCaptionsFirst) {
    REQUIRE_TOOL("ffmpeg");
    RenderWorld w;
    small_video(w);
    w.speech_error = "Downloading the speech model \"small\" failed: no network";
    TempDir media;
    make_source(media / "talk.mp4", SourceSpec(6.0, 320, 180));
    std::string cid = w.clip();
    w.renderer->run_job({"cutfile", cid, {{"path", (media / "talk.mp4").string()}, {"start", 0}, {"end", 6}}});
    ASSERT_EQ(w.rec(cid)["status"], "failed");

    // The model can be had now: the render the editor asks for transcribes first.
    {
        // The world's lock is held while the script changes, so that both fields switch together
        // for a reader that takes the same lock.
        std::lock_guard<std::mutex> g(w.lock);
        w.speech_error.clear();
        w.speech = Json::parse(R"({"language": "en", "words": [{"w": "hello", "s": 4.0, "e": 4.4}]})");
    }
    // The job names no file: the renderer uses the source kept by the failed job, finds no
    // transcript and runs the caption step before it renders.
    w.renderer->run_job({"render", cid, Json::object()});
    Json rec = w.rec(cid);
    ASSERT_EQ(rec["status"], "ready") << rec.dump();
    // The list covers both jobs: three statuses of the failed one, then three of the render, with
    // no second "cutting".
    EXPECT_EQ(w.statuses_of(cid), (std::vector<std::string>{"cutting", "captions", "failed", "captions", "rendering",
                                                             "ready"}));
    const fs::path dir = w.dir(cid);
    EXPECT_EQ(read_text(dir / "captions.json"), dump_json(w.speech));
    EXPECT_EQ(rec["quote"], "hello");
    EXPECT_TRUE(fs::exists(dir / "subs.ass"));
    // The failed call counts too, so two means one call per job so far.
    EXPECT_EQ(w.speech_calls.size(), 2u);

    // Once made, a render does not transcribe again.
    w.renderer->run_job({"render", cid, Json::object()});
    EXPECT_EQ(w.rec(cid)["status"], "ready");
    EXPECT_EQ(w.speech_calls.size(), 2u);
}

TEST(CaptionStep, CaptionsOffAndSilentSourcesSkipRecognition) {
    REQUIRE_TOOL("ffmpeg");
    TempDir media;
    make_source(media / "talk.mp4", SourceSpec(5.0, 320, 180));
    make_source(media / "mute.mp4", SourceSpec(5.0, 320, 180, "testsrc2", ""));
    struct Row {
        std::string what;
        bool captions;
        std::string file;
        bool sound_out;
    } rows[] = {
        {"captions off", false, "talk.mp4", true},
        {"a source without sound", true, "mute.mp4", false},
    };
    // A fresh world per row keeps calls and statuses of one row out of the next.
    for (const Row& r : rows) {
        RenderWorld w;
        small_video(w);
        w.settings->update({{"captions", r.captions}});
        // The recogniser has an answer ready, so a wrong call would show up as a quote and a
        // transcript.
        w.speech = Json::parse(R"({"language": "en", "words": [{"w": "hi", "s": 2.5, "e": 2.9}]})");
        std::string cid = w.clip();
        w.renderer->run_job({"cutfile", cid, {{"path", (media / r.file).string()}, {"start", 0}, {"end", 5}}});
        Json rec = w.rec(cid);
        EXPECT_EQ(rec["status"], "ready") << r.what << ": " << rec.dump();
        EXPECT_EQ(w.statuses_of(cid), (std::vector<std::string>{"cutting", "rendering", "ready"})) << r.what;
        EXPECT_TRUE(w.speech_calls.empty()) << r.what;
        // The key has to be absent, not merely empty.
        EXPECT_FALSE(rec.contains("quote")) << r.what;
        const fs::path dir = w.dir(cid);
        EXPECT_FALSE(fs::exists(dir / "captions.json")) << r.what;
        EXPECT_FALSE(fs::exists(dir / "audio.wav")) << r.what;
        EXPECT_FALSE(fs::exists(dir / "subs.ass")) << r.what;
        Json probe = ffprobe_json(dir / "vertical.mp4");
        // Turning captions off must not cost the clip its sound: the first row expects an audio
        // stream in the result, the second none.
        EXPECT_EQ(stream_of(probe, "audio").is_null(), !r.sound_out) << r.what;
    }
}
