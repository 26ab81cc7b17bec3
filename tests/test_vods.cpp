// The listing of a channel's past broadcasts: its cache (with a scripted
// site and clock), the real yt-dlp reading listing pages from a local
// server, and the route GET /api/channels/{name}/vods.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <future>
#include <map>
#include <mutex>

#include "tests/engine_fakes.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/local_server.hpp"
#include "tests/support/tools_at.hpp"
#include "varnick/platform/http.hpp"
#include "varnick/scanner/video_site.hpp"
#include "varnick/scanner/vods.hpp"
#include "varnick/server/create_app.hpp"
#include "varnick/server/http_server.hpp"
#include "varnick/util/text.hpp"

using namespace varnick;
using namespace varnick::test;
namespace fs = std::filesystem;

namespace {

// A listing site: answers (or fails) and counts its reads.
struct ListingSite : VideoSite {
    std::vector<std::string> pages;
    Json answer = Json{{"entries", {{{"url", "https://v/1"}, {"title", "One"}}, {{"url", "https://v/2"}}}}};
    std::string error;
    Json info(const std::string&, const StopSignal*) override { return nullptr; }
    Json listing(const std::string& page, int limit, double, const StopSignal*) override {
        pages.push_back(page + " " + std::to_string(limit));
        if (!error.empty()) throw std::runtime_error(error);
        return answer;
    }
    void download_audio(const AudioRequest&, const std::function<void(const DownloadReport&)>&) override {}
    fs::path live_chat(const std::string&, const fs::path&, const StopSignal*) override { return {}; }
};

const Json TWITCH = {{"url", "https://www.twitch.tv/alice"}, {"name", "alice"}, {"platform", "twitch"}, {"enabled", true}};

// An HTML page listing three videos, the way the generic extractor reads one.
const char* LISTING_HTML =
    "<html><head><title>Past streams</title></head><body>"
    "<video src=\"/v/one.mp4\"></video><video src=\"/v/two.mp4\"></video><video src=\"/v/three.mp4\"></video>"
    "</body></html>";

// A yt-dlp that never answers: each run writes its pid to `starts` first.
void hanging_ytdlp(const fs::path& base, const fs::path& starts) {
    fs::create_directories(base / "bin");
    write_script(base / "bin" / "yt-dlp", "echo $$ >> '" + starts.string() + "'\nexec sleep 600\n");
}

size_t lines_in(const fs::path& file) { return fs::exists(file) ? lines_of(read_text(file)).size() : 0; }

// True once every pid in `file` has ended and been reaped.
bool all_gone(const fs::path& file) {
    for (const std::string& l : lines_of(read_text(file)))
        if (::kill(std::stoi(l), 0) == 0 || errno != ESRCH) return false;
    return true;
}

// How many of `listings` have their answer.
int answered(std::vector<std::future<HttpAnswer>>& listings) {
    return static_cast<int>(std::count_if(listings.begin(), listings.end(), [](auto& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
}

Json channel_named(const std::string& name) {
    return {{"url", "https://www.twitch.tv/" + name}, {"name", name}, {"platform", "twitch"}, {"enabled", true}};
}

}  // namespace

TEST(VodLister, ListingsAreKeptForTenMinutesPerPlatformAndName) {
    auto site = std::make_shared<ListingSite>();
    double now = 1000;
    VodLister lister(site, [&] { return now; });
    clear_endpoints();

    Json first = lister.list(TWITCH);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1]["title"], "Untitled stream");
    now += 10;
    EXPECT_EQ(lister.list(TWITCH), first);
    // Another limit within the ten minutes: the stored list as it is.
    EXPECT_EQ(lister.list(TWITCH, 1), first);
    EXPECT_EQ(site->pages, (std::vector<std::string>{"https://www.twitch.tv/alice/videos?filter=archives&sort=time 12"}));

    // The same name on another platform is another channel.
    Json kick = {{"name", "alice"}, {"platform", "kick"}, {"url", "https://kick.com/alice"}};
    lister.list(kick);
    EXPECT_EQ(site->pages.back(), "https://kick.com/alice/videos 12");

    // Ten minutes after the read: read again; at most `limit` records.
    now = 1000 + 600;
    site->answer = Json{{"entries", {{{"title", "a"}}, {{"title", "b"}}, {{"title", "c"}}}}};
    EXPECT_EQ(lister.list(TWITCH, 2).size(), 2u);
    EXPECT_EQ(site->pages.size(), 3u);

    // A failed read throws, keeps nothing, and the next call reads again.
    now += 600;
    site->error = "network down";
    EXPECT_EQ(error_of([&] { lister.list(TWITCH); }), "network down");
    site->error.clear();
    site->answer = Json{{"title", "a single broadcast"}};  // no entries: an empty list, kept too
    EXPECT_EQ(lister.list(TWITCH), Json::array());
    EXPECT_EQ(lister.list(TWITCH), Json::array());
    EXPECT_EQ(site->pages.size(), 5u);
}

// A site whose reads each wait until released, in the order they began.
struct GatedSite : VideoSite {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> pages;
    size_t released = 0;
    Json info(const std::string&, const StopSignal*) override { return nullptr; }
    Json listing(const std::string& page, int, double, const StopSignal*) override {
        std::unique_lock<std::mutex> lock(mutex);
        pages.push_back(page);
        const size_t mine = pages.size();
        changed.notify_all();
        changed.wait(lock, [&] { return released >= mine; });
        return Json{{"entries", {{{"title", page}}}}};
    }
    void download_audio(const AudioRequest&, const std::function<void(const DownloadReport&)>&) override {}
    fs::path live_chat(const std::string&, const fs::path&, const StopSignal*) override { return {}; }

