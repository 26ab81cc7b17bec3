// The web application frame served by the real HTTP server on 127.0.0.1:
// every answer shape of the HTTP contract as a table of real requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/http_table.hpp"
#include "varnick/platform/fd.hpp"
#include "tests/support/server_site.hpp"
#include "varnick/errors.hpp"
#include "varnick/server/rules.hpp"
#include "varnick/version.hpp"

using namespace varnick;
using namespace varnick::test;
namespace fs = std::filesystem;

namespace {

// A JSON object of `n` members, "k0": 0, "k1": 1, ...
std::string object_of(size_t n) {
    // Only the first member goes without a leading comma, because i is 0 there: n = 2 gives
    // {"k0":0,"k1":1}, and n = 0 gives a plain {}.
    std::string s = "{";
    for (size_t i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return s + "}";
}

}  // namespace

// A row holds the request, the status, the parsed JSON body or the exact body text, and the
// headers, in that order. A row that gives neither body leaves std::nullopt or nothing there.
// NO_CACHE stands for the value no-cache, while NO_CACHE_HEADER stands for an answer with no
// Cache-Control header, as the plain 500 of /t/fail has.
TEST(ServerApp, RoutesValidationAndErrorAnswers) {
    ServerSite site;
    const int port = site.port();
    const Json not_found = detail("Not Found");
    // The same header is used on both sides of a rule: rows under /api/ expect 403 with it, while
    // the clip media row expects 200, since another site may embed a clip but not call the API.
    const H cross_site = {{"Sec-Fetch-Site", "cross-site"}};
    // The HEAD row expects the length of the GET body in UTF-8 bytes, not characters: the accented
    // letter takes 2 and the emoji 4, which makes 29. The row with 2000 members sits exactly on
    // the limit and must pass. The row that spells /api as /%61pi shows that the cross-site rule
    // works on the decoded path. Rows with .host = false bring their own Host or send none, and
    // the one with none gets 400, not 403.
    const HttpCase cases[] = {
        // a JSON answer: compact, UTF-8 as it is, no-cache
        {{.target = "/t/json"}, 200, std::nullopt, std::string("{\"text\":\"caf\xC3\xA9 \xF0\x9F\x8E\x89\",\"n\":1.5}"),
         {NO_CACHE, {"Content-Type", "application/json"}}},
        {{.method = "HEAD", .target = "/t/json"}, 200, std::nullopt, std::string(),
         {NO_CACHE, {"Content-Length", "29"}}},  // a GET route answers HEAD without the body
        // wrong method on a route path: the page folder takes it
        {{.target = "/api/channels"}, 404, std::nullopt, std::string("<p>missing page</p>"), {NO_CACHE}},
        {{.method = "DELETE", .target = "/t/json"}, 405, detail("Method Not Allowed"), std::nullopt,
         {NO_CACHE, {"Allow", "GET, HEAD"}}},
        {{.method = "OPTIONS", .target = "/api/channels", .headers = {{"Origin", "http://127.0.0.1:1"}}}, 403,
         detail("Forbidden")},  // a preflight from elsewhere
        {{.method = "OPTIONS", .target = "/api/channels"}, 405, detail("Method Not Allowed"), std::nullopt,
         {{"Allow", "GET, HEAD"}}},
        {{.method = "TRACE", .target = "/"}, 405, detail("Method Not Allowed")},
        {{.method = "POST", .target = "/nothing/here"}, 405, detail("Method Not Allowed")},
        {{.target = "/t/json/"}, 404, std::nullopt, std::string("<p>missing page</p>"), {{"Location", ABSENT}}},
        // a method no route and no folder takes
        {{.method = "FOO", .target = "/api/state"}, 405, detail("Method Not Allowed"), std::nullopt,
         {NO_CACHE, {"Allow", "GET, HEAD"}}},
        {{.method = "PROPFIND", .target = "/"}, 405, detail("Method Not Allowed"), std::nullopt, {{"Allow", "GET, HEAD"}}},
        // body validation
        {{.method = "POST", .target = "/api/channels", .headers = JSON_TYPE, .body = "{}"}, 422,
         Json{{"detail", {missing({"body", "url"}, Json::object())}}}, std::nullopt, {NO_CACHE}},
        {{.method = "POST", .target = "/api/channels"}, 422, Json{{"detail", {missing(Json::array({"body"}), nullptr)}}}},
        {{.method = "POST", .target = "/api/channels", .headers = {{"Content-Type", "text/plain"}}, .body = R"({"url":"x"})"},
         422,
         Json{{"detail",
               {{{"type", "model_attributes_type"},
                 {"loc", {"body"}},
                 {"msg", "Input should be a valid dictionary or object to extract fields from"},
                 {"input", R"({"url":"x"})"}}}}}},
        {{.method = "POST", .target = "/api/channels", .headers = JSON_TYPE, .body = R"({"url":"x","more":1})"}, 200,
         Json{{"got", {{"url", "x"}}}}},
        {{.method = "POST", .target = "/api/channels", .headers = JSON_TYPE, .body = "\xFF"}, 400,
         detail("There was an error parsing the body"), std::nullopt, {NO_CACHE}},
        {{.method = "POST", .target = "/api/scans", .headers = JSON_TYPE, .body = "{}"}, 200,
         Json{{"url", nullptr}, {"path", nullptr}, {"start", 0}, {"end", nullptr}, {"transcribe", true},
              {"max_clips", nullptr}}},
        {{.method = "POST", .target = "/api/scans", .headers = JSON_TYPE, .body = R"({"start":null})"}, 422,
         Json{{"detail",
               {{{"type", "float_type"}, {"loc", {"body", "start"}}, {"msg", "Input should be a valid number"}, {"input", nullptr}}}}}},
        {{.method = "PATCH", .target = "/api/clips/x", .headers = JSON_TYPE, .body = "{}"}, 404, not_found,
         std::nullopt, {NO_CACHE}},
        {{.method = "PATCH", .target = "/api/clips/20250101-120000-ab12", .headers = JSON_TYPE, .body = R"({"crop_box":[0.5,0.5]})"},
         200, Json{{"start", nullptr}, {"crop_box", {0.5, 0.5}}, {"title", nullptr}, {"save_preset", false}}},
        {{.method = "PUT", .target = "/api/settings", .headers = JSON_TYPE, .body = "[1]"}, 422,
         Json{{"detail",
               {{{"type", "dict_type"}, {"loc", {"body"}}, {"msg", "Input should be a valid dictionary"}, {"input", {1}}}}}}},
        {{.method = "PUT", .target = "/api/settings", .headers = JSON_TYPE, .body = R"({"bad":1})"}, 400,
         detail("min_gap must be a whole number"), std::nullopt, {NO_CACHE}},
        // very many members: refused before the body is built (an ordered object inserts in linear time)
        {{.method = "PUT", .target = "/api/settings", .headers = JSON_TYPE, .body = object_of(70000)}, 400,
         detail("The body has too many members (at most 2000)"), std::nullopt, {NO_CACHE}},
        {{.method = "PUT", .target = "/api/settings", .headers = JSON_TYPE, .body = object_of(2000)}, 200},
        {{.method = "PUT", .target = "/api/settings", .headers = {{"Content-Type", "application/merge-patch+json"}},
          .body = R"({"min_gap":"30"})"},
         200, Json{{"min_gap", "30"}}},
        // path and query parameters
        {{.method = "POST", .target = "/api/window/drag"}, 200, Json{{"action", "drag"}, {"hit", 2}}},
        {{.method = "POST", .target = "/api/window/drag?hit=13"}, 200, Json{{"action", "drag"}, {"hit", 13}}},
        {{.method = "POST", .target = "/api/window/drag?hit=abc"}, 422,
         Json{{"detail",
               {{{"type", "int_parsing"},
                 {"loc", {"query", "hit"}},
                 {"msg", "Input should be a valid integer, unable to parse string as an integer"},
                 {"input", "abc"}}}}}},
        {{.target = "/api/search"}, 422, Json{{"detail", {missing({"query", "q"}, nullptr)}}}},
        {{.target = "/api/search?q=what%20a+play"}, 200, Json{{"q", "what a play"}}},
        {{.method = "POST", .target = "/api/channels/Some%20One/toggle", .headers = JSON_TYPE, .body = R"({"enabled":false})"},
         200, Json{{"name", "Some One"}, {"enabled", false}}},
        {{.method = "POST", .target = "/api/channels/x/toggle", .headers = JSON_TYPE, .body = R"({"enabled":"yes"})"}, 422,
         Json{{"detail",
               {{{"type", "bool_type"}, {"loc", {"body", "enabled"}}, {"msg", "Input should be a valid boolean"}, {"input", "yes"}}}}}},
        // a decoded "/" or NUL in a parameter: no route takes the request
        {{.method = "POST", .target = "/api/channels/a%2Fb/toggle", .headers = JSON_TYPE, .body = R"({"enabled":true})"},
         405, detail("Method Not Allowed")},
        {{.method = "DELETE", .target = "/api/channels/a%00b"}, 405, detail("Method Not Allowed")},
        {{.method = "DELETE", .target = "/api/channels/%2E%2E"}, 200, Json{{"ok", true}, {"name", ".."}}},
        // handler failures
        {{.target = "/t/fail"}, 500, std::nullopt, std::string("Internal Server Error"),
         {NO_CACHE_HEADER, {"Content-Type", "text/plain; charset=utf-8"}}},
        {{.target = "/t/input"}, 400, detail("That channel is already in your list"), std::nullopt, {NO_CACHE}},
        // the guard
        {{.target = "/t/json", .headers = {{"Host", "evil.test:" + std::to_string(port)}}, .host = false}, 403,
         detail("Forbidden"), std::nullopt, {NO_CACHE}},
        {{.target = "/t/json", .host = false}, 400, detail("Bad Request")},
        {{.method = "POST", .target = "/api/window/close", .headers = {{"Origin", "http://evil.test"}}}, 403,
         detail("Forbidden")},
        {{.method = "POST", .target = "/api/window/close", .headers = {{"Sec-Fetch-Site", "cross-site"}}}, 403,
         detail("Forbidden")},
        {{.method = "POST", .target = "/api/window/close",
          .headers = {{"Origin", "http://localhost:" + std::to_string(port)}, {"Sec-Fetch-Site", "same-origin"}}},
         200, Json{{"action", "close"}, {"hit", 2}}},
        // another site reaches no API route, whatever the method; the page's own requests and clients
        // that send no Sec-Fetch-Site do
        {{.target = "/api/search?q=x", .headers = cross_site}, 403, detail("Forbidden")},
        {{.target = "/%61pi/search?q=x", .headers = cross_site}, 403, detail("Forbidden")},
        {{.method = "HEAD", .target = "/api/search?q=x", .headers = cross_site}, 403},
        {{.target = "/api/search?q=x", .headers = {{"Sec-Fetch-Site", "same-origin"}}}, 200, Json{{"q", "x"}}},
        {{.target = "/api/search?q=x"}, 200, Json{{"q", "x"}}},
        {{.target = "/media/20250101-120000-ab12/vertical.mp4", .headers = cross_site}, 200},
        {{.target = "/media/20250101-120000-ab12/vertical.mp4", .headers = {{"Host", "attacker.test:" + std::to_string(port)}}, .host = false},
         403, detail("Forbidden"), std::nullopt, {NO_CACHE_HEADER}},
        {{.target = "/t/json", .headers = {{"Host", "LOCALHOST:" + std::to_string(port)}}, .host = false}, 200},
    };
    // The rows run in order against the same server, so a new row must not leave anything behind
    // that a later row would notice.
    for (const auto& c : cases) check_case(port, c);
}

// The same server answers from route files, from the clip folder under /media/ and from the page
// folder under /. The rows check that the three keep their own cache rule and 404 form: JSON from
// routes and media, the page's own HTML from the page folder.
TEST(ServerApp, FilesMediaAndThePageFolder) {
    ServerSite site;
    const int port = site.port();
    // The expected content of the clip is 1000 bytes long. The range rows rely on its digits:
    // bytes 0-9 are 0123456789, and the last five, 995-999, are 56789.
    const std::string v = site.vertical();
    const Json not_found = detail("Not Found");
    // The trailing slash matters: the row that asks for this string alone asks for the clip's
    // folder itself, which must give 404 and no listing.
    const std::string media = "/media/20250101-120000-ab12/";
    // A single range that can be met gives 206, and one that starts past the end gives 416 with
    // the real size. A reversed, unreadable or multiple range is ignored, so the whole file comes
    // with 200, as it does when If-Range names an old ETag. The rows for /media-notes.txt,
    // /downloads.txt and /media show that paths which merely begin with /media or /download also
    // go without Cache-Control, though the page folder answers them.
    const HttpCase cases[] = {
        // route files: the frame gets no-cache over its own value; the download gets no header
        {{.target = "/api/channels/live/frame"}, 200, std::nullopt, std::string("\xFF\xD8\xFF jpeg bytes"),
         {NO_CACHE, {"Content-Type", "image/jpeg"}}},
        {{.target = "/api/channels/other/frame"}, 404, not_found, std::nullopt, {NO_CACHE}},
        {{.target = "/download/20250101-120000-ab12"}, 200, std::nullopt, v,
         {NO_CACHE_HEADER,
          {"Content-Type", "video/mp4"},
          {"Content-Disposition",
           "attachment; filename=\"Caf_ clip-ab12.mp4\"; filename*=UTF-8''Caf%C3%A9%20clip-ab12.mp4"}}},
        {{.target = "/download/20250101-120000-0000"}, 404, not_found, std::nullopt, {NO_CACHE_HEADER}},
        {{.target = "/download/%2E%2E"}, 404, not_found},
        {{.target = "/download/evil-link"}, 404, not_found},
        // clip media: whole files, ranges, 416, no Cache-Control
        {{.target = media + "vertical.mp4"}, 200, std::nullopt, v,
         {NO_CACHE_HEADER, {"Accept-Ranges", "bytes"}, {"Content-Type", "video/mp4"}, {"Content-Length", "1000"}}},
        {{.method = "HEAD", .target = media + "vertical.mp4"}, 200, std::nullopt, std::string(),
         {{"Content-Length", "1000"}, {"Content-Type", "video/mp4"}}},
        {{.target = media + "vertical.mp4", .headers = {{"Range", "bytes=0-9"}}}, 206, std::nullopt,
         std::string("0123456789"), {NO_CACHE_HEADER, {"Content-Range", "bytes 0-9/1000"}, {"Content-Length", "10"}}},
        {{.target = media + "vertical.mp4", .headers = {{"Range", "bytes=-5"}}}, 206, std::nullopt, std::string("56789"),
         {{"Content-Range", "bytes 995-999/1000"}}},
        {{.target = media + "vertical.mp4", .headers = {{"Range", "bytes=999999999-"}}}, 416, std::nullopt,
         std::nullopt, {{"Content-Range", "bytes */1000"}, NO_CACHE_HEADER}},
        {{.target = media + "vertical.mp4", .headers = {{"Range", "bytes=5-1"}}}, 200, std::nullopt, v},  // ignored
        {{.target = media + "vertical.mp4", .headers = {{"Range", "bytes=abc"}}}, 200, std::nullopt, v},
        {{.target = media + "vertical.mp4", .headers = {{"Range", "bytes=0-1,5-6"}}}, 200, std::nullopt, v},
        {{.target = media + "vertical.mp4", .headers = {{"Range", "bytes=0-3"}, {"If-Range", "\"old\""}}}, 200,
         std::nullopt, v},
        {{.target = media + "inner-link"}, 200, std::nullopt, v},  // a link that stays inside
        // never outside the folder, never a folder
        {{.target = media}, 404, not_found, std::nullopt, {NO_CACHE_HEADER}},
        {{.target = "/media/20250101-120000-ab12"}, 404, not_found},
        {{.target = "/media/../outside/secret.txt"}, 404},
        {{.target = "/media/%2e%2e/outside/secret.txt"}, 404},
        {{.target = "/media/x/%2E%2E/%2E%2E/outside/secret.txt"}, 404},
        {{.target = "/media/..%2Foutside%2Fsecret.txt"}, 404},
        {{.target = media + "vertical.mp4%00.jpg"}, 404},
        {{.target = "/media/evil-link"}, 404, not_found},
        {{.target = "/media/dir-link/secret.txt"}, 404, not_found},
        {{.method = "POST", .target = media + "vertical.mp4"}, 405, detail("Method Not Allowed"), std::nullopt,
         {{"Allow", "GET, HEAD"}}},
        // the page folder
        {{.target = "/"}, 200, std::nullopt, std::string("<p>page</p>"),
         {NO_CACHE, {"Content-Type", "text/html; charset=utf-8"}}},
        {{.target = "/app.js"}, 200, std::nullopt, std::string("console.log(1);"),
         {{"Content-Type", "text/javascript; charset=utf-8"}}},
        {{.target = "/sub"}, 307, std::nullopt, std::nullopt, {{"Location", "/sub/"}, NO_CACHE}},
        {{.target = "/sub?x=1"}, 307, std::nullopt, std::nullopt, {{"Location", "/sub/?x=1"}}},
        {{.target = "/sub/"}, 200, std::nullopt, std::string("<p>sub page</p>")},
        {{.target = "/nosub"}, 404, std::nullopt, std::string("<p>missing page</p>"),
         {{"Content-Type", "text/html; charset=utf-8"}, NO_CACHE}},
        {{.target = "/nothing.js"}, 404, std::nullopt, std::string("<p>missing page</p>")},
        {{.target = "/../outside/secret.txt"}, 404, std::nullopt, std::string("<p>missing page</p>")},
        {{.target = "/media-notes.txt"}, 200, std::nullopt, std::string("notes"), {NO_CACHE_HEADER}},
        {{.target = "/downloads.txt"}, 200, std::nullopt, std::string("downloads"), {NO_CACHE_HEADER}},
        {{.target = "/media"}, 404, std::nullopt, std::string("<p>missing page</p>"), {NO_CACHE_HEADER}},
        {{.method = "PUT", .target = "/app.js", .body = "x"}, 405, detail("Method Not Allowed")},
    };
    for (const auto& c : cases) check_case(port, c);
}

// Each file is fetched once for its ETag and Last-Modified, and the later requests send these
// back. The checks go from a plain match to the cases where two conditions meet, so the values of
// the first answer must stay valid throughout and the files must not change during the test.
TEST(ServerApp, ConditionalRequestsAnswer304) {
    ServerSite site;
    const int port = site.port();
    // One path is clip media and the other a page file. Both must follow the same conditional
    // rules and differ in Cache-Control only, which the flag page below picks. The loop variable
    // is a std::string so that it can be compared and put in a request directly.
    for (const std::string target : {"/media/20250101-120000-ab12/vertical.mp4", "/app.js"}) {
        SCOPED_TRACE(target);
        HttpAnswer first = send_request(port, {.target = target});
        // These checks stop the test at once, because an empty ETag or date would make the
        // conditional requests below prove nothing.
        ASSERT_EQ(first.status, 200);
        std::string etag = first.header("ETag").value_or("");
        std::string modified = first.header("Last-Modified").value_or("");
        ASSERT_FALSE(etag.empty());
        ASSERT_FALSE(modified.empty());
        bool page = target == "/app.js";

        HttpAnswer same = send_request(port, {.target = target, .headers = {{"If-None-Match", etag}}});
        // A 304 must come with an empty body but still name the ETag, so that the client knows
        // which stored copy it may go on using.
        EXPECT_EQ(same.status, 304);
        EXPECT_EQ(same.body, "");
        EXPECT_EQ(same.header("ETag"), etag);
        // The 304 follows the same cache rule as the full answer: no-cache for the page file, no
        // header for the clip.
        EXPECT_EQ(same.header("Cache-Control"), page ? std::optional<std::string>("no-cache") : std::nullopt);

        EXPECT_EQ(send_request(port, {.target = target, .headers = {{"If-None-Match", "\"other\""}}}).status, 200);
        // The date is sent back exactly as the server gave it, so the file counts as unchanged
        // since then. HTTP dates have whole seconds, so the comparison must not be upset by a
        // fraction of a second in the file's own time.
        EXPECT_EQ(send_request(port, {.target = target, .headers = {{"If-Modified-Since", modified}}}).status, 304);
        // This date lies long before the file was written, so the file counts as modified and is
        // sent in full.
        EXPECT_EQ(send_request(port, {.target = target, .headers = {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}})
                      .status,
                  200);
        // If-None-Match decides when both are sent
        EXPECT_EQ(send_request(port, {.target = target, .headers = {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}})
                      .status,
                  200);
        // a range whose If-Range still matches is sent
        HttpAnswer part = send_request(port, {.target = target, .headers = {{"Range", "bytes=0-1"}, {"If-Range", etag}}});
        // Both ends of a byte range are included, so 0-1 is two bytes. With an If-Range that no
        // longer matched, the status would be 200 and the body the whole file.
        EXPECT_EQ(part.status, 206);
        EXPECT_EQ(part.body.size(), 2u);
    }
}

// The page folder's small files are answered from memory; what changes on
// disk is answered within a moment, and a file swapped for a link out of the
// folder is never answered.
TEST(ServerApp, PageFilesChangedOnDiskAreAnsweredAsTheyAreNow) {
    // Each change is made straight in the served folder while the server runs, so the server gets
    // no notice of it and has to find out by itself.
    ServerSite site;
    const int port = site.port();
    // This is the folder that the page requests below are served from; the rows write, rename,
    // remove and link files in it directly.
    const fs::path ui = site.dir().path() / "ui";
    // the answer to `target` once it is no longer `old_body` (or the last one after 5 s)
    auto changed = [port](const std::string& target, const std::string& old_body) {
        HttpAnswer a;
        // 100 rounds with a pause of 50 ms give the server about 5 seconds. Only the body is
        // compared, so a change that leaves the body the same would use up the whole wait and
        // return the old answer.
        for (int i = 0; i < 100; ++i) {
            a = send_request(port, {.target = target});
            if (a.body != old_body) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // After the last round this is still the old answer, so a server that never notices the
        // change fails in the caller's checks and not here.
        return a;
    };
    // One change on disk and the answer expected after it. A row with status 200 must set body to
    // at least four characters, because the loop below takes characters 1 to 3 of it for the range
    // check.
    struct Change {
        std::string what, target;
        std::function<void()> make;
        int status;
        std::optional<std::string> body;
    };
    // Each row has its own target, so the changes do not disturb one another. The first is the
    // hardest to notice: console.log(1); and console.log(2); are both 15 bytes long, so the size
    // alone does not tell them apart.
    const Change changes[] = {
        {"rewritten in place, same size", "/app.js",
         [&] { write_text(ui / "app.js", "console.log(2);"); }, 200, std::string("console.log(2);")},
        {"replaced by a new file", "/sub/",
         [&] {
             // The new text is written under another name and then renamed over the page, so the
             // path goes from the old file to a different, complete file in one step and no
             // request can meet a half-written page.
             write_text(ui / "sub" / "index.new", "<p>new sub page</p>");
             fs::rename(ui / "sub" / "index.new", ui / "sub" / "index.html");
         },
         200, std::string("<p>new sub page</p>")},
        {"swapped for a link out of the folder", "/media-notes.txt",
         [&] {
             // The file has to go first, because create_symlink fails when the name already
             // exists. A request that falls between the two calls gets the 404 page, which is also
             // the answer expected in the end.
             fs::remove(ui / "media-notes.txt");
             fs::create_symlink(site.dir().path() / "outside" / "secret.txt", ui / "media-notes.txt");
         },
         404, std::string("<p>missing page</p>")},
        {"removed", "/downloads.txt", [&] { fs::remove(ui / "downloads.txt"); }, 404, std::string("<p>missing page</p>")},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        // The body from before the change is what the polling compares with, so it must be fetched
        // before make runs.
        HttpAnswer before = send_request(port, {.target = c.target});
        ASSERT_EQ(before.status, 200);
        ASSERT_EQ(send_request(port, {.target = c.target}).body, before.body);  // now from memory
        // The change comes after two requests on purpose: with no earlier request there would be
        // no remembered copy that could go stale.
        c.make();
        HttpAnswer after = changed(c.target, before.body);
        EXPECT_EQ(after.status, c.status);
        EXPECT_EQ(after.body, c.body);
        if (c.status == 200) {
            // If the ETag stayed the same, a client holding the old copy would be told 304 and
            // would keep showing the old content.
            EXPECT_NE(after.header("ETag"), before.header("ETag"));
            // The range is asked for separately because a partial answer must be cut from the new
            // content as well: for the rewritten script, bytes 1-3 are "ons".
            HttpAnswer part = send_request(port, {.target = c.target, .headers = {{"Range", "bytes=1-3"}}});
            EXPECT_EQ(part.status, 206);
            EXPECT_EQ(part.body, c.body->substr(1, 3));
        }
    }
}

// A handler that throws must cost its own request a 500 and nothing more: neither the connection
// it came on nor the server may suffer.
TEST(ServerApp, AFailingHandlerLeavesTheConnectionAndServerServing) {
    ServerSite site;
    const int port = site.port();
    // Each string ends with the blank line that closes a request head, so joining several of them
    // gives a pipeline that can be sent in one go.
    auto req = [&](const std::string& target) {
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    };
    // pipelined on one kept-alive connection: the 500, then normal answers
    auto answers = http_exchange(port, req("/t/fail") + req("/t/json") + req("/t/fail") + req("/media/20250101-120000-ab12/vertical.mp4"));
    // The count is asserted first because the lines below index up to answers[3]; fewer than four
    // answers would mean that a failure had ended the connection.
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].status, 500);
    EXPECT_EQ(answers[0].body, "Internal Server Error");
    EXPECT_FALSE(answers[0].header("Cache-Control").has_value());
    // The order of the answers must be the order of the requests, so the JSON answer stands
    // between the two failures.
    EXPECT_EQ(answers[1].status, 200);
    EXPECT_EQ(answers[1].json()["n"], 1.5);
    EXPECT_EQ(answers[2].status, 500);
    EXPECT_EQ(answers[3].status, 200);
    // The file comes last and is compared in full, which shows that bytes of the earlier answers
    // did not slip into it.
    EXPECT_EQ(answers[3].body, site.vertical());
    // and on a new connection
    EXPECT_EQ(send_request(port, {.target = "/t/json"}).status, 200);
}

