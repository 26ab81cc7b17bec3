// The scan manager with a scripted video site, speech and render queue:
// creating, listing and deleting jobs, loading them at start-up, the run of
// a past-broadcast scan with its download and chat replay, failures, clips
// from scan results, and a scan deleted while it runs.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>

#include <signal.h>

#include <atomic>
#include <cmath>
#include <future>

#include "tests/engine_fakes.hpp"
#include "tests/scan_support.hpp"
#include "tests/support/tools_at.hpp"
#include "varnick/errors.hpp"
#include "varnick/log.hpp"
#include "varnick/util/clock.hpp"
#include "varnick/util/text.hpp"

using namespace varnick;
using namespace varnick::test;
namespace fs = std::filesystem;

namespace {

// The fraction .25 has an exact binary form, so a created time can be compared with EXPECT_EQ
// without a rounding tolerance.
constexpr double NOW = 1'700'000'000.25;

// Gives the bare text for an InputError only. Another std::exception comes back with a prefix and
// a normal return as "<no error>", so a comparison with the expected message fails in both cases
// and shows which one happened.
std::string input_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const InputError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("not an input error: ") + e.what();
    }
    return "<no error>";
}

// Counts direct children only: a subfolder with ten files in it counts as one, and hidden files
// count too. The iterator throws when `dir` does not exist, so a missing folder does not pass for
// an empty one.
size_t entries(const fs::path& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

// A stored job record for the start-up tests.
std::string stored_job(const std::string& id, const std::string& status, double created = 1.0) {
    // `id` and `status` are pasted in without escaping, so they must hold no quotes or
    // backslashes. The step and the progress of 0.4 are fixed values that the start-up test
    // expects to find unchanged. There is no "thumbnail" key.
    return R"({"id": ")" + id + R"(", "created": )" + std::to_string(created) +
           R"(, "kind": "vod", "url": "https://www.twitch.tv/videos/1", "path": null, "platform": "twitch",
            "title": "Old", "channel": "", "duration": 110, "start": 0.0, "end": null, "transcribe": true,
            "max_clips": 8, "status": ")" +
           status + R"(", "step": "Transcribing speech", "progress": 0.4, "error": "", "moments": [],
            "clips": [], "has_transcript": false, "has_chat": false})";
}

// A live-chat file line: a text message at `ms` milliseconds.
std::string chat_line(long ms, const std::string& text) {
    // `text` goes in unescaped, so it must be valid inside a JSON string. The offset is written as
    // a string, not a number. The newline at the end closes the record, which lets a caller build
    // a whole chat file by joining the results.
    return R"({"replayChatItemAction": {"actions": [{"addChatItemAction": {"item": {"liveChatTextMessageRenderer": )"
           R"({"message": {"runs": [{"text": ")" +
           text + R"("}]}}}}}], "videoOffsetTimeMsec": ")" + std::to_string(ms) + R"("}})" + "\n";
}

// Collects what the "scanner" logger writes while the object lives. That logger is shared by the
// whole process, so the sink is added in the constructor and taken out in the destructor; without
// the removal, later tests would go on writing into it. spdlog does not lock its list of sinks, so
// make and destroy this object only while no other thread is logging there.
class LogLines {
public:
    LogLines() {
        // The pattern leaves the message alone, without time, level or logger name, so a test can
        // match a line from its first character.
        sink_->set_pattern("%v");
        logger("scanner")->sinks().push_back(sink_);
    }
    ~LogLines() {
        auto& sinks = logger("scanner")->sinks();
        // Removes by pointer, so the logger's other sinks stay in place.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::vector<std::string> lines() {
        // Each formatted entry ends with a line break, which is stripped here so that whole lines
        // compare equal. Breaks inside a message stay: the failure test looks for "failed\n" in
        // the middle of one entry.
        auto out = sink_->last_formatted();
        for (auto& l : out)
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        return out;
    }

private:
    // The buffer keeps the newest 200 messages and drops older ones. It is set up as a member
    // initialiser, so it exists before the constructor body hands it to the logger.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
};

}  // namespace