    void release_one() {
        std::lock_guard<std::mutex> lock(mutex);
        ++released;
        changed.notify_all();
    }
    std::vector<std::string> read_pages() {
        std::lock_guard<std::mutex> lock(mutex);
        return pages;
    }
};

// Listings beyond the readers wait their turn in the order they came, each on
// no thread of its own; one whose channel was listed meanwhile is answered
// from what was stored, without reading the site again.
TEST(VodLister, WaitingListingsTakeTheirTurnInOrderOrComeFromTheCache) {
    auto site = std::make_shared<GatedSite>();
    clear_endpoints();
    VodLister lister(site, wall_now, VodLimits{.seconds = 600, .reading = 1});
    std::mutex mutex;
    std::vector<std::string> ended;  // "name: first title or error", in the order they ended
    auto list = [&](const std::string& name) {
        lister.list_later(channel_named(name), VOD_LIMIT, [&, name](Json records, std::exception_ptr error) {
            std::lock_guard<std::mutex> lock(mutex);
            ended.push_back(name + ": " + (error ? error_of([&] { std::rethrow_exception(error); })
                                                 : records.at(0)["title"].get<std::string>()));
        });
    };
    auto ended_now = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return ended;
    };
    const std::string page_a = listing_page(channel_named("a")), page_b = listing_page(channel_named("b"));
    list("a");
    list("a");
    list("b");
    ASSERT_TRUE(eventually([&] { return site->read_pages().size() == 1; }));
    EXPECT_EQ(ended_now(), std::vector<std::string>{});
    site->release_one();
    ASSERT_TRUE(eventually([&] { return site->read_pages().size() == 2; }));
    EXPECT_EQ(ended_now(), (std::vector<std::string>{"a: " + page_a, "a: " + page_a}));
    site->release_one();
    ASSERT_TRUE(eventually([&] { return ended_now().size() == 3; }));
    EXPECT_EQ(ended_now().back(), "b: " + page_b);
    EXPECT_EQ(site->read_pages(), (std::vector<std::string>{page_a, page_b}));
}

TEST(VodLister, ReadsListingPagesThroughYtDlp) {
    REQUIRE_TOOL("yt-dlp");
    LocalServer server;
    std::atomic<int> reads{0};
    server.server().Get("/alice/videos", [&](const httplib::Request& rq, httplib::Response& res) {
        ++reads;
        if (rq.get_param_value("filter") != "archives" || rq.get_param_value("sort") != "time") {
            res.status = 404;
            return;
        }
        res.set_content(LISTING_HTML, "text/html");
    });
    server.server().Get("/chan/streams", [&](const httplib::Request&, httplib::Response& res) {
        ++reads;
        res.set_content(LISTING_HTML, "text/html");
    });
    server.start();
    set_endpoint("twitch_web", server.base());
    VodLister lister(make_ytdlp_site());

    Json twitch = lister.list(TWITCH, 2);
    ASSERT_EQ(twitch.size(), 2u) << twitch.dump();
    EXPECT_EQ(twitch[0]["url"], server.base() + "/v/one.mp4");
    EXPECT_EQ(twitch[1]["url"], server.base() + "/v/two.mp4");
    EXPECT_EQ(twitch[0]["duration"], 0);
    EXPECT_EQ(twitch[0]["timestamp"], 0);
    EXPECT_TRUE(twitch[0]["thumbnail"].is_null());

    Json yt = lister.list({{"name", "@chan"}, {"platform", "youtube"}, {"url", server.base() + "/chan/live"}});
    EXPECT_EQ(yt.size(), 3u);
    EXPECT_EQ(reads.load(), 2);
    clear_endpoints();
}