TEST(ServerApp, BodiesTheFrameDoesNotWantOrCannotRead) {
    ServerSite site;
    const int port = site.port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // This request is appended to the raw requests below as a probe: two answers mean that the
    // server found the end of the body and went on with the connection, one answer means that it
    // closed it.
    const std::string json_get = "GET /t/json HTTP/1.1\r\n" + host + "\r\n";

    // too large for a JSON route: 413, and the connection is closed
    std::string big(server::MAX_BODY + 1, 'x');
    // One byte over MAX_BODY is the smallest body that must be refused. The letters are not valid
    // JSON either, so a 413 also shows that the size is judged before the content.
    HttpAnswer a = send_request(port, {.method = "POST", .target = "/api/channels", .headers = JSON_TYPE, .body = big});
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.json(), detail("Request body too large"));
    EXPECT_EQ(a.header("Connection"), "close");

    // a small body sent to a route that takes none is read and dropped: the
    // connection carries the next request
    auto answers = http_exchange(port, "DELETE /api/channels/x HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello" + json_get);
    // If the five bytes of hello were left unread, they would be taken for the start of the next
    // request and the probe would not be answered with 200.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[1].status, 200);
    answers = http_exchange(port, "POST /api/window/x HTTP/1.1\r\n" + host +
                                 "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + json_get);
    // The same rule for a chunked body: the server has to read up to the chunk of size 0 and the
    // blank line after it to find where the probe begins.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].status, 200);

    // a chunked JSON body is read whole
    answers = http_exchange(port, "POST /api/channels HTTP/1.1\r\n" + host +
                                 "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "4\r\n{\"ur\r\n6\r\nl\":\"x\"\r\n1\r\n}\r\n0\r\n\r\n" + json_get);
    // The chunks of 4, 6 and 1 bytes join to {"url":"x"}, 11 bytes in all. The cuts fall inside
    // the key and before the closing brace, so the answer below needs the chunks put together
    // before parsing.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].json(), Json({{"got", {{"url", "x"}}}}));

    // a body sent with a GET is never read: answered, then the connection ends
    answers = http_exchange(port, "GET /t/json HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello" + json_get);
    // The probe after the unread body must stay unanswered, because the server has not looked for
    // the place where the body ends.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].header("Connection"), "close");

    // framing the frame cannot trust: 400, connection closed
    for (const std::string bad : {"Content-Length: abc\r\n", "Content-Length: -5\r\n", "Content-Length: 5\r\nContent-Length: 6\r\n",
                                  "Transfer-Encoding: gzip\r\n", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"}) {
        // Each of these headers leaves the length of the body unclear. Were the server to guess,
        // hello or a part of it could be read as a request, so the connection must end after the
        // one 400 and the probe must go unanswered.
        answers = http_exchange(port, "POST /api/channels HTTP/1.1\r\n" + host + bad + "\r\nhello" + json_get);
        ASSERT_EQ(answers.size(), 1u) << bad;
        EXPECT_EQ(answers[0].status, 400) << bad;
        EXPECT_EQ(answers[0].json(), detail("Bad Request")) << bad;
    }
    // a body that ends early
    answers = http_exchange(port, "POST /api/channels HTTP/1.1\r\n" + host +
                                 "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"url\":");
    // The head promises 100 bytes but only the 7 of {"url": arrive, so there is no full body to
    // parse and the answer is the same 400 as for unreadable JSON.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 400);
    EXPECT_EQ(answers[0].json(), detail("There was an error parsing the body"));

    // a raw-body route reads its own body, of any size
    std::string blob(3 * server::MAX_BODY, 'b');
    // Three times MAX_BODY would be refused with 413 on a JSON route, so the 200 shows that the
    // limit belongs to the routes whose body is read for them.
    a = send_request(port, {.method = "PUT", .target = "/t/raw", .body = blob});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.json(), Json({{"bytes", blob.size()}}));
    // a client that waits for "100 Continue" before it sends the body (as curl does for large uploads)
    {
        // The socket is handled by hand here because the body must be held back until the interim
        // answer has come. The head goes out alone, and sending the body with it would hide
        // whether the server ever asked for it.
        UniqueFd fd = connect_to(port);
        std::string head = "PUT /t/raw HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: " +
                           std::to_string(blob.size()) + "\r\n\r\n";
        ASSERT_EQ(::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        std::string got;
        char buf[256];
        // The loop ends when the blank line has come, when nothing arrives for 10 seconds, or when
        // the peer closes, so a server that stays silent fails the check below and does not hang
        // the test.
        pollfd p{fd.get(), POLLIN, 0};
        while (got.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 10000) == 1) {
            ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        // The comparison is exact: any further byte would be part of a final answer sent before
        // the body was read.
        EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
        // The socket now belongs to rest, and fd must not be used afterwards. The interim answer
        // has already been taken from it, so finish finds just the final one.
        HttpConnection rest(std::move(fd));
        rest.send(blob);
        answers = rest.finish();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].json(), Json({{"bytes", blob.size()}}));
    }

    // requests the library refuses before they reach the app get a JSON answer too
    HttpAnswer longuri = send_request(port, {.target = "/" + std::string(9000, 'a')});
    // The server's own refusals come before any route is chosen, yet they must keep the frame's
    // cache rule like the other JSON answers.
    EXPECT_EQ(longuri.status, 414);
    EXPECT_EQ(longuri.header("Cache-Control"), "no-cache");
    answers = http_exchange(port, "GET / HTTP/1.1\r\n" + host + "X-Long: " + std::string(9000, 'h') + "\r\n\r\n");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 431);
    answers = http_exchange(port, "PROPFIND / HTTP/1.1\r\n" + host + "\r\n");  // no route, no folder takes it
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 405);

    // After all the refused and broken requests above, a plain request must still be served.
    EXPECT_EQ(send_request(port, {.target = "/t/json"}).status, 200);
}