TEST(ScanManager, CreateRefusesWhatItCannotScanAndMakesNothing) {
    ScanWorld w;
    auto& m = w.make();
    // An ordinary file that exists, so the row that pairs it with an end of -5 can be refused for
    // the time alone.
    write_text(w.data / "notes", "x");
    fs::create_directories(w.data / "a folder");
    // A named pipe exists but is not a regular file. Opening one for reading blocks until a writer
    // appears, so a check that opened the path would hang here instead of refusing it.
    ASSERT_EQ(::mkfifo((w.data / "pipe").c_str(), 0600), 0);
    // The link that starts with "--exec=" would create this file if it were ever taken as an
    // option and run. The test checks at the end that it is absent.
    const std::string marker = (w.data / "pwned").string();
    struct Case {
        // Optional, because a field that was not sent and one sent as "" are separate cases; both
        // must end in NO_SOURCE. A row with both fields set shows that a bad path is refused even
        // beside a usable link.
        std::optional<std::string> url, path;
        const char* want;
        std::optional<double> end = std::nullopt;
    } cases[] = {
        {std::nullopt, std::nullopt, NO_SOURCE},
        {"", "", NO_SOURCE},
        {"   ", std::nullopt, NO_SOURCE},
        {"ftp://example.com/v.mp4", std::nullopt, NO_SOURCE},
        {"--exec=touch " + marker, std::nullopt, NO_SOURCE},
        {"https://example.com/caf\xE9", std::nullopt, NO_SOURCE},  // not UTF-8
        {std::nullopt, (w.data / "missing.mp4").string(), NO_FILE},
        {"https://example.com/v", (w.data / "missing.mp4").string(), NO_FILE},
        {std::nullopt, (w.data / "a folder").string(), NO_FILE},
        {std::nullopt, (w.data / "pipe").string(), NO_FILE},
        {std::nullopt, (w.data / "caf\xE9.mp4").string(), NO_FILE},
        // A negative end names no time of the video.
        {std::nullopt, (w.data / "notes").string(), TIME_OUTSIDE, -5.0},
        {"https://example.com/v", std::nullopt, TIME_OUTSIDE, -0.01},
    };
    // The file with the Latin-1 byte in its name does exist, so its NO_FILE row rests on the name
    // not being UTF-8 and cannot pass just because nothing is there.
    write_text(w.data / "caf\xE9.mp4", "x");
    for (const Case& c : cases) {
        ScanRequest rq;
        rq.url = c.url;
        rq.path = c.path;
        rq.end = c.end;
        EXPECT_EQ(input_error_of([&] { m.create(rq); }), c.want) << c.url.value_or("-") << " " << c.path.value_or("-");
    }
    // The checks run after all the rows together: a refused request must leave no job in memory,
    // no queue entry, no folder on disk and no call to the site.
    EXPECT_EQ(m.list(), Json::array());
    EXPECT_EQ(m.queued(), 0u);
    EXPECT_EQ(entries(SCAN_DIR), 0u);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(w.site->taken().empty());
}

TEST(ScanManager, CreateStoresQueuesAndListsNewestFirst) {
    ScanWorld w;
    double clock = NOW;
    ScanHooks h;
    // The hook reads the local variable by reference, so assigning to `clock` moves the manager's
    // time. The variable must outlive the manager's use of the hook.
    h.clock = [&] { return clock; };
    auto& m = w.make(h);
    w.settings->update(Json{{"scan_max_clips", 5}});
    write_text(w.data / "My stream.mkv", "x");

    Json a = m.create(link_scan("https://www.youtube.com/watch?v=abc"));
    EXPECT_EQ(a["kind"], "vod");
    EXPECT_EQ(a["platform"], "youtube");
    EXPECT_EQ(a["title"], "https://www.youtube.com/watch?v=abc");
    EXPECT_TRUE(a["path"].is_null());
    EXPECT_EQ(a["max_clips"], 5);
    EXPECT_EQ(a["created"], NOW);
    EXPECT_TRUE(is_valid_id(a["id"].get<std::string>()));

    // One second later than the first job. The listing is ordered by creation time, so the two
    // jobs need different times for the order to be certain.
    clock = NOW + 1;
    ScanRequest rq;
    rq.path = "My stream.mkv";  // relative to the program's folder
    rq.start = 0;
    // An end of 0 stands for "no end given" and is stored as null, while a start of 0 is stored as
    // 0.0. A negative end is refused instead, as the test above shows.
    rq.end = 0;
    rq.max_clips = 2;
    // The working directory belongs to the whole process, so it is put back straight after the
    // call. The job must hold the absolute path, since a relative one would point elsewhere after
    // the change back.
    const fs::path old_cwd = fs::current_path();
    fs::current_path(w.data.path());
    Json b = m.create(rq);
    fs::current_path(old_cwd);
    EXPECT_EQ(b["kind"], "file");
    EXPECT_EQ(b["platform"], "file");
    EXPECT_TRUE(b["url"].is_null());
    EXPECT_EQ(b["path"], (w.data / "My stream.mkv").string());
    EXPECT_EQ(b["title"], "My stream.mkv");
    EXPECT_EQ(b["start"], 0.0);
    EXPECT_TRUE(b["end"].is_null());
    EXPECT_EQ(b["max_clips"], 2);

    // A later change of the setting leaves the job as it was.
    w.settings->update(Json{{"scan_max_clips", 9}});
    Json list = m.list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], b["id"]);
    EXPECT_EQ(list[1]["id"], a["id"]);
    EXPECT_EQ(list[1]["max_clips"], 5);
    EXPECT_EQ(m.queued(), 2u);
    // Each record is on disk as created.
    for (const Json& j : list) EXPECT_EQ(read_text(SCAN_DIR / j["id"].get<std::string>() / "job.json"), dump_json(j));
}

