// The render worker and the vertical render: real renders of every layout,
// silence removal, burned titles with the program's fonts, a failed
// re-render, the worker's queue across threads, and sources as they come
// (size changes, turned and stretched pictures, interlaced frames, surround
// sound, titles in other scripts).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/render_support.hpp"
#include "varnick/cutter/downloader.hpp"
#include "varnick/cutter/ffmpeg.hpp"
#include "varnick/cutter/vertical.hpp"
#include "varnick/log.hpp"
#include "varnick/util/text.hpp"

using namespace varnick;
using namespace varnick::test;
namespace fs = std::filesystem;

namespace {

// One shared source per test process: 1920x1080, 4 s, with sound.
const fs::path& hd_source() {
    static TempDir* dir = new TempDir();
    static fs::path file = [] {
        fs::path f = dir->path() / "hd.mp4";
        make_source(f, SourceSpec(4.0));
        return f;
    }();
    return file;
}

// A clip whose folder already holds `source` as "source.mp4", measured.
std::string clip_with_source(RenderWorld& w, const fs::path& source, Json fields) {
    std::string cid = w.clip(fields);
    fs::copy_file(source, w.dir(cid) / "source.mp4");
    return cid;
}

// The render's own unfinished videos in a clip folder.
std::vector<std::string> temp_videos(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("vertical.tmp")) out.push_back(e.path().filename());
    return out;
}

struct Frame {
    int w = 0, h = 0;
    std::string gray;  // one byte a pixel
    int max_in_rows(int y0, int y1) const {
        int m = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < w; ++x) m = std::max(m, static_cast<int>(static_cast<unsigned char>(gray[y * w + x])));
        return m;
    }
};

Frame frame_at(const fs::path& video, double t, int w, int h) {
    RunResult r = run_process({which("ffmpeg"), "-hide_banner", "-loglevel", "error", "-ss", fixed(t, 2), "-i",
                               video.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"});
    Frame f;
    f.w = w;
    f.h = h;
    f.gray = r.out;
    if (f.gray.size() != static_cast<size_t>(w * h)) throw std::runtime_error("frame of " + std::to_string(r.out.size()) + " bytes");
    return f;
}

// Checks the finished clip the way a player would see it.
void expect_finished(RenderWorld& w, const std::string& cid, const std::string& layout) {
    Json rec = w.rec(cid);
    ASSERT_EQ(rec["status"], "ready") << rec.dump();
    EXPECT_EQ(rec["error"], "");
    EXPECT_EQ(rec["layout"], layout);
    EXPECT_EQ(rec["rendered"], 1'700'000'123.5);
    const fs::path dir = w.dir(cid);
    EXPECT_EQ(temp_videos(dir), std::vector<std::string>{});
    Json probe = ffprobe_json(dir / "vertical.mp4");
    Json v = stream_of(probe, "video"), a = stream_of(probe, "audio");
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(v["width"], 1080);
    EXPECT_EQ(v["height"], 1920);
    EXPECT_EQ(v["pix_fmt"], "yuv420p");
    EXPECT_EQ(v["r_frame_rate"], "30/1");
    EXPECT_EQ(a["codec_name"], "aac");
    EXPECT_NEAR(format_duration(probe), rec["duration"].get<double>(), 0.1);
    Json thumb = stream_of(ffprobe_json(dir / "thumb.jpg"), "video");
    EXPECT_EQ(thumb["width"], 360);
    EXPECT_EQ(thumb["height"], 640);
}

void render_layout(const std::string& layout) {
    REQUIRE_TOOL("ffmpeg");
    RenderWorld w;
    // Boxes and sizes unset: the defaults for 1920x1080 apply and are not stored.
    std::string cid = clip_with_source(w, hd_source(), {{"in", 0.5}, {"out", 3.5}, {"layout", layout}});
    w.renderer->run_job({"render", cid, Json::object()});
    expect_finished(w, cid, layout);
    Json rec = w.rec(cid);
    EXPECT_EQ(rec["duration"], 3.0);
    EXPECT_TRUE(rec["crop_box"].is_null());
    EXPECT_EQ(rec["in"], 0.5);
    EXPECT_EQ(w.statuses_of(cid), (std::vector<std::string>{"rendering", "ready"}));
    EXPECT_TRUE(w.speech_calls.empty());
}

// Waits (up to a deadline) until `done` holds, woken by `cv`.
template <class Pred>
bool wait_until(std::mutex& m, std::condition_variable& cv, Pred done) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(60), done);
}

}  // namespace

TEST(Render, BlurLayout) { render_layout("blur"); }
TEST(Render, CropLayout) { render_layout("crop"); }
TEST(Render, SplitLayout) { render_layout("split"); }

