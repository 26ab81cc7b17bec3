// Scans of the files users bring, and the clips cut from them: sound files
// with cover art, files with several sound tracks, files that changed after
// their scan, and files that cannot be scanned at all. Media made with
// FFmpeg at run time; the clips are cut by the real render worker.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/render_support.hpp"
#include "tests/scan_support.hpp"
#include "varnick/cutter/file_stamp.hpp"
#include "varnick/cutter/renderer.hpp"
#include "varnick/errors.hpp"
#include "varnick/scanner/media.hpp"

using namespace varnick;
using namespace varnick::test;
namespace fs = std::filesystem;

namespace {

// Quiet pink noise of `seconds` with a loud burst over [from, from + 3).
std::string noise_with_burst(double seconds, double from, int seed) {
    const std::string at = std::to_string(from);
    return "anoisesrc=c=pink:r=48000:a=0.03:d=" + std::to_string(seconds) + ":seed=" + std::to_string(seed) +
           ",volume='if(between(t," + at + "," + at + "+3),25,1)':eval=frame";
}

// The loudest tenth of a second of a file's first sound stream, in seconds
// from its start, and how many times the median level it is.
struct Loudest {
    double at = -1;
    double ratio = 0;
};
Loudest loudest_point(const fs::path& file) {
    RunResult r = run_process({which("ffmpeg"), "-v", "error", "-i", file.string(), "-map", "0:a:0", "-ac", "1",
                               "-ar", "8000", "-f", "s16le", "pipe:1"});
    if (r.code != 0) throw std::runtime_error("ffmpeg: " + r.err);
    const size_t n = r.out.size() / 2, block = 800;
    std::vector<double> levels;
    for (size_t b = 0; b + block <= n; b += block) {
        double sum = 0;
        for (size_t i = b; i < b + block; ++i) {
            int16_t v;
            std::memcpy(&v, r.out.data() + 2 * i, 2);
            sum += double(v) * v;
        }
        levels.push_back(std::sqrt(sum / block));
    }
    if (levels.empty()) return {};
    std::vector<double> sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    const size_t top = static_cast<size_t>(std::max_element(levels.begin(), levels.end()) - levels.begin());
    return {top * 0.1, levels[top] / std::max(1.0, sorted[sorted.size() / 2])};
}

class ScanSources : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (which("ffmpeg").empty() || which("ffprobe").empty()) return;
        dir_ = new TempDir();
        const fs::path d = dir_->path();
        scan_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x64:d=1", "-frames:v", "1", (d / "cover.png").string()});
        // A minute of picture over noise with a burst at 30 s.
        scan_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=60", "-f", "lavfi", "-i",
                     noise_with_burst(60, 30, 1), "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-c:a", "aac",
                     "-shortest", (d / "first.mp4").string()});
        // Another video, half as long, with its burst at 10 s.
        scan_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=30", "-f", "lavfi", "-i",
                     noise_with_burst(30, 10, 2), "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-c:a", "aac",
                     "-shortest", (d / "second.mp4").string()});
        // Two sound tracks: the first bursts at 45 s, the second (marked
        // default) at 20 s.
        scan_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=60", "-f", "lavfi", "-i",
                     noise_with_burst(60, 45, 3), "-f", "lavfi", "-i", noise_with_burst(60, 20, 4), "-map", "0",
                     "-map", "1", "-map", "2", "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-c:a", "aac",
                     "-disposition:a:0", "0", "-disposition:a:1", "default", "-shortest",
                     (d / "tracks.mkv").string()});
        // Sound files with a cover picture.
        for (const char* ext : {"mp3", "m4a", "flac"})
            scan_ffmpeg({"-f", "lavfi", "-i", noise_with_burst(60, 30, 5), "-i", (d / "cover.png").string(), "-map",
                         "0:a", "-map", "1:v", "-c:v", "mjpeg", "-disposition:v", "attached_pic",
                         (d / (std::string("cover.") + ext)).string()});
        // A video without sound, an empty file and a text file.
        scan_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=40", "-c:v", "libx264", "-preset", "veryfast",
                     (d / "silent.mp4").string()});
        write_text(d / "empty.mp4", "");
        write_text(d / "notes.mp4", "these are notes, not a video\n");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        REQUIRE_TOOL("ffmpeg");
        REQUIRE_TOOL("ffprobe");
        ASSERT_TRUE(dir_);
    }
    static fs::path media(const std::string& name) { return dir_->path() / name; }

    // Puts `from` at `to` as an upload does: a new file moved over the name.
    static void replace_file(const fs::path& from, const fs::path& to) {
        const fs::path part = to.parent_path() / ".part";
        fs::copy_file(from, part, fs::copy_options::overwrite_existing);
        fs::rename(part, to);
    }

    static TempDir* dir_;
};
TempDir* ScanSources::dir_ = nullptr;