TEST(ScanManager, NewIdsAreDrawnAgainWhileTaken) {
    ScanWorld w;
    // The first job takes aaaa. The second draws aaaa, finds it in use and draws again, which
    // gives bbbb. The cccc that is left over is replaced below, before the third job.
    std::vector<uint32_t> draws = {0xaaaa, 0xaaaa, 0xbbbb, 0xcccc};
    ScanHooks h;
    h.clock = [] { return NOW; };
    h.random = [&] {
        uint32_t v = draws.front();
        // Each draw uses up one value. Calling the hook with an empty list is undefined, so a list
        // must hold enough values for the repeats expected.
        draws.erase(draws.begin());
        return v;
    };
    auto& m = w.make(h);
    // The clock stands still, so the three ids share this date and time prefix and differ only in
    // the four hex digits. The prefix is in local time and is computed here, not written out, so
    // the test works in any time zone.
    const std::string prefix = local_time_text(NOW, "%Y%m%d-%H%M%S-");
    EXPECT_EQ(m.create(link_scan("https://example.com/1"))["id"], prefix + "aaaa");
    EXPECT_EQ(m.create(link_scan("https://example.com/2"))["id"], prefix + "bbbb");  // aaaa is in memory
    fs::create_directories(SCAN_DIR / (prefix + "cccc"));                           // a folder of that name
    draws = {0xcccc, 0xdddd};
    EXPECT_EQ(m.create(link_scan("https://example.com/3"))["id"], prefix + "dddd");
}

TEST(ScanManager, StartUpMarksUnfinishedJobsAndSkipsBadFiles) {
    ScanWorld w;
    const std::string running = "20250101-120000-0001", queued = "20250101-120001-0002",
                      done = "20250101-120002-0003", dup = "20250101-120003-0004";
    // The folder name and the id inside the record are separate arguments, so a record can sit in
    // a folder that does not carry its id. The files must be written before make(), because that
    // is when stored jobs are loaded.
    auto put = [](const std::string& folder, const std::string& text) {
        fs::create_directories(SCAN_DIR / folder);
        write_text(SCAN_DIR / folder / "job.json", text);
    };
    put(running, stored_job(running, "running", 10));
    put(queued, stored_job(queued, "queued", 20));
    put(done, stored_job(done, "done", 30));
    put("bad-json", "{not json");
    put("no-status", R"({"id": "20250101-120004-0005"})");
    // An id of ".." or "/home" would lead out of the scan folder if it were joined to a path, so
    // such records are left out of the list although their JSON is complete.
    put("dots", stored_job("..", "done"));
    put("absolute", stored_job("/home", "done"));
    put("copy-a", stored_job(dup, "done", 40));
    put("copy-b", stored_job(dup, "done", 40));
    fs::create_directories(SCAN_DIR / "empty");

    auto& m = w.make();
    Json list = m.list();
    // Four are left: the running, the queued and the finished job, and one of the two copies that
    // share an id. The folder without a job.json adds nothing.
    ASSERT_EQ(list.size(), 4u);
    std::map<std::string, Json> by_id;
    for (const Json& j : list) by_id[j["id"].get<std::string>()] = j;
    // Both unfinished states turn into "failed" with the closing message. Step and progress keep
    // their stored values, so the user can still see how far the scan had come.
    for (const std::string& id : {running, queued}) {
        EXPECT_EQ(by_id[id]["status"], "failed");
        EXPECT_EQ(by_id[id]["error"], CLOSED_DURING_SCAN);
        EXPECT_EQ(by_id[id]["step"], "Transcribing speech");
        EXPECT_EQ(by_id[id]["progress"], 0.4);
    }
    EXPECT_EQ(by_id[done]["status"], "done");
    EXPECT_EQ(by_id[done]["error"], "");
    // Nothing is written back and nothing is queued or run.
    EXPECT_NE(read_text(SCAN_DIR / running / "job.json").find("\"running\""), std::string::npos);
    EXPECT_EQ(m.queued(), 0u);
    EXPECT_FALSE(m.run_next());
    EXPECT_TRUE(w.site->taken().empty());
}

TEST(ScanManager, DeleteForgetsTheJobAndRemovesOnlyItsOwnFolder) {
    ScanWorld w;
    // A job loaded from a folder whose name is not its id, and a decoy folder
    // named by that id.
    const std::string id = "20250101-120000-0001";
    // The record's folder and its id differ on purpose. Deleting must go to the folder the job was
    // loaded from; a path built from the id would remove the decoy and leave the record to come
    // back at the next start.
    fs::create_directories(SCAN_DIR / "copied");
    write_text(SCAN_DIR / "copied" / "job.json", stored_job(id, "done"));
    fs::create_directories(SCAN_DIR / id);
    write_text(SCAN_DIR / id / "keep.txt", "x");
    auto& m = w.make();

    m.delete_scan("20991231-235959-ffff");  // unknown: nothing happens
    // Joined to the scan folder, ".." would name its parent. It matches no known job, so nothing
    // may be removed.
    m.delete_scan("..");
    EXPECT_EQ(m.list().size(), 1u);
    EXPECT_TRUE(fs::exists(SCAN_DIR / "copied"));

    m.delete_scan(id);
    EXPECT_EQ(m.list(), Json::array());
    EXPECT_FALSE(fs::exists(SCAN_DIR / "copied"));
    EXPECT_TRUE(fs::exists(SCAN_DIR / id / "keep.txt"));

    // A queued job goes from the queue and the disk and is never scanned.
    Json j = m.create(link_scan("https://example.com/v"));
    const std::string sid = j["id"].get<std::string>();
    m.delete_scan(sid);
    EXPECT_FALSE(fs::exists(SCAN_DIR / sid));
    EXPECT_EQ(m.queued(), 0u);
    EXPECT_FALSE(m.run_next());
    EXPECT_TRUE(w.site->taken().empty());
}