TEST(Render, SilenceRemoval) {
    REQUIRE_TOOL("ffmpeg");
    RenderWorld w;
    TempDir media;
    // Tone for 1.5 s, quiet for 5 s, tone again for the last 1.5 s.
    make_source(media / "gated.mp4",
                SourceSpec(8.0, 1920, 1080, "testsrc2", "aevalsrc=0.5*sin(2*PI*440*t)*(lt(t\\,1.5)+gte(t\\,6.5)):s=48000"));
    std::string cid = clip_with_source(w, media / "gated.mp4", {{"in", 0}, {"out", 8}, {"remove_silence", true}});
    w.renderer->run_job({"render", cid, Json::object()});
    expect_finished(w, cid, "blur");
    // Near (0, 1.55) and (6.35, 8.0): the compressed sound spreads a little
    // around each edge. The clip is as long as the pieces together.
    std::optional<PieceList> keep = silence_cuts(w.dir(cid) / "source.mp4", 0, 8, Json::array());
    ASSERT_TRUE(keep.has_value());
    ASSERT_EQ(keep->size(), 2u);
    EXPECT_EQ((*keep)[0].first, 0.0);
    EXPECT_NEAR((*keep)[0].second, 1.55, 0.15);
    EXPECT_NEAR((*keep)[1].first, 6.35, 0.15);
    EXPECT_EQ((*keep)[1].second, 8.0);
    EXPECT_EQ(w.rec(cid)["duration"], round_to((*keep)[0].second - (*keep)[0].first + (*keep)[1].second - (*keep)[1].first, 1));
    EXPECT_LT(w.rec(cid)["duration"].get<double>(), 4.0);

    // The clip's own "false" wins over the setting.
    w.settings->update({{"remove_silence", true}});
    std::string whole = clip_with_source(w, media / "gated.mp4", {{"in", 0}, {"out", 8}, {"remove_silence", false}});
    w.settings->update({{"export_height", 320}});
    w.renderer->run_job({"render", whole, Json::object()});
    EXPECT_EQ(w.rec(whole)["duration"], 8.0);
}

TEST(Render, TitleBurnsInWithTheLookAlikeFontFromAnOddlyNamedProgramFolder) {
    REQUIRE_TOOL("ffmpeg");
    RenderWorld w;
    // A program folder whose name needs both escape levels of the graph.
    TempDir prog;
    const fs::path odd = prog / "it's a:b,c[d];e";
    fs::create_directories(odd);
    fs::copy(program_dir() / "fonts", odd / "fonts", fs::copy_options::recursive);
    BASE_DIR = odd;

    TempDir media;
    make_source(media / "dark.mp4", SourceSpec(4.0, 1920, 1080, "dark"));
    w.speech = Json::parse(R"({"language": "en", "words": []})");
    std::string titled = clip_with_source(w, media / "dark.mp4", {{"in", 0}, {"out", 3}, {"title", "  Big Title  "}});
    std::string plain = clip_with_source(w, media / "dark.mp4", {{"in", 0}, {"out", 3}});
    w.renderer->run_job({"render", titled, Json::object()});
    w.renderer->run_job({"render", plain, Json::object()});
    expect_finished(w, titled, "blur");
    ASSERT_EQ(w.rec(plain)["status"], "ready");
    EXPECT_TRUE(fs::exists(w.dir(titled) / "subs.ass"));
    EXPECT_FALSE(fs::exists(w.dir(plain) / "subs.ass"));
    EXPECT_NE(read_text(w.dir(titled) / "subs.ass").find(",Title,,0,0,0,,Big Title\n"), std::string::npos);

    // Light title pixels in the top band, nowhere else; none without a title.
    Frame f = frame_at(w.dir(titled) / "vertical.mp4", 1.0, 1080, 1920);
    EXPECT_GT(f.max_in_rows(120, 280), 200);
    EXPECT_LT(f.max_in_rows(400, 1900), 90);
    Frame g = frame_at(w.dir(plain) / "vertical.mp4", 1.0, 1080, 1920);
    EXPECT_LT(g.max_in_rows(0, 1920), 90);

    // The same subtitle filter, logged: libass picks the look-alike fonts
    // from the program's fonts folder for the styles' font names.
    RunOptions o;
    o.cwd = w.dir(titled);
    o.env = subtitle_font_env();
    ASSERT_FALSE(o.env.empty());
    RunResult r = run_process({which("ffmpeg"), "-hide_banner", "-loglevel", "info", "-i", "source.mp4", "-vf",
                               "ass=subs.ass:fontsdir=" + fontsdir_value(subtitle_fonts_dir()), "-frames:v", "1", "-f",
                               "null", "-"},
                              o);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("Loading font file '" + (odd / "fonts" / "Lato-Black.ttf").string() + "'"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("fontselect: (Arial Black, 700, 0) -> Lato-Black"), std::string::npos) << r.err;

    // The "clean" style's font likewise.
    w.settings->update({{"caption_style", "clean"}, {"export_height", 320}});
    w.renderer->run_job({"render", titled, Json::object()});
    RunResult c = run_process({which("ffmpeg"), "-hide_banner", "-loglevel", "info", "-i", "source.mp4", "-vf",
                               "ass=subs.ass:fontsdir=" + fontsdir_value(subtitle_fonts_dir()), "-frames:v", "1", "-f",
                               "null", "-"},
                              o);
    EXPECT_NE(c.err.find("fontselect: (Segoe UI Semibold, 700, 0) -> OpenSans-Semibold"), std::string::npos) << c.err;
}

