// The engine: channel list, state report, moment handling, pending cuts and
// the loop, with fake services and a scripted live-stream library.
#include <gtest/gtest.h>

#include <thread>

#include "tests/engine_fakes.hpp"
#include "varnick/errors.hpp"
#include "varnick/log.hpp"
#include "varnick/platform/window_api.hpp"

namespace fs = std::filesystem;
using namespace varnick;
using namespace varnick::test;

namespace {

// Builds a detector's moment as the runtime receives it; score, detail and words are fixed, so a
// test varies only the stream time and the source.
Json moment_at(double t, const std::string& source = "chat") {
    return Json{{"time", t}, {"score", 5.0}, {"source", source}, {"detail", "chat x4.2"},
                {"words", Json::array()}};
}

// Rows of ten-second segments from `from` to `to` (stream seconds).
std::vector<std::pair<double, double>> rows(double from, double to) {
    // The bound tests each row's start, so `to` itself begins no row: rows(0, 30) gives 0-10,
    // 10-20 and 20-30, and rows(5, 5) gives none.
    std::vector<std::pair<double, double>> out;
    for (double s = from; s < to; s += 10) out.emplace_back(s, s + 10);
    return out;
}

// Drops the folder part, so the expected file lists don't depend on where the recording folder
// lies.
std::vector<std::string> basenames(const Json& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(fs::path(f.get<std::string>()).filename().string());
    return out;
}

}  // namespace

// Feeds moments straight into _moment and watches two results: whether the clip store grew, and
// which stream times clip_times() keeps for the gap and cap checks.
TEST_F(EngineTest, GapAndHourlyCap) {
    make();
    struct Step {
        double t;
        bool manual;
        bool clip;  // a clip record is made
    };
    struct Case {
        const char* what;
        Json settings;
        std::vector<Step> steps;
        std::vector<double> times_after;
    };
    // In the first case 140 is refused because it lies 40 s after the accepted 100, while 145
    // passes at exactly 45 s, so the gap is inclusive. The refused 140 doesn't restart the gap. In
    // "manual then automatic", 145 is 44 s after the manual moment at 101 yet passes, because only
    // the automatic one at 100 was recorded.
    std::vector<Case> cases = {
        {"gap of 45", Json::object(),
         {{0, false, true}, {50, false, true}, {100, false, true}, {140, false, false}, {145, false, true}},
         {0, 50, 100, 145}},
        {"earlier than the last accepted", Json::object(), {{100, false, true}, {60, false, false}}, {100}},
        {"manual ignores gap and cap and is not recorded", Json{{"max_clips_per_hour", 0}},
         {{100, true, true}, {101, true, true}, {110, false, false}},
         {}},
        {"manual then automatic", Json::object(), {{100, false, true}, {101, true, true}, {145, false, true}},
         {100, 145}},
        {"cap of 0", Json{{"max_clips_per_hour", 0}}, {{0, false, false}, {1000, false, false}}, {}},
    };
    for (const Case& c : cases) {
        // All cases share one engine, so the gap and the cap are set again for each before its own
        // settings are laid over them; otherwise a cap of 0 would carry on into the next case.
        Json s = Json{{"min_gap", 45}, {"max_clips_per_hour", 15}};
        s.update(c.settings);
        engine->settings().update(s);
        auto rt = recording_runtime("chan", rows(0, 30));
        for (const Step& st : c.steps) {
            // The store keeps the clips of earlier steps and cases, so growth is checked, not the
            // total.
            size_t before = engine->store().size();
            rt->_moment(moment_at(st.t, st.manual ? "manual" : "chat"), st.manual);
            EXPECT_EQ(engine->store().size() - before, st.clip ? 1u : 0u) << c.what << " at " << st.t;
        }
        EXPECT_EQ(rt->clip_times(), c.times_after) << c.what;
    }
}