TEST(ScanManager, AFailedScanKeepsTheStartOfItsErrorAndTheNextOneRuns) {
    ScanWorld w;
    auto& m = w.make();
    std::string long_error;
    // Entries 0 to 9 have 8 code points each and 10 to 49 have 9, so the text has 80 + 360 = 440
    // code points in 490 bytes. It is therefore longer than the limit of 400, and a cut counted in
    // bytes would give a different result.
    for (int i = 0; i < 50; ++i) long_error += "\xC3\xA9rror " + std::to_string(i) + " ";  // é: two bytes
    w.site->info_error = long_error;
    LogLines log;
    const std::string a = m.create(link_scan("https://example.com/a"))["id"].get<std::string>();
    const std::string b = m.create(link_scan("https://example.com/b"))["id"].get<std::string>();
    EXPECT_TRUE(m.run_next());
    Json ja = w.job(a);
    EXPECT_EQ(ja["status"], "failed");
    EXPECT_EQ(ja["step"], "Failed");
    // Progress stays where the failure met it: 0.02 belongs to the reading of the video info. Only
    // the step changes to "Failed".
    EXPECT_EQ(ja["progress"], 0.02);
    EXPECT_EQ(ja["error"], cut_codepoints(long_error, 400));
    EXPECT_EQ(count_codepoints(ja["error"].get<std::string>()), 400u);
    EXPECT_EQ(parse_json(read_text(w.folder(a) / "job.json")), ja);
    bool logged = false;
    // rfind with position 0 tests whether the line starts with the text. The line break after
    // "failed" shows that more text follows in the same log entry.
    for (const auto& l : log.lines()) logged = logged || l.rfind("scan " + a + " failed\n", 0) == 0;
    EXPECT_TRUE(logged);

    // An error without a message is stored as "".
    w.site->info_error.clear();
    // Info now succeeds with an empty answer, so the second scan gets as far as the download and
    // fails there, at progress 0.05. That it runs at all shows that the first failure did not stop
    // the queue.
    w.site->info_answer = Json::object();
    w.site->on_download = [] { throw std::runtime_error(""); };
    EXPECT_TRUE(m.run_next());
    Json jb = w.job(b);
    EXPECT_EQ(jb["status"], "failed");
    EXPECT_EQ(jb["step"], "Failed");
    EXPECT_EQ(jb["progress"], 0.05);
    EXPECT_EQ(jb["error"], "");
    EXPECT_FALSE(m.run_next());
}

TEST(ScanManager, PastBroadcastRunWithDownloadAndChatReplay) {
    REQUIRE_TOOL("ffmpeg");
    ScanWorld w;
    auto& m = w.make();
    // Two minutes of audio with a loud burst at 40 s; busy chat at 90 s.
    make_noise_wav(w.data / "src.wav", 130, {{40, 43}});
    w.site->audio = w.data / "src.wav";
    // The uploader is empty, so the job's channel has to come from the "channel" field.
    w.site->info_answer = Json{{"title", "Day 3"}, {"uploader", ""}, {"channel", "Chan"},
                               {"duration", 130.0}, {"thumbnail", "https://i.example/t.jpg"}};
    // These reports lead to the progress values expected below: 500 of 1000 gives 0.05 + 0.28 ×
    // 0.5 = 0.19. In the third report 900 bytes stand against 600, and the value still stops at
    // 0.33, the top of the download's range. The last report has no total to divide by and must
    // add no value.
    w.site->reports = {{"downloading", 0, 1000, std::nullopt},       {"downloading", 500, 1000, std::nullopt},
                       {"downloading", 900, std::nullopt, 600.0},    {"finished", 1000, 1000, std::nullopt},
                       {"downloading", 1000, std::nullopt, std::nullopt}};
    std::string chat;
    // Sixty messages 50 ms apart, from 90.0 s to 92.95 s. The two texts differ in case, so "lets"
    // and "go" reach sixty uses each only when case is ignored, against thirty for "pog". That
    // gives the word order checked below.
    for (int i = 0; i < 60; ++i) chat += chat_line(90000 + i * 50, i % 2 ? "LETS GO" : "lets go pog");
    w.site->chat_text = chat;

    ScanRequest rq = link_scan("https://www.youtube.com/watch?v=abc");
    rq.start = 0.5;
    const std::string sid = m.create(rq)["id"].get<std::string>();
    ASSERT_TRUE(m.run_next());
    Json j = w.job(sid);
    ASSERT_EQ(j["status"], "done") << j["error"];
    EXPECT_EQ(j["title"], "Day 3");
    EXPECT_EQ(j["channel"], "Chan");
    EXPECT_EQ(j["duration"], 130.0);
    EXPECT_EQ(j["thumbnail"], "https://i.example/t.jpg");
    // The JSON type keeps keys in the order they were added, so a key set during the run comes
    // last.
    EXPECT_EQ(std::prev(j.end()).key(), "thumbnail");  // after the 21 keys of a new job
    EXPECT_EQ(j["start"], 0.5);
    // The request had no end, so the run fills it in from the duration of 130 seconds.
    EXPECT_EQ(j["end"], 130.0);
    EXPECT_EQ(j["has_chat"], true);
    EXPECT_EQ(j["has_transcript"], false);
    // Within the first second and up to the end: the whole broadcast.
    EXPECT_EQ(w.site->taken(), (std::vector<std::string>{"info https://www.youtube.com/watch?v=abc",
                                                         "audio https://www.youtube.com/watch?v=abc all",
                                                         "chat https://www.youtube.com/watch?v=abc"}));
    EXPECT_EQ(w.steps(sid),
              (std::vector<std::string>{"Waiting", "Reading video info", "Getting the audio", "Listening for loud moments",
                                        "Reading the chat replay", "Picking the best moments", "Making clips",
                                        "Found " + std::to_string(j["moments"].size()) + " moments"}));
    std::vector<double> p = w.progresses(sid);
    EXPECT_EQ(p, (std::vector<double>{0.0, 0.02, 0.05, 0.19, 0.33, 0.35, 0.82, 0.9, 0.95, 1.0}));

    // The burst and the chat both picked; the chat moment carries its words.
    bool loud = false, chat_spike = false;
    for (const Json& mo : j["moments"]) {
        // The burst runs from 40 to 43 s, so its middle is 41.5; the chat is busy around 91. Three
        // seconds either way leaves room for where the scan puts the peak.
        double t = mo["time"].get<double>();
        if (std::abs(t - 41.5) <= 3) loud = mo["detail"].get<std::string>().find("loud") != std::string::npos;
        if (std::abs(t - 91) <= 3) {
            chat_spike = mo["detail"].get<std::string>().find("chat spike") != std::string::npos;
            EXPECT_EQ(mo["words"], (Json{"lets", "go", "pog"}));
        }
    }
    EXPECT_TRUE(loud) << j["moments"].dump();
    EXPECT_TRUE(chat_spike) << j["moments"].dump();
    // One "fetch" per moment with the link; nothing temporary left.
    auto jobs = w.jobs();
    ASSERT_EQ(jobs.size(), j["moments"].size());
    for (const Submitted& s : jobs) {
        EXPECT_EQ(s.kind, "fetch");
        EXPECT_EQ(s.args["url"], "https://www.youtube.com/watch?v=abc");
    }
    // The downloaded audio and the chat file must be gone from the job's folder once the scan is
    // done.
    EXPECT_EQ(entries(w.folder(sid)), 1u);  // job.json alone
}