TEST(Render, CaptionsBurnAndSettingsAreChecked) {
    REQUIRE_TOOL("ffmpeg");
    RenderWorld w;
    w.settings->update({{"export_height", 640}});
    std::string cid = clip_with_source(w, hd_source(), {{"in", 1}, {"out", 3.5}});
    // Words of the source's time line; the render keeps those from 0.8 s to
    // before 3.5 s and moves them onto the clip's own.
    write_json(w.dir(cid) / "captions.json", Json::parse(R"({"language": "en", "words": [
        {"w": "before", "s": 0.5, "e": 0.7}, {"w": "edge", "s": 0.85, "e": 1.2},
        {"w": "inside", "s": 2.0, "e": 2.4}, {"w": "at-out", "s": 3.5, "e": 3.9}]})"));
    w.renderer->run_job({"render", cid, Json::object()});
    ASSERT_EQ(w.rec(cid)["status"], "ready") << w.rec(cid).dump();
    std::string ass = read_text(w.dir(cid) / "subs.ass");
    EXPECT_NE(ass.find("Dialogue: 0,0:00:00.00,0:00:01.00,Cap,,0,0,0,,{\\c&H0000E5FF}EDGE{\\c&H00FFFFFF} INSIDE\n"),
              std::string::npos)
        << ass;
    EXPECT_EQ(ass.find("BEFORE"), std::string::npos);
    EXPECT_EQ(ass.find("AT-OUT"), std::string::npos);
    EXPECT_NE(ass.find(",2,60,60,470,1\n"), std::string::npos);
    Json v = stream_of(ffprobe_json(w.dir(cid) / "vertical.mp4"), "video");
    EXPECT_EQ(v["width"], 360);
    EXPECT_EQ(v["height"], 640);

    // Sizes that cannot be rendered fail with a clear error and never reach FFmpeg.
    struct Row {
        Json settings;
        std::string error;
    } rows[] = {
        {{{"export_height", -1920}}, "Setting \"export_height\" must be a whole number from 144 to 4320"},
        {{{"export_height", 100000}}, "Setting \"export_height\" must be a whole number from 144 to 4320"},
        {{{"export_height", 640}, {"export_fps", 0}}, "Setting \"export_fps\" must be a whole number from 1 to 240"},
    };
    for (const Row& r : rows) {
        w.settings->update(r.settings);
        w.renderer->run_job({"render", cid, Json::object()});
        EXPECT_EQ(w.rec(cid)["status"], "failed");
        EXPECT_EQ(w.rec(cid)["error"], r.error);
    }
    w.settings->update({{"export_fps", 30}});
    // Record values that are not numbers fail the render the same way.
    struct Bad {
        Json fields;
        std::string error;
    } bads[] = {
        {{{"out", nullptr}}, "The clip's \"out\" is not a number"},
        {{{"out", "3; rm -rf /"}}, "The clip's \"out\" is not a number"},
        {{{"out", 3.5}, {"layout", "crop"}, {"crop_box", {0, 0, "1", 1}}}, "A layout box must be a list of four numbers"},
        {{{"crop_box", nullptr}, {"source_w", "1920"}}, "The clip's \"source_w\" is not a number"},
    };
    for (const Bad& b : bads) {
        w.store->update(cid, b.fields);
        w.renderer->run_job({"render", cid, Json::object()});
        EXPECT_EQ(w.rec(cid)["status"], "failed");
        EXPECT_EQ(w.rec(cid)["error"], b.error);
    }
}