// The cap works on a sliding hour: a moment first prunes times that are 3600 s old or older, then
// counts what is left against the limit.
TEST_F(EngineTest, HourlyCapCountsOnlyTheLastHour) {
    make();
    engine->settings().update(Json{{"min_gap", 45}, {"max_clips_per_hour", 15}});
    auto rt = recording_runtime("chan", rows(0, 30));
    const double T = 10000;
    // One exactly an hour back, then fourteen inside the hour.
    rt->_moment(moment_at(T - 3600));
    // Times 7000 to 8300 in steps of 100, wide enough apart that the 45 s gap refuses none.
    // Together with the one at 6400 they make fifteen.
    for (int i = 0; i < 14; ++i) rt->_moment(moment_at(T - 3000 + i * 100));
    ASSERT_EQ(rt->clip_times().size(), 15u);
    // 10000 - 6400 is exactly 3600, so the oldest time goes and this moment takes the fifteenth
    // place.
    rt->_moment(moment_at(T));
    auto times = rt->clip_times();
    ASSERT_EQ(times.size(), 15u);  // the one an hour back is pruned
    EXPECT_EQ(times.front(), T - 3000);
    EXPECT_EQ(times.back(), T);
    // Now fifteen inside the hour: the next one is dropped.
    rt->_moment(moment_at(T + 100));
    // At 10100 the oldest time, 7000, is only 3100 s back, so nothing is pruned, the cap of 15 is
    // full and the last accepted time stays at T.
    EXPECT_EQ(rt->clip_times().back(), T);
}

// Follows an accepted moment into its two results, a stored clip with status "waiting" and a
// pending cut in the engine, and then shows what remains when there is no recording to cut from.
TEST_F(EngineTest, MomentMakesClipOriginAndPendingCut) {
    make();
    // Layout presets are keyed by channel name; the clip should take its layout and split ratio
    // from the entry for "chan".
    engine->settings().update(Json{{"clip_before", 20}, {"clip_after", 10},
                                 {"layout_presets", {{"chan", {{"layout", "split"}, {"split_ratio", 0.4}}}}}});
    clock = 5000.0;
    auto rt = recording_runtime("chan", rows(0, 30));
    rt->_moment(moment_at(100));
    // Follows an automatic moment at 100 and is accepted as manual, so both clips exist and both
    // cuts wait.
    rt->_moment(moment_at(200, "manual"), true);
    Json clips = engine->store().list();
    ASSERT_EQ(clips.size(), 2u);
    // Picks the automatic clip by its source, so the checks don't depend on the order of the list.
    Json auto_clip = clips[0]["source"] == "chat" ? clips[0] : clips[1];
    EXPECT_EQ(auto_clip["status"], "waiting");
    EXPECT_EQ(auto_clip["layout"], "split");
    EXPECT_EQ(auto_clip["split_ratio"], 0.4);
    // The origin keeps the stream time of the moment itself, not the start of the cut.
    EXPECT_EQ(auto_clip["origin"], (Json{{"kind", "live"}, {"t", 100.0}}));
    EXPECT_EQ(engine->pending_count(), 2u);
    // Settings read when queued: "before" 20 (+5 for the manual one), "after" 10.
    engine->settings().update(Json{{"clip_before", 1}, {"clip_after", 1}});
    // Without a recording the moment makes no clip but counts for the gap.
    rt->_on_live(*rt->worker, nullptr);
    rt->_moment(moment_at(300));
    EXPECT_EQ(engine->store().size(), 2u);
    // The time is recorded though no clip came of it, so a later automatic moment is measured
    // against 300.
    EXPECT_EQ(rt->clip_times().back(), 300.0);
}

// Ties the life of the chat reader to the recording: _on_live with a recording creates and starts
// one reader if there is none, and _on_live with null stops it and lets it go.
TEST_F(EngineTest, ChatReaderFollowsTheRecording) {
    make();
    auto rt = recording_runtime("chan", rows(0, 10));
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0]->starts, 1);
    // A second recording while the reader exists starts no second reader.
    rt->_on_live(*rt->worker, rt->recording());
    EXPECT_EQ(chats.size(), 1u);
    // Messages reach the chat-spike detector.
    chats[0]->on_message(clock - 2, "a", "hello");
    // info() takes the connection state from the reader, so the fake's flag has to show up there.
    chats[0]->is_connected = true;
    Json info = rt->info();
    EXPECT_EQ(info["chat_connected"], true);
    // The end stops and drops the reader; info reports no chat.
    rt->_on_live(*rt->worker, nullptr);
    EXPECT_EQ(chats[0]->stops, 1);
    info = rt->info();
    EXPECT_EQ(info["chat_connected"], false);
    EXPECT_EQ(info["chat_rate"], 0);
    // Json compares 0 and 0.0 as equal, so the check above would also accept a floating zero; this
    // one pins the integer that the report must print.
    EXPECT_TRUE(info["chat_rate"].is_number_integer());
    rt->_on_live(*rt->worker, nullptr);  // no reader: only clears the recording
    EXPECT_EQ(chats[0]->stops, 1);
}

