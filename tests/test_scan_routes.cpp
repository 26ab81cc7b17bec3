// The scan, upload and search routes against the real web application and
// HTTP server, on an engine with the program's scan manager (never started,
// so its scans stay queued) and a render worker that records what it is
// handed.
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <random>
#include <thread>

#include "tests/engine_fakes.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/wav_bytes.hpp"
#include "varnick/platform/http.hpp"
#include "varnick/scanner/folders.hpp"
#include "varnick/server/create_app.hpp"
#include "varnick/server/http_server.hpp"
#include "varnick/server/routes_scans.hpp"

using namespace varnick;
using namespace varnick::test;
namespace fs = std::filesystem;

namespace {

// `n` bytes of every value, different for each seed.
std::string random_bytes(size_t n, uint64_t seed) {
    // The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on
    // each run and a failure can be repeated. Only the low eight bits of each number are used.
    std::mt19937_64 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

// The names of the entries directly in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    // The order of a directory listing is unspecified, so the names are sorted before tests
    // compare them with a fixed list. Folders and hidden files are included, which is how a
    // leftover upload part shows up.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The upload files in progress in UPLOAD_DIR.
std::vector<std::string> part_files() {
    std::vector<std::string> out;
    for (const std::string& n : names_in(UPLOAD_DIR))
        if (n.starts_with(".upload-") && n.ends_with(".part")) out.push_back(n);
    return out;
}

// Every file under `root`: its path inside `root` and its content.
std::map<std::string, std::string> files_under(const fs::path& root) {
    // Two results are equal only if the same files hold the same bytes, so one comparison shows
    // that nothing was added, removed or changed. Empty folders do not appear in it.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_text(e.path());
    return out;
}

TEST(UploadName, CleaningTable) {
    // With ".mp4" both names have exactly 120 characters, the longest that is kept whole. The
    // accented one takes 236 bytes, so it would be cut if the limit were counted in bytes.
    const std::string a116(116, 'a'), e116 = [] {
        std::string s;
        for (int i = 0; i < 116; ++i) s += "\xC3\xA9";  // é
        return s;
    }();
    struct Row {
        const char* what;
        std::string name, cleaned;
        bool video;
    };
    // The name of 130 characters loses its last ten, the ending among them, so the result no
    // longer counts as a video. The name with a NUL is built with an explicit length of 9, since a
    // plain literal would stop at the NUL. The literal "\xFF\xFE" "clip" is split because the "c"
    // would otherwise be read as another hex digit.
    const std::vector<Row> rows = {
        {"Windows full path", "C:\\Users\\me\\My clip (1).MP4", "My clip _1_.MP4", true},
        {"path leading out", "../../x.mp4", "x.mp4", true},
        {"accented letter kept", "vid\xC3\xA9o.mkv", "vid\xC3\xA9o.mkv", true},
        {"drive without a separator", "C:x.mp4", "x.mp4", true},
        {"colon inside", "my:clip.mp4", "my_clip.mp4", true},
        {"a drive only at the start", "clips/C:x.mp4", "C_x.mp4", true},
        {"backslash inside", "old\\clip.mp4", "clip.mp4", true},
        {"separator at the end", "clips/", "video.mp4", true},
        {"drive alone", "C:", "video.mp4", true},
        {"empty", "", "video.mp4", true},
        {"130 characters: the ending is cut off", std::string(126, 'a') + ".mp4", std::string(120, 'a'), false},
        {"120 characters", a116 + ".mp4", a116 + ".mp4", true},
        {"120 characters of two bytes each", e116 + ".mp4", e116 + ".mp4", true},
        {"trailing blank", "clip.mp4 ", "clip.mp4 ", false},
        {"not a video", "notes.txt", "notes.txt", false},
        {"upper-case ending", "CLIP.MKV", "CLIP.MKV", true},
        {"other scripts and numbers", "\xE5\x8A\xA8\xE7\x94\xBB \xD9\xA3 \xE2\x85\xAB \xC2\xBD-\xCE\xA9_.webm",
         "\xE5\x8A\xA8\xE7\x94\xBB \xD9\xA3 \xE2\x85\xAB \xC2\xBD-\xCE\xA9_.webm", true},  // 动画 ٣ Ⅻ ½-Ω_
        {"combining mark", "e\xCC\x81.mov", "e_.mov", true},                              // e + U+0301
        {"emoji, one per code point", "gg\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD.ts", "gg__.ts", true},  // 👍🏽
        {"punctuation, one each", "a%$#(b).flv", "a____b_.flv", true},
        {"control characters and NUL", std::string("a\tb\0c.avi", 9), "a_b_c.avi", true},
        {"invalid UTF-8", "\xFF\xFE" "clip\xC3.m4v", "__clip_.m4v", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string cleaned = server::upload_name(row.name);
        EXPECT_EQ(cleaned, row.cleaned);
        // The check is made on the cleaned name, not the one sent: cleaning can add an ending, as
        // "" becomes "video.mp4", or cut one off.
        EXPECT_EQ(server::is_video_name(cleaned), row.video);
    }
}

// A finished scan of a 60-second file, stored before the engine is made:
// its transcript says "that was a clean headshot" from second 12.
constexpr const char* OLD_SCAN = "20240301-120000-00d0";

// Runs the real HTTP server over an engine from EngineTest. The order in SetUp matters: the old
// scan must be on disk and `real_scans` set before make(), because stored jobs are read when the
// scan manager is built, and the app needs the engine to exist.
class ScanRoutesTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        init_scan_folders();
        // BASE_DIR is a global shared by all the tests in the program, so its value is kept here
        // and put back in TearDown.
        saved_base_ = BASE_DIR;
        BASE_DIR = dir / "program";
        fs::create_directories(BASE_DIR / "varnick" / "ui");
        write_text(BASE_DIR / "varnick" / "ui" / "index.html", "<p>page</p>");
        store_old_scan();
        real_scans = true;
        make();
        app_ = server::create_app(*engine);
        server_ = std::make_unique<server::HttpServer>(app_);
        // Port 0 lets the system choose a free port, so test runs side by side do not collide. The
        // requests below use the number returned.
        port_ = server_->bind(0);
        server_->start();
    }
    void TearDown() override {
        // The server goes first, while the engine its routes work on still exists.
        server_.reset();
        BASE_DIR = saved_base_;
        EngineTest::TearDown();
    }

    void store_old_scan() {
        fs::create_directories(video.parent_path());
        write_text(video, "video bytes");
        fs::path folder = SCAN_DIR / OLD_SCAN;
        fs::create_directories(folder);
        // The record has no platform, start or end, so tests that list this scan or clip from it
        // also cover a job file with keys missing.
        write_json(folder / "job.json", Json{{"id", OLD_SCAN},    {"created", 500.0},  {"kind", "file"},
                                             {"url", nullptr},    {"path", video.string()},
                                             {"title", "Old stream"}, {"channel", ""}, {"duration", 60},
                                             {"status", "done"},  {"clips", Json::array()}});
        Json words = Json::array();
        // The words start half a second apart: 12, 12.5, 13, 13.5 and 14. "clean" is therefore at
        // 13.5 and "headshot" at 14, the times the search test expects.
        double t = 12;
        for (const char* w : {"that", "was", "a", "clean", "headshot"}) {
            words.push_back(Json{{"w", w}, {"s", t}, {"e", t + 0.4}});
            t += 0.5;
        }
        write_json(folder / "transcript.json", Json{{"language", "en"}, {"words", words}});
    }

    HttpAnswer upload(const std::string& name, const std::string& body,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
        return send_request(port_, {.method = "PUT", .target = "/api/upload?name=" + url_encode(name),
                                    .headers = std::move(headers), .body = body}, 30);
    }
    // The body is sent as given, without a check, so a test can post values of the wrong type.
    HttpAnswer post(const std::string& target, const std::string& body) {
        return send_request(port_, {.method = "POST", .target = target,
                                    .headers = {{"Content-Type", "application/json"}}, .body = body});
    }
    HttpAnswer get(const std::string& target) { return send_request(port_, {.target = target}); }
    HttpAnswer del(const std::string& target) { return send_request(port_, {.method = "DELETE", .target = target}); }

    // The request line and headers of an upload whose body is `length` bytes.
    std::string upload_head(const std::string& name, size_t length) {
        // `length` is what the header claims, not what is sent. A test can announce the whole body
        // and then send half of it, which is how an upload is held open or broken off.
        return "PUT /api/upload?name=" + url_encode(name) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
               "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    }
    // Uploads `body` as `name`, which must be stored as UPLOAD_DIR/name.
    void stored_upload(const std::string& name, const std::string& body) {
        // The ASSERT checks leave only this helper when they fail; the calling test records the
        // failure but runs on.
        HttpAnswer a = upload(name, body);
        ASSERT_EQ(a.status, 200) << a.body;
        ASSERT_EQ(read_text(UPLOAD_DIR / name), body);
    }

    Json scan_ids() {
        Json ids = Json::array();
        // Keeps the order of the answer, so comparing the result with a list also checks the
        // sorting.
        for (const Json& j : get("/api/scans").json()) ids.push_back(j["id"]);
        return ids;
    }

    fs::path video = dir / "media" / "match.mp4";
    fs::path saved_base_;
    std::shared_ptr<server::App> app_;
    std::unique_ptr<server::HttpServer> server_;
    int port_ = 0;
};

TEST_F(ScanRoutesTest, UploadStoresTheBytesUnderTheCleanedName) {
    std::string big = random_bytes(4 << 20, 1);
    HttpAnswer a = upload("C:\\Users\\me\\My clip (1).MP4", big);
    ASSERT_EQ(a.status, 200) << a.body;
    fs::path stored = UPLOAD_DIR / "My clip _1_.MP4";
    EXPECT_EQ(a.json(), (Json{{"path", stored.string()}}));
    // Compared inside EXPECT_TRUE so that a failure does not print four megabytes of random bytes.
    EXPECT_TRUE(read_text(stored) == big) << "the stored file differs from the body";

    struct Row {
        std::string name, stored;
    };
    const std::vector<Row> rows = {
        {"../../x.mp4", "x.mp4"},
        {"vid\xC3\xA9o.mkv", "vid\xC3\xA9o.mkv"},
        {"", "video.mp4"},
        {std::string("a\0b\xFF.mp4", 8), "a_b_.mp4"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The seed is the length of the name: 11, 10, 0 and 8. The rows therefore have different
        // bodies, and a file written under another row's name would be noticed.
        std::string body = random_bytes(1000, row.name.size());
        a = upload(row.name, body);
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.json()["path"], (UPLOAD_DIR / row.stored).string());
        EXPECT_EQ(read_text(UPLOAD_DIR / row.stored), body);
    }
    EXPECT_EQ(names_in(UPLOAD_DIR),
              (std::vector<std::string>{"My clip _1_.MP4", "a_b_.mp4", "video.mp4", "vid\xC3\xA9o.mkv", "x.mp4"}));
    // The name "../../x.mp4" must lose its folders, so nothing may appear above the upload folder.
    EXPECT_FALSE(fs::exists(dir / "x.mp4"));
}

TEST_F(ScanRoutesTest, UploadOfARefusedNameStoresNothing) {
    for (const std::string& name : std::vector<std::string>{"notes.txt", std::string(126, 'a') + ".mp4", "clip.mp4 "}) {
        SCOPED_TRACE(name);
        HttpAnswer a = upload(name, "some bytes");
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.body, R"({"detail":"That doesn't look like a video file"})");
    }
    // With no name parameter at all the request is malformed and answers 422. An empty name is
    // different: it is accepted and stored as "video.mp4".
    HttpAnswer a = send_request(port_, {.method = "PUT", .target = "/api/upload", .body = "some bytes"});
    EXPECT_EQ(a.status, 422) << a.body;
    EXPECT_EQ(a.json()["detail"][0]["loc"], (Json{"query", "name"}));
    EXPECT_TRUE(names_in(UPLOAD_DIR).empty());
}

TEST_F(ScanRoutesTest, UploadBodiesOfEveryKind) {
    std::string chunked_body = random_bytes(300000, 7);
    std::string chunked;
    // The 300000 bytes go out as four chunks of 70000 and one of 20000. The sizes before them are
    // in hex, as chunked encoding requires: 11170 and 4e20.
    for (size_t at = 0; at < chunked_body.size(); at += 70000) {
        std::string piece = chunked_body.substr(at, 70000);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    // A chunk of size zero marks the end of the body; without it the server would go on waiting
    // for more.
    chunked += "0\r\n\r\n";
    // The form text must be stored byte for byte, boundaries included. The route takes the body as
    // the file whatever the content type says.
    const std::string form = "--xyz\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc\r\n--xyz--\r\n";
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string sent, stored;
    };
    const std::vector<Row> rows = {
        {"empty body", {{"Content-Length", "0"}}, "", ""},
        {"no body at all", {}, "", ""},
        {"a form's content type", {{"Content-Type", "multipart/form-data; boundary=xyz"}}, form, form},
        {"url-encoded content type", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=b&c=d", "a=b&c=d"},
        {"JSON content type", {{"Content-Type", "application/json"}}, "{not json", "{not json"},
        {"chunked", {{"Transfer-Encoding", "chunked"}}, chunked, chunked_body},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Puts an earlier file in place for each row, so the rows with an empty body must really
        // replace it with an empty file. Without it, a route that wrote nothing could not be told
        // from one that kept old content.
        write_text(UPLOAD_DIR / "clip.webm", "earlier upload");
        HttpAnswer a = upload("clip.webm", row.sent, row.headers);
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.json()["path"], (UPLOAD_DIR / "clip.webm").string());
        EXPECT_TRUE(read_text(UPLOAD_DIR / "clip.webm") == row.stored);
        EXPECT_EQ(names_in(UPLOAD_DIR), std::vector<std::string>{"clip.webm"});
    }
}

TEST_F(ScanRoutesTest, SecondUploadReplacesTheFirst) {
    stored_upload("again.mp4", random_bytes(3 << 20, 2));
    // Five bytes over three megabytes: if the old file were written over in place without being
    // shortened, its tail would still be there.
    stored_upload("again.mp4", "short");
    EXPECT_EQ(names_in(UPLOAD_DIR), std::vector<std::string>{"again.mp4"});
}

// The body streams into a file of its own while it arrives; when the
// connection is lost before its end, that file goes and the earlier upload
// of the name stays as it was.
TEST_F(ScanRoutesTest, InterruptedUploadLeavesTheEarlierFile) {
    const std::string earlier = random_bytes(100000, 3);
    stored_upload("match.mkv", earlier);
    const std::string body = random_bytes(2 << 20, 4);
    const size_t half = body.size() / 2;
    for (bool hard_close : {false, true}) {
        SCOPED_TRACE(hard_close ? "connection dropped" : "sending side closed");
        HttpConnection c(port_);
        c.send(upload_head("match.mkv", body.size()) + body.substr(0, half));
        // The server has been promised 2 MiB and has got 1 MiB. A part file of exactly that size
        // shows that the body goes to disk as it arrives and is not gathered in memory first. It
        // also fixes the moment of the break, so the upload is surely under way.
        ASSERT_TRUE(eventually([&] {
            auto parts = part_files();
            return parts.size() == 1 && fs::file_size(UPLOAD_DIR / parts[0]) == half;
        }, 10)) << "the first half is not written as it arrives";
        // The earlier file must stay complete and readable during the upload too, not only after
        // it fails.
        EXPECT_EQ(read_text(UPLOAD_DIR / "match.mkv"), earlier);
        if (hard_close) {
            c.close();
        } else {
            // When only the sending side is closed, the client can still read, so the server's
            // answer of 400 can be checked. After a full close there is nobody to answer.
            std::vector<HttpAnswer> answers = c.finish();
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].status, 400);
        }
        EXPECT_TRUE(eventually([] { return part_files().empty(); }, 10)) << "the unfinished file is left behind";
        EXPECT_EQ(read_text(UPLOAD_DIR / "match.mkv"), earlier);
        EXPECT_EQ(names_in(UPLOAD_DIR), std::vector<std::string>{"match.mkv"});
    }
    // The server must still serve requests after both kinds of broken connection.
    EXPECT_EQ(get("/api/scans").status, 200);
}