TEST(Render, FailedRerenderLeavesThePreviousVideoUntouched) {
    REQUIRE_TOOL("ffmpeg");
    // A source that is no video fails the encode; a range past the source's
    // end encodes without error to a video with no frames.
    struct Row {
        const char* what;
        Json fields;
        bool break_source;
        std::string error;
    } rows[] = {
        {"not a video", Json::object(), true, ""},
        {"no frames in the range", {{"in", 10}, {"out", 12}}, false,
         "The render made no video: the clip's range holds no frames"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        RenderWorld w;
        w.settings->update({{"export_height", 320}});
        std::string cid = clip_with_source(w, hd_source(), {{"in", 0}, {"out", 2}, {"layout", "crop"}});
        w.renderer->run_job({"render", cid, Json::object()});
        ASSERT_EQ(w.rec(cid)["status"], "ready");
        const fs::path dir = w.dir(cid);
        const std::string before = read_text(dir / "vertical.mp4");
        const std::string thumb = read_text(dir / "thumb.jpg");

        if (r.break_source) write_text(dir / "source.mp4", "this is not a video");
        if (!r.fields.empty()) w.store->update(cid, r.fields);
        w.renderer->run_job({"render", cid, Json::object()});
        Json rec = w.rec(cid);
        EXPECT_EQ(rec["status"], "failed");
        if (r.error.empty()) {
            EXPECT_FALSE(rec["error"].get<std::string>().empty());
        } else {
            EXPECT_EQ(rec["error"], r.error);
        }
        EXPECT_TRUE(read_text(dir / "vertical.mp4") == before) << "the earlier video was replaced";
        EXPECT_TRUE(read_text(dir / "thumb.jpg") == thumb) << "the earlier still was replaced";
        EXPECT_EQ(temp_videos(dir), std::vector<std::string>{});
    }
}

TEST(Render, EachRenderWritesANameOfItsOwnAndLeftoversGoAtStartUp) {
    EXPECT_EQ(render_temp_name(0xdeadbeef, 7), "vertical.tmp-deadbeef00000007.mp4");
    for (const char* name : {"vertical.tmp-deadbeef00000007.mp4", "vertical.tmp.mp4"})
        EXPECT_TRUE(is_render_temp(name)) << name;
    const char* kept[] = {"vertical.mp4", "thumb.jpg", "vertical.tmp-DEADBEEF00000007.mp4",
                          "vertical.tmp-deadbeef0000007.mp4", "vertical.tmp-deadbeef00000007.mkv", "xvertical.tmp.mp4"};
    for (const char* name : kept) EXPECT_FALSE(is_render_temp(name)) << name;
    EXPECT_NE(render_temp_name(random_u32(), random_u32()), render_temp_name(random_u32(), random_u32()));

    RenderWorld w;
    std::string cid = w.clip();
    const fs::path dir = w.dir(cid);
    for (const char* name : {"vertical.tmp.mp4", "vertical.tmp-0123456789abcdef.mp4"}) write_text(dir / name, "half");
    for (const char* name : kept) write_text(dir / name, "keep");
    fs::create_directories(dir / "vertical.tmp-00000000000000ff.mp4");
    // Only clip folders are tidied, and a link to a folder is not followed.
    TempDir elsewhere;
    write_text(elsewhere / "vertical.tmp.mp4", "not ours");
    fs::create_directory_symlink(elsewhere.path(), CLIP_DIR / "20240105-090000-00cc");
    fs::create_directories(CLIP_DIR / "notes");
    write_text(CLIP_DIR / "notes" / "vertical.tmp.mp4", "not ours");

    remove_leftover_renders();
    EXPECT_FALSE(fs::exists(dir / "vertical.tmp.mp4"));
    EXPECT_FALSE(fs::exists(dir / "vertical.tmp-0123456789abcdef.mp4"));
    for (const char* name : kept) EXPECT_EQ(read_text(dir / name), "keep") << name;
    EXPECT_TRUE(fs::is_directory(dir / "vertical.tmp-00000000000000ff.mp4"));
    EXPECT_TRUE(fs::exists(elsewhere / "vertical.tmp.mp4"));
    EXPECT_TRUE(fs::exists(CLIP_DIR / "notes" / "vertical.tmp.mp4"));
}

TEST(Render, WorkerGoesOnWhenAFailureCannotBeRecorded) {
    RenderWorld w;
    std::string broken = w.clip();
    std::string next = w.clip();
    // Its record can no longer be saved: a folder stands where "meta.json" goes.
    fs::remove(w.dir(broken) / "meta.json");
    fs::create_directories(w.dir(broken) / "meta.json" / "x");
    EXPECT_NO_THROW(w.renderer->run_job({"render", broken, Json::object()}));
    EXPECT_NO_THROW(w.renderer->run_job({"render", next, Json::object()}));
    EXPECT_EQ(w.rec(next)["status"], "failed");
    EXPECT_EQ(w.rec(next)["error"], "The clip's \"out\" is not a number");
}

// ---- The worker's queue -----------------------------------------------------------

TEST(RendererConcurrency, JobsRunInTheOrderTheyEnteredAcrossThreads) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> started;  // clips in the order the worker took them
    size_t failed = 0;
    RendererHooks hooks;
    hooks.on_update = [&](const std::string& cid, const Json& fields) {
        std::lock_guard<std::mutex> g(m);
        if (fields.value("status", "") == "rendering") started.push_back(cid);
        if (fields.value("status", "") == "failed") ++failed;
        cv.notify_all();
    };
    RenderWorld w(hooks);
    // Clips whose render fails at once (no "out"), so no FFmpeg runs.
    std::vector<std::string> clips;
    for (int i = 0; i < 60; ++i) clips.push_back(w.clip());
    w.renderer->start();

    std::mutex order_lock;
    std::vector<std::string> submitted;
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; ++t)
        producers.emplace_back([&, t] {
            for (int i = t; i < 60; i += 3) {
                std::lock_guard<std::mutex> g(order_lock);
                w.renderer->submit(i % 2 ? "render" : "some other kind", clips[i]);
                submitted.push_back(clips[i]);
            }
        });
    for (auto& p : producers) p.join();
    ASSERT_TRUE(wait_until(m, cv, [&] { return failed == 60; }));
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(started, submitted);
    for (const std::string& cid : clips) {
        EXPECT_EQ(w.rec(cid)["status"], "failed");
        EXPECT_EQ(w.rec(cid)["error"], "The clip's \"out\" is not a number");
    }
}