// Runs each case through two passes of _check_pending: the first comes while footage is missing
// and must submit nothing, the second must hand over one cut job with exact files, offset,
// duration and in point.
TEST_F(EngineTest, PendingCutsFromTheWorkedExamples) {
    make();
    struct Case {
        const char* what;
        std::vector<std::pair<double, double>> listed;  // at first
        double moment;
        bool manual;
        // Both pass times are added to 10000, the clock value at which the moment is queued, so
        // 180 means 180 s of waiting.
        double first_pass;       // seconds after "since" of the first pass
        bool submitted_first;    // by the first pass
        std::vector<std::pair<double, double>> more;  // listed before the second pass
        double second_pass;
        std::vector<std::string> files;
        // The offset counts from the start of the first file and is negative when the window opens
        // before it; "in" counts from where the footage of the cut really begins.
        double offset, duration, in;
    };
    // For the chat moment at 100 the first file starts at 60, so offset 7 puts the window at 67
    // and duration 53 ends it at 120; in 8 is stream second 75. The first pass has rows only up to
    // 110 and waits for 110-120. The manual window opens 5 s earlier, at 62. In the last case
    // footage begins at 70, so the offset is 67 - 70 = -3 and in is 75 - 70 = 5.
    std::vector<Case> cases = {
        {"chat moment at 100", rows(0, 110), 100, false, 1, false, {{110, 120}}, 2,
         {"seg_000006.ts", "seg_000007.ts", "seg_000008.ts", "seg_000009.ts", "seg_000010.ts", "seg_000011.ts"},
         7.0, 53.0, 8.0},
        {"manual moment at 100", rows(0, 110), 100, true, 1, false, {{110, 120}}, 2,
         {"seg_000006.ts", "seg_000007.ts", "seg_000008.ts", "seg_000009.ts", "seg_000010.ts", "seg_000011.ts"},
         2.0, 58.0, 8.0},
        {"late first segment", rows(0, 30), 20, false, 1, false, {{30, 40}}, 2,
         {"seg_000000.ts", "seg_000001.ts", "seg_000002.ts", "seg_000003.ts"}, -13.0, 53.0, 0.0},
        {"first segment 3 s after t0, wait ends at 180 s", rows(70, 110), 100, false, 179.999, false, {}, 180,
         {"seg_000007.ts", "seg_000008.ts", "seg_000009.ts", "seg_000010.ts"}, -3.0, 53.0, 5.0},
    };
    for (const Case& c : cases) {
        // The fake renderer is shared by the cases, and the checks below count its jobs from zero.
        renderer->jobs.clear();
        // Fixes the start of the wait, which the moment takes from this clock when its cut is
        // queued.
        clock = 10000.0;
        std::shared_ptr<Recording> rec;
        auto rt = recording_runtime("chan", c.listed, &rec);
        rt->_moment(moment_at(c.moment, c.manual ? "manual" : "chat"), c.manual);
        // The previous case deletes its clip at the end, so the only one listed belongs to this
        // case.
        std::string id = engine->store().list()[0]["id"];
        engine->_check_pending(10000.0 + c.first_pass);
        EXPECT_EQ(renderer->jobs.size(), c.submitted_first ? 1u : 0u) << c.what;
        // Stands for the segmenter finishing another file between two passes; in the last case
        // nothing is added and only the time limit brings the cut about.
        append_rows(*rec, c.more);
        engine->_check_pending(10000.0 + c.second_pass);
        ASSERT_EQ(renderer->jobs.size(), 1u) << c.what;
        const auto& job = renderer->jobs[0];
        EXPECT_EQ(job.kind, "cut");
        EXPECT_EQ(job.clip, id);
        EXPECT_EQ(basenames(job.args["files"]), c.files) << c.what;
        EXPECT_DOUBLE_EQ(job.args["offset"].get<double>(), c.offset) << c.what;
        EXPECT_DOUBLE_EQ(job.args["duration"].get<double>(), c.duration) << c.what;
        // The in point is written to the clip in the store when the cut is handed on; it isn't
        // read from the job.
        EXPECT_DOUBLE_EQ((*engine->store().get(id))["in"].get<double>(), c.in) << c.what;
        EXPECT_EQ(engine->pending_count(), 0u);
        // Later passes hand nothing on again.
        engine->_check_pending(10000.0 + 1000);
        EXPECT_EQ(renderer->jobs.size(), 1u);
        rt->_on_live(*rt->worker, nullptr);
        // Leaves an empty store, which the lookup by position in the next case relies on.
        engine->store().delete_clip(id);
    }
}

