// Scans end to end on media made with FFmpeg and espeak-ng: a video file
// scanned and its clips rendered, scripted speech found and searched, a link
// scanned through the real yt-dlp from a local server, and the ways a scan
// fails or survives: too short, killed and restarted, no readable duration.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <future>

#include "tests/render_support.hpp"
#include "tests/scan_support.hpp"
#include "tests/support/local_server.hpp"
#include "tests/support/slow_site.hpp"
#include "tests/support/tools_at.hpp"
#include "varnick/captions/speech.hpp"
#include "varnick/scanner/media.hpp"
#include "varnick/scanner/search.hpp"

using namespace varnick;
using namespace varnick::test;
namespace fs = std::filesystem;

namespace {

// Five minutes of a test picture over quiet pink noise with loud bursts at
// 100-103 s and 220-224 s and a spoken phrase at 150 s, made once.
class ScanMedia : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (which("ffmpeg").empty() || which("espeak-ng").empty()) return;
        dir_ = new TempDir();
        RunResult r = run_process({which("espeak-ng"), "-w", (dir_->path() / "oh.wav").string(),
                                   "oh my god that was insane"});
        if (r.code != 0) throw std::runtime_error("espeak-ng: " + r.err);
        scan_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=300", "-f", "lavfi", "-i",
                     "anoisesrc=c=pink:r=48000:a=0.03:d=300:seed=7", "-i", (dir_->path() / "oh.wav").string(),
                     "-filter_complex",
                     "[1]volume='if(between(t,100,103)+between(t,220,224),25,1)':eval=frame[n];"
                     "[2]aresample=48000,adelay=150000|150000[s];[n][s]amix=inputs=2:duration=first:normalize=0[a]",
                     "-map", "0:v", "-map", "[a]", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a",
                     "aac", "-shortest", (dir_->path() / "src.mp4").string()});
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        REQUIRE_TOOL("ffmpeg");
        REQUIRE_TOOL("espeak-ng");
        ASSERT_TRUE(dir_);
    }
    static fs::path media(const std::string& name) { return dir_->path() / name; }

    static TempDir* dir_;
};
TempDir* ScanMedia::dir_ = nullptr;

// The scan manager of `w` with the real yt-dlp as its video site.
ScanManager& with_ytdlp(ScanWorld& w) {
    ScanHooks hooks;
    hooks.site = make_ytdlp_site();
    return w.make(hooks);
}

// Each [from, to] of the source must hold a moment within 3 seconds.
void expect_moments_near(const Json& moments, const std::vector<std::pair<double, double>>& spans) {
    for (auto [a, b] : spans) {
        bool found = false;
        for (const Json& m : moments) {
            double t = m["time"].get<double>();
            found = found || (t >= a - 3 && t <= b + 3);
        }
        EXPECT_TRUE(found) << "nothing near " << a << ".." << b << ": " << moments.dump();
    }
}

// A speech engine that hears scripted words: the first half of them in one
// piece ending at half the audio, the rest in a piece ending at its end.
struct ScriptedSpeech : speech::SpeechEngine {
    struct Model : speech::Model {};
    std::vector<speech::EngineWord> words;
    std::vector<std::string> runs;  // "model language"
    std::string model_name;
    std::shared_ptr<speech::Model> create_model(const std::string& name, const std::string& device,
                                                const std::string&) override {
        if (device == "cuda") throw std::runtime_error("no GPU here");
        model_name = name;
        return std::make_shared<Model>();
    }
    speech::EngineInfo run(speech::Model&, const std::string&, const std::optional<std::string>& language,
                           const speech::SegmentFn& on_segment) override {
        runs.push_back(model_name + " " + language.value_or("auto"));
        speech::EngineInfo info{"en", 240.0};
        const size_t half = words.size() / 2;
        on_segment(info, speech::EngineSegment{120.0, std::vector<speech::EngineWord>(words.begin(), words.begin() + half)});
        on_segment(info, speech::EngineSegment{240.0, std::vector<speech::EngineWord>(words.begin() + half, words.end())});
        return info;
    }
};

}  // namespace