// Request forms that HTTP/1.1 servers must read a certain way, each on its own
// connection: the target and Host, the header limits, HTTP/1.0 clients, and
// the Date every answer carries.
TEST(ServerApp, RequestFormsAsHttpRequires) {
    // The cases are sent as raw text because they need forms that a normal client would not
    // produce, such as two Host lines or a target with a scheme.
    ServerSite site;
    const int port = site.port();
    const std::string p = std::to_string(port);
    const std::string host = "Host: 127.0.0.1:" + p + "\r\n";
    const std::string get_json = "GET /t/json HTTP/1.1\r\n";
    const Json page_json = Json{{"text", "caf\xC3\xA9 \xF0\x9F\x8E\x89"}, {"n", 1.5}};
    std::string many_headers;
    // Each line is short, 57 bytes for X-0, so no single line breaks a limit. The loop stops at
    // the first total of 70000 or more, which is 1186 lines and 70050 bytes, and so tests the
    // limit on the section as a whole.
    for (int k = 0; many_headers.size() < 70000; ++k) many_headers += "X-" + std::to_string(k) + ": " + std::string(50, 'v') + "\r\n";

    // One raw exchange and what must come back. An unset json or interim is not checked; answers
    // is the number of answers on the whole connection, so a row can send two requests and state
    // whether the second one is served.
    struct FormCase {
        std::string what;
        std::string raw;
        int status;                       // of the first answer
        std::optional<Json> json = std::nullopt;
        Want headers = {};                // of the first answer
        size_t answers = 1;
        std::optional<bool> interim = std::nullopt;  // whether "100 Continue" came first
    };
    // An absolute target decides by its own authority, so a row with a foreign Host line still
    // gets 200, while a foreign authority, port or scheme gets 403. A missing Host is 400 in
    // HTTP/1.1, which demands the line, but 403 in HTTP/1.0. The lengths 9000 and 70000 test the
    // same refusal below and above the limit for the whole header, and both must give the same
    // status.
    const std::vector<FormCase> cases = {
        // an absolute-form target is served as its path, for its own authority
        {"absolute target", "GET http://127.0.0.1:" + p + "/t/json HTTP/1.1\r\n" + host + "\r\n", 200, page_json},
        {"absolute target with query, Host ignored", "GET http://LOCALHOST:" + p + "/api/search?q=x HTTP/1.1\r\nHost: evil.example\r\n\r\n",
         200, Json{{"q", "x"}}},
        {"absolute target without path", "GET http://127.0.0.1:" + p + " HTTP/1.1\r\n" + host + "\r\n", 200},
        {"absolute target of another host", "GET http://evil.example/t/json HTTP/1.1\r\n" + host + "\r\n", 403, detail("Forbidden")},
        {"absolute target of another port", "GET http://127.0.0.1:1/t/json HTTP/1.1\r\n" + host + "\r\n", 403, detail("Forbidden")},
        {"absolute target of another scheme", "GET https://127.0.0.1:" + p + "/t/json HTTP/1.1\r\n" + host + "\r\n", 403,
         detail("Forbidden")},
        {"absolute target with user information", "GET http://me@127.0.0.1:" + p + "/t/json HTTP/1.1\r\n" + host + "\r\n", 400,
         detail("Bad Request")},
        // exactly one Host in HTTP/1.1
        {"two Host lines, ours first", get_json + host + "Host: evil.example\r\n\r\n", 400, detail("Bad Request")},
        {"two Host lines, the same", get_json + host + host + "\r\n", 400, detail("Bad Request")},
        {"HTTP/1.1 without Host", get_json + "\r\n", 400, detail("Bad Request")},
        {"HTTP/1.0 without Host", "GET /t/json HTTP/1.0\r\n\r\n", 403, detail("Forbidden")},
        // header sizes
        {"header line over the limit", get_json + host + "X-Long: " + std::string(9000, 'h') + "\r\n\r\n", 431,
         detail("Request Header Fields Too Large")},
        {"header line over the whole header limit", get_json + host + "X-Long: " + std::string(70000, 'h') + "\r\n\r\n", 431,
         detail("Request Header Fields Too Large")},
        {"header section over the limit", get_json + host + many_headers + "\r\n", 431, detail("Request Header Fields Too Large")},
        {"target over the limit", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414, detail("URI Too Long")},
        {"request line over the header limit", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414,
         detail("URI Too Long")},
        // HTTP/1.0 clients
        {"HTTP/1.0 keep-alive", "GET /t/json HTTP/1.0\r\n" + host + "Connection: keep-alive\r\n\r\n" +
                                    "GET /t/json HTTP/1.0\r\n" + host + "\r\n",
         200, page_json, {{"Connection", "keep-alive"}}, 2},
        {"HTTP/1.0 without keep-alive", "GET /t/json HTTP/1.0\r\n" + host + "\r\n" + get_json + host + "\r\n", 200, page_json,
         {{"Connection", "close"}}, 1},
        {"HTTP/1.0 with Expect", "PUT /t/raw HTTP/1.0\r\n" + host + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\nhello", 200,
         Json{{"bytes", 5}}, {}, 1, false},
        {"HTTP/1.1 with Expect", "PUT /t/raw HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\nhello", 200,
         Json{{"bytes", 5}}, {}, 1, true},
    };
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The raw text is kept next to the parsed answers: the row with an interim 100 Continue
        // still counts as one answer, so the interim one has to be looked for in the text itself.
        std::string raw = raw_exchange(port, c.raw);
        std::vector<HttpAnswer> answers = parse_answers(raw);
        EXPECT_EQ(answers.size(), c.answers) << raw.substr(0, 500);
        // The count check above does not stop the test, and front() on an empty vector is
        // undefined, so this case has to be left here.
        if (answers.empty()) continue;
        const HttpAnswer& a = answers.front();
        EXPECT_EQ(a.status, c.status) << a.body;
        if (c.json) {
            // With exceptions turned off, a body that is not JSON becomes a discarded value that
            // differs from the expected one, so the row fails and the remaining rows still run.
            EXPECT_EQ(Json::parse(a.body, nullptr, false), *c.json);
        }
        for (const auto& [name, value] : c.headers) EXPECT_EQ(a.header(name), value) << name;
        if (c.interim) {
            // rfind with position 0 looks at the very start of the text only, so the comparison
            // tells whether the interim answer came first. For the HTTP/1.0 row it must be false,
            // since such a client does not know interim answers.
            EXPECT_EQ(raw.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0) == 0, *c.interim) << raw.substr(0, 200);
        }
        // This covers the refusals as well, including those given before a route is chosen, since
        // Date is expected on each answer of each row.
        for (const HttpAnswer& each : answers) {
            // one Date, an IMF-fixdate of about now
            EXPECT_EQ(each.count("Date"), 1u);
            std::string date = each.header("Date").value_or("");
            std::optional<std::time_t> t = server::parse_http_date(date);
            EXPECT_TRUE(t.has_value()) << date;
            if (!t) continue;
            // Formatting the parsed time again must give the same text, so a date that can be
            // parsed but is written in another form fails here.
            EXPECT_EQ(server::http_date(*t), date);
            // The clock is read after the exchange, so the two times may differ a little; 60
            // seconds leaves room for a slow machine and still catches a wrong time zone, which
            // would be off by far more.
            EXPECT_LT(std::abs(static_cast<double>(*t - std::time(nullptr))), 60.0) << date;
        }
    }
}