// A site that hangs costs a listing its time limit and no more; only a few
// read it at once, a few more wait their turn within the same limit, the
// rest are refused at once; a stop ends the readers and the waiters.
TEST(VodLister, AHangingSiteIsGivenUpAtTheLimitAndHoldsFewListings) {
    TempDir base;
    const fs::path starts = base / "starts";
    hanging_ytdlp(base.path(), starts);
    ToolsAt tools(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin", base.path());
    VodLister lister(make_ytdlp_site(), wall_now, VodLimits{.seconds = 3, .reading = 2, .waiting = 1});
    std::vector<std::future<std::string>> runs;
    for (const char* name : {"a", "b", "c", "d"})
        runs.push_back(std::async(std::launch::async, [&lister, name] {
            return error_of([&] { lister.list(channel_named(name)); });
        }));
    std::map<std::string, int> errors;
    for (auto& r : runs) {
        ASSERT_EQ(r.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        ++errors[r.get()];
    }
    EXPECT_EQ(errors, (std::map<std::string, int>{{VOD_BUSY_ERROR, 1}, {"the site gave no listing within 3 seconds", 3}}));
    EXPECT_TRUE(eventually([&] { return all_gone(starts); }, 10));

    // Stopped: the readers end at once; the lister goes on.
    fs::remove(starts);
    VodLister patient(make_ytdlp_site(), wall_now, VodLimits{.seconds = 600, .reading = 2, .waiting = 1});
    runs.clear();
    for (const char* name : {"a", "b"})
        runs.push_back(std::async(std::launch::async, [&patient, name] {
            try {
                patient.list(channel_named(name));
                return std::string("listed");
            } catch (const Stopped&) {
                return std::string("stopped");
            }
        }));
    ASSERT_TRUE(eventually([&] { return lines_in(starts) == 2; }, 30));
    patient.stop();
    for (auto& r : runs) {
        ASSERT_EQ(r.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(r.get(), "stopped");
    }
    EXPECT_TRUE(eventually([&] { return all_gone(starts); }, 10));
    write_script(base / "bin" / "yt-dlp", "echo '{\"entries\": [{\"title\": \"t\"}]}'\n");
    EXPECT_EQ(patient.list(channel_named("a")).size(), 1u);
}

class VodsRoute : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        make();
        page.server().Get("/chan/streams", [this](const httplib::Request&, httplib::Response& res) {
            ++reads;
            res.set_content(LISTING_HTML, "text/html");
        });
        page.start();
        engine->settings().set_channels(Json::array({
            {{"url", page.base() + "/chan/live"}, {"name", "@chan"}, {"platform", "youtube"}, {"enabled", false}},
            {{"url", "https://www.youtube.com/@broken/live"}, {"name", "@broken"}, {"platform", "youtube"},
             {"enabled", false}},
        }));
        app = std::make_shared<server::App>("Lumaret", "0.1.0");
        server::add_channel_routes(*app, *engine);
        http = std::make_unique<server::HttpServer>(app);
        port = http->bind(0);
        http->start();
    }
    void TearDown() override {
        http->stop();
        EngineTest::TearDown();
    }
    static std::string vods_target(const std::string& name) { return "/api/channels/" + url_encode(name) + "/vods"; }
    HttpAnswer get(const std::string& name, double timeout = 10) {
        return send_request(port, {.target = vods_target(name)}, timeout);
    }

    LocalServer page;
    std::atomic<int> reads{0};
    std::shared_ptr<server::App> app;
    std::unique_ptr<server::HttpServer> http;
    int port = 0;
};

TEST_F(VodsRoute, ListsFromTheSiteOnceAndAnswersErrorsCut) {
    REQUIRE_TOOL("yt-dlp");
    // A switched-off channel is listed; the second call comes from memory.
    HttpAnswer a = get("@chan");
    ASSERT_EQ(a.status, 200) << a.body;
    Json list = a.json();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].dump(), R"({"url":")" + page.base() +
                                  R"x(/v/three.mp4","title":"Past streams (3)","duration":0,"timestamp":0,"thumbnail":null})x");
    EXPECT_EQ(get("@chan").json(), list);
    EXPECT_EQ(reads.load(), 1);

    EXPECT_EQ(get("@nobody").status, 404);
    EXPECT_EQ(get("@nobody").json(), (Json{{"detail", "Not Found"}}));

    // A failed listing: 400 with the first 160 characters of its text.
    TempDir base;
    fs::create_directories(base / "bin");
    std::string long_text;
    for (int i = 0; i < 250; ++i) long_text += "\xC3\xA9x";  // 500 characters
    write_script(base / "bin" / "yt-dlp", "printf 'ERROR: %s\\n' '" + long_text + "' >&2\nexit 1\n");
    ToolsAt tools(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin", base.path());
    HttpAnswer bad = get("@broken");
    EXPECT_EQ(bad.status, 400);
    const std::string detail = bad.json()["detail"].get<std::string>();
    EXPECT_EQ(detail, "Couldn't load past streams: " + cut_codepoints(long_text, 160));
    EXPECT_EQ(count_codepoints(detail), 188u);
}

