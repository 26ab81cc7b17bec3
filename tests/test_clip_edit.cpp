// The clip edit route against the real web application and HTTP server, on an
// engine whose render worker is a fake that records what it is handed.
#include <gtest/gtest.h>

#include <thread>

#include "tests/engine_fakes.hpp"
#include "tests/support/http_client.hpp"
#include "varnick/server/create_app.hpp"
#include "varnick/server/http_server.hpp"

using namespace varnick;
using namespace varnick::test;
namespace fs = std::filesystem;

namespace {

// Each test puts clips straight into the engine's store in the state it needs, sends an edit as a
// PATCH, and compares the answer with the clip's meta.json and the number of jobs the fake
// renderer took. An accepted edit that changes what is rendered turns the clip "queued" and hands
// over one job; a refused one must leave the record as it was. Most edits travel over HTTP to a
// server on a free port, while respond_patch() calls the application directly. The fixture swaps
// the global BASE_DIR for a temporary folder and has to put it back.
class ClipEditTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        saved_base_ = BASE_DIR;
        // Changed before the engine and the application are made, so both find the small page
        // written here and not the real program folder.
        BASE_DIR = dir / "program";
        fs::create_directories(BASE_DIR / "varnick" / "ui");
        write_text(BASE_DIR / "varnick" / "ui" / "index.html", "<p>page</p>");
        make();
        app_ = server::create_app(*engine);
        server_ = std::make_unique<server::HttpServer>(app_);
        // Port 0 lets the system pick a free one; patch() asks the server which it became.
        server_->bind(0);
        server_->start();
    }
    void TearDown() override {
        // The server goes first, because its workers call into the engine that the base class
        // takes down.
        server_.reset();
        BASE_DIR = saved_base_;
        EngineTest::TearDown();
    }

    // A clip of "rivermoth" with these fields; with `source`, its "source.mp4".
    std::string clip(const Json& fields, bool source = true) {
        std::string id = engine->store().new_clip("rivermoth", Json{{"time", 100.0}})["id"];
        // Writes through the store and not the route, so a test can give a clip states and values
        // that an edit would refuse, such as "rendering" or an unknown layout.
        engine->store().update(id, fields);
        // The file is no real video. The renderer is a fake, so it matters only that the file
        // exists.
        if (source) write_text(clip_dir(id) / "source.mp4", "video");
        return id;
    }
    // A ready clip of a 60-second source, in 8 and out 45, rendered before.
    std::string ready_clip(Json extra = Json::object()) {
        Json fields = {{"status", "ready"}, {"in", 8},           {"out", 45},
                       {"source_duration", 60.0}, {"source_w", 1280}, {"source_h", 720},
                       {"layout", "blur"},        {"duration", 37.0}};
        // Fields in `extra` win over the defaults: {"layout", "crop"} replaces "blur" and the rest
        // stays.
        for (auto it = extra.begin(); it != extra.end(); ++it) fields[it.key()] = it.value();
        return clip(fields);
    }

    // Sends the text exactly as given, so a test can also send a body that is not JSON.
    HttpAnswer patch(const std::string& cid, const std::string& body) {
        return send_request(server_->port(), {.method = "PATCH",
                                               .target = "/api/clips/" + cid,
                                               .headers = {{"Content-Type", "application/json"}},
                                               .body = body});
    }
    HttpAnswer patch(const std::string& cid, const Json& body) { return patch(cid, body.dump()); }

    // Reads the file itself, so a change held only in memory would not pass.
    Json meta(const std::string& cid) { return parse_json(read_text(clip_dir(cid) / "meta.json")); }
    // Counts all jobs since the test began; tests that loop over clips compare with the count
    // taken before each edit.
    size_t renders() { return renderer->taken().size(); }

    // The application's own answer to a PATCH, without the HTTP transport.
    server::Outgoing respond_patch(const std::string& cid, const Json& body) {
        std::string bytes = body.dump();
        server::Incoming in;
        in.method = "PATCH";
        in.target = "/api/clips/" + cid;
        in.port = server_->port();
        in.headers = {{"Host", "127.0.0.1:" + std::to_string(server_->port())}, {"Content-Type", "application/json"},
                      {"Content-Length", std::to_string(bytes.size())}};
        in.has_body = true;
        // The lambda holds its own copy of the bytes, so it does not depend on this function's
        // locals. A sink that returns false wants no more, which is reported as Stopped.
        in.read_body = [bytes](const server::BodySink& sink) {
            return sink(bytes.data(), bytes.size()) ? server::BodyRead::Done : server::BodyRead::Stopped;
        };
        return app_->respond(in);
    }

    fs::path saved_base_;
    std::shared_ptr<server::App> app_;
    std::unique_ptr<server::HttpServer> server_;
};