TEST(RendererConcurrency, DeletedClipIsDroppedSilentlyAndALongErrorIsCut) {
    TempDir logs;
    open_log_file(logs / "app.log");
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> failed;
    std::vector<std::set<fs::path>> in_use_seen;
    RendererHooks hooks;
    std::shared_ptr<Renderer>* self = nullptr;
    hooks.on_update = [&](const std::string& cid, const Json& fields) {
        std::lock_guard<std::mutex> g(m);
        if (fields.value("status", "") == "failed") failed.push_back(cid);
        const std::string st = fields.value("status", "");
        if (st == "downloading" || st == "cutting" || st == "rendering")
            in_use_seen.push_back((*self)->cut_folders());
        cv.notify_all();
    };
    // A downloader that fails with a long text of two-byte characters.
    struct LongFailure : SectionDownloader {
        void download_section(const std::string&, double, double, long long, const fs::path&,
                              const std::string&, const StopSignal*) override {
            std::string text;
            for (int i = 0; i < 1000; ++i) text += "\xc3\xa9";
            throw std::runtime_error(text);
        }
    };
    hooks.downloader = std::make_shared<LongFailure>();
    RenderWorld w(hooks);
    self = &w.renderer;

    std::string deleted = w.clip();
    std::string fetched = w.clip();
    std::string cut = w.clip();
    std::string last = w.clip();
    w.store->delete_clip(deleted);
    const fs::path rec_a = w.data / "recordings" / "chan" / "20240101-120000";
    const fs::path rec_b = w.data / "recordings" / "chan" / "20240101-130000";
    w.renderer->submit("cut", deleted, {{"files", {(rec_a / "seg_000001.ts").string()}}, {"offset", 0}, {"duration", 30}});
    w.renderer->submit("fetch", fetched, {{"url", "https://example.invalid/v"}, {"start", 0}, {"end", 30}});
    w.renderer->submit("cut", cut, {{"files", {(rec_b / "seg_000001.ts").string(), (rec_b / "seg_000002.ts").string()}},
                                    {"offset", 0}, {"duration", 30}});
    w.renderer->submit("render", last);
    // Waiting jobs: the cut jobs' recording folders are in use.
    EXPECT_EQ(w.renderer->waiting(), 4u);
    EXPECT_EQ(w.renderer->cut_folders(), (std::set<fs::path>{rec_a, rec_b}));

    w.renderer->start();
    ASSERT_TRUE(wait_until(m, cv, [&] { return failed.size() == 3; }));
    flush_log();
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(failed, (std::vector<std::string>{fetched, cut, last}));
    EXPECT_EQ(w.renderer->waiting(), 0u);

    // The deleted clip: no line in the log, no folder made.
    std::string log = read_text(logs / "app.log");
    EXPECT_EQ(log.find(deleted), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(CLIP_DIR / deleted));
    EXPECT_NE(log.find("cutter: clip " + fetched + " failed"), std::string::npos) << log;

    // 1,000 characters of error become the first 400.
    std::string want;
    for (int i = 0; i < 400; ++i) want += "\xc3\xa9";
    EXPECT_EQ(w.rec(fetched)["error"], want);
    // The next jobs still ran: the cut failed on its missing segments.
    EXPECT_EQ(w.rec(cut)["status"], "failed");
    EXPECT_TRUE(fs::exists(w.dir(cut) / "parts.txt"));

    // While the fetch ran, only the waiting cut's folder was in use; while
    // the cut ran, its own; once it was done, none.
    ASSERT_EQ(in_use_seen.size(), 3u);
    EXPECT_EQ(in_use_seen[0], std::set<fs::path>{rec_b});
    EXPECT_EQ(in_use_seen[1], std::set<fs::path>{rec_b});
    EXPECT_TRUE(in_use_seen[2].empty());
}

TEST(Render, ALongTitleIsBrokenIntoLinesThatFitTheFrame) {
    REQUIRE_TOOL("ffmpeg");
    RenderWorld w;
    TempDir media;
    make_source(media / "dark.mp4", SourceSpec(4.0, 1920, 1080, "dark"));
    const std::string title =
        "When the whole chat lost it because the streamer finally beat the last boss on a first try";
    ASSERT_EQ(title.size(), 90u);
    for (int height : {1920, 1080}) {
        SCOPED_TRACE(height);
        w.settings->update({{"export_height", height}});
        std::string cid = clip_with_source(w, media / "dark.mp4", {{"in", 0}, {"out", 2}, {"title", title}});
        w.renderer->run_job({"render", cid, Json::object()});
        ASSERT_EQ(w.rec(cid)["status"], "ready") << w.rec(cid).dump();
        // At most three lines, every word kept.
        const std::string subs = read_text(w.dir(cid) / "subs.ass");
        const size_t at = subs.find(",Title,,0,0,0,,");
        ASSERT_NE(at, std::string::npos);
        std::string shown = subs.substr(at + 15, subs.find('\n', at) - at - 15);
        if (shown.rfind("{\\fs", 0) == 0) shown.erase(0, shown.find('}') + 1);
        size_t breaks = 0;
        for (size_t p = shown.find("\\N"); p != std::string::npos; p = shown.find("\\N", p)) {
            shown.replace(p, 2, " ");
            ++breaks;
        }
        EXPECT_GE(breaks, 1u);
        EXPECT_LE(breaks, 2u);
        EXPECT_EQ(shown, title);
        // The light letters of the title stay inside the frame, clear of both edges.
        const int width = height * 9 / 16 / 2 * 2;  // FFmpeg makes 607 even
        Frame f = frame_at(w.dir(cid) / "vertical.mp4", 1.0, width, height);
        int left = width, right = -1;
        for (int y = 0; y < height / 2; ++y)
            for (int x = 0; x < width; ++x)
                if (static_cast<unsigned char>(f.gray[y * width + x]) > 200) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
        ASSERT_GE(right, 0) << "no title drawn";
        EXPECT_GT(left, width / 40);
        EXPECT_LT(right, width - width / 40);
    }
}

// ---- Sources as they come: size changes, turned and stretched pictures,
// interlaced frames, surround sound, silence pieces, other scripts ----------