// Four uploads of one name, all begun before any ends: the file is then
// exactly one of them.
TEST_F(ScanRoutesTest, UploadsOfOneNameAtOnceNeverMix) {
    constexpr int N = 4;
    std::vector<std::string> bodies;
    for (int i = 0; i < N; ++i) bodies.push_back(random_bytes(2 << 20, 10 + i));
    const size_t half = bodies[0].size() / 2;
    std::vector<std::unique_ptr<HttpConnection>> conns;
    for (int i = 0; i < N; ++i) {
        conns.push_back(std::make_unique<HttpConnection>(port_));
        conns.back()->send(upload_head("same.mp4", bodies[i].size()) + bodies[i].substr(0, half));
    }
    // Four part files at once mean that each upload has a file of its own; a shared one would show
    // up as a count of one. It also proves that all four have begun before any can finish.
    ASSERT_TRUE(eventually([&] { return part_files().size() == N; }, 10)) << "the uploads do not run side by side";
    // The rest of each body at once, from threads of their own.
    std::latch go(N);
    std::vector<std::vector<HttpAnswer>> answers(N);
    std::vector<std::thread> senders;
    for (int i = 0; i < N; ++i) {
        senders.emplace_back([&, i] {
            go.arrive_and_wait();
            // Each thread uses only its own connection, body and answer slot, and `answers` has
            // its full size before the threads start, so no lock is needed.
            conns[i]->send(std::string_view(bodies[i]).substr(half));
            answers[i] = conns[i]->finish(30);
        });
    }
    for (auto& t : senders) t.join();
    for (int i = 0; i < N; ++i) {
        ASSERT_EQ(answers[i].size(), 1u) << i;
        EXPECT_EQ(answers[i][0].status, 200) << answers[i][0].body;
    }
    std::string stored = read_text(UPLOAD_DIR / "same.mp4");
    // Which upload wins is left open, since it depends on timing. The test only asks that the
    // stored file equals one whole body.
    EXPECT_TRUE(std::find(bodies.begin(), bodies.end(), stored) != bodies.end()) << "the uploads' bytes are mixed";
    EXPECT_EQ(names_in(UPLOAD_DIR), std::vector<std::string>{"same.mp4"});
}