TEST(SourceStreams, PictureAndSoundTrackFromTheProbe) {
    auto video = [](int attached) {
        return Json{{"codec_type", "video"}, {"disposition", {{"default", 1}, {"attached_pic", attached}}}};
    };
    auto audio = [](int channels, int dflt) {
        return Json{{"codec_type", "audio"}, {"channels", channels}, {"disposition", {{"default", dflt}}}};
    };
    struct Row {
        const char* what;
        Json streams;
        bool picture;
        std::optional<int> sound;
    };
    const std::vector<Row> rows = {
        {"a video with its sound", {video(0), audio(2, 1)}, true, 0},
        {"cover art is no picture", {audio(2, 0), video(1)}, false, 0},
        {"a cover and a real picture", {video(1), video(0), audio(2, 0)}, true, 0},
        {"the default track, though second", {video(0), audio(2, 0), audio(2, 1)}, true, 1},
        {"default before more channels", {audio(6, 0), audio(2, 1)}, false, 1},
        {"no default: most channels", {audio(2, 0), audio(6, 0), audio(6, 0)}, false, 1},
        {"several defaults: most channels among them", {audio(2, 1), audio(6, 1)}, false, 1},
        {"equal tracks: the first", {audio(2, 1), audio(2, 1)}, false, 0},
        {"no sound", {video(0)}, true, std::nullopt},
        {"nothing at all", Json::array(), false, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const SourceStreams s = streams_of(Json{{"streams", row.streams}});
        EXPECT_EQ(s.picture, row.picture);
        EXPECT_EQ(s.sound, row.sound);
    }
    EXPECT_EQ(streams_of(Json::object()).sound, std::nullopt);
}

TEST_F(ScanSources, SoundFilesWithCoverArtAreScannedButNeverClipped) {
    for (const char* name : {"cover.mp3", "cover.m4a", "cover.flac"}) {
        SCOPED_TRACE(name);
        ScanWorld w;
        auto& m = w.make();
        const std::string sid = m.create(file_scan(media(name)))["id"].get<std::string>();
        // Not looked at yet: the pick is refused before anything is made.
        EXPECT_EQ(error_of([&] { m.clip_from_scan(sid, 31); }), NO_PICTURE);
        ASSERT_TRUE(m.run_next());
        const Json job = w.job(sid);
        ASSERT_EQ(job["status"], "done") << job["error"];
        EXPECT_FALSE(job["moments"].empty());
        EXPECT_EQ(job["clips"], Json::array());
        EXPECT_EQ(error_of([&] { m.clip_from_scan(sid, 31); }), NO_PICTURE);
        EXPECT_TRUE(w.jobs().empty());
        EXPECT_TRUE(w.store->list().empty());
    }
}

TEST_F(ScanSources, TheScanAndItsClipsHearTheSameSoundTrack) {
    RenderWorld world;
    fs::create_directories(SCAN_DIR);
    world.settings->update(Json{{"captions", false}, {"scan_max_clips", 1}});
    std::vector<Submitted> submitted;
    auto manager = std::make_shared<ScanManager>(
        world.settings, world.store,
        [&](const std::string& kind, const std::string& cid, const Json& args) {
            submitted.push_back({kind, cid, args});
        });
    const std::string sid = manager->create(file_scan(media("tracks.mkv")))["id"].get<std::string>();
    ASSERT_TRUE(manager->run_next());
    const Json job = manager->get(sid).value();
    ASSERT_EQ(job["status"], "done") << job["error"];
    // The scan heard the default track, whose burst is at 20 s.
    ASSERT_EQ(job["moments"].size(), 1u);
    const double t = job["moments"][0]["time"].get<double>();
    EXPECT_NEAR(t, 20, 3);
    ASSERT_EQ(submitted.size(), 1u);

    // The clip carries that track: its loud point is the moment.
    const Submitted& s = submitted[0];
    RenderJob cut{s.kind, s.cid, s.args};
    world.renderer->run_job(cut);
    const Json clip = world.rec(s.cid);
    ASSERT_NE(clip["status"], "failed") << clip["error"];
    const Loudest loud = loudest_point(clip_dir(s.cid) / "source.mp4");
    EXPECT_GT(loud.ratio, 5) << "no burst in the clip's sound";
    // The burst lies at 20 s of the file: in the clip, clip_before after "in"
    // less the moment's lead on the burst.
    const double burst_in_clip = clip["in"].get<double>() + (20.0 - (t - world.settings->number("clip_before")));
    EXPECT_NEAR(loud.at, burst_in_clip, 3.5);
}

TEST_F(ScanSources, AClipOfAFileChangedSinceItsScanIsRefused) {
    ScanWorld w;
    const fs::path upload = UPLOAD_DIR / "test3min.mp4";
    fs::copy_file(media("first.mp4"), upload);
    auto& m = w.make();
    const std::string sid = m.create(file_scan(upload))["id"].get<std::string>();
    ASSERT_TRUE(m.run_next());
    const Json job = w.job(sid);
    ASSERT_EQ(job["status"], "done") << job["error"];
    ASSERT_FALSE(w.jobs().empty());
    // The scan keeps which file it read, also in its file.
    const std::optional<FileStamp> stamp = file_stamp(upload);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(parse_json(read_text(SCAN_DIR / sid / "job.json"))["source_file"], stamp_json(*stamp));
    EXPECT_TRUE(m.clip_from_scan(sid, 40));
    const size_t made = w.jobs().size();

    // Another video of the same name takes its place.
    replace_file(media("second.mp4"), upload);
    EXPECT_EQ(error_of([&] { m.clip_from_scan(sid, 20); }), FILE_CHANGED);
    EXPECT_EQ(w.jobs().size(), made);
    // Also after the program starts again.
    auto& again = w.make();
    EXPECT_EQ(error_of([&] { again.clip_from_scan(sid, 20); }), FILE_CHANGED);
    EXPECT_EQ(w.jobs().size(), made);

    // The clips queued before the change fail with the same words.
    BASE_DIR = program_dir();
    auto renderer = std::make_shared<Renderer>(w.store, w.settings);
    for (const Submitted& s : w.jobs()) {
        renderer->run_job(RenderJob{s.kind, s.cid, s.args});
        const Json clip = *w.store->get(s.cid);
        EXPECT_EQ(clip["status"], "failed");
        EXPECT_EQ(clip["error"], FILE_CHANGED);
        EXPECT_FALSE(fs::exists(clip_dir(s.cid) / "source.mp4"));
    }
}

TEST_F(ScanSources, FilesThatCannotBeScannedSayWhyInOurWords) {
    const std::string unreadable = std::string(NOT_READABLE) + ": Invalid data found when processing input";
    struct Row {
        const char* file;
        std::string error;
        bool clip_refused;  // the scan failed before it knew its source
    };
    const std::vector<Row> rows = {
        {"empty.mp4", unreadable, true},
        {"notes.mp4", unreadable, true},
        {"silent.mp4", NO_SOUND, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        ScanWorld w;
        auto& m = w.make();
        const std::string sid = m.create(file_scan(media(row.file)))["id"].get<std::string>();
        ASSERT_TRUE(m.run_next());
        const Json job = w.job(sid);
        EXPECT_EQ(job["status"], "failed");
        EXPECT_EQ(job["error"], row.error);
        auto pick = [&](ScanManager& mgr) {
            if (row.clip_refused) {
                EXPECT_EQ(error_of([&] { mgr.clip_from_scan(sid, 5); }), SCAN_FAILED_EARLY);
                EXPECT_TRUE(w.jobs().empty());
            } else {
                EXPECT_TRUE(mgr.clip_from_scan(sid, 5));
            }
        };
        pick(m);
        pick(w.make());  // and after a restart
    }
}

}  // namespace