namespace {

// Each stream's length and the sound's channel count, as FFprobe reads them.
struct StreamFacts {
    double video = 0, audio = 0;
    int channels = 0;
};
StreamFacts stream_facts(const fs::path& file) {
    RunResult r = run_process({which("ffprobe"), "-v", "error", "-show_entries", "stream=codec_type,duration,channels",
                               "-of", "json", file.string()});
    StreamFacts f;
    const Json answer = Json::parse(r.out);
    for (const Json& s : answer["streams"]) {
        const double d = std::stod(s["duration"].get<std::string>());
        if (s["codec_type"] == "video") f.video = d;
        if (s["codec_type"] == "audio") {
            f.audio = d;
            f.channels = s["channels"].get<int>();
        }
    }
    return f;
}

// Every frame of a video as gray bytes, w x h each.
std::vector<std::string> gray_frames(const fs::path& video, int w, int h) {
    RunResult r = run_process({which("ffmpeg"), "-hide_banner", "-loglevel", "error", "-i", video.string(), "-f",
                               "rawvideo", "-pix_fmt", "gray", "pipe:1"});
    const size_t size = static_cast<size_t>(w) * static_cast<size_t>(h);
    std::vector<std::string> out;
    for (size_t at = 0; at + size <= r.out.size(); at += size) out.push_back(r.out.substr(at, size));
    return out;
}

// The bounding box of the pixels brighter than 200.
struct Box {
    int w, h, mid_y;
};
Box bright_box(const Frame& f) {
    int x0 = f.w, x1 = -1, y0 = f.h, y1 = -1;
    for (int y = 0; y < f.h; ++y)
        for (int x = 0; x < f.w; ++x)
            if (static_cast<unsigned char>(f.gray[static_cast<size_t>(y * f.w + x)]) > 200) {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
    return {x1 - x0 + 1, y1 - y0 + 1, (y0 + y1) / 2};
}

// A clip of the whole of `source`, measured as a made source is, then rendered.
std::string render_whole(RenderWorld& w, const fs::path& source, double out, const std::string& layout) {
    std::string cid = clip_with_source(w, source, {{"in", 0}, {"out", out}, {"layout", layout}});
    w.renderer->_after_source(cid);
    w.renderer->run_job({"render", cid, Json::object()});
    return cid;
}

}  // namespace

TEST(Render, ASizeChangeInTheSourceDoesNotRunPastTheEnd) {
    REQUIRE_TOOL("ffmpeg");
    TempDir media;
    // 1280x720, then 852x480, then 1280x720 again, 3 s each, joined by a copy
    // the way recorded segments are.
    const char* sizes[] = {"1280x720", "852x480", "1280x720"};
    std::string parts = "concat:";
    for (int i = 0; i < 3; ++i) {
        const std::string part = (media / ("p" + std::to_string(i) + ".ts")).string();
        ffmpeg_run({"-f", "lavfi", "-i", std::string("testsrc2=s=") + sizes[i] + ":r=30:d=3", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000:duration=3", "-c:v", "libx264", "-preset", "ultrafast", "-g",
                    "30", "-pix_fmt", "yuv420p", "-c:a", "aac", "-output_ts_offset", std::to_string(3 * i), "-f",
                    "mpegts", part});
        parts += (i ? "|" : "") + part;
    }
    ffmpeg_run({"-i", parts, "-c", "copy", (media / "changing.mp4").string()});
    for (const char* layout : {"blur", "crop", "split"}) {
        SCOPED_TRACE(layout);
        RenderWorld w;
        w.settings->update({{"export_height", 320}});
        std::string cid = clip_with_source(w, media / "changing.mp4", {{"in", 1}, {"out", 8}, {"layout", layout}});
        w.renderer->run_job({"render", cid, Json::object()});
        ASSERT_EQ(w.rec(cid)["status"], "ready") << w.rec(cid).dump();
        StreamFacts f = stream_facts(w.dir(cid) / "vertical.mp4");
        EXPECT_NEAR(f.video, 7.0, 1.0 / 30 + 0.001);
        EXPECT_NEAR(f.audio, 7.0, 0.03);
    }
}

TEST(Render, TurnedAndStretchedPicturesKeepTheirShape) {
    REQUIRE_TOOL("ffmpeg");
    TempDir media;
    // A white square on a dark picture, as it is shown; stored turned (how
    // phones store portrait video) or with pixels that are not square.
    struct Source {
        const char* name;
        int w, h, box_w, box_h;
        const char* sar;
        const char* rotate;
        int shown_w, shown_h;
    } sources[] = {
        {"turned90.mp4", 640, 360, 96, 96, "1", "90", 360, 640},
        {"turned270.mp4", 640, 360, 96, 96, "1", "270", 360, 640},
        {"palwide.mp4", 720, 576, 68, 96, "64/45", nullptr, 1024, 576},
        {"pal43.mp4", 720, 576, 90, 96, "16/15", nullptr, 768, 576},
    };
    for (const Source& s : sources) {
        const std::string picture = "color=c=0x101418:s=" + std::to_string(s.w) + "x" + std::to_string(s.h) +
                                    ":r=25:d=2,drawbox=x=(iw-" + std::to_string(s.box_w) + ")/2:y=(ih-" +
                                    std::to_string(s.box_h) + ")/2:w=" + std::to_string(s.box_w) +
                                    ":h=" + std::to_string(s.box_h) + ":color=white:t=fill,setsar=" + s.sar;
        const fs::path made = media / (std::string("made-") + s.name);
        ffmpeg_run({"-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=2", "-c:v",
                    "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", made.string()});
        std::vector<std::string> copy = {"-i", made.string(), "-c", "copy"};
        if (s.rotate) copy.insert(copy.end(), {"-metadata:s:v", std::string("rotate=") + s.rotate});
        copy.push_back((media / s.name).string());
        ffmpeg_run(copy);
    }
    for (const Source& s : sources) {
        for (const char* layout : {"blur", "crop", "split"}) {
            SCOPED_TRACE(std::string(s.name) + " " + layout);
            RenderWorld w;
            w.settings->update({{"export_height", 640}});
            std::string cid = render_whole(w, media / s.name, 2.0, layout);
            Json rec = w.rec(cid);
            ASSERT_EQ(rec["status"], "ready") << rec.dump();
            EXPECT_EQ(rec["source_w"], s.shown_w);
            EXPECT_EQ(rec["source_h"], s.shown_h);
            auto [bw, bh, mid_y] = bright_box(frame_at(w.dir(cid) / "vertical.mp4", 1.0, 360, 640));
            ASSERT_GT(bh, 10) << "no square in the picture";
            EXPECT_NEAR(static_cast<double>(bw) / bh, 1.0, 0.05) << bw << "x" << bh;
            // A portrait picture fills the 360x640 frame as it is, in every
            // layout (no zoomed strip): the square keeps its size.
            if (s.rotate) {
                EXPECT_NEAR(bh, s.box_h, 4);
                // ... and stays where it is: not raised out of the frame.
                if (std::string(layout) != "split") {
                    EXPECT_NEAR(mid_y, 320, 3);
                }
            }
        }
    }
}

TEST(Render, InterlacedSourceIsDeinterlaced) {
    REQUIRE_TOOL("ffmpeg");
    TempDir media;
    // A white bar that moves 16 pixels between fields, woven into interlaced
    // frames (MPEG-2, top field first): its edges comb unless deinterlaced.
    const std::string woven = (media / "woven.ts").string();
    ffmpeg_run({"-f", "lavfi", "-i", "color=c=black:s=720x576:r=50:d=2", "-f", "lavfi", "-i",
                "color=c=white:s=64x576:r=50:d=2", "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=2",
                "-filter_complex", "[0:v][1:v]overlay=x='100+t*800':y=0,interlace=scan=tff[v]", "-map", "[v]", "-map",
                "2:a", "-c:v", "mpeg2video", "-q:v", "2", "-flags", "+ildct+ilme", "-top", "1", "-c:a", "aac", "-f",
                "mpegts", woven});
    ffmpeg_run({"-i", woven, "-c", "copy", (media / "interlaced.mp4").string()});
    std::optional<PictureShape> shape = probe_picture(media / "interlaced.mp4");
    ASSERT_TRUE(shape.has_value());
    ASSERT_TRUE(shape->interlaced);

    // At 1280 high the blur layout's picture is 720 wide: not scaled, so
    // combing would stay as it is.
    RenderWorld w;
    w.settings->update({{"export_height", 1280}});
    std::string cid = render_whole(w, media / "interlaced.mp4", 1.5, "blur");
    ASSERT_EQ(w.rec(cid)["status"], "ready") << w.rec(cid).dump();
    const std::vector<std::string> frames = gray_frames(w.dir(cid) / "vertical.mp4", 720, 1280);
    ASSERT_GT(frames.size(), 30u);
    // Mean difference of each line from the mean of its neighbours, inside
    // the overlaid picture (lines 272 to 848).
    double comb = 0;
    long count = 0;
    for (size_t i = 5; i < 30; ++i) {
        const std::string& g = frames[i];
        for (int y = 300; y < 820; ++y)
            for (int x = 0; x < 720; ++x) {
                auto at = [&](int yy) {
                    return static_cast<int>(static_cast<unsigned char>(g[static_cast<size_t>(yy * 720 + x)]));
                };
                comb += std::abs(2 * at(y) - at(y - 1) - at(y + 1));
                ++count;
            }
    }
    EXPECT_LT(comb / static_cast<double>(count), 4.0);
}

TEST(Render, SurroundSoundBecomesStereo) {
    REQUIRE_TOOL("ffmpeg");
    TempDir media;
    struct Sound {
        const char* layout;
        int channels;
    } sounds[] = {{"5.1", 6}, {"7.1", 8}};
    for (const Sound& s : sounds) {
        SCOPED_TRACE(s.layout);
        // A tone on every channel, with a second of silence in the middle.
        std::string channels;
        for (int c = 0; c < s.channels; ++c)
            channels += std::string(c ? "|" : "") + "0.5*sin(2*PI*440*t)*(lt(t\\,0.6)+gte(t\\,1.6))";
        const fs::path src = media / (std::string(s.layout) + ".mp4");
        make_source(src, SourceSpec(2.0, 640, 360, "testsrc2",
                                    "aevalsrc=" + channels + ":c=" + s.layout + ":s=48000"));
        ASSERT_EQ(stream_facts(src).channels, s.channels);
        for (bool silence : {false, true}) {
            SCOPED_TRACE(silence ? "silence removed" : "whole");
            RenderWorld w;
            w.settings->update({{"export_height", 320}});
            std::string cid = clip_with_source(w, src, {{"in", 0}, {"out", 2}, {"remove_silence", silence}});
            w.renderer->run_job({"render", cid, Json::object()});
            ASSERT_EQ(w.rec(cid)["status"], "ready") << w.rec(cid).dump();
            EXPECT_EQ(stream_facts(w.dir(cid) / "vertical.mp4").channels, 2);
            if (silence) {
                EXPECT_LT(w.rec(cid)["duration"].get<double>(), 1.9) << "nothing was cut";
            }
        }
    }
}

TEST(Render, TitlesInOtherScriptsAreDrawnWithFontsThatHaveTheirCharacters) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("fc-list");
    RenderWorld w;
    w.settings->update({{"export_height", 640}});
    TempDir media;
    make_source(media / "dark.mp4", SourceSpec(2.0, 640, 360, "dark"));
    const std::string title = "日本語のタイトル 한국어 中文 😀✨";
    for (const char* style : {"bold", "clean"}) {
        SCOPED_TRACE(style);
        w.settings->update({{"caption_style", style}});
        std::string cid = clip_with_source(w, media / "dark.mp4", {{"in", 0}, {"out", 1}, {"title", title}});
        w.renderer->run_job({"render", cid, Json::object()});
        ASSERT_EQ(w.rec(cid)["status"], "ready") << w.rec(cid).dump();

        // The render's own fonts configuration finds a font for every character.
        const std::vector<std::string> env = subtitle_font_env();
        ASSERT_FALSE(env.empty());
        for (char32_t c : std::u32string(U"日本語のタイトル한국어中文😀✨")) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(c));
            RunOptions o;
            o.env = env;
            RunResult r = run_process({which("fc-list"), std::string(":charset=") + hex, "family"}, o);
            EXPECT_FALSE(trim(r.out).empty()) << "no font has U+" << hex;
        }
        // The subtitle renderer, logged, falls back to such a font for each
        // character the caption style's font lacks, and never draws a box.
        RunOptions o;
        o.cwd = w.dir(cid);
        o.env = env;
        RunResult r = run_process({which("ffmpeg"), "-hide_banner", "-loglevel", "info", "-i", "source.mp4", "-vf",
                                   "ass=subs.ass:fontsdir=" + fontsdir_value(subtitle_fonts_dir()), "-frames:v", "1",
                                   "-f", "null", "-"},
                                  o);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("NotoSansCJK"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("failed to find any fallback"), std::string::npos) << r.err;
        // Light title pixels are drawn.
        Frame f = frame_at(w.dir(cid) / "vertical.mp4", 0.5, 360, 640);
        EXPECT_GT(f.max_in_rows(0, 200), 200);
    }
}