// Listings of a site that hangs hold none of the API's workers: more of them
// than there are workers all wait their turn (none is refused) while a few
// read the site, the state is answered meanwhile, and the program's stop
// answers every one of them and ends every yt-dlp.
TEST_F(VodsRoute, ListingsOfAHangingSiteLeaveTheApiFree) {
    TempDir base;
    const fs::path starts = base / "starts";
    hanging_ytdlp(base.path(), starts);
    ToolsAt tools(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin", base.path());
    const int count = 48;  // more than the API's 40 workers
    // All sent before the state is asked for.
    std::vector<HttpConnection> sent;
    for (int i = 0; i < count; ++i) {
        sent.emplace_back(port);
        sent.back().send(request_text(port, {.target = vods_target("@broken")}));
    }
    std::vector<std::future<HttpAnswer>> listings;
    for (HttpConnection& c : sent)
        listings.push_back(std::async(std::launch::async, [&c] {
            std::vector<HttpAnswer> answers = c.finish(120);
            return answers.empty() ? HttpAnswer{} : answers.front();
        }));
    ASSERT_TRUE(eventually([&] { return lines_in(starts) == static_cast<size_t>(VodLimits{}.reading); }, 30));
    const HttpAnswer state = send_request(port, {.target = "/api/state"}, 10);
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(answered(listings), 0);
    // The program's stop on its way out; a listing that came in just after
    // one stop is ended by the next.
    ASSERT_TRUE(eventually([&] {
        stop_vod_listings();
        return answered(listings) == count;
    }, 30));
    std::map<std::string, int> details;
    for (auto& f : listings) {
        HttpAnswer a = f.get();
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.header("Cache-Control"), "no-cache");
        ++details[a.json()["detail"].get<std::string>()];
    }
    EXPECT_EQ(details, (std::map<std::string, int>{{"Couldn't load past streams: stopped", count}}));
    EXPECT_TRUE(eventually([&] { return all_gone(starts); }, 10));
}

// More listings than there are workers, of a site that answers after a
// short while: every one gets its listing, and the site is read by a few of
// them at a time.
TEST_F(VodsRoute, ListingsBeyondTheWorkersAreAllListedAFewAtATime) {
    TempDir base;
    const fs::path running = base / "running", counts = base / "counts";
    fs::create_directories(running);
    fs::create_directories(base / "bin");
    // Each run marks itself running, writes down how many run now, and
    // answers after a short sleep.
    write_script(base / "bin" / "yt-dlp",
                 "touch '" + running.string() + "/'$$\n"
                 "ls '" + running.string() + "' | wc -l >> '" + counts.string() + "'\n"
                 "sleep 0.2\n"
                 "rm '" + running.string() + "/'$$\n"
                 "echo '{\"entries\": [{\"title\": \"one\"}]}'\n");
    ToolsAt tools(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin", base.path());
    const int count = 48;  // more than the API's 40 workers
    Json channels = Json::array();
    for (int i = 0; i < count; ++i)
        channels.push_back({{"url", "https://www.youtube.com/@many" + std::to_string(i) + "/live"},
                            {"name", "@many" + std::to_string(i)},
                            {"platform", "youtube"},
                            {"enabled", false}});
    engine->settings().set_channels(channels);
    std::vector<std::future<HttpAnswer>> listings;
    for (int i = 0; i < count; ++i)
        listings.push_back(std::async(std::launch::async, [this, i] { return get("@many" + std::to_string(i), 120); }));
    for (auto& f : listings) {
        HttpAnswer a = f.get();
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.json(), Json::parse(R"([{"url":null,"title":"one","duration":0,"timestamp":0,"thumbnail":null}])"));
    }
    const std::vector<std::string> seen = lines_of(read_text(counts));
    EXPECT_EQ(seen.size(), static_cast<size_t>(count));
    for (const std::string& n : seen) EXPECT_LE(std::stoi(n), VodLimits{}.reading);
}