TEST_F(ScanMedia, FileScanPicksTheBurstsAndThePhraseAndItsClipsAreRendered) {
    RenderWorld world;
    fs::create_directories(SCAN_DIR);
    world.settings->update(Json{{"captions", false}, {"export_height", 480}, {"export_fps", 15}});
    std::mutex mu;
    std::vector<Submitted> submitted;
    auto renderer = world.renderer;
    ScanHooks hooks;
    hooks.transcribe = [](const std::string&, const std::string&, const std::string&, const ProgressFn&) -> Transcript {
        throw std::runtime_error("no recognition in this test");
    };
    auto manager = std::make_shared<ScanManager>(
        world.settings, world.store,
        [&](const std::string& kind, const std::string& cid, const Json& args) {
            {
                std::lock_guard<std::mutex> g(mu);
                submitted.push_back({kind, cid, args});
            }
            renderer->submit(kind, cid, args);
        },
        hooks);
    renderer->start();
    manager->start();

    const std::string sid = manager->create(file_scan(media("src.mp4")))["id"].get<std::string>();
    Json job;
    eventually([&] {
        job = manager->get(sid).value();
        return job["status"] == "done" || job["status"] == "failed";
    }, 300);
    ASSERT_EQ(job["status"], "done") << job["error"];
    const Json& moments = job["moments"];
    EXPECT_EQ(job["step"], "Found " + std::to_string(moments.size()) + " moments");
    EXPECT_EQ(job["channel"], "My videos");
    EXPECT_NEAR(job["duration"].get<double>(), 300, 0.1);
    EXPECT_EQ(job["start"], 0.0);
    EXPECT_EQ(job["has_transcript"], false);
    expect_moments_near(moments, {{100, 103}, {150, 152}, {220, 224}});
    // The first and last seconds of the section are not taken for loud.
    for (const Json& m : moments) {
        double t = m["time"].get<double>();
        EXPECT_TRUE(t >= 3 && t < 297) << "a moment at the edge: " << t;
    }
    EXPECT_FALSE(fs::exists(SCAN_DIR / sid / "audio.wav"));
    EXPECT_FALSE(fs::exists(SCAN_DIR / sid / "transcript.json"));

    // Clips in descending score order, one "cutfile" each with its window.
    std::vector<double> by_score;
    for (const Json& m : moments) by_score.push_back(m["time"].get<double>());
    std::stable_sort(by_score.begin(), by_score.end(), [&](double a, double b) {
        auto score = [&](double t) {
            for (const Json& m : moments)
                if (m["time"] == t) return m["score"].get<double>();
            return 0.0;
        };
        return score(a) > score(b);
    });
    const Json& clips = job["clips"];
    ASSERT_EQ(clips.size(), moments.size());
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(submitted.size(), moments.size());
    const double duration = job["duration"].get<double>();
    for (size_t i = 0; i < clips.size(); ++i) {
        const std::string cid = clips[i].get<std::string>();
        Json c = *world.store->get(cid);
        EXPECT_EQ(c["origin"]["t"], by_score[i]);
        EXPECT_EQ(submitted[i].cid, cid);
        EXPECT_EQ(submitted[i].kind, "cutfile");
        EXPECT_EQ(submitted[i].args["path"], fs::absolute(media("src.mp4")).string());
        EXPECT_EQ(submitted[i].args["start"], std::max(0.0, by_score[i] - 33));
        EXPECT_EQ(submitted[i].args["end"], std::min(by_score[i] + 20, duration));
    }
    // The render worker makes every clip.
    for (const Json& cid : clips) {
        Json c;
        eventually([&] {
            c = *world.store->get(cid.get<std::string>());
            return c["status"] == "ready" || c["status"] == "failed";
        }, 600);
        EXPECT_EQ(c["status"], "ready") << c["error"];
        EXPECT_TRUE(fs::exists(clip_dir(cid.get<std::string>()) / "vertical.mp4"));
    }
}