TEST_F(ScanRoutesTest, NewScanRefusesWhatCannotBeScanned) {
    // A folder with a video's ending, so a check of the name alone would accept it.
    fs::create_directories(dir / "media" / "folder.mp4");
    struct Row {
        const char* what;
        Json body;
        int status;
        std::string detail;  // for 400
    };
    // A null url counts as not given and leads to the plain 400 message. A null start is a wrong
    // type and gives 422, whose text is not compared.
    const std::vector<Row> rows = {
        {"nothing", Json::object(), 400, "Paste a link or choose a file"},
        {"url of blanks", {{"url", " \t "}}, 400, "Paste a link or choose a file"},
        {"null url, empty path", {{"url", nullptr}, {"path", ""}}, 400, "Paste a link or choose a file"},
        {"nothing at the path", {{"path", (dir / "media" / "gone.mp4").string()}}, 400, "That file doesn't exist"},
        {"a folder at the path", {{"path", (dir / "media" / "folder.mp4").string()}}, 400, "That file doesn't exist"},
        {"negative end", {{"path", video.string()}, {"end", -5}}, 400, "That time is outside the video"},
        {"start null", {{"path", video.string()}, {"start", nullptr}}, 422, ""},
        {"url a number", {{"url", 5}}, 422, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        HttpAnswer a = post("/api/scans", row.body.dump());
        EXPECT_EQ(a.status, row.status) << a.body;
        if (row.status == 400) {
            EXPECT_EQ(a.json(), (Json{{"detail", row.detail}}));
        }
    }
    // The old scan is the only folder and the only job left, so no refused request stored
    // anything.
    EXPECT_EQ(names_in(SCAN_DIR), std::vector<std::string>{OLD_SCAN});
    EXPECT_EQ(scan_ids(), Json::array({OLD_SCAN}));
}

TEST_F(ScanRoutesTest, NewScansAreQueuedAndListedNewestFirst) {
    // A file uploaded from the page, scanned at the path the upload answered.
    HttpAnswer a = upload("Stream (2).mp4", "video");
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string uploaded = a.json()["path"];
    // The old scan was created at 500, so times of 2000 and 3000 give the three jobs a definite
    // order in the listing.
    clock = 2000.0;
    a = post("/api/scans", Json{{"path", uploaded}, {"transcribe", false}}.dump());
    ASSERT_EQ(a.status, 200) << a.body;
    Json job = a.json();
    EXPECT_EQ(job["status"], "queued");
    EXPECT_EQ(job["step"], "Waiting");
    EXPECT_EQ(job["kind"], "file");
    EXPECT_EQ(job["path"], uploaded);
    EXPECT_EQ(job["title"], "Stream _2_.mp4");
    EXPECT_EQ(job["transcribe"], false);
    const std::string file_scan = job["id"];
    EXPECT_EQ(parse_json(read_text(SCAN_DIR / file_scan / "job.json")), job);

    clock = 3000.0;
    a = post("/api/scans", R"({"url": " \u00a0https://www.youtube.com/watch?v=abc \t\u3000", "start": 60, "max_clips": 3})");
    ASSERT_EQ(a.status, 200) << a.body;
    job = a.json();
    EXPECT_EQ(job["url"], "https://www.youtube.com/watch?v=abc");
    EXPECT_EQ(job["kind"], "vod");
    EXPECT_EQ(job["start"], 60.0);
    EXPECT_EQ(job["max_clips"], 3);
    EXPECT_EQ(job["status"], "queued");
    const std::string link_scan = job["id"];
    EXPECT_EQ(parse_json(read_text(SCAN_DIR / link_scan / "job.json"))["url"], "https://www.youtube.com/watch?v=abc");

    EXPECT_EQ(scan_ids(), Json::array({link_scan, file_scan, OLD_SCAN}));
    EXPECT_TRUE(renderer->taken().empty());
}

TEST_F(ScanRoutesTest, DeleteScan) {
    const std::string sid = post("/api/scans", Json{{"path", video.string()}}.dump()).json()["id"];
    write_text(UPLOAD_DIR / "kept.mp4", "upload");
    // Taken after the new scan is stored, so the comparison covers both scans' folders while
    // unknown ids are being deleted.
    auto before = files_under(dir / "scans");
    // "%2E%2E" is ".." once decoded, which would name the parent of the scan folder. Like other
    // unknown ids it answers ok and changes nothing.
    for (const char* unknown : {"20200101-000000-0000", "nope", "%2E%2E"}) {
        SCOPED_TRACE(unknown);
        HttpAnswer a = del(std::string("/api/scans/") + unknown);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, R"({"ok":true})");
    }
    EXPECT_EQ(files_under(dir / "scans"), before);
    EXPECT_EQ(read_text(UPLOAD_DIR / "kept.mp4"), "upload");

    HttpAnswer a = del("/api/scans/" + sid);
    EXPECT_EQ(a.body, R"({"ok":true})");
    EXPECT_FALSE(fs::exists(SCAN_DIR / sid));
    EXPECT_EQ(scan_ids(), Json::array({OLD_SCAN}));
    EXPECT_TRUE(fs::exists(video)) << "the scanned file is the user's";
}

TEST_F(ScanRoutesTest, ClipFromScan) {
    const std::string queued = post("/api/scans", Json{{"path", video.string()}}.dump()).json()["id"];
    struct Refused {
        const char* what;
        std::string sid, body;
        int status;
        Json answer;  // null: not compared
    };
    const Json outside = {{"detail", "That time is outside the video"}};
    // A negative time is refused even for the queued scan, whose duration is not known yet. The
    // finished scan lasts 60 seconds, so 60.5 is just past it, while 60.0 is accepted further
    // down.
    const std::vector<Refused> refused = {
        {"unknown scan", "20200101-000000-0000", R"({"time": 5})", 404, {{"detail", "Not Found"}}},
        {"no time", queued, "{}", 422, nullptr},
        {"null time", queued, R"({"time": null})", 422, nullptr},
        {"time as text", queued, R"({"time": "5"})", 422, nullptr},
        {"negative time", queued, R"({"time": -1})", 400, outside},
        {"past the scanned duration", OLD_SCAN, R"({"time": 60.5})", 400, outside},
    };
    for (const Refused& row : refused) {
        SCOPED_TRACE(row.what);
        HttpAnswer a = post("/api/scans/" + row.sid + "/clip", row.body);
        EXPECT_EQ(a.status, row.status) << a.body;
        if (!row.answer.is_null()) {
            EXPECT_EQ(a.json(), row.answer);
        }
    }
    EXPECT_TRUE(renderer->taken().empty());
    EXPECT_TRUE(engine->store().list().empty());

    // A queued scan knows no duration yet; a finished one takes its last second.
    struct Pick {
        std::string sid;
        double time;
    };
    for (const Pick& pick : {Pick{queued, 30.0}, Pick{OLD_SCAN, 60.0}}) {
        SCOPED_TRACE(pick.sid);
        HttpAnswer a = post("/api/scans/" + pick.sid + "/clip", Json{{"time", pick.time}}.dump());
        ASSERT_EQ(a.status, 200) << a.body;
        Json clip = a.json();
        EXPECT_EQ(clip["status"], "waiting");
        EXPECT_EQ(clip["origin"]["scan"], pick.sid);
        EXPECT_EQ(clip["origin"]["t"], pick.time);
        // The renderer's record grows over both rounds, so the newest job is at the back. The
        // total of two checked after the loop shows that each pick queued exactly one.
        auto jobs = renderer->taken();
        ASSERT_FALSE(jobs.empty());
        EXPECT_EQ(jobs.back().kind, "cutfile");
        EXPECT_EQ(jobs.back().clip, clip["id"]);
        EXPECT_EQ(jobs.back().args["path"], video.string());
        EXPECT_EQ(parse_json(read_text(SCAN_DIR / pick.sid / "job.json"))["clips"], Json::array({clip["id"]}));
    }
    EXPECT_EQ(renderer->taken().size(), 2u);
    EXPECT_EQ(engine->store().list().size(), 2u);
}

TEST_F(ScanRoutesTest, ClipOfAnUploadReplacedSinceItsScanIsRefused) {
    stored_upload("test3min.mp4", random_bytes(4000, 1));
    const std::string sid =
        post("/api/scans", Json{{"path", (UPLOAD_DIR / "test3min.mp4").string()}}.dump()).json()["id"];
    // The same path now holds other content and a different size, 3000 bytes in place of 4000. The
    // scan's times no longer belong to this file, so the clip must be refused before anything is
    // stored or queued.
    stored_upload("test3min.mp4", random_bytes(3000, 2));
    HttpAnswer a = post("/api/scans/" + sid + "/clip", R"({"time": 100})");
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.json(), (Json{{"detail", "The video file has changed since it was scanned; scan it again to clip it"}}));
    EXPECT_TRUE(renderer->taken().empty());
    EXPECT_TRUE(engine->store().list().empty());
    EXPECT_EQ(parse_json(read_text(SCAN_DIR / sid / "job.json"))["clips"], Json::array());
}