// Four ways to end without usable footage: files gone, no rows at all, a recording that starts too
// late and a hole at the moment. Each must mark the clip failed with the same text, drop the
// pending cut and submit no job.
TEST_F(EngineTest, CutsThatCannotBeMadeFailTheirClip) {
    make();
    clock = 10000.0;
    const char* NOT_COVERED = "Recording did not cover this moment";
    // Every overlapping file deleted.
    {
        std::shared_ptr<Recording> rec;
        // Rows run to 130, past the window's end at 120, so the cut is due in the first pass and
        // the missing files are found there, not after the long wait.
        auto rt = recording_runtime("a", rows(0, 130), &rec);
        rt->_moment(moment_at(100));
        for (const Segment& s : rec->segments()) fs::remove(s.path);
        engine->_check_pending(10001);
        std::string id = engine->store().list()[0]["id"];
        EXPECT_EQ((*engine->store().get(id))["status"], "failed");
        EXPECT_EQ((*engine->store().get(id))["error"], NOT_COVERED);
    }
    // No offset yet: waits while the recording runs, fails at exactly 180 s.
    {
        auto folder = REC_DIR / "b" / "r";
        fs::create_directories(folder);
        auto rec = std::make_shared<Recording>(folder, [] { return 0.0; });
        auto rt = recording_runtime("b", {});
        // Swaps the helper's recording for one to which no rows are ever added, so the moment
        // can't be placed in any file.
        rt->_on_live(*rt->worker, rec);
        rt->_moment(moment_at(100));
        std::string id = engine->store().list()[0]["id"];
        // A millisecond short of the limit the cut still waits; the limit itself already counts as
        // reached.
        engine->_check_pending(10000 + 179.999);
        EXPECT_EQ(engine->pending_count(), 1u);
        engine->_check_pending(10000 + 180);
        EXPECT_EQ(engine->pending_count(), 0u);
        EXPECT_EQ((*engine->store().get(id))["error"], NOT_COVERED);
    }
    // Segments reach into the window but none holds the moment itself: no
    // clip of other footage.
    struct Held {
        const char* channel;
        std::vector<std::pair<double, double>> listed;
    };
    // Footage covers 0-90 and 110-130, so both ends of the window 67-120 are there but the moment
    // at 100 falls into the hole.
    std::vector<std::pair<double, double>> holed = rows(0, 90);
    holed.emplace_back(110, 120);
    holed.emplace_back(120, 130);
    for (const Held& c : {Held{"began-after-the-moment", rows(110, 130)}, Held{"a-hole-at-the-moment", holed}}) {
        SCOPED_TRACE(c.channel);
        recording_runtime(c.channel, c.listed)->_moment(moment_at(100));
        std::string id = engine->store().list()[0]["id"];
        // One second is enough: both lists reach past 120, so there is nothing left to wait for
        // and the clip fails at once.
        engine->_check_pending(10001);
        EXPECT_EQ(engine->pending_count(), 0u);
        EXPECT_EQ((*engine->store().get(id))["status"], "failed");
        EXPECT_EQ((*engine->store().get(id))["error"], NOT_COVERED);
    }
    // Holds for all the cases above together, since the job list is never cleared in this test.
    EXPECT_TRUE(renderer->jobs.empty());
}