TEST_F(ScanMedia, ScriptedSpeechIsFoundShiftedToTheSourceAndSearchable) {
    ScanWorld w;
    // The program's recognition, with an engine that hears the phrase twice
    // at 90 s of the section's audio, in two pieces.
    auto engine = std::make_shared<ScriptedSpeech>();
    double t = 90.0;
    for (const char* word : {" Oh", " my", " god,", " that", " was", " insane!", " oh", " my", " god"}) {
        engine->words.push_back({word, t, t + 0.25});
        t += 0.3;
    }
    speech::set_engine_factory([engine] { return engine; });
    struct Reset {
        ~Reset() { speech::set_engine_factory(nullptr); }
    } reset;
    std::vector<double> reported;
    ScanHooks hooks;
    hooks.transcribe = [&](const std::string& wav, const std::string& model, const std::string& language,
                           const ProgressFn& progress) {
        return transcribe(wav, model, language, [&](double p) {
            reported.push_back(p);
            progress(p);
        });
    };
    w.settings->update(Json{{"caption_language", "en"}});
    auto& m = w.make(hooks);
    ScanRequest rq = file_scan(media("src.mp4"), true);
    rq.start = 60;
    const std::string sid = m.create(rq)["id"].get<std::string>();
    ASSERT_TRUE(m.run_next());
    Json job = w.job(sid);
    ASSERT_EQ(job["status"], "done") << job["error"];
    EXPECT_EQ(job["start"], 60.0);
    EXPECT_EQ(job["has_transcript"], true);
    EXPECT_EQ(engine->runs, (std::vector<std::string>{"base en"}));
    EXPECT_EQ(reported, (std::vector<double>{0.5, 1.0}));
    auto p = w.progresses(sid);
    EXPECT_NE(std::find(p.begin(), p.end(), 0.6), p.end());
    EXPECT_NE(std::find(p.begin(), p.end(), 0.8), p.end());

    Json tr = parse_json(read_text(SCAN_DIR / sid / "transcript.json"));
    EXPECT_EQ(tr["language"], "en");
    ASSERT_EQ(tr["words"].size(), 9u);
    EXPECT_EQ(tr["words"][0].dump(), R"({"w":"Oh","s":150.0,"e":150.25})");
    EXPECT_EQ(tr["words"][8]["s"], 152.4);

    bool reaction = false;
    for (const Json& mo : job["moments"]) {
        double mt = mo["time"].get<double>();
        if (mt >= 147 && mt <= 155) reaction = mo["detail"].get<std::string>().find("reaction") != std::string::npos;
    }
    EXPECT_TRUE(reaction) << job["moments"].dump();

    Json hits = search("oh my god", *w.store);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0]["kind"], "scan");
    EXPECT_EQ(hits[0]["scan"], sid);
    EXPECT_EQ(hits[0]["title"], "src.mp4");
    EXPECT_EQ(hits[0]["channel"], "My videos");
    EXPECT_EQ(hits[0]["time"], 150.0);
    EXPECT_EQ(hits[1]["time"], 151.8);
}