TEST(ScanManager, AFailedChatReplayIsLoggedAndTheScanGoesOn) {
    REQUIRE_TOOL("ffmpeg");
    ScanWorld w;
    auto& m = w.make();
    make_noise_wav(w.data / "src.wav", 60);
    w.site->audio = w.data / "src.wav";
    // A duration of 0 counts as unknown, so the requested end of 45 cannot be compared with the
    // real length and is kept as it is.
    w.site->info_answer = Json{{"duration", 0}};
    w.site->chat_error = "no replay here";
    LogLines log;
    ScanRequest rq = link_scan("https://youtu.be/abc");
    rq.end = 45;
    const std::string sid = m.create(rq)["id"].get<std::string>();
    ASSERT_TRUE(m.run_next());
    Json j = w.job(sid);
    EXPECT_EQ(j["status"], "done");
    EXPECT_EQ(j["has_chat"], false);
    EXPECT_EQ(j["title"], "https://youtu.be/abc");
    EXPECT_TRUE(j["thumbnail"].is_null());
    EXPECT_EQ(j["start"], 0.0);
    EXPECT_EQ(j["end"], 45.0);
    // No duration known and an end asked for: only the section is downloaded.
    EXPECT_EQ(w.site->taken()[1], "audio https://youtu.be/abc 0.000000-45.000000");
    auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "chat replay unavailable: no replay here"), lines.end());
}

TEST(ScanManager, OtherPastBroadcastsSkipTheChatStep) {
    REQUIRE_TOOL("ffmpeg");
    ScanWorld w;
    auto& m = w.make();
    make_noise_wav(w.data / "src.wav", 40);
    w.site->audio = w.data / "src.wav";
    // The second argument asks for a transcript, which is why "Transcribing speech" must appear
    // among the steps while the chat step must not.
    const std::string sid = m.create(link_scan("https://www.twitch.tv/videos/1", true))["id"].get<std::string>();
    ASSERT_TRUE(m.run_next());
    EXPECT_EQ(w.job(sid)["status"], "done");
    auto steps = w.steps(sid);
    EXPECT_EQ(std::find(steps.begin(), steps.end(), "Reading the chat replay"), steps.end());
    EXPECT_NE(std::find(steps.begin(), steps.end(), "Transcribing speech"), steps.end());
    for (const auto& c : w.site->taken()) EXPECT_NE(c.rfind("chat", 0), 0u) << c;
    EXPECT_EQ(w.speech_calls, (std::vector<std::string>{"base|auto"}));
}