TEST(Render, SilenceRemovalCutsPictureAndSoundAtTheSameInstant) {
    REQUIRE_TOOL("ffmpeg");
    TempDir media;
    // 25 frames a second; every 2 s from 1 s on, the picture flashes white
    // for 0.2 s while a beep sounds, silence in between. The kept pieces
    // start between frames of the source.
    const fs::path src = media / "flashes.mp4";
    ffmpeg_run({"-f", "lavfi", "-i", "color=c=black:s=320x180:r=25:d=8.5", "-f", "lavfi", "-i",
                "color=c=white:s=320x180:r=25:d=8.5", "-f", "lavfi", "-i",
                "aevalsrc=0.5*sin(2*PI*880*t)*between(mod(t\\,2)\\,1\\,1.2):s=48000:d=8.5", "-filter_complex",
                "[0:v][1:v]overlay=enable='between(mod(t,2),1,1.199)'[v]", "-map", "[v]", "-map", "2:a", "-c:v",
                "libx264", "-preset", "veryfast", "-g", "50", "-pix_fmt", "yuv420p", "-c:a", "aac", src.string()});
    RenderWorld w;
    w.settings->update({{"export_height", 320}});
    std::string cid =
        clip_with_source(w, src, {{"in", 0}, {"out", 8.5}, {"layout", "crop"}, {"remove_silence", true}});
    w.renderer->run_job({"render", cid, Json::object()});
    ASSERT_EQ(w.rec(cid)["status"], "ready") << w.rec(cid).dump();
    ASSERT_LT(w.rec(cid)["duration"].get<double>(), 6.0) << "nothing was cut";
    const fs::path video = w.dir(cid) / "vertical.mp4";

    // Flash starts: the first light frame of each flash, at 30 frames a second.
    std::vector<double> flashes;
    const std::vector<std::string> frames = gray_frames(video, 180, 320);
    double before = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        double sum = 0;
        for (unsigned char c : frames[i]) sum += c;
        const double mean = sum / static_cast<double>(frames[i].size());
        if (mean > 128 && before <= 128) flashes.push_back(static_cast<double>(i) / 30.0);
        before = mean;
    }
    // Beep starts: the first loud sample after a quiet stretch.
    RunResult a = run_process({which("ffmpeg"), "-hide_banner", "-loglevel", "error", "-i", video.string(), "-vn",
                               "-ac", "1", "-ar", "48000", "-f", "s16le", "pipe:1"});
    std::vector<double> beeps;
    long quiet = 48000;
    for (size_t i = 0; i + 1 < a.out.size(); i += 2) {
        const int16_t v = static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned char>(a.out[i])) |
                                               (static_cast<uint16_t>(static_cast<unsigned char>(a.out[i + 1])) << 8));
        if (std::abs(static_cast<int>(v)) > 3000) {
            if (quiet > 4800) beeps.push_back(static_cast<double>(i / 2) / 48000.0);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    ASSERT_EQ(flashes.size(), 4u);
    ASSERT_EQ(beeps.size(), 4u);
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(flashes[k], beeps[k], 0.008) << "flash " << k;
}