// The description is checked at a few points that the page's clients depend on, not as a whole, so
// a new route does not break this test.
TEST(ServerApp, ApiDescriptionComesFromTheRouteTable) {
    ServerSite site;
    HttpAnswer a = send_request(site.port(), {.target = "/openapi.json"});
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Cache-Control"), "no-cache");
    Json doc = a.json();
    EXPECT_EQ(doc["openapi"], "3.1.0");
    EXPECT_EQ(doc["info"], Json({{"title", "Lumaret"}, {"version", "0.1.0"}}));
    // The route that serves the description does not list itself.
    EXPECT_FALSE(doc["paths"].contains("/openapi.json"));
    const Json& toggle = doc["paths"]["/api/channels/{name}/toggle"]["post"];
    EXPECT_EQ(toggle["operationId"], "toggle");
    EXPECT_EQ(toggle["parameters"][0]["name"], "name");
    EXPECT_EQ(toggle["parameters"][0]["in"], "path");
    // The body is described by a reference, so the next check looks up the same name under
    // components; a reference without its schema would be of no use to a reader of the document.
    EXPECT_EQ(toggle["requestBody"]["content"]["application/json"]["schema"]["$ref"], "#/components/schemas/ToggleIn");
    EXPECT_EQ(doc["components"]["schemas"]["ToggleIn"]["required"], Json::array({"enabled"}));
    const Json& window = doc["paths"]["/api/window/{action}"]["post"];
    // The query parameter comes second, after action from the path. Its default of 2 is the value
    // that /api/window/drag answers when the request gives no hit, and having a default makes it
    // not required.
    EXPECT_EQ(window["parameters"][1], Json({{"name", "hit"},
                                             {"in", "query"},
                                             {"required", false},
                                             {"schema", {{"type", "integer"}, {"title", "Hit"}, {"default", 2}}}}));
    EXPECT_TRUE(doc["paths"]["/api/channels"].contains("post"));
    EXPECT_TRUE(doc["paths"]["/api/channels/{name}"].contains("delete"));
    EXPECT_TRUE(doc["components"]["schemas"].contains("HTTPValidationError"));
}