TEST_F(ScanRoutesTest, ClipOfASoundFileIsRefusedPlainly) {
    REQUIRE_TOOL("ffprobe");
    const fs::path wav = dir / "media" / "talk.wav";
    // One second of sound: 16000 samples at 16000 per second. The time of 0.5 is inside it, so the
    // missing picture is the only reason left to refuse. The scan itself is accepted, as it needs
    // only the audio.
    write_text(wav, wav_riff(wav_chunk("fmt ", wav_fmt(1, 1, 16000, 16)) +
                             wav_chunk("data", pcm16_data(std::vector<int16_t>(16000, 1000)))));
    const std::string sid = post("/api/scans", Json{{"path", wav.string()}}.dump()).json()["id"];
    HttpAnswer a = post("/api/scans/" + sid + "/clip", R"({"time": 0.5})");
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.json(), (Json{{"detail", "This video has no picture to clip"}}));
    EXPECT_TRUE(renderer->taken().empty());
    EXPECT_TRUE(engine->store().list().empty());
    EXPECT_EQ(parse_json(read_text(SCAN_DIR / sid / "job.json"))["clips"], Json::array());
}

TEST_F(ScanRoutesTest, SearchOfScansAndClips) {
    std::string cid = engine->store().new_clip("rivermoth", Json{{"time", 100.0}})["id"];
    // Captions belong to a clip's own folder and count from the start of the clip, so "headshot!"
    // is found at 1.5 and not at the clip's moment of 100.
    write_json(clip_dir(cid) / "captions.json",
               Json{{"language", "en"}, {"words", {{{"w", "another"}, {"s", 1.0}, {"e", 1.4}},
                                                   {{"w", "headshot!"}, {"s", 1.5}, {"e", 1.9}}}}});
    struct Row {
        const char* what;
        std::string target;
        int status;
        std::vector<std::string> hits;  // "scan id@time" or "clip id@time"
    };
    // A single letter finds nothing, although "a" is a word in the old scan. The phrase matches
    // across two words in any case and gives the time of the first, 13.5. The word "headshot" also
    // finds the caption with the exclamation mark, and the scan's hit comes before the clip's.
    const std::vector<Row> rows = {
        {"one letter", "/api/search?q=a", 200, {}},
        {"empty", "/api/search?q=", 200, {}},
        {"no q", "/api/search", 422, {}},
        {"a phrase of a scan", "/api/search?q=Clean%20HEADSHOT", 200, {std::string(OLD_SCAN) + "@13.5"}},
        {"a word of a scan and a clip", "/api/search?q=headshot", 200,
         {std::string(OLD_SCAN) + "@14", cid + "@1.5"}},
        {"nowhere", "/api/search?q=zebra", 200, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        HttpAnswer a = get(row.target);
        ASSERT_EQ(a.status, row.status) << a.body;
        if (row.status != 200) continue;
        std::vector<std::string> got;
        for (const Json& h : a.json()) {
            // A hit carries either a "scan" or a "clip" key, which tells where it was found.
            std::string id = h.contains("scan") ? h["scan"] : h["clip"];
            char time[32];
            // %g drops trailing zeros, so 14.0 becomes "14" and 13.5 stays as it is, in the form
            // the rows use.
            std::snprintf(time, sizeof time, "%g", h["time"].get<double>());
            got.push_back(id + "@" + time);
        }
        EXPECT_EQ(got, row.hits) << a.body;
    }
}

}  // namespace