// A field of the record, or null when absent.
Json field(const Json& rec, const char* key) { return rec.contains(key) ? rec[key] : Json(nullptr); }

// The rows pin two rules. The in point is held between 0 and one second before the source's end,
// and the out point between one second after the in point and the source's end. With 60 s, a start
// of 100 gives 59, and the old out of 45 then moves up to 60. A start of 44.5 needs an out of at
// least 45.5, so 45 is moved, while a start of 44 leaves it alone.
TEST_F(ClipEditTest, InAndOutPointsTable) {
    struct Row {
        const char* what;
        Json stored;  // fields of the clip before the edit
        Json body;
        Json in, out;
    };
    const Json sixty = {{"in", 8}, {"out", 45}, {"source_duration", 60.0}};
    // Without a measured length the source counts as 0 s long: a start of 20 falls to 0, and an
    // end of 30 becomes the in point plus one, 8 + 1 = 9. An out point that was never set stays
    // null unless the edit gives an end.
    const Json unmeasured = {{"in", 8}, {"out", nullptr}};
    const std::vector<Row> rows = {
        {"start past the end", sixty, {{"start", 100}}, 59.0, 60.0},
        {"start and end past the end", sixty, {{"start", 100}, {"end", 100}}, 59.0, 60.0},
        {"negative start", sixty, {{"start", -5}}, 0.0, 45},
        {"end before start", sixty, {{"start", 5}, {"end", 3}}, 5.0, 6.0},
        {"start inside", sixty, {{"start", 30.5}}, 30.5, 45},
        {"start a second before out", sixty, {{"start", 44}}, 44.0, 45},
        {"start past the stored out moves out", sixty, {{"start", 50}}, 50.0, 51.0},
        {"start just short of a second before out", sixty, {{"start", 44.5}}, 44.5, 45.5},
        {"end alone past the source", sixty, {{"end", 100}}, 8, 60.0},
        {"end alone before in", sixty, {{"end", 2}}, 8, 9.0},
        {"end alone inside", sixty, {{"end", 20.25}}, 8, 20.25},
        {"no source: start", unmeasured, {{"start", 20}}, 0.0, nullptr},
        {"no source: end", unmeasured, {{"end", 30}}, 8, 9.0},
        {"no source: start and end", unmeasured, {{"start", 20}, {"end", 30}}, 0.0, 1.0},
        {"zero duration counts as none", {{"in", 8}, {"out", 45}, {"source_duration", 0}}, {{"end", 30}}, 8, 9.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Json stored = row.stored;
        stored["status"] = "ready";
        std::string id = clip(stored);
        HttpAnswer a = patch(id, row.body);
        ASSERT_EQ(a.status, 200) << a.body;
        Json got = a.json();
        // Json compares numbers by value, so a stored 45 equals 45.0 and the table can mix both.
        EXPECT_EQ(got["in"], row.in);
        EXPECT_EQ(field(got, "out"), row.out);
        EXPECT_EQ(got["status"], "queued");
        EXPECT_EQ(meta(id), got);
    }
    // One job for each row, also where the value asked for was clamped.
    EXPECT_EQ(renders(), rows.size());
}

TEST_F(ClipEditTest, LayoutFieldsAreCheckedClampedAndRounded) {
    struct Row {
        const char* what;
        Json body;
        Json changed;  // the fields that change, with their stored values; {}: none
    };
    // Box numbers are held to 0..1 and rounded to four decimals: -0.5 becomes 0, 2 becomes 1 and
    // 0.123456 becomes 0.1235. The split ratio is held to 0.2..0.7 but keeps its decimals. A box
    // with the wrong count of numbers, an unknown layout or a null is passed over with a 200, and
    // the other fields of the body still count.
    const std::vector<Row> rows = {
        {"box clamped and rounded", {{"crop_box", {-0.5, 0.123456, 2, 0.5}}}, {{"crop_box", {0.0, 0.1235, 1.0, 0.5}}}},
        {"face and game boxes", {{"face_box", {0, 0, 0.26, 0.3}}, {"game_box", {0.21875, 0, 0.5625, 1}}},
         {{"face_box", {0.0, 0.0, 0.26, 0.3}}, {"game_box", {0.2188, 0.0, 0.5625, 1.0}}}},
        {"box of 3 numbers", {{"face_box", {0.1, 0.1, 0.1}}}, Json::object()},
        {"box of 5 numbers", {{"game_box", {0.1, 0.1, 0.1, 0.1, 0.1}}}, Json::object()},
        {"split ratio above", {{"split_ratio", 0.9}}, {{"split_ratio", 0.7}}},
        {"split ratio below", {{"split_ratio", 0.1}}, {{"split_ratio", 0.2}}},
        {"split ratio inside, not rounded", {{"split_ratio", 0.333333}}, {{"split_ratio", 0.333333}}},
        {"layout", {{"layout", "split"}}, {{"layout", "split"}}},
        {"unknown layout alone", {{"layout", "zoom"}}, Json::object()},
        {"unknown layout beside a known field", {{"layout", "zoom"}, {"split_ratio", 0.5}}, {{"split_ratio", 0.5}}},
        {"nulls count as not given", {{"layout", nullptr}, {"remove_silence", nullptr}, {"crop_box", nullptr}},
         Json::object()},
        {"remove silence", {{"remove_silence", false}}, {{"remove_silence", false}}},
        {"empty body", Json::object(), Json::object()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Starts from "crop" with silence removal on, so that "split" and false in the rows are
        // real changes.
        std::string id = ready_clip({{"layout", "crop"}, {"remove_silence", true}});
        Json before = meta(id);
        fs::remove(clip_dir(id) / "meta.json");  // the edit writes it again in any case
        size_t jobs = renders();
        HttpAnswer a = patch(id, row.body);
        ASSERT_EQ(a.status, 200) << a.body;
        Json want = before;
        // The expected record is the old one with just the changed fields laid over it, so a side
        // effect on any other field fails the comparison.
        for (auto it = row.changed.begin(); it != row.changed.end(); ++it) want[it.key()] = it.value();
        bool rerender = !row.changed.empty();
        // An edit that comes to nothing leaves the clip "ready" and queues no job, yet is still
        // answered with the full record.
        if (rerender) want["status"] = "queued";
        EXPECT_EQ(a.json(), want);
        EXPECT_EQ(meta(id), want);
        EXPECT_EQ(renders(), jobs + (rerender ? 1 : 0));
    }
}

TEST_F(ClipEditTest, TitleIsTrimmedAndCutTo90Characters) {
    // 89 letters, a blank, then more: the cut keeps the blank at its end.
    std::string long_title = "  " + std::string(89, 'a') + " " + std::string(30, 'b') + "  ";
    std::string accented;
    for (int i = 0; i < 100; ++i) accented += "\xC3\xA9";  // é, two bytes each
    struct Row {
        const char* what;
        std::string title;
        std::string stored;
    };
    // Trimming comes before the cut. In the first row the 90th character is the blank, and it
    // stays; trimming after the cut would leave 89 letters. In the second, 90 characters of two
    // bytes make 180 bytes. The third shows that a no-break space counts as a blank, the fourth
    // that markup is stored without escaping.
    const std::vector<Row> rows = {
        {"120 characters", long_title, std::string(89, 'a') + " "},
        {"cut by characters, not bytes", accented, accented.substr(0, 180)},
        {"blanks only clear the title", " \t \xC2\xA0 ", ""},
        {"outside text kept as it is", "  <b>GG</b> & \"quotes\"  ", "<b>GG</b> & \"quotes\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string id = ready_clip({{"title", "old"}});
        size_t jobs = renders();
        HttpAnswer a = patch(id, Json{{"title", row.title}});
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.json()["title"], row.stored);
        EXPECT_EQ(meta(id)["title"], row.stored);
        EXPECT_EQ(renders(), jobs + 1) << "a title change renders again, also an empty one";
    }
}

TEST_F(ClipEditTest, StatusDecidesWhatIsAccepted) {
    // Favourite alone while rendering: stored, no render.
    std::string rendering = clip({{"status", "rendering"}, {"out", 45}, {"source_duration", 60.0}});
    // A favourite mark does not alter the video, so a running job is no reason to refuse it.
    HttpAnswer a = patch(rendering, Json{{"favorite", true}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["favorite"], true);
    EXPECT_EQ(a.json()["status"], "rendering");
    EXPECT_EQ(meta(rendering)["favorite"], true);

    // Every working status refuses an edit that needs a render; the favourite
    // of the same body is not stored either.
    for (const char* status : {"waiting", "cutting", "captions", "rendering", "downloading", "queued"}) {
        SCOPED_TRACE(status);
        std::string id = clip({{"status", status}, {"out", 45}, {"source_duration", 60.0}});
        Json before = meta(id);
        // The title needs a render and the favourite does not. The body is taken or refused as a
        // whole, so neither may be stored.
        a = patch(id, Json{{"title", "New"}, {"favorite", true}});
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.json(), (Json{{"detail", "This clip is still being made"}}));
        EXPECT_EQ(meta(id), before);
        // Checks the record in the store as well as the file, since a refused edit could leave its
        // mark in just one of them.
        EXPECT_EQ(engine->store().get(id), before);
    }
    EXPECT_EQ(renders(), 0u);

    // A preset save alone while cutting: the preset is the clip's layout now.
    std::string cutting = clip({{"status", "cutting"}, {"layout", "split"}, {"face_box", {0, 0, 0.26, 0.3}},
                                {"split_ratio", 0.35}});
    a = patch(cutting, Json{{"save_preset", true}});
    ASSERT_EQ(a.status, 200) << a.body;
    // A preset holds these five fields, with null for those the clip does not have. It is kept
    // under the channel's name.
    Json preset = {{"layout", "split"}, {"crop_box", nullptr}, {"face_box", {0.0, 0.0, 0.26, 0.3}},
                   {"game_box", nullptr}, {"split_ratio", 0.35}};
    EXPECT_EQ(engine->settings().get("layout_presets"), (Json{{"rivermoth", preset}}));
    Json file = parse_json(read_text(dir / "settings.json"));
    EXPECT_EQ(file["layout_presets"]["rivermoth"].dump(), preset.dump()) << "keys in their order";
    EXPECT_EQ(renders(), 0u);
}

TEST_F(ClipEditTest, FailedClipRendersAgainOnlyWithItsSource) {
    std::string with = clip({{"status", "failed"}, {"error", "ffmpeg failed"}, {"out", 45}, {"source_duration", 60.0}});
    HttpAnswer a = patch(with, Json{{"layout", "split"}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["status"], "queued");
    EXPECT_EQ(meta(with)["status"], "queued");
    auto jobs = renderer->taken();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].kind, "render");
    EXPECT_EQ(jobs[0].clip, with);
    // The job names only the kind and the clip; the edited fields are not passed along with it.
    EXPECT_EQ(jobs[0].args, Json::object());

    // Queued now: a second edit that needs a render is refused.
    a = patch(with, Json{{"split_ratio", 0.5}});
    EXPECT_EQ(a.status, 400);
    // The clip was set up without a split ratio, so 0.4 is its default. Had the refused edit been
    // stored, this would read 0.5.
    EXPECT_EQ(meta(with)["split_ratio"], 0.4);

    // With no source file there is nothing to render from: the edit is stored, but the clip stays
    // "failed" and no job is queued.
    std::string without = clip({{"status", "failed"}, {"error", "The cut came out empty"}}, false);
    a = patch(without, Json{{"layout", "split"}, {"title", "Kept"}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["status"], "failed");
    EXPECT_EQ(meta(without)["layout"], "split");
    EXPECT_EQ(meta(without)["title"], "Kept");
    // Still the one job of the first clip.
    EXPECT_EQ(renders(), 1u);
}

TEST_F(ClipEditTest, PresetTakesTheFieldsAfterTheEdit) {
    std::string id = ready_clip({{"layout", "zoom"}, {"crop_box", {0.2, 0, 0.3, 1}}});
    // Changes fields and saves the preset in one request. The preset must hold the new game box
    // and ratio beside the crop box from before, so it has to be taken after the edit is applied.
    HttpAnswer a = patch(id, Json{{"game_box", {0.1, 0, 0.8, 1}}, {"split_ratio", 0.5}, {"save_preset", true}});
    ASSERT_EQ(a.status, 200) << a.body;
    // A layout name the rules refuse never goes into a preset.
    EXPECT_EQ(engine->settings().get("layout_presets")["rivermoth"],
              (Json{{"layout", nullptr}, {"crop_box", {0.2, 0, 0.3, 1}}, {"face_box", nullptr},
                    {"game_box", {0.1, 0, 0.8, 1}}, {"split_ratio", 0.5}}));
}

// Edits that arrive together, answered by the application on threads of
// their own (as the server's workers run it): one queues the render, the
// others find the clip "queued".
TEST_F(ClipEditTest, ConcurrencyEditsAtOnceQueueOneRender) {
    std::string id = ready_clip();
    constexpr int kEdits = 8;
    // Sized before the threads start, so each writes to its own element and no lock is needed; the
    // results are read after the joins.
    std::vector<int> status(kEdits);
    std::vector<std::thread> threads;
    // The ratios run from 0.2 to 0.55, all inside the permitted range, so a 400 can only come from
    // the clip's status.
    for (int i = 0; i < kEdits; ++i)
        threads.emplace_back([&, i] { status[i] = respond_patch(id, Json{{"split_ratio", 0.2 + 0.05 * i}}).status; });
    for (auto& t : threads) t.join();
    // Which edit wins is left open, so only the counts are compared. Looking at the status and
    // setting it to "queued" must be one step: if two edits both saw "ready", there would be two
    // 200s and two jobs.
    EXPECT_EQ(std::count(status.begin(), status.end(), 200), 1);
    EXPECT_EQ(std::count(status.begin(), status.end(), 400), kEdits - 1);
    EXPECT_EQ(renders(), 1u);
    EXPECT_EQ(meta(id)["status"], "queued");
}

TEST_F(ClipEditTest, UnknownClipOrBadBodyChangesNothing) {
    std::string id = ready_clip();
    Json before = meta(id);
    struct Row {
        const char* what;
        std::string cid, body;
        int status;
    };
    // An id that names no clip gives 404, also one that would lead out of the clip folder. A value
    // of the wrong kind gives 422 for the whole body, so the valid title beside the bad start must
    // not be stored. A box of texts is refused here, unlike a box with the wrong count of numbers,
    // which is only ignored.
    const std::vector<Row> rows = {
        {"unknown id", "20250101-120000-beef", R"({"title": "x"})", 404},
        {"id leading out", "..", R"({"title": "x"})", 404},
        {"start of the wrong kind", id, R"({"start": "10", "title": "x"})", 422},
        {"box of texts", id, R"({"crop_box": ["0", 0, 1, 1]})", 422},
        {"title of the wrong kind", id, R"({"title": 5})", 422},
        {"not JSON", id, R"({"title": )", 422},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        HttpAnswer a = patch(row.cid, row.body);
        EXPECT_EQ(a.status, row.status) << a.body;
        if (row.status == 404) { EXPECT_EQ(a.json(), (Json{{"detail", "Not Found"}})); }
    }
    // Checked once after the loop, which is enough because the rows with a real id all use this
    // clip.
    EXPECT_EQ(meta(id), before);
    EXPECT_EQ(renders(), 0u);
    // An edit to an unknown id must not create a folder for it.
    EXPECT_FALSE(fs::exists(CLIP_DIR / "20250101-120000-beef"));
}

}  // namespace