// Mistakes in the setup of an app must show as exceptions while it is built, before a server runs
// with it.
TEST(ServerApp, MountsNeedExistingFolders) {
    TempDir dir;
    server::App app(APP_NAME, APP_VERSION);
    // The temporary folder is new and nothing creates these two levels in it, so the path is
    // certain not to exist.
    fs::path missing = dir / "varnick" / "ui";
    try {
        app.mount("/", "ui", missing, true);
        // FAIL leaves the test function at once, so it is reached only if mount returned without
        // throwing.
        FAIL() << "mounted a missing folder";
    } catch (const std::runtime_error& e) {
        // The message has to name the full path, because that is what tells a user which folder is
        // absent.
        EXPECT_EQ(std::string(e.what()), "Directory '" + missing.string() + "' does not exist");
    }
    // The handlers here are never called; add must refuse the route by its method alone, as the
    // path is a good one.
    EXPECT_THROW(app.add({.method = "PROPFIND", .path = "/x", .name = "x"}, [](const server::Request&) { return Json(); }),
                 std::invalid_argument);
    // Here the method is good and the path lacks its leading slash.
    EXPECT_THROW(app.add({.method = "GET", .path = "x", .name = "x"}, [](const server::Request&) { return Json(); }),
                 std::invalid_argument);
}