TEST(ScanManager, ClipsFromScanResults) {
    ScanWorld w;
    const std::string vod = "20250101-120000-0001", file = "20250101-120000-0002";
    auto put = [](const std::string& id, const std::string& text) {
        fs::create_directories(SCAN_DIR / id);
        write_text(SCAN_DIR / id / "job.json", text);
    };
    put(vod, stored_job(vod, "done"));  // duration 110, channel ""
    // The file job is made from a failed scan, which shows that clips can be picked from a scan
    // that did not finish well. Its duration of 0 means unknown, so there is no upper limit for
    // the time.
    Json f = parse_json(stored_job(file, "failed"));
    f["kind"] = "file";
    f["url"] = nullptr;
    f["path"] = "/videos/a.mp4";
    f["platform"] = "file";
    f["channel"] = "My videos";
    f["duration"] = 0;
    put(file, dump_json(f));
    // The preset is named "Scan", the channel name a clip gets when its scan has none. The clip of
    // the broadcast therefore takes the split layout, while the one from "My videos" finds no
    // preset and keeps a null layout.
    w.settings->update(Json{{"layout_presets", {{"Scan", {{"layout", "split"}, {"split_ratio", 0.5}}}}}});
    auto& m = w.make();

    // Times outside the source are refused and make nothing.
    for (double t : {std::nan(""), HUGE_VAL, -1.0, 110.5}) {
        EXPECT_EQ(input_error_of([&] { m.clip_from_scan(vod, t); }), TIME_OUTSIDE) << t;
    }
    EXPECT_EQ(w.store->size(), 0u);
    // An unknown scan gives an empty result, not an InputError, so the caller can tell it from a
    // bad time.
    EXPECT_FALSE(m.clip_from_scan("20991231-235959-ffff", 10));

    Json c = m.clip_from_scan(vod, 100).value();
    EXPECT_EQ(c["channel"], "Scan");
    EXPECT_EQ(c["layout"], "split");
    EXPECT_EQ(c["split_ratio"], 0.5);
    EXPECT_EQ(c["status"], "waiting");
    EXPECT_EQ(c["moment_time"], 100.0);
    EXPECT_EQ(c["score"], 0);
    EXPECT_EQ(c["source"], "manual");
    EXPECT_EQ(c["detail"], "picked by you");
    EXPECT_EQ(c["words"], Json::array());
    // Counted from the start of the fetched window: 67 + 8 = 75, which is 25 seconds before the
    // picked moment at 100.
    EXPECT_EQ(c["in"], 8.0);
    EXPECT_EQ(c["origin"].dump(),
              R"({"kind":"vod","scan":")" + vod + R"(","url":"https://www.twitch.tv/videos/1","path":null,"t":100.0,"title":"Old"})");
    EXPECT_EQ(*w.store->get(c["id"].get<std::string>()), c);
    // Listed in its job, in memory and on disk; its render job queued.
    EXPECT_EQ(w.job(vod)["clips"], Json::array({c["id"]}));
    EXPECT_EQ(parse_json(read_text(SCAN_DIR / vod / "job.json"))["clips"], Json::array({c["id"]}));
    auto jobs = w.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].kind, "fetch");
    // The window runs from 33 seconds before the moment to 20 after it: 100 - 33 = 67, and 100 +
    // 20 = 120 is cut to the duration of 110.
    EXPECT_EQ(jobs[0].args.dump(), R"({"url":"https://www.twitch.tv/videos/1","start":67.0,"end":110.0})");

    // A file job at its beginning: a "cutfile" of the path; the window cut at 0.
    Json d = m.clip_from_scan(file, 30).value();
    EXPECT_EQ(d["channel"], "My videos");
    EXPECT_TRUE(d["layout"].is_null());
    // Here 30 - 33 falls below zero, so the window starts at 0. The in point is still 25 seconds
    // before the moment, now at 5, and the end at 30 + 20 = 50 has no duration to be cut to.
    EXPECT_EQ(d["in"], 5.0);
    jobs = w.jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[1].kind, "cutfile");
    EXPECT_EQ(jobs[1].args.dump(), R"({"path":"/videos/a.mp4","start":0.0,"end":50.0})");
    // Any time is taken while the duration is unknown.
    EXPECT_TRUE(m.clip_from_scan(file, 99999));
}

TEST(ScanManagerConcurrency, ADeletedRunningScanStopsAndTheNextOneRuns) {
    REQUIRE_TOOL("ffmpeg");
    ScanWorld w;
    make_noise_wav(w.data / "a.wav", 40);
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, release = false;
    std::atomic<int> runs{0};
    w.speech_run = [&](const ProgressFn& progress) {
        // Only the first scan is held; the second passes straight through, so it can finish after
        // the first is deleted.
        if (runs++ > 0) return;
        std::unique_lock<std::mutex> g(mu);
        inside = true;
        cv.notify_all();
        cv.wait(g, [&] { return release; });
        // The lock is released before the report, because that call is expected to throw out of
        // this function. Reaching the line after it means the deletion was not noticed.
        g.unlock();
        progress(0.5);  // the first report after the deletion ends the run
        ADD_FAILURE() << "the deleted scan went on";
    };
    auto& m = w.make();
    m.start();
    const std::string a = m.create(file_scan(w.data / "a.wav", true))["id"].get<std::string>();
    const std::string b = m.create(file_scan(w.data / "a.wav", true))["id"].get<std::string>();
    {
        std::unique_lock<std::mutex> g(mu);
        // Waiting for `inside` makes sure that the first scan is in the middle of its speech step,
        // and not still queued, when it is deleted.
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(120), [&] { return inside; }));
    }
    size_t saves_before;
    {
        std::lock_guard<std::mutex> g(w.mu);
        // The worker is held in the speech step, so the count cannot grow between here and the
        // deletion. Saves from this index on are checked at the end.
        saves_before = w.saves.size();
    }
    m.delete_scan(a);
    // The folder is gone while the run is still held, so the deletion does not wait for the scan
    // to stop.
    EXPECT_FALSE(fs::exists(w.folder(a)));
    {
        std::lock_guard<std::mutex> g(mu);
        release = true;
    }
    cv.notify_all();
    Json jb = w.wait_finished(b);
    EXPECT_EQ(jb["status"], "done");
    EXPECT_FALSE(m.get(a));
    EXPECT_FALSE(fs::exists(w.folder(a)));
    std::lock_guard<std::mutex> g(w.mu);
    // A late save of the deleted job would bring its folder back, so not one record with its id
    // may follow.
    for (size_t i = saves_before; i < w.saves.size(); ++i) EXPECT_NE(w.saves[i]["id"], a);
}