// Ending and being fully read are two separate states of a recording. A cut may go ahead with less
// than its full window only after the second, or it would lose the rows that are still to be read.
TEST_F(EngineTest, EndedRecordingIsCutOnlyAfterItsLastRead) {
    make();
    clock = 10000.0;
    std::shared_ptr<Recording> rec;
    // Rows stop at 90, before the moment at 100, so a cut made too early would miss the moment
    // itself.
    auto rt = recording_runtime("chan", rows(0, 90), &rec);
    rt->_moment(moment_at(100));
    // The segmenter has exited but the last rows are not read yet: still waiting.
    rec->set_ended(10001);
    engine->_check_pending(10002);
    EXPECT_TRUE(renderer->jobs.empty());
    // The last row is a short one and ends at 115, five seconds before the window does; with the
    // recording finalized that no longer holds the cut back.
    append_rows(*rec, {{90, 100}, {100, 110}, {110, 115}});
    // Set after the rows are in, because from here on the list counts as complete.
    rec->finalized = true;
    engine->_check_pending(10003);
    ASSERT_EQ(renderer->jobs.size(), 1u);
    EXPECT_EQ(basenames(renderer->jobs[0].args["files"]),
              (std::vector<std::string>{"seg_000006.ts", "seg_000007.ts", "seg_000008.ts", "seg_000009.ts",
                                        "seg_000010.ts", "seg_000011.ts"}));
}

// Checks the report that engine->state() builds from three sources: the channel settings with
// their runtimes, the render queue with the pending cuts, and the scan jobs.
TEST_F(EngineTest, StateReport) {
    make(Json{{"channels",
               {{{"url", "https://www.twitch.tv/on"}, {"name", "on"}, {"platform", "twitch"}},
                {{"url", "https://kick.com/off"}, {"name", "off"}, {"platform", "kick"}, {"enabled", false}}}},
              {"check_interval", 3600}});
    // Before the parts start, the enabled channel has no runtime and is left out, while the
    // switched-off one is reported from its settings. Comparing the dumped text pins the order of
    // the keys as well as their values.
    EXPECT_EQ(engine->state().dump(), R"({"channels":[{"name":"off","url":"https://kick.com/off","platform":"kick",)"
                                      R"("enabled":false,"status":"paused","error":"","recording_seconds":0,)"
                                      R"("chat_connected":false,"chat_rate":0,"last_check":0}],"queue":0,"scanning":[]})");
    engine->_start_parts();
    track();
    EXPECT_TRUE(renderer->started);
    EXPECT_TRUE(scans->started);
    Json st = engine->state();
    ASSERT_EQ(st["channels"].size(), 2u);
    std::vector<std::string> keys;
    for (auto it = st["channels"][0].begin(); it != st["channels"][0].end(); ++it) keys.push_back(it.key());
    // A running channel carries title and has_frame in addition to the keys of a paused one, and
    // its keys come in a different order.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "url", "platform", "enabled", "status", "error",
                                              "recording_seconds", "last_check", "title", "has_frame",
                                              "chat_connected", "chat_rate"}));
    EXPECT_EQ(st["channels"][0]["name"], "on");
    EXPECT_EQ(st["channels"][0]["enabled"], true);  // missing counts as on
    EXPECT_EQ(st["channels"][1]["name"], "off");

    // Queue: waiting render jobs plus pending cuts; scans queued or running, in list order.
    renderer->jobs.push_back({"render", "x", Json::object()});
    scans->jobs = Json::parse(R"([
        {"id": "s3", "title": "T3", "step": "Waiting", "progress": 0.0, "status": "queued", "x": 1},
        {"id": "s2", "title": "T2", "step": "Done", "progress": 1.0, "status": "done"},
        {"id": "s1", "title": "T1", "step": "Listening", "progress": 0.5, "status": "running"},
        {"id": "s0", "title": "T0", "step": "Failed", "progress": 0.2, "status": "failed"}])");
    st = engine->state();
    EXPECT_EQ(st["queue"], 1);
    // s3 and s1 stay in the order of the list; the finished and failed scans are dropped, and so
    // are the "status" and "x" keys.
    EXPECT_EQ(st["scanning"].dump(), R"([{"id":"s3","title":"T3","step":"Waiting","progress":0.0},)"
                                     R"({"id":"s1","title":"T1","step":"Listening","progress":0.5}])");
}