// Two servers share one App, and the second is told to use the port that the first has already
// bound.
TEST(ServerApp, BindFallsBackToAPortTheSystemChooses) {
    // a port another socket holds: the server takes a free one instead
    auto app = std::make_shared<server::App>(APP_NAME, APP_VERSION);
    server::HttpServer first(app);
    // Port 0 asks the system for a free port, and bind returns the number it got. The port is held
    // from here on, although the server is started later.
    int taken = first.bind(0);
    server::HttpServer second(app);
    // The caller must use the number returned and not the one it asked for, since the two differ
    // when the port is taken.
    int port = second.bind(taken);
    EXPECT_NE(port, taken);
    EXPECT_GT(port, 0);
    second.start();
    first.start();
    EXPECT_EQ(send_request(port, {.target = "/openapi.json"}).status, 200);
    EXPECT_EQ(send_request(taken, {.target = "/openapi.json"}).status, 200);
    // each answers only to its own port in the Host header
    EXPECT_EQ(send_request(port, {.target = "/openapi.json", .headers = {{"Host", "127.0.0.1:" + std::to_string(taken)}}, .host = false})
                  .status,
              403);
}

// Six requests meet a limit of four: the test waits until four handlers are inside, lets them go,
// and then checks that there were never more than four at once.
TEST(ServerAppConcurrency, HandlersRunTogetherUpToTheLimit) {
    server::ServerOptions opts;
    opts.handlers = 4;
    ServerSite site(opts);
    const int port = site.port();
    const int clients = 6;
    // The vector has its full size before the threads start and each thread writes its own
    // element, so no lock is needed. The values are read after the threads have been joined.
    std::vector<int> statuses(clients, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] { statuses[i] = send_request(port, {.target = "/t/slow"}, 60).status; });
    // four handlers run; the other requests wait for one of them to end
    EXPECT_TRUE(eventually([&] { return site.slow_inside() >= opts.handlers; }));
    // Releasing earlier could let a handler finish before the others had begun, and the highest
    // count would then stay below four.
    site.release_slow();
    for (auto& t : threads) t.join();
    for (int s : statuses) EXPECT_EQ(s, 200);
    // The wait above shows that four can run together; this equality shows that the fifth and
    // sixth did not join them.
    EXPECT_EQ(site.slow_most(), opts.handlers);
    EXPECT_EQ(send_request(port, {.target = "/t/json"}).status, 200);
}