// Every child process a scan starts ends at once when the scan is deleted:
// stand-in programs that wait for ever at one step each, found where the
// program looks first, beside the real FFmpeg and FFprobe for the others.
TEST(ScanManagerConcurrency, ADeletedScanEndsEachChildProcessAtOnce) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    ScanWorld w;
    make_noise_wav(w.data / "a.wav", 40);
    TempDir base;
    fs::create_directories(base / "bin");
    const fs::path pid_file = base / "pid";
    // Writes the shell's process id to a temporary name and then renames it, so the test can never
    // read a half-written number. `exec` replaces the shell with sleep under the same id, so the
    // number names the process that is really waiting.
    const std::string hold = "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() + ".tmp' '" +
                             pid_file.string() + "'; exec sleep 600";
    auto blocked = [&](const std::string& step) { return "[ -f '" + (base / ("hold-" + step)).string() + "' ]"; };
    // Each wrapper waits only while its hold file exists and otherwise runs the real tool. The
    // real path is looked up here, before ToolsAt changes where tools are found; looked up later,
    // a wrapper could find and start itself.
    for (const std::string tool : {"ffmpeg", "ffprobe"})
        write_script(base / "bin" / tool, blocked(tool) + " && { " + hold + "; }\nexec '" + which(tool) + "' \"$@\"\n");
    // The loop picks out the argument after "-o", and the download branch puts "wav" where the
    // template has its ending. The chat branch has no hold file to test: it always waits.
    write_script(base / "bin" / "yt-dlp", R"SH(
out=""; prev=""
for a in "$@"; do [ "$prev" = "-o" ] && out="$a"; prev="$a"; done
case " $* " in
  *" --dump-single-json "*) )SH" + blocked("info") + " && { " + hold + R"SH(; }
    printf '{"title": "Stream", "duration": 40}\n' ;;
  *" --write-subs "*) )SH" + hold + R"SH( ;;
  *) )SH" + blocked("download") + " && { " + hold + R"SH(; }
    cp ')SH" + (w.data / "a.wav").string() + R"SH(' "$(printf '%s' "$out" | sed 's/%(ext)s/wav/')" ;;
esac
)SH");
    ToolsAt tools(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin", base.path());
    ScanHooks hooks;
    hooks.site = make_ytdlp_site();
    auto& m = w.make(hooks);

    struct Case {
        const char* step;  // the stand-in that waits, or "chat" (always)
        ScanRequest rq;
    } cases[] = {
        {"ffprobe", file_scan(w.data / "a.wav")},
        {"ffmpeg", file_scan(w.data / "a.wav")},
        {"info", link_scan("https://example.com/v")},
        {"download", link_scan("https://example.com/v")},
        {"chat", link_scan("https://www.youtube.com/watch?v=abc")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        // The file left by the step before would end the wait below at once, with the id of a
        // process that is already gone.
        fs::remove(pid_file);
        write_text(base / ("hold-" + std::string(c.step)), "");
        const std::string sid = m.create(c.rq)["id"].get<std::string>();
        // run_next blocks until the scan ends, so it runs on its own thread while this one deletes
        // the job.
        auto run = std::async(std::launch::async, [&] { return m.run_next(); });
        pid_t pid = 0;
        ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }, 60)) << w.job(sid).dump();
        pid = std::stoi(read_text(pid_file));
        m.delete_scan(sid);
        // Ten seconds is far below the 600 of the sleep, so a run that ends in time cannot have
        // waited for its child to finish.
        const bool ended = run.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!ended) ::kill(pid, SIGKILL);  // let the run end, then fail
        EXPECT_TRUE(ended) << "the scan waited for its " << c.step;
        run.get();
        // Signal 0 sends nothing and only asks whether the process exists. A child that has ended
        // but was not waited for still counts as existing, so this also shows that it was reaped.
        EXPECT_NE(::kill(pid, 0), 0) << "still running";
        EXPECT_FALSE(fs::exists(SCAN_DIR / sid));
        // The next case needs this tool to work normally: the ffmpeg case, for one, must get past
        // ffprobe first.
        fs::remove(base / ("hold-" + std::string(c.step)));
    }
}

// The engine's own scan manager: the state report lists its queued and
// running scans, and clips from scans go to the engine's render queue.
class ScanEngine : public EngineTest {};