TEST_F(ScanMedia, LinkScanDownloadsTheSectionThroughYtDlp) {
    REQUIRE_TOOL("yt-dlp");
    ScanWorld w;
    LocalServer server;
    ASSERT_TRUE(server.server().set_mount_point("/", dir_->path().string()));
    server.start();
    // yt-dlp as the program finds it: a wrapper in the program's "bin" that
    // records its arguments and runs the real one.
    TempDir base;
    fs::create_directories(base / "bin");
    const fs::path log = base / "argv.log";
    write_script(base / "bin" / "yt-dlp",
                 "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() + "'; done\n"
                 "echo '----' >> '" + log.string() + "'\nexec '" + which("yt-dlp") + "' \"$@\"\n");
    ToolsAt tools(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin", base.path());

    auto& m = with_ytdlp(w);

    // A link that would be an option is refused, and nothing runs.
    const fs::path marker = base / "pwned";
    for (const std::string& bad : {"--exec=touch " + marker.string(), std::string("-o/tmp/x")}) {
        ScanRequest rq = link_scan(bad);
        EXPECT_EQ(error_of([&] { m.create(rq); }), NO_SOURCE);
    }
    EXPECT_FALSE(fs::exists(log));

    const std::string url = server.base() + "/src.mp4";
    ScanRequest rq = link_scan(url);
    rq.start = 60;
    rq.end = 200;
    const std::string sid = m.create(rq)["id"].get<std::string>();
    ASSERT_TRUE(m.run_next());
    Json job = w.job(sid);
    ASSERT_EQ(job["status"], "done") << job["error"];
    EXPECT_EQ(job["platform"], "other");
    EXPECT_EQ(job["title"], "src");
    EXPECT_EQ(job["start"], 60.0);
    EXPECT_EQ(job["end"], 200.0);
    auto steps = w.steps(sid);
    EXPECT_EQ(std::find(steps.begin(), steps.end(), "Reading the chat replay"), steps.end());
    expect_moments_near(job["moments"], {{100, 103}, {150, 152}});
    for (const Json& mo : job["moments"]) {
        double t = mo["time"].get<double>();
        EXPECT_TRUE(t >= 60 && t < 200) << t;
    }
    auto jobs = w.jobs();
    ASSERT_EQ(jobs.size(), job["moments"].size());
    for (const Submitted& s : jobs) {
        EXPECT_EQ(s.kind, "fetch");
        EXPECT_EQ(s.args["url"], url);
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(SCAN_DIR / sid)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, (std::vector<std::string>{"job.json"}));

    // Every run: no configuration, and "--" right before the link.
    std::vector<std::vector<std::string>> runs(1);
    for (const std::string& l : lines_of(read_text(log))) {
        if (l == "----") runs.emplace_back();
        else runs.back().push_back(l);
    }
    runs.pop_back();
    ASSERT_EQ(runs.size(), 2u);  // the information, then the audio
    for (const auto& args : runs) {
        EXPECT_EQ(args.front(), "--ignore-config");
        ASSERT_GE(args.size(), 2u);
        EXPECT_EQ(args[args.size() - 2], "--");
        EXPECT_EQ(args.back(), url);
    }
    EXPECT_NE(std::find(runs[1].begin(), runs[1].end(), "*60.00-200.00"), runs[1].end());
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ScanMedia, LinkScanFromAStartToTheEndOfABroadcastOfUnknownLength) {
    REQUIRE_TOOL("yt-dlp");
    ScanWorld w;
    LocalServer server;
    ASSERT_TRUE(server.server().set_mount_point("/", dir_->path().string()));
    server.start();
    auto& m = with_ytdlp(w);

    // A plain file link: the site tells no duration, so the range runs to
    // an end that is not known.
    ScanRequest rq = link_scan(server.base() + "/src.mp4");
    rq.start = 200;
    const std::string sid = m.create(rq)["id"].get<std::string>();
    ASSERT_TRUE(m.run_next());
    Json job = w.job(sid);
    ASSERT_EQ(job["status"], "done") << job["error"];
    EXPECT_EQ(job["duration"], 0.0);
    EXPECT_EQ(job["start"], 200.0);
    expect_moments_near(job["moments"], {{220, 224}});
    for (const Json& mo : job["moments"]) EXPECT_GE(mo["time"].get<double>(), 200.0);
}

namespace {

// The processes whose command line names `text`.
std::vector<pid_t> processes_naming(const std::string& text) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd;
        try {
            cmd = read_text(e.path() / "cmdline");
        } catch (const std::exception&) {
            continue;  // ended meanwhile
        }
        if (cmd.find(text) != std::string::npos) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

}  // namespace

TEST_F(ScanMedia, ARangeDownloadShowsItsProgressAndADeletedScanStopsIt) {
    REQUIRE_TOOL("yt-dlp");
    ScanWorld w;
    // A site page that describes the video (its length and size) and the
    // video itself, sent slowly with ranges: the download takes its time.
    const std::string video = read_text(media("src.mp4"));
    SlowVideoSite site(video, 300, 8192);
    auto& m = with_ytdlp(w);

    ScanRequest rq = link_scan(site.watch_url());
    rq.start = 60;
    rq.end = 200;
    const std::string sid = m.create(rq)["id"].get<std::string>();
    auto run = std::async(std::launch::async, [&] { return m.run_next(); });

    // yt-dlp cuts the range with FFmpeg and tells nothing while it does; the
    // bytes on the disk move the progress on.
    auto progress = [&] { return m.get(sid).value()["progress"].get<double>(); };
    EXPECT_TRUE(eventually([&] { return progress() > DOWNLOAD_FROM; }, 120)) << w.job(sid).dump();
    EXPECT_LE(progress(), DOWNLOAD_TO);
    EXPECT_EQ(w.job(sid)["step"], "Getting the audio");
    const std::string folder = (SCAN_DIR / sid).string();
    EXPECT_FALSE(processes_naming(folder).empty()) << "the download ended before the deletion";

    // Deleted: yt-dlp and its FFmpeg end at once, and nothing is left.
    m.delete_scan(sid);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the download went on";
    EXPECT_TRUE(run.get());
    EXPECT_TRUE(eventually([&] { return processes_naming(folder).empty(); }, 5));
    const size_t after = site.sent();
    EXPECT_FALSE(m.get(sid));
    EXPECT_FALSE(fs::exists(SCAN_DIR / sid));
    // The server is asked for nothing more (a few pieces may be under way):
    // a while in which a late request would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(site.sent(), after + 4 * 8192);
}

TEST_F(ScanMedia, ASoundFileIsScannedForMomentsButNotClipped) {
    ScanWorld w;
    make_noise_wav(w.data / "talk.wav", 120, {{40, 43}, {90, 93}});
    auto& m = w.make();
    const std::string sid = m.create(file_scan(w.data / "talk.wav"))["id"].get<std::string>();

    // Not looked at yet: a pick is refused before anything is made.
    EXPECT_EQ(error_of([&] { m.clip_from_scan(sid, 10); }), NO_PICTURE);
    ASSERT_TRUE(m.run_next());
    Json job = w.job(sid);
    ASSERT_EQ(job["status"], "done") << job["error"];
    expect_moments_near(job["moments"], {{40, 43}, {90, 93}});
    EXPECT_EQ(job["step"], "Found " + std::to_string(job["moments"].size()) + " moments");
    EXPECT_EQ(job["clips"], Json::array());
    EXPECT_EQ(error_of([&] { m.clip_from_scan(sid, 41); }), NO_PICTURE);
    EXPECT_TRUE(w.jobs().empty());
    EXPECT_TRUE(w.store->list().empty());

    // The same after the program starts again, and a video is still clipped.
    auto& again = w.make();
    EXPECT_EQ(error_of([&] { again.clip_from_scan(sid, 41); }), NO_PICTURE);
    EXPECT_TRUE(w.jobs().empty());
    const std::string video = again.create(file_scan(media("src.mp4")))["id"].get<std::string>();
    EXPECT_TRUE(again.clip_from_scan(video, 41));
    ASSERT_EQ(w.jobs().size(), 1u);
    EXPECT_EQ(w.jobs()[0].kind, "cutfile");
}

TEST_F(ScanMedia, ATenSecondFileIsTooShortToScan) {
    ScanWorld w;
    scan_ffmpeg({"-i", media("src.mp4").string(), "-t", "10", "-c", "copy", (w.data / "short.mp4").string()});
    auto& m = w.make();
    const std::string sid = m.create(file_scan(w.data / "short.mp4"))["id"].get<std::string>();
    ASSERT_TRUE(m.run_next());
    Json job = w.job(sid);
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(job["error"], TOO_SHORT);
    EXPECT_EQ(job["step"], "Failed");
    EXPECT_EQ(job["progress"], 0.05);
    EXPECT_TRUE(fs::exists(SCAN_DIR / sid / "audio.wav"));
}

TEST_F(ScanMedia, AStreamedWebmWithoutDurationScansToTheEnd) {
    ScanWorld w;
    // Written to a pipe, the file carries no duration.
    std::string bytes = scan_ffmpeg({"-i", media("src.mp4").string(), "-af", "atrim=0:70", "-vn", "-c:a", "libopus",
                                     "-f", "webm", "pipe:1"});
    write_text(w.data / "stream.webm", bytes);
    EXPECT_EQ(_probe(w.data / "stream.webm"), 0.0);
    auto& m = w.make();
    const std::string sid = m.create(file_scan(w.data / "stream.webm"))["id"].get<std::string>();
    ASSERT_TRUE(m.run_next());
    Json job = w.job(sid);
    ASSERT_EQ(job["status"], "done") << job["error"];
    EXPECT_EQ(job["duration"], 0.0);
    EXPECT_EQ(job["start"], 0.0);
    EXPECT_EQ(job["end"], 0.0);
}

TEST_F(ScanMedia, AScanKilledMidwayIsFailedAfterARestart) {
    ScanWorld w;
    make_noise_wav(w.data / "a.wav", 40);
    SpawnOptions so;
    so.err = StdStream::Inherit;
    Child child({(tools_dir() / "scan_child").string(), w.data.path().string(), (w.data / "a.wav").string()}, so);
    std::string out;
    char buf[256];
    while (out.find("transcribing\n") == std::string::npos) {
        pollfd p{child.stdout_fd(), POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 120000), 0) << "the scan did not reach the recognition: " << out;
        ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
        ASSERT_GT(n, 0) << out;
        out.append(buf, static_cast<size_t>(n));
    }
    child.kill(SIGKILL);
    child.wait();
    const std::string sid = out.substr(0, out.find('\n'));
    EXPECT_NE(read_text(SCAN_DIR / sid / "job.json").find("\"running\""), std::string::npos);

    auto& m = w.make();
    Json job = w.job(sid);
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(job["error"], CLOSED_DURING_SCAN);
    EXPECT_EQ(job["step"], "Transcribing speech");
    EXPECT_EQ(job["progress"], 0.4);
    EXPECT_EQ(m.queued(), 0u);
}