// A client that asks again as soon as it has its answer, on one connection:
// every kind of request that can follow an answer is read and answered right,
// whoever reads it (a handler's worker waits a moment for the next request;
// a head in pieces, a body, a file, a refusal go on at the event loop), and
// the connection ends where the keep-alive limit or a refusal ends it.
TEST(ServerApp, RequestsThatFollowAnAnswerAtOnceAreAnsweredRight) {
    server::ServerOptions opts;
    // The number matches the second conversation below, which is made exactly this long.
    opts.keep_alive_requests = 12;
    ServerSite site(opts);
    const int port = site.port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // 300 << 10 is 307200 bytes, so the route must answer {"bytes":307200}. The body is too large
    // to arrive together with its head in one read of a small buffer.
    const std::string blob(300 << 10, 'b');
    // One request and its expected answer. The pieces are sent in turn and the answer is awaited
    // after the last one.
    struct Step {
        std::vector<std::string> pieces;  // sent 50 ms apart
        int status;
        std::string body;  // "" : not compared
    };
    const std::string json = "{\"text\":\"caf\xC3\xA9 \xF0\x9F\x8E\x89\",\"n\":1.5}";
    // The kinds are mixed so that each follows a different one on the same connection. The last
    // step announces 2000000 bytes and sends none of them: the foreign Host must be refused at
    // once, without waiting for the body, and the connection must then end.
    const std::vector<Step> steps = {
        {{"GET /t/json HTTP/1.1\r\n" + host + "\r\n"}, 200, json},
        {{"GET /t/json HTTP/1.1\r\n" + host + "\r\n"}, 200, json},
        {{"POST /api/channels HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"url\":\"x\"}"},
         200, R"({"got":{"url":"x"}})"},
        {{"GET /t/input HTTP/1.1\r\n" + host + "\r\n"}, 400, R"({"detail":"That channel is already in your list"})"},
        {{"GET / HTTP/1.1\r\n" + host + "\r\n"}, 200, ""},
        {{"GET /t/json HTTP/1.1\r\n" + host + "\r\n"}, 200, json},
        {{"GET /t/js", "on HTTP/1.1\r\n" + host, "\r\n"}, 200, json},
        {{"PUT /t/raw HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(blob.size()) + "\r\n\r\n" + blob}, 200,
         R"({"bytes":)" + std::to_string(blob.size()) + "}"},
        {{"GET /api/search?q=a%20b HTTP/1.1\r\n" + host + "\r\n"}, 200, R"({"q":"a b"})"},
        {{"GET /t/fail HTTP/1.1\r\n" + host + "\r\n"}, 500, "Internal Server Error"},
        {{"POST /api/channels HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 2000000\r\n\r\n"}, 403, ""},
    };
    // the conversation, ending at the refusal; then ending at the keep-alive limit
    std::vector<Step> to_limit(steps.begin(), steps.end() - 1);
    // Ten steps remain without the refusal, and these two make twelve, the value of
    // keep_alive_requests. The last one is answered normally but must carry Connection: close.
    to_limit.push_back(steps[0]);
    to_limit.push_back(steps[1]);
    for (const auto& conversation : {steps, to_limit}) {
        SCOPED_TRACE(conversation.size() == steps.size() ? "ends refused" : "ends at the keep-alive limit");
        UniqueFd fd = connect_to(port);
        std::string got;
        // A step is sent only when the answer to the one before is complete, so this is not
        // pipelining: the server meets an idle connection that becomes busy again at once.
        for (size_t i = 0; i < conversation.size(); ++i) {
            const Step& step = conversation[i];
            for (size_t k = 0; k < step.pieces.size(); ++k) {
                // The pause keeps the pieces from arriving together, so the server really sees a
                // head that is not finished yet.
                if (k > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ASSERT_EQ(::send(fd.get(), step.pieces[k].data(), step.pieces[k].size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(step.pieces[k].size()));
            }
            std::vector<HttpAnswer> answers;
            double end = monotonic_now() + 10;
            // The collected text is parsed from the beginning each time. Step i needs i + 1
            // answers, the last of them complete; for step 0 an empty list keeps the loop going
            // before back() is reached.
            while ((answers = parse_answers(got)).size() <= i || !answers.back().complete) {
                ASSERT_LT(monotonic_now(), end) << "no answer to step " << i;
                // Waiting in slices of one second lets the deadline of 10 seconds be checked again
                // even when nothing arrives.
                if (wait_readable(fd.get(), -1, 1) != 1) continue;
                char buf[1 << 16];
                ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
                ASSERT_GT(n, 0) << "the connection ended before the answer to step " << i;
                got.append(buf, static_cast<size_t>(n));
            }
            // More than i + 1 answers would mean that the server answered something that was not
            // asked.
            ASSERT_EQ(answers.size(), i + 1) << got;
            const HttpAnswer& a = answers.back();
            EXPECT_EQ(a.status, step.status) << "step " << i;
            // JSON bodies are compared as values, so spacing does not matter; other texts must
            // match exactly, and an empty string skips the check.
            if (step.body.starts_with("{")) EXPECT_EQ(a.json(), Json::parse(step.body)) << "step " << i;
            else if (!step.body.empty()) EXPECT_EQ(a.body, step.body) << "step " << i;
            // Both sides are truth values: close must be announced on the last step and must be
            // missing on the steps before it.
            EXPECT_EQ(a.header("Connection") == "close", i + 1 == conversation.size()) << "step " << i;
        }
        // then the server ends the connection
        EXPECT_TRUE(eventually([&] {
            char c;
            // recv gives 0 when the peer has ended the connection and -1 while there is nothing to
            // read yet, so the polling goes on until the real end.
            return ::recv(fd.get(), &c, 1, MSG_DONTWAIT) == 0;
        }, 10));
    }
    EXPECT_EQ(send_request(port, {.target = "/t/json"}).status, 200);
}

// Clients that ask again the moment they have their answer, each on its own
// connection, while handlers answer and the server stops under them: every
// answer that comes is whole and right, and the stop ends every connection.
TEST(ServerAppConcurrency, ClientsThatAskAgainAtOnceMeetAStop) {
    // The site sits in an optional so that reset can destroy it, and so stop the server, in the
    // middle of the test while the client threads still run.
    std::optional<ServerSite> site(std::in_place);
    const int port = site->port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::vector<std::string> asks = {
        "GET /t/json HTTP/1.1\r\n" + host + "\r\n",
        "GET /t/json HTTP/1.1\r\n" + host + "\r\n",
        "POST /api/channels HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"url\":\"x\"}",
        "GET /app.js HTTP/1.1\r\n" + host + "\r\n",
    };
    std::atomic<int> answered{0}, wrong{0};
    std::atomic<bool> stopping{false};  // no new connection then: the port may be another's
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c) {
        // c is captured by value because the loop changes it while the threads are starting; the
        // rest is shared by reference, so the threads must be joined before these variables go
        // away.
        clients.emplace_back([&, c] {
            // A client opens a new connection each time the old one ends, up to 1000 times or
            // until the stop is announced.
            for (int round = 0; round < 1000 && !stopping; ++round) {
                UniqueFd fd;
                try {
                    fd = connect_to(port);
                } catch (...) {
                    return;  // stopped
                }
                std::string got;
                for (size_t i = 0;; ++i) {
                    // The offset c makes the clients start at different requests: client 5 begins
                    // with asks[1], as 5 % 4 is 1, so the kinds are mixed on the server at any
                    // moment.
                    const std::string& ask = asks[(i + static_cast<size_t>(c)) % asks.size()];
                    // A send that fails means that the server has ended the connection, which is
                    // allowed; the outer loop then decides whether to open another.
                    if (::send(fd.get(), ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) break;
                    std::vector<HttpAnswer> answers;
                    bool ended = false;
                    while ((answers = parse_answers(got)).size() <= i || !answers.back().complete) {
                        char buf[1 << 16];
                        // Ten seconds of silence on an open connection count as wrong and end this
                        // client. The comma expression lets the count and the return of a void
                        // lambda stand in one statement.
                        if (wait_readable(fd.get(), -1, 10) != 1) return wrong.fetch_add(1), void();
                        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
                        if (n <= 0) {
                            ended = true;
                            break;
                        }
                        got.append(buf, static_cast<size_t>(n));
                    }
                    // An end of the connection is not counted in wrong, since the stop is expected
                    // to cause it.
                    if (ended) break;
                    if (answers.back().status != 200) wrong.fetch_add(1);
                    answered.fetch_add(1);
                    // When the server announces the close, as it does at the keep-alive limit,
                    // asking again here would be pointless, so a new connection is used.
                    if (answers.back().header("Connection") == "close") break;
                }
            }
        });
    }
    // The stop must meet a server under full load, so it waits until more than 2000 answers have
    // been checked.
    EXPECT_TRUE(eventually([&] { return answered.load() > 2000; }, 60));
    double t0 = monotonic_now();
    // The flag is set before the server goes, so that clients which lose their connection do not
    // try to open a new one.
    stopping = true;
    site.reset();  // stops the server
    // Sixteen busy connections must not hold the stop back; a stop that waited for the clients to
    // finish by themselves would take far longer.
    EXPECT_LT(monotonic_now() - t0, 10);
    for (auto& t : clients) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A reader that takes nothing for a while, as a paused video does, keeps its
// file answer: the short write limit is not the file's. A connection idle
// between requests still ends at the keep-alive limit.
TEST(ServerApp, AReaderThatPausesKeepsItsFileAnswer) {
    server::ServerOptions opts;
    // Both limits are one second so that the pause of three seconds below clearly exceeds them and
    // the idle connection at the end is closed soon.
    opts.write_timeout_seconds = 1;
    opts.keep_alive_seconds = 1;
    ServerSite site(opts);
    const size_t size = 16 << 20;  // far more than the socket buffers hold
    // The file is written after the site has started and is reached as /media/big.bin, so /media
    // serves the clips folder as it is on disk.
    write_text(site.dir() / "clips/big.bin", std::string(size, 'v'));

    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The receive buffer has to be set before connect, because TCP settles its window scaling
    // during the handshake. A small buffer fills at once, so the server's writes soon stall while
    // the client pauses.
    int small = 4096;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(site.port()));
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string get = "GET /media/big.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(site.port()) + "\r\n\r\n";
    ASSERT_EQ(::send(fd.get(), get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));

    std::this_thread::sleep_for(std::chrono::seconds(3));  // the pause, three times the write limit

    std::string got;
    std::vector<char> buf(1 << 16);
    // 0 means that the end of the headers has not been seen, and the total length is therefore not
    // known yet.
    size_t want = 0;
    while (want == 0 || got.size() < want) {
        if (wait_readable(fd.get(), -1, 10) != 1) break;
        ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got.append(buf.data(), static_cast<size_t>(n));
        size_t end = got.find("\r\n\r\n");
        // The total is the headers, the 4 bytes of the blank line and the file: with headers of
        // 300 bytes it would be 300 + 4 + 16777216.
        if (want == 0 && end != std::string::npos) want = end + 4 + size;
    }
    ASSERT_NE(want, 0u) << got.substr(0, 200);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u);
    // Fewer bytes would mean that the write limit had cut the file off; more would mean that
    // something followed the answer.
    EXPECT_EQ(got.size(), want) << "the answer was cut";
    // nothing more is asked: the server ends the connection
    EXPECT_TRUE(eventually([&] {
        char c;
        // The connection is idle from here on, so the keep-alive limit of one second must end it,
        // which shows that the patience with the paused reader does not extend to idle
        // connections.
        return ::recv(fd.get(), &c, 1, MSG_DONTWAIT) == 0;
    }, 10));
}

// A large body is read in large pieces, not in the few hundred bytes the
// buffer of the headers holds.
TEST(ServerApp, ALargeBodyComesInLargePieces) {
    // The route /t/pieces answers with the number of bytes it read and the number of reads that
    // took.
    ServerSite site;
    const std::string blob(8 << 20, 'b');
    HttpAnswer a = send_request(site.port(), {.method = "PUT", .target = "/t/pieces", .body = blob});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["bytes"], blob.size());
    // 8 MiB divided by 4096 is 2048, so the average piece must be larger than 4 KiB. The bound is
    // loose because the size of a single read depends on what has arrived at the socket.
    EXPECT_LT(a.json()["pieces"].get<size_t>(), blob.size() / 4096) << "pieces of a few hundred bytes";
}

// Bodies held in memory share one budget: a body that finds it spent is
// answered 503 and its connection closed; the budget comes back as bodies end.
TEST(ServerApp, BodiesInMemoryShareOneBudget) {
    server::ServerOptions opts;
    // Two bodies of MAX_BODY - 1 bytes fit into this budget and leave 2 bytes over, so a third
    // cannot be held next to them.
    opts.body_memory = 2 * server::MAX_BODY;
    ServerSite site(opts);
    const int port = site.port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    auto json_post = [&](size_t length) {
        return "POST /api/channels HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\n";
    };
    // The text around the letters takes 10 bytes, 8 before and 2 after, so MAX_BODY - 11 letters
    // make MAX_BODY - 1 bytes: just below the limit for a single body, so that no 413 gets in the
    // way.
    const std::string body = "{\"url\":\"" + std::string(server::MAX_BODY - 11, 'a') + "\"}";
    ASSERT_EQ(body.size(), server::MAX_BODY - 1);
    // three bodies of almost MAX_BODY each, all but their last byte sent: the
    // one that comes when the others hold the budget is refused
    std::vector<HttpConnection> held;
    for (int i = 0; i < 3; ++i) {
        held.emplace_back(port);
        // Without its last byte a body cannot be complete, so the server has to keep what it has
        // and the three are in memory at the same time.
        held.back().send(json_post(body.size()) + body.substr(0, body.size() - 1));
    }
    std::vector<int> statuses;
    for (HttpConnection& c : held) {
        try {
            // The refused connection may already be closed, so this send may throw; its 503 can
            // still be collected by finish below.
            c.send(body.substr(body.size() - 1));
        } catch (const std::exception&) {
            // the refused one may be closed already
        }
        auto done = c.finish();
        ASSERT_EQ(done.size(), 1u);
        statuses.push_back(done[0].status);
        if (done[0].status == 503) {
            EXPECT_EQ(done[0].header("Connection"), "close");
        }
    }
    // Which of the three finds the budget spent depends on timing, so the statuses are sorted and
    // compared as a set of results.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 503}));
    // the budget came back
    const std::string small = "{\"url\":\"" + std::string(200, 'c') + "\"}";
    std::vector<HttpAnswer> answers;
    // If the finished or the refused bodies had kept their share, the budget would still be spent
    // and even this small body would get 503.
    answers = http_exchange(port, json_post(small.size()) + small);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 200);
}