TEST_F(ScanEngine, TheEngineReportsItsScansAndQueuesTheirClips) {
    fs::create_directories(SCAN_DIR);
    const std::string done = "20250101-120000-0001";
    fs::create_directories(SCAN_DIR / done);
    write_text(SCAN_DIR / done / "job.json", stored_job(done, "done"));
    EngineParts p;
    p.settings_file = dir / "settings.json";
    p.clock = [this] { return clock.load(); };
    // No channel is live, so the state report and the render queue hold nothing but what the scans
    // bring.
    p.live = std::make_shared<FakeLibrary>([](const std::string&) { return StreamMap{}; });
    p.renderer = [this](std::shared_ptr<ClipStore>, std::shared_ptr<Settings>) { return renderer; };
    Engine e(std::move(p));  // the scan manager is the program's own; its thread is not started

    Json job = e.scanner().create(link_scan("https://www.twitch.tv/videos/7"));
    Json st = e.state();
    // Only the new job is listed. The stored one is finished, so it shows in the scanner's own
    // list, which has two, but not here.
    ASSERT_EQ(st["scanning"].size(), 1u);
    EXPECT_EQ(st["scanning"][0].dump(), R"({"id":")" + job["id"].get<std::string>() +
                                            R"(","title":"https://www.twitch.tv/videos/7","step":"Waiting","progress":0.0})");
    EXPECT_EQ(e.scanner().list().size(), 2u);

    Json clip = e.scanner().clip_from_scan(done, 50).value();
    EXPECT_TRUE(e.store().contains(clip["id"].get<std::string>()));
    auto jobs = renderer->taken();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].kind, "fetch");
    EXPECT_EQ(jobs[0].clip, clip["id"]);

    e.scanner().delete_scan(job["id"].get<std::string>());
    EXPECT_EQ(e.state()["scanning"], Json::array());
}

// The yt-dlp site against a stand-in program that answers the way yt-dlp
// does: its JSON, its progress lines, the files its output templates name.
TEST(YtDlpSite, RunsTheProgramAndReadsWhatItGives) {
    TempDir base;
    fs::create_directories(base / "bin");
    const fs::path log = base / "argv.log";
    // Each run overwrites the argument log, so the log describes the latest call. In the title,
    // printf turns the two backslashes into one, which leaves a JSON escape for é. The last
    // progress line has no line break after it, to check that an unfinished line is still read
    // when the program ends.
    write_script(base / "bin" / "yt-dlp", R"(
printf '%s\n' "$@" > ')" + log.string() + R"('
out=""; prev=""
for a in "$@"; do [ "$prev" = "-o" ] && out="$a"; prev="$a"; done
case " $* " in
  *" --dump-single-json "*) printf '{"title": "T\\u00e9", "duration": 12.5}\n' ;;
  *" --write-subs "*) f=$(printf '%s' "$out" | sed 's/%(ext)s/live_chat.json/'); printf '{"x": 1}\n' > "$f" ;;
  *" --progress-template "*)
    echo 'lumaret-progress ["downloading",10,100,"NA"]'
    echo 'something else'
    printf 'lumaret-progress ["downloading",100,100,"NA"]\nlumaret-progress ["finished",100,100,"NA"]'
    f=$(printf '%s' "$out" | sed 's/%(ext)s/m4a/'); echo audio > "$f" ;;
esac
case "$*" in *fail*) echo 'WARNING: x' >&2; echo 'ERROR: [generic] no such video' >&2; exit 1 ;; esac
exit 0
)");
    ToolsAt tools(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin", base.path());
    auto site = make_ytdlp_site();
    TempDir out;

    Json info = site->info("https://example.com/v", nullptr);
    EXPECT_EQ(info["title"], "T\xC3\xA9");
    EXPECT_EQ(lines_of(read_text(log)), ytdlp_info_args("https://example.com/v"));

    std::vector<std::string> seen;
    AudioRequest rq{"https://example.com/v", out.path(), TimeRange{5, 50}, 0, "/usr/bin/ffmpeg"};
    site->download_audio(rq, [&](const DownloadReport& d) {
                             seen.push_back(d.status + " " + std::to_string(static_cast<int>(d.downloaded.value_or(-1))));
                         });
    // The unrelated output line is skipped, and the last report arrives although its line was
    // never closed.
    EXPECT_EQ(seen, (std::vector<std::string>{"downloading 10", "downloading 100", "finished 100"}));
    EXPECT_EQ(read_text(out / "audio_src.m4a"), "audio\n");
    EXPECT_EQ(lines_of(read_text(log)),
              ytdlp_audio_args("https://example.com/v", out.path(), TimeRange{5, 50}, "/usr/bin/ffmpeg"));

    // A report that throws ends the download with that error.
    EXPECT_EQ(error_of([&] {
                  site->download_audio(AudioRequest{"https://example.com/v", out.path(), std::nullopt, 0, "ffmpeg"},
                                       [](const DownloadReport&) { throw std::runtime_error("stop"); });
              }),
              "stop");

    fs::path chat = site->live_chat("https://www.youtube.com/watch?v=a", out.path(), nullptr);
    EXPECT_EQ(chat, out / "chat.live_chat.json");
    EXPECT_EQ(read_text(chat), "{\"x\": 1}\n");

    // The program writes a warning and an error. The message keeps the text of the error line
    // without its "ERROR: " prefix and drops the warning.
    EXPECT_EQ(error_of([&] { site->info("https://example.com/fail", nullptr); }), "[generic] no such video");
}