// Takes the list through adding, switching off and on, and removing, and checks after the steps
// that settings, runtimes and the report agree.
TEST_F(EngineTest, ChannelListOperations) {
    make();
    // The surrounding spaces, the capital letter and the trailing path must all be gone from the
    // stored link, and the platform is worked out from the host.
    Json rec = engine->add_channel("  https://www.twitch.tv/Alpha/videos ");
    EXPECT_EQ(rec.dump(), R"({"url":"https://www.twitch.tv/alpha","name":"alpha","platform":"twitch","enabled":true})");
    // A link without a scheme is accepted too.
    engine->add_channel("kick.com/beta");
    track();
    // Already listed, whatever the platform; unknown links.
    EXPECT_THROW(
        {
            try {
                // Same name on another platform: names must be unique because toggling, removing
                // and clipping find a channel by name alone.
                engine->add_channel("https://kick.com/alpha");
            } catch (const InputError& e) {
                EXPECT_STREQ(e.what(), "That channel is already in your list");
                // Rethrown so that EXPECT_THROW sees it; the inner catch is there only to check
                // the text.
                throw;
            }
        },
        InputError);
    EXPECT_THROW(engine->add_channel("https://example.com/x"), InputError);
    // The file holds the list.
    Json file = Json::parse(read_text(dir / "settings.json"));
    ASSERT_EQ(file["channels"].size(), 2u);

    // Off, then on again: comes last among the running channels.
    engine->toggle_channel("alpha", false);
    Json st = engine->state();
    // The report lists running channels before paused ones, so beta moves ahead of alpha.
    EXPECT_EQ(st["channels"][0]["name"], "beta");
    EXPECT_EQ(st["channels"][1]["status"], "paused");
    engine->toggle_channel("alpha", false);  // already off: only the file is written again
    engine->toggle_channel("alpha", true);
    engine->toggle_channel("alpha", true);   // already on: no second runtime
    track();
    // Toggling to a state the channel already has must not leave a second runtime for alpha; beta
    // and alpha make two.
    ASSERT_EQ(engine->runtimes().size(), 2u);
    st = engine->state();
    EXPECT_EQ(st["channels"][0]["name"], "beta");
    EXPECT_EQ(st["channels"][1]["name"], "alpha");
    EXPECT_EQ(st["channels"][1]["enabled"], true);

    // Unknown names change nothing.
    engine->toggle_channel("nobody", false);
    engine->remove_channel("nobody");
    EXPECT_EQ(engine->settings().channels().size(), 2u);

    engine->remove_channel("alpha");
    EXPECT_EQ(engine->settings().channels().size(), 1u);
    EXPECT_EQ(engine->find_runtime("alpha"), nullptr);

    // clip_now needs a channel that is being recorded.
    for (const char* name : {"beta", "alpha", "nobody"}) {
        try {
            engine->clip_now(name);
            // Reached only if clip_now returns normally, which would otherwise pass unnoticed.
            ADD_FAILURE() << name;
        } catch (const InputError& e) {
            EXPECT_STREQ(e.what(), "That channel is not recording right now");
        }
    }
}

// Runs the button's path from clip_now to the pending cut, with a recording attached by hand
// instead of one started by the worker.
TEST_F(EngineTest, ClipNowMakesAManualClipAtFourSecondsBack) {
    make();
    engine->add_channel("twitch.tv/alpha");
    track();
    auto rt = engine->find_runtime("alpha");
    auto folder = REC_DIR / "alpha" / "r";
    fs::create_directories(folder);
    rt->_on_live(*rt->worker, std::make_shared<Recording>(folder, [] { return 0.0; }));
    // With this cap an automatic moment would be refused, so the clip below also shows that the
    // manual path skips it.
    engine->settings().update(Json{{"max_clips_per_hour", 0}});
    clock = 5000.5;
    engine->clip_now("alpha");
    Json clip = engine->store().list()[0];
    EXPECT_EQ(clip["source"], "manual");
    EXPECT_EQ(clip["detail"], "clipped by you");
    EXPECT_EQ(clip["score"], 0);
    // 5000.5 on the clock less the four seconds is 4996.5.
    EXPECT_EQ(clip["moment_time"], 4996.5);
    EXPECT_EQ(engine->pending_count(), 1u);
    rt->_on_live(*rt->worker, nullptr);
}

// The runtime must exist and the channel be listed even though add_channel throws, so an error
// from it doesn't mean that nothing was changed.
TEST_F(EngineTest, FailedSaveStillStartsTheNewChannel) {
    make();
    // The settings file cannot be replaced: a folder stands in its temporary's way.
    fs::create_directories(dir / "settings.tmp");
    EXPECT_ANY_THROW(engine->add_channel("twitch.tv/alpha"));
    track();
    EXPECT_NE(engine->find_runtime("alpha"), nullptr);
    EXPECT_EQ(engine->state()["channels"][0]["name"], "alpha");
    fs::remove(dir / "settings.tmp");
}

// Drives _cycle by hand with chosen times to show two things: a tick that throws is logged and
// doesn't keep the next runtime from its own, and old recording folders are removed only if
// nothing needs them.
TEST_F(EngineTest, LoopTicksEveryRuntimeAndCleansOnTheFirstCycle) {
    make();
    // With zero hours to keep, age spares no folder, so whatever survives does so because it is in
    // use.
    engine->settings().update(Json{{"keep_hours", 0}});
    TempDir logs;
    open_log_file(logs / "app.log");
    engine->add_channel("twitch.tv/a");
    engine->add_channel("twitch.tv/b");
    track();
    auto a = engine->find_runtime("a");
    auto b = engine->find_runtime("b");
    auto rec_a = attach_recording(*a, rows(0, 10));
    auto rec_b = attach_recording(*b, rows(0, 10));
    // A: a chat burst that closes in this cycle while the clip folder cannot
    // be written, so its tick fails. B: a burst that opens in the same cycle.
    const int64_t S = 1'700'000'000;
    // A lone message 100 s earlier gives the detector some quiet history before the burst.
    a->spikes.add(static_cast<double>(S - 100), "x", "hello");
    for (int i = 0; i < 20; ++i) a->spikes.add(static_cast<double>(S) + i / 100.0, "x", "gg");
    // Ticks from S + 1.5 to S + 8.5 leave A's spike open; the cycle at S + 9.5 is the one that
    // closes it and tries to make the clip.
    for (int64_t s = S; s <= S + 7; ++s) a->tick(static_cast<double>(s) + 1.5);
    ASSERT_TRUE(a->spikes.has_open_spike());
    b->spikes.add(static_cast<double>(S - 100), "x", "hello");
    // Placed at S + 8, so that only B's tick in that same cycle can open the spike. If A's failure
    // ended the loop, it would stay unopened.
    for (int i = 0; i < 20; ++i) b->spikes.add(static_cast<double>(S + 8) + i / 100.0, "x", "gg");
    fs::remove_all(CLIP_DIR);
    // A plain file under the folder's name makes writes below it fail.
    write_text(CLIP_DIR, "in the way");

    // Folders: an old one is removed; current, pending-cut and queued-cut ones are spared.
    auto old_folder = REC_DIR / "gone" / "20200101-000000";
    auto pending_folder = REC_DIR / "p" / "20200101-000000";
    auto queued_folder = REC_DIR / "q" / "20200101-000000";
    for (const auto& f : {old_folder, pending_folder, queued_folder}) fs::create_directories(f);
    PendingCut cut;
    cut.clip = "20200101-000000-abcd";
    cut.rec = std::make_shared<Recording>(pending_folder, [] { return 0.0; });
    // Neither the clock nor the times given to the cycles go past this, so the 180 s wait never
    // runs out and the cut keeps protecting its folder.
    cut.since = 4e9;
    engine->add_pending(cut);
    // The fake renderer reports this folder as needed by a cut that is already queued.
    renderer->folders.insert(queued_folder);
    clock = 4e9;  // every file is older than "keep_hours" 0

    engine->_cycle(static_cast<double>(S + 8) + 1.5);
    // The log has to be flushed before the file is read back.
    flush_log();
    std::string log = read_text(logs / "app.log");
    EXPECT_NE(log.find("engine: tick"), std::string::npos) << log;
    EXPECT_TRUE(b->spikes.has_open_spike());
    EXPECT_FALSE(fs::exists(old_folder));
    // Covers the three reasons to be spared: a pending cut, a queued cut and a running recording.
    for (const auto& f : {pending_folder, queued_folder, rec_a->folder, rec_b->folder})
        EXPECT_TRUE(fs::exists(f)) << f;
    // The next cleanup comes only more than 600 seconds later.
    fs::create_directories(old_folder);
    // The first cleanup ran at S + 9.5. This cycle is at S + 608, 598.5 s later, and must leave
    // the folder; the one at S + 610 is 600.5 s later and removes it.
    engine->_cycle(static_cast<double>(S + 8) + 600);
    EXPECT_TRUE(fs::exists(old_folder));
    engine->_cycle(static_cast<double>(S + 8) + 602);
    EXPECT_FALSE(fs::exists(old_folder));
    // Puts the clip folder back in place of the file before the recordings are ended.
    fs::remove(CLIP_DIR);
    fs::create_directories(CLIP_DIR);
    a->_on_live(*a->worker, nullptr);
    b->_on_live(*b->worker, nullptr);
}

// Checking for a duplicate and adding the channel must be one step: if two threads could both pass
// the check, more than one add would succeed.
TEST_F(EngineTest, ConcurrencyAddingTheSameLinkGivesOneChannel) {
    make();
    std::atomic<int> added{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 32; ++i) {
        threads.emplace_back([&] {
            try {
                engine->add_channel("https://www.twitch.tv/same");
                added++;
            } catch (const InputError& e) {
                // Counts only this refusal, so an InputError with another text shows up as a total
                // below 31.
                if (std::string(e.what()) == "That channel is already in your list") refused++;
            }
            // Reads the report while other threads are still adding, so that reading and changing
            // the list overlap.
            engine->state();
        });
    }
    // The threads use the counters by reference, so all must have ended before the totals are
    // read.
    for (auto& t : threads) t.join();
    track();
    EXPECT_EQ(added, 1);
    EXPECT_EQ(refused, 31);
    EXPECT_EQ(engine->settings().channels().size(), 1u);
    EXPECT_EQ(engine->runtimes().size(), 1u);
}

// The window hook as start-up sets it (the bridge's operation by name): the
// engine hands back the operation's result, so "pick_file" answers the
// dialog's choice; without a hook nothing is called.
TEST_F(EngineTest, TheWindowHookAnswersTheOperationsResult) {
    make();
    EXPECT_EQ(engine->call_window_action("pick_file"), std::nullopt);

    // A window without a screen: only pick_file and minimize do something the test can observe,
    // the rest just satisfy the interface.
    struct Picker : NativeWindow {
        void create(const WindowOptions&, BridgeHandler) override {}
        void run() override {}
        void minimize() override { ++minimized; }
        void maximize() override {}
        void restore() override {}
        void destroy() override {}
        void begin_drag(int) override {}
        std::optional<std::string> pick_file(const std::vector<FileFilter>&) override { return choice; }
        // What the dialog returns; an empty optional stands for a dialog closed without a choice.
        std::optional<std::string> choice;
        int minimized = 0;
    };
    auto window = std::make_shared<Picker>();
    engine->set_window_action(window_action_hook(window, std::make_shared<WindowState>()));
    window->choice = "/home/u/Videos/night stream.mkv";
    EXPECT_EQ(engine->call_window_action("pick_file"), std::optional<Json>("/home/u/Videos/night stream.mkv"));
    window->choice.reset();
    // The optional holds a JSON null here, which differs from the nullopt above: the hook was
    // called and had nothing to return. An operation without a result, such as minimize, answers
    // the same way.
    EXPECT_EQ(engine->call_window_action("pick_file"), std::optional<Json>(nullptr));
    EXPECT_EQ(engine->call_window_action("minimize"), std::optional<Json>(nullptr));
    EXPECT_EQ(window->minimized, 1);
}