namespace {

// Routes answered later: each hands its Answer to the test, which answers
// from its own thread.
class LaterSite {
public:
    // The two paths have the same handler but fall under different cache rules, which is why both
    // exist. The handlers capture this, so the object must not be moved or destroyed while the
    // server runs.
    explicit LaterSite(server::ServerOptions options = {}) : app_(std::make_shared<server::App>(APP_NAME, APP_VERSION)) {
        for (const char* path : {"/t/later", "/download/later"})
            app_->add({.method = "GET", .path = path, .name = "later"}, [this](const server::Request&) {
                // The handler returns at once without a result. The server passes the Answer to
                // this function, which stores it and gives nothing back to the client yet.
                return server::Reply::later([this](server::Answer answer) {
                    {
                        // The lock ends with its block, before the notification, so the woken
                        // thread does not have to wait for it again.
                        std::lock_guard<std::mutex> lock(mutex_);
                        pending_.push_back(std::move(answer));
                    }
                    cv_.notify_all();
                });
            });
        app_->add({.method = "GET", .path = "/t/json", .name = "json"}, [](const server::Request&) { return Json{{"ok", true}}; });
        server_ = std::make_unique<server::HttpServer>(app_, options);
        // The port is known once bind has returned, and start comes after that, so port() is valid
        // for the whole life of the object.
        port_ = server_->bind(0);
        server_->start();
    }
    ~LaterSite() { stop(); }

    int port() const { return port_; }
    // A second call does nothing, because the first leaves server_ empty. A test may therefore
    // stop the server itself and the destructor can still call this.
    void stop() {
        if (server_) server_->stop();
        server_.reset();
    }
    // The Answer of the next request that waits for one.
    server::Answer next() {
        // The oldest waiting Answer is taken first. The caller becomes its owner, so the request
        // stays open until the caller calls it or lets go of it. After 30 seconds without a
        // request the wait throws, so a test fails and does not hang.
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !pending_.empty(); }))
            throw std::runtime_error("no request waits for its answer");
        server::Answer a = std::move(pending_.front());
        pending_.erase(pending_.begin());
        return a;
    }

private:
    // Members are destroyed in reverse order, so the mutex, the condition variable and the list
    // outlive the app and the server whose handlers use them.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<server::Answer> pending_;
    std::shared_ptr<server::App> app_;
    std::unique_ptr<server::HttpServer> server_;
    int port_ = 0;
};

}  // namespace

// An answer given later, from another thread, is the answer a handler would
// give: its errors, the cache rule, the plain 500; only its first call counts.
TEST(ServerApp, ALaterAnswerIsAnsweredAsADirectOne) {
    // Each case sends a request, takes its Answer, and gives a step that returns a reply or
    // throws, as a direct handler would.
    LaterSite site;
    // step is the function handed to the Answer. An unset cache means that the answer must have no
    // Cache-Control header.
    struct Case {
        const char* path;
        std::function<server::Reply()> step;
        int status;
        std::string body;
        std::optional<std::string> cache;
    };
    // The first two rows give the same reply: under /t/ its own max-age=60 is replaced by
    // no-cache, under /download/ it is kept. The texts of bad and InputError reach the client,
    // while that of a plain runtime_error must not, since it may hold a path or other inner
    // detail.
    const std::vector<Case> cases = {
        {"/t/later", [] { return server::Reply(Json{{"n", 1}}).with_header("Cache-Control", "max-age=60"); }, 200,
         R"({"n":1})", "no-cache"},
        {"/download/later", [] { return server::Reply(Json{{"n", 1}}).with_header("Cache-Control", "max-age=60"); },
         200, R"({"n":1})", "max-age=60"},
        {"/t/later", []() -> server::Reply { server::bad("Couldn't load past streams: down"); }, 400,
         R"({"detail":"Couldn't load past streams: down"})", "no-cache"},
        {"/t/later", []() -> server::Reply { server::not_found(); }, 404, R"({"detail":"Not Found"})", "no-cache"},
        {"/t/later", []() -> server::Reply { throw InputError("That channel is already in your list"); }, 400,
         R"({"detail":"That channel is already in your list"})", "no-cache"},
        {"/t/later", []() -> server::Reply { throw std::runtime_error("cannot read /home/someone/.secret"); }, 500,
         "Internal Server Error", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.status));
        // send_request does not return until the answer has come, and the answer is given by this
        // thread, so the request has to run on another one.
        auto answer = std::async(std::launch::async, [&] { return send_request(site.port(), {.target = c.path}, 30); });
        server::Answer give = site.next();
        give(c.step);
        // The second function must not even be run: it would record a failure, whatever became of
        // its result.
        give([]() -> server::Reply {
            ADD_FAILURE() << "a second answer was made";
            return Json::object();
        });
        HttpAnswer a = answer.get();
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(a.header("Cache-Control"), c.cache);
    }
}

// A request that waits for a later answer holds no worker; one whose answer
// is dropped, or whose server stops, is closed; an answer given after the
// server has gone does nothing.
TEST(ServerApp, ALaterAnswerHoldsNoWorker) {
    server::ServerOptions opts;
    // With a single worker the test is decisive: if the waiting request kept it, the /t/json
    // request below would find nobody to run it until its own time limit.
    opts.handlers = 1;
    LaterSite site(opts);
    const int port = site.port();
    auto waiting = std::async(std::launch::async, [&] { return send_request(port, {.target = "/t/later"}, 30); });
    server::Answer first = site.next();
    EXPECT_EQ(send_request(port, {.target = "/t/json"}, 30).status, 200);

    auto dropped = std::async(std::launch::async, [&] { return send_request(port, {.target = "/t/later"}, 30); });
    // Clearing the returned Answer drops it uncalled. The server must notice that no answer can
    // come any more and close the connection, which the client sees as status 0.
    site.next() = nullptr;
    EXPECT_EQ(dropped.get().status, 0);

    // The first request is still open after another one came and went, so its Answer must still
    // reach the right connection.
    first([] { return server::Reply(Json{{"first", true}}); });
    EXPECT_EQ(waiting.get().json(), (Json{{"first", true}}));

    auto stopped = std::async(std::launch::async, [&] { return send_request(port, {.target = "/t/later"}, 30); });
    server::Answer late = site.next();
    // The request is still waiting at this moment; the stop has to close it and must not wait for
    // an answer that nobody gives.
    site.stop();
    EXPECT_EQ(stopped.get().status, 0);
    // The server is gone and the Answer still exists. There is no result to check: the test passes
    // if the call comes back without harm.
    late([] { return server::Reply(Json::object()); });
}
