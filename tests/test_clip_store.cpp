/*
 * Exercises the clip store against real folders in a temporary data directory. Each test builds a
 * Fixture, which points the data folder at a fresh place and supplies a clock and random source
 * that most tests pass to the store, so ids and times can be predicted. Tests that plant folders
 * with put() do so before they construct the store, which then finds them at start. Results are
 * checked from several sides: the record a call returns, the copies from get() and list(), and the
 * text of meta.json. The last two tests share one store between threads and check totals after the
 * threads are joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "tests/support/test_support.hpp"
#include "varnick/config/config.hpp"
#include "varnick/cutter/clip_store.hpp"
#include "varnick/util/clock.hpp"

using namespace varnick;
namespace fs = std::filesystem;

namespace {

// The fraction .25 is exact in binary, so it prints as 1700000000.25 in a record, while the id
// carries whole seconds only.
constexpr double NOW = 1'700'000'000.25;

// The functions handed to the store capture `this`, so a Fixture must outlive its store and must
// not be moved or copied. Tests declare it before the store, so it is destroyed after it.
struct Fixture {
    test::TempDir data;
    // Read anew at each call, so a test can set it after the store exists and the next clip gets
    // the new time.
    double clock = NOW;
    std::vector<uint32_t> draws;  // scripted random values, then counting up
    // Starts at 0x1000, which already fills the four hex digits of an id, so unscripted clips get
    // the endings 1000, 1001 and so on.
    uint32_t next = 0x1000;

    // The data folder has to be set before CLIP_DIR is used, or the folder would be made somewhere
    // else. The setting is shared by the whole process, so the latest Fixture decides it.
    Fixture() {
        set_data_dir(data.path());
        fs::create_directories(CLIP_DIR);
    }
    ClockFn clock_fn() {
        return [this] { return clock; };
    }
    // Uses up the scripted draws from the front, then counts. With draws {0xab12} the first call
    // gives 0xab12 and the second 0x1000. Nothing here is locked, so a store that creates clips
    // from several threads needs another source.
    RandomFn random_fn() {
        return [this]() -> uint32_t {
            if (!draws.empty()) {
                uint32_t v = draws.front();
                draws.erase(draws.begin());
                return v;
            }
            return next++;
        };
    }
    std::unique_ptr<ClipStore> store() { return std::make_unique<ClipStore>(clock_fn(), random_fn()); }
    // Builds the id expected for a clip made at NOW, not at the current value of `clock`. The time
    // is local, so the text depends on the machine's zone: in UTC, "ab12" gives
    // 20231114-221320-ab12.
    std::string id_with(const char* hex) const { return local_time_text(NOW, "%Y%m%d-%H%M%S-") + hex; }
    fs::path meta(const std::string& id) const { return CLIP_DIR / id / "meta.json"; }
    // A hand-made clip folder named `folder` holding `text` as its record.
    void put(const std::string& folder, const std::string& text) const {
        // The folder name and the id inside the text are independent, and the text need not be
        // JSON, so tests can plant records that disagree with their folder or do not parse.
        fs::create_directories(CLIP_DIR / folder);
        test::write_text(CLIP_DIR / folder / "meta.json", text);
    }
};

Json moment() {
    return Json::parse(R"({"time": 1699999990, "score": 7.5, "source": "chat", "detail": "chat x4.5",
                           "words": ["pog", "\u00e9l\u00e8ve"]})");
}

}  // namespace

// Compares the file as text, which fixes key order, two-space indents, number formats and the
// absence of a final line break. A change to any of these changes the files on users' disks.
TEST(ClipStore, NewRecordFileHoldsTheKeysInOrder) {
    Fixture f;
    f.draws = {0xab12};
    auto store = f.store();
    Json rec = store->new_clip("streamer", moment());
    const std::string id = f.id_with("ab12");
    EXPECT_EQ(rec["id"], id);
    const std::string expected = "{\n"
                                 "  \"id\": \"" + id + "\",\n"
                                 "  \"channel\": \"streamer\",\n"
                                 "  \"created\": 1700000000.25,\n"
                                 "  \"moment_time\": 1699999990,\n"
                                 "  \"score\": 7.5,\n"
                                 "  \"source\": \"chat\",\n"
                                 "  \"detail\": \"chat x4.5\",\n"
                                 "  \"words\": [\n"
                                 "    \"pog\",\n"
                                 "    \"\xC3\xA9l\xC3\xA8ve\"\n"
                                 "  ],\n"
                                 "  \"status\": \"waiting\",\n"
                                 "  \"error\": \"\",\n"
                                 "  \"in\": 8,\n"
                                 "  \"out\": null,\n"
                                 "  \"layout\": null,\n"
                                 "  \"crop_box\": null,\n"
                                 "  \"face_box\": null,\n"
                                 "  \"game_box\": null,\n"
                                 "  \"split_ratio\": 0.4,\n"
                                 "  \"title\": \"\",\n"
                                 "  \"remove_silence\": null,\n"
                                 "  \"favorite\": false,\n"
                                 "  \"duration\": 0,\n"
                                 "  \"origin\": null\n"
                                 "}";
    EXPECT_EQ(test::read_text(f.meta(id)), expected);
    // The returned record has to equal what was written, so a caller has no need to read the file
    // back.
    EXPECT_EQ(rec, Json::parse(expected));
    // A new key in the record changes this count, the same count in LayoutPresets and the 23 in
    // the update test.
    EXPECT_EQ(rec.size(), 22u);
    // The expected text spells out 8 for "in"; this ties that number to the constant, so a changed
    // PAD points here.
    EXPECT_EQ(PAD, 8);
}

// A missing key and a null are different: without "score" the record gets 0, but an explicit null
// stays null. A missing source becomes "manual".
TEST(ClipStore, MomentFieldsAndDefaults) {
    struct Case { const char* moment; const char* expect; };
    const Case cases[] = {
        {R"({"time": 5.5})", R"({"moment_time": 5.5, "score": 0, "source": "manual", "detail": "", "words": []})"},
        {R"({"time": 1, "score": null})", R"({"moment_time": 1, "score": null, "source": "manual", "detail": "", "words": []})"},
        {R"({"time": 1, "score": 0, "source": "manual", "detail": "clipped by you", "words": []})",
         R"({"moment_time": 1, "score": 0, "source": "manual", "detail": "clipped by you", "words": []})"},
    };
    for (const auto& c : cases) {
        // A new Fixture for each case gives an empty clip folder, so no case sees the clips of the
        // one before.
        Fixture f;
        Json rec = f.store()->new_clip("ch", Json::parse(c.moment));
        Json want = Json::parse(c.expect);
        // Only the keys named in the expectation are compared; the rest of the record is left to
        // the test above.
        for (auto& [k, v] : want.items()) EXPECT_EQ(rec[k], v) << c.moment << " " << k;
        // The JSON library treats 0 and 0.0 as equal, so the kind of number needs its own check. A
        // default of 0.0 would pass the loop above and still change the file's text.
        EXPECT_EQ(rec["score"].is_number_integer(), want["score"].is_number_integer()) << c.moment;
    }
}

// A preset may fill the layout, the boxes and the split ratio. What it lacks falls back to null,
// or to 0.4 for the ratio, and a preset that is not an object, such as null or a list, acts like
// an empty one.
TEST(ClipStore, LayoutPresets) {
    struct Case { Json preset; const char* layout; Json crop_box; Json split_ratio; };
    const Case cases[] = {
        {Json::parse(R"({"layout": "crop", "crop_box": null, "split_ratio": 0.55, "title": "x"})"), "crop", nullptr, 0.55},
        {Json::parse(R"({"face_box": [0, 0, 0.26, 0.5], "crop_box": [0.1, 0, 0.3, 1]})"), nullptr,
         Json::parse("[0.1, 0, 0.3, 1]"), 0.4},
        {Json::object(), nullptr, nullptr, 0.4},
        {nullptr, nullptr, nullptr, 0.4},
        {Json::parse("[1, 2]"), nullptr, nullptr, 0.4},
    };
    for (const auto& c : cases) {
        Fixture f;
        Json rec = f.store()->new_clip("ch", moment(), c.preset);
        // A null pointer in the table means JSON null. It has to be turned into one here, because
        // building a JSON string from a null pointer is undefined.
        EXPECT_EQ(rec["layout"], c.layout ? Json(c.layout) : Json(nullptr)) << c.preset.dump();
        EXPECT_EQ(rec["crop_box"], c.crop_box) << c.preset.dump();
        EXPECT_EQ(rec["split_ratio"], c.split_ratio) << c.preset.dump();
        // The first preset carries the title "x", which must not reach the clip.
        EXPECT_EQ(rec["title"], "");
        EXPECT_EQ(rec.size(), 22u);
        if (c.preset.is_object() && c.preset.contains("face_box")) {
            EXPECT_EQ(rec["face_box"], c.preset["face_box"]);
        }
    }
}

// Covers two kinds of failure: a moment that cannot be used (no time, or not an object) and a clip
// folder that cannot be made. After either one the store must hold no half-made clip.
TEST(ClipStore, FailedCreationLeavesNothing) {
    {
        Fixture f;
        auto store = f.store();
        EXPECT_THROW(store->new_clip("ch", Json::parse(R"({"score": 1})")), std::exception);
        EXPECT_THROW(store->new_clip("ch", Json::parse("[1]")), std::exception);
        // Looks at the whole clip folder, so a directory left behind under any id would show.
        EXPECT_TRUE(fs::is_empty(CLIP_DIR));
        EXPECT_EQ(store->size(), 0u);
    }
    {
        Fixture f;
        // This call removes only an empty directory, which the Fixture has just made. The plain
        // file then takes its path, so no clip folder can be created below it.
        fs::remove(CLIP_DIR);
        test::write_text(CLIP_DIR, "a file in the way");
        // Constructing the store must still work with no directory to scan; only the creation is
        // expected to throw.
        auto store = f.store();
        EXPECT_THROW(store->new_clip("ch", moment()), std::exception);
        EXPECT_EQ(store->size(), 0u);
    }
}

// The clock stands still, so ids differ only in their endings. Clip a takes 1111; b draws 1111,
// which is held, then 2222; c draws 3333, whose folder exists, then 4444. All five draws are used.
TEST(ClipStore, TakenIdsAreDrawnAgain) {
    Fixture f;
    f.draws = {0x1111, 0x1111, 0x2222, 0x3333, 0x4444};
    auto store = f.store();
    EXPECT_EQ(store->new_clip("a", moment())["id"], f.id_with("1111"));
    EXPECT_EQ(store->new_clip("b", moment())["id"], f.id_with("2222"));  // 1111 is in the store
    fs::create_directories(CLIP_DIR / f.id_with("3333"));                 // a folder of that name exists
    EXPECT_EQ(store->new_clip("c", moment())["id"], f.id_with("4444"));
    // The repeated draw of 1111 must not have overwritten the first clip.
    EXPECT_EQ(store->get(f.id_with("1111")).value()["channel"], "a");
    // A bare folder blocks its id from being given out, but does not become a clip.
    EXPECT_FALSE(store->contains(f.id_with("3333")));
    EXPECT_TRUE(is_valid_id(f.id_with("4444")));
}

TEST(ClipStore, UpdateMergesSavesAndAnswersCopies) {
    Fixture f;
    auto store = f.store();
    const std::string id = store->new_clip("ch", moment())["id"];

    auto missing = store->update("20200101-000000-abcd", Json::parse(R"({"status": "ready"})"));
    EXPECT_FALSE(missing.has_value());
    EXPECT_FALSE(fs::exists(CLIP_DIR / "20200101-000000-abcd"));

    // With the file gone, the next update can only write the record from memory.
    fs::remove(f.meta(id));
    auto same = store->update(id);  // no fields: the record is written again
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(Json::parse(test::read_text(f.meta(id))), *same);

    // Two of these keys exist and one is new, so the record grows from 22 to 23 keys. Existing
    // keys keep their place and the new one goes to the end.
    auto rec = store->update(id, Json::parse(R"({"status": "cutting", "source_duration": 45.3, "in": 6})"));
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ((*rec)["status"], "cutting");
    EXPECT_EQ(rec->size(), 23u);
    EXPECT_EQ(rec->items().begin().key(), "id");
    auto last = std::prev(rec->end());
    EXPECT_EQ(last.key(), "source_duration");
    // Comparing the dumped text also checks the key order on disk against the returned record.
    EXPECT_EQ(Json::parse(test::read_text(f.meta(id))).dump(), rec->dump());

    (*rec)["status"] = "changed by the caller";
    EXPECT_EQ(store->get(id).value()["status"], "cutting");
    // The id names the clip's folder, so an update may not change it. The check that follows shows
    // that the refused update left the held record as it was.
    EXPECT_THROW(store->update(id, Json::parse(R"({"id": "20200101-000000-abcd"})")), std::invalid_argument);
    EXPECT_EQ(store->get(id).value()["status"], "cutting");
}

TEST(ClipStore, DeleteRemovesOnlyHeldClips) {
    Fixture f;
    auto store = f.store();
    const std::string id = store->new_clip("ch", moment())["id"];
    // A file and a subfolder make sure that deletion takes the whole tree, not just meta.json.
    test::write_text(CLIP_DIR / id / "source.mp4", "x");
    fs::create_directories(CLIP_DIR / id / "sub");

    const std::string stranger = "20200101-000000-abcd";  // a folder the store does not hold
    fs::create_directories(CLIP_DIR / stranger);
    test::write_text(CLIP_DIR / stranger / "keep.txt", "x");
    // None of these three ids is held, so no files may be removed for them. Joined to the clip
    // folder, an empty id would name that folder itself, with all the clips in it.
    store->delete_clip(stranger);
    store->delete_clip("../" + stranger);
    store->delete_clip("");
    EXPECT_TRUE(fs::exists(CLIP_DIR / stranger / "keep.txt"));

    store->delete_clip(id);
    EXPECT_FALSE(fs::exists(CLIP_DIR / id));
    EXPECT_FALSE(store->get(id).has_value());
    EXPECT_FALSE(store->update(id).has_value());
    EXPECT_FALSE(fs::exists(CLIP_DIR / id));  // a late update writes nothing
    store->delete_clip(id);                   // twice: nothing to do
}

// The states of work in progress cannot survive a restart, so they are turned into "failed" with a
// new error text. Finished states, and ones the store does not know such as "odd", keep both
// status and error.
TEST(ClipStore, RestartMarksUnfinishedClipsFailedInMemoryOnly) {
    Fixture f;
    struct Case { const char* status; bool failed; };
    const Case cases[] = {
        {"waiting", true}, {"cutting", true}, {"captions", true}, {"rendering", true},
        {"downloading", true}, {"queued", true}, {"ready", false}, {"failed", false}, {"odd", false},
    };
    std::vector<std::string> ids;
    int n = 0;
    for (const auto& c : cases) {
        char id[32];
        // Four lowercase hex digits give valid ids from ...-0000 to ...-0008. Each is 20
        // characters long, so the buffer of 32 has room.
        std::snprintf(id, sizeof id, "20240101-120000-%04x", n++);
        ids.push_back(id);
        f.put(id, Json({{"id", id}, {"created", n}, {"status", c.status}, {"error", "old"}}).dump());
    }
    f.put("20240101-120000-ffff", R"({"id": "20240101-120000-ffff", "created": 1})");  // no status
    auto store = ClipStore(f.clock_fn(), f.random_fn());
    for (size_t i = 0; i < std::size(cases); ++i) {
        Json rec = store.get(ids[i]).value();
        if (cases[i].failed) {
            EXPECT_EQ(rec["status"], "failed") << cases[i].status;
            EXPECT_EQ(rec["error"], CLOSED_WHILE_MAKING);
        } else {
            EXPECT_EQ(rec["status"], cases[i].status);
            EXPECT_EQ(rec["error"], "old");
        }
        // The file keeps its old status until the record is next saved.
        EXPECT_EQ(Json::parse(test::read_text(f.meta(ids[i])))["status"], cases[i].status);
    }
    // A record without a status is loaded as it is and is not given one.
    EXPECT_FALSE(store.get("20240101-120000-ffff").value().contains("status"));
    // Entry 3 is the "rendering" clip. An update without fields saves the record from memory,
    // which is when "failed" reaches the disk.
    store.update(ids[3]);
    EXPECT_EQ(Json::parse(test::read_text(f.meta(ids[3])))["status"], "failed");
}

// Each planted record is unusable for its own reason: broken JSON, a list instead of an object, no
// id, an id that is a number, ids that are paths, and an id with uppercase hex digits.
TEST(ClipStore, UnusableFoldersAreIgnoredAndLeftOnDisk) {
    Fixture f;
    const std::string good = "20240101-120000-0001";
    f.put(good, Json({{"id", good}, {"created", 5}, {"status", "ready"}}).dump());
    f.put("20240101-120000-0002", "{broken");
    f.put("20240101-120000-0003", "[1, 2]");
    f.put("20240101-120000-0004", R"({"created": 1})");
    f.put("20240101-120000-0005", R"({"id": 12345})");
    f.put("20240101-120000-0006", R"({"id": "../../escape", "status": "ready"})");
    f.put("20240101-120000-0007", R"({"id": "/tmp/x"})");
    f.put("20240101-120000-0008", R"({"id": "20240101-120000-ABCD"})");
    fs::create_directories(CLIP_DIR / "20240101-120000-000a");  // no record
    test::write_text(CLIP_DIR / "stray.txt", "x");
    // A record whose folder has another name is held under its own id.
    f.put("renamed", R"({"id": "20240101-120000-0abc", "created": 9})");

    ClipStore store(f.clock_fn(), f.random_fn());
    Json all = store.list();
    // Only the good record and the renamed folder's record remain. The latter has created 9
    // against 5, so it comes first.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["id"], "20240101-120000-0abc");
    EXPECT_EQ(all[1]["id"], good);
    for (const char* d : {"20240101-120000-0002", "20240101-120000-0006", "20240101-120000-000a"})
        EXPECT_TRUE(fs::exists(CLIP_DIR / d)) << d;
    // Nothing a record says can make the store touch a path outside its folder.
    store.delete_clip("../../escape");
    EXPECT_TRUE(fs::exists(CLIP_DIR / "20240101-120000-0006" / "meta.json"));
    EXPECT_THROW(store.save(Json::parse(R"({"id": "../../escape"})")), std::exception);
    EXPECT_FALSE(store.contains("../../escape"));
}

TEST(ClipStore, LoneSurrogatesAndStrayBytesKeepTheClip) {
    // Escaped halves of a surrogate pair (as other JSON writers leave them)
    // and bytes that are not UTF-8 read as U+FFFD; the clip stays in the list.
    Fixture f;
    const std::string fffd = "\xEF\xBF\xBD";
    // title_json is put between the quotes of the file as it stands; title is what the store must
    // answer after decoding.
    struct Case { const char* id; std::string title_json; std::string title; };
    // The third case is a proper pair and must not be replaced: 0x10000 + (0x3C << 10) + 0x389 =
    // 0x1F389, which is F0 9F 8E 89 in UTF-8.
    const Case cases[] = {
        {"20240101-120000-0001", "\\ud800 high", fffd + " high"},
        {"20240101-120000-0002", "low \\udc00", "low " + fffd},
        {"20240101-120000-0003", "pair \\ud83c\\udf89", "pair \xF0\x9F\x8E\x89"},
        {"20240101-120000-0004", "byte \xFF", "byte " + fffd},
    };
    // The record is put together as plain text because the JSON library refuses to write a string
    // holding the byte FF.
    for (const auto& c : cases)
        f.put(c.id, std::string("{\"id\": \"") + c.id + "\", \"created\": 5, \"title\": \"" + c.title_json +
                        "\", \"status\": \"ready\"}");
    ClipStore store(f.clock_fn(), f.random_fn());
    ASSERT_EQ(store.size(), std::size(cases));
    for (const auto& c : cases) {
        Json rec = store.get(c.id).value();
        EXPECT_EQ(rec["title"], c.title) << c.id;
        EXPECT_EQ(rec["status"], "ready") << c.id;
        EXPECT_EQ(rec["created"], 5) << c.id;
    }
    // Saved again, the record is plain UTF-8.
    store.update(cases[0].id, Json{{"favorite", true}});
    // Json::parse is strict about UTF-8, so reading the file without an exception shows that no
    // stray byte was saved.
    EXPECT_EQ(Json::parse(test::read_text(f.meta(cases[0].id)))["title"], cases[0].title);
}

TEST(ClipStore, ListIsNewestFirstAndHandsOutCopies) {
    Fixture f;
    auto store = f.store();
    EXPECT_EQ(store->list(), Json::array());
    std::vector<std::string> ids;
    // Created in the order 10, 30, 20, 30, so ids[1] and ids[3] tie for newest and ids[2] lies
    // between them and ids[0].
    for (double t : {10.0, 30.0, 20.0, 30.0}) {
        f.clock = t;
        ids.push_back(store->new_clip("ch", moment())["id"]);
    }
    Json all = store->list();
    ASSERT_EQ(all.size(), 4u);
    // 30 and 30 keep the store's order; then 20, then 10.
    EXPECT_EQ(all[0]["id"], ids[1]);
    EXPECT_EQ(all[1]["id"], ids[3]);
    EXPECT_EQ(all[2]["id"], ids[2]);
    EXPECT_EQ(all[3]["id"], ids[0]);
    all[0]["title"] = "edited copy";
    EXPECT_EQ(store->get(ids[1]).value()["title"], "");
    // save() of an existing record keeps its place in the store's order.
    Json rec = store->get(ids[1]).value();
    // The time keeps its value, so the tie with ids[3] remains. Had save() moved the record to the
    // end of the store's order, ids[3] would now come first.
    rec["created"] = 30.0;
    store->save(rec);
    EXPECT_EQ(store->list()[0]["id"], ids[1]);
}

// The text "soon" cannot be compared with a number. Its folder name sorts first, so seeing it last
// shows that the time decided the order.
TEST(ClipStore, RecordsWithoutANumericCreatedSortLast) {
    Fixture f;
    f.put("20240101-120000-0001", R"({"id": "20240101-120000-0001", "created": "soon"})");
    f.put("20240101-120000-0002", R"({"id": "20240101-120000-0002", "created": 3})");
    ClipStore store(f.clock_fn(), f.random_fn());
    Json all = store.list();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["id"], "20240101-120000-0002");
}

// The listing the web API sends: the same JSON as list() would give, made
// again after every kind of change and kept while nothing changes.
TEST(ClipStore, ListingIsTheListAsJsonAndFollowsEveryChange) {
    Fixture f;
    f.put("20240101-120000-0001", R"({"id": "20240101-120000-0001", "created": "soon", "out": null})");
    auto store = f.store();
    // Checks the listing's text and the order of its entries against list(), then returns the
    // listing for further checks. The dump settings match the expected text: compact, non-ASCII
    // letters unescaped, and invalid bytes replaced instead of throwing.
    auto same_as_list = [&] {
        auto l = store->listing();
        EXPECT_EQ(l->json, store->list().dump(-1, ' ', false, Json::error_handler_t::replace));
        std::vector<std::string> ids;
        for (const auto& c : l->clips) ids.push_back(c.id);
        std::vector<std::string> want;
        for (const Json& r : store->list()) want.push_back(r["id"]);
        EXPECT_EQ(ids, want);
        return l;
    };
    auto first = same_as_list();
    ASSERT_EQ(first->clips.size(), 1u);
    EXPECT_FALSE(first->clips[0].has_quote);
    // The planted record has the key "out" with the value null, which counts as not set.
    EXPECT_FALSE(first->clips[0].out_set);
    EXPECT_EQ(store->listing(), first);  // nothing changed: the same listing

    // Clip a gets time 20 and b gets 10, so a leads, b follows and the planted record without a
    // usable time stays last.
    f.clock = 20;
    std::string a = store->new_clip("ch", moment())["id"];
    f.clock = 10;
    std::string b = store->new_clip("ch", moment())["id"];
    auto made = same_as_list();
    EXPECT_NE(made, first);
    EXPECT_EQ(made->clips[0].id, a);
    store->update(b, Json{{"out", 45.5}, {"quote", "caf\u00e9"}, {"title", "\xF0\x9F\x8E\x89"}});
    auto updated = same_as_list();
    EXPECT_EQ(updated->clips[1].id, b);
    EXPECT_TRUE(updated->clips[1].has_quote);
    EXPECT_TRUE(updated->clips[1].out_set);
    EXPECT_EQ(updated->clips[0].json, made->clips[0].json);  // an unchanged record keeps its text
    Json rec = store->get(a).value();
    // Lowering a's time from 20 to 5 moves it behind b, so a save has to sort the listing again
    // and not just replace one entry's text.
    rec["created"] = 5.0;
    store->save(rec);
    EXPECT_EQ(same_as_list()->clips[1].id, a);  // after b (10), before the record without a time
    store->delete_clip(b);
    EXPECT_EQ(same_as_list()->clips.size(), 2u);
    store->delete_clip(b);
    store->delete_clip("20240101-120000-ffff");
    EXPECT_EQ(store->listing()->clips.size(), 2u);
    // a held listing stays as it was
    EXPECT_EQ(updated->clips.size(), 3u);
}

TEST(ClipStoreConcurrency, ParallelCreatesUpdatesAndLists) {
    Fixture f;
    // Does not use the Fixture's clock and random functions, since those share unlocked fields
    // that several threads would change at once.
    auto store = std::make_shared<ClipStore>([] { return NOW; }, random_u32);
    std::vector<std::thread> threads;
    // Each worker appends only to its own vector, and the outer one is sized beforehand, so the
    // threads need no lock here.
    std::vector<std::vector<std::string>> made(4);
    for (int w = 0; w < 4; ++w) {
        // The worker number is captured by value because the loop goes on changing it while the
        // threads run.
        threads.emplace_back([&, w] {
            for (int i = 0; i < 25; ++i) {
                std::string id = store->new_clip("ch" + std::to_string(w), moment())["id"];
                store->update(id, Json{{"status", "ready"}});
                made[static_cast<size_t>(w)].push_back(id);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) (void)store->list();
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            auto l = store->listing();
            Json all = Json::parse(l->json);
            // Text and entries must come from one state of the store. If they were built at
            // different moments, a clip created in between would make the counts differ.
            EXPECT_EQ(all.size(), l->clips.size());
        }
    });
    for (auto& t : threads) t.join();
    std::set<std::string> ids;
    for (auto& v : made) ids.insert(v.begin(), v.end());
    // Four workers make 25 clips each. With 65,536 endings and 4,950 pairs of ids, evenly drawn
    // values collide in about 7% of runs, so drawing again matters here.
    EXPECT_EQ(ids.size(), 100u);  // all in the same second, all distinct
    EXPECT_EQ(store->size(), 100u);
    for (const auto& id : ids) EXPECT_EQ(Json::parse(test::read_text(f.meta(id)))["status"], "ready");
}

// An edit reads and changes a record as one step: counts raised from several
// threads at once lose no step. An unknown id calls nothing; what the edit
// throws reaches the caller.
TEST(ClipStoreConcurrency, EditsReadAndChangeAsOneStep) {
    Fixture f;
    auto store = f.store();
    std::string id = store->new_clip("ch", moment())["id"];
    store->update(id, Json{{"count", 0}});
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i)
                store->edit(id, [&](const Json& clip) {
                    // update() is called from inside edit(), so the store must let the editing
                    // thread in again without blocking on itself.
                    return *store->update(id, Json{{"count", clip["count"].get<int>() + 1}});
                });
        });
    }
    for (auto& t : threads) t.join();
    // Four threads add 25 each to a count of 0. Two edits starting from the same value would leave
    // less than 100.
    EXPECT_EQ((*store->get(id))["count"], 100);
    EXPECT_EQ(Json::parse(test::read_text(f.meta(id)))["count"], 100);

    bool called = false;
    auto none = store->edit(f.id_with("ffff"), [&](const Json&) {
        called = true;
        return Json();
    });
    EXPECT_FALSE(none);
    EXPECT_FALSE(called);
    EXPECT_THROW(store->edit(id, [](const Json&) -> Json { throw std::runtime_error("refused"); }), std::runtime_error);
    // The call answers whatever the function returns, here a bare number. It also shows that the
    // exception just before did not leave the store locked.
    EXPECT_EQ(store->edit(id, [](const Json& clip) { return clip["count"]; }), Json(100));
}
