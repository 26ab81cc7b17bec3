/*
 * Builds a folder tree, registers test routes and two mounts on an App, and serves them from
 * construction to destruction. Many handlers hand back the path parameters, query or body they
 * were given, so a test can see what validation made of its input. The slow route shares its gate
 * and counters with the fixture, which opens the gate before stopping the server. Files and routes
 * are all in place before the server starts, so no request meets a half-built site.
 */
#include "tests/support/server_site.hpp"

#include <condition_variable>
#include <mutex>

#include "varnick/errors.hpp"
#include "varnick/version.hpp"

namespace fs = std::filesystem;
using namespace varnick::server;

namespace varnick::test {

// `released` is guarded by the mutex, while the two counters are atomics read without it. The gate
// never closes again: once released, later requests pass straight through.
struct ServerSite::Slow {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
};

// The byte at offset i is the digit i % 10, which makes byte ranges easy to check: bytes 15 to 17
// are "567".
std::string ServerSite::vertical() const {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "0123456789";
    return s;
}

ServerSite::ServerSite(ServerOptions options) : slow_(std::make_shared<Slow>()) {
    const fs::path ui = dir_ / "ui", clips = dir_ / "clips", outside = dir_ / "outside", rec = dir_ / "rec";
    // ui/nosub stays empty, giving a folder without an index page.
    for (const fs::path& p : {ui / "sub", ui / "nosub", clips / CLIP_ID, outside, rec}) fs::create_directories(p);
    write_text(ui / "index.html", "<p>page</p>");
    write_text(ui / "app.js", "console.log(1);");
    write_text(ui / "404.html", "<p>missing page</p>");
    write_text(ui / "sub" / "index.html", "<p>sub page</p>");
    // This name begins like the /media mount but lies in ui, so it shows whether a mount matches
    // by whole path segments.
    write_text(ui / "media-notes.txt", "notes");
    write_text(ui / "downloads.txt", "downloads");
    write_text(clips / CLIP_ID / "vertical.mp4", vertical());
    // Link targets are relative to the folder holding the link: this one stays inside clips, the
    // two below lead out of it.
    fs::create_symlink("vertical.mp4", clips / CLIP_ID / "inner-link");
    write_text(outside / "secret.txt", "secret");
    fs::create_symlink("../outside/secret.txt", clips / "evil-link");
    fs::create_symlink("../outside", clips / "dir-link");
    write_text(rec / "live.jpg", "\xFF\xD8\xFF jpeg bytes");

    app_ = std::make_shared<App>(APP_NAME, APP_VERSION);
    App& app = *app_;
    app.add({.method = "GET", .path = "/t/json", .name = "json"},
            [](const Request&) { return Json{{"text", "caf\xC3\xA9 \xF0\x9F\x8E\x89"}, {"n", 1.5}}; });
    app.add({.method = "POST",
             .path = "/api/channels",
             .name = "add_channel",
             .body = Model{"ChannelIn", {{.name = "url", .type = FieldType::Text, .required = true}}}},
            [](const Request& rq) { return Json{{"got", rq.body()}}; });
    app.add({.method = "POST",
             .path = "/api/channels/{name}/toggle",
             .name = "toggle",
             .body = Model{"ToggleIn", {{.name = "enabled", .type = FieldType::Boolean, .required = true}}}},
            [](const Request& rq) { return Json{{"name", rq.param("name")}, {"enabled", rq.body()["enabled"]}}; });
    app.add({.method = "DELETE", .path = "/api/channels/{name}", .name = "remove_channel"},
            [](const Request& rq) { return Json{{"ok", true}, {"name", rq.param("name")}}; });
    // No field is marked required, and the handler returns the body as it got it, so the answer
    // shows how left-out fields, defaults and nulls come through.
    app.add({.method = "POST",
             .path = "/api/scans",
             .name = "new_scan",
             .body = Model{"ScanIn",
                           {{.name = "url", .type = FieldType::Text, .nullable = true},
                            {.name = "path", .type = FieldType::Text, .nullable = true},
                            {.name = "start", .type = FieldType::Number, .default_value = 0},
                            {.name = "end", .type = FieldType::Number, .nullable = true},
                            {.name = "transcribe", .type = FieldType::Boolean, .default_value = true},
                            {.name = "max_clips", .type = FieldType::Integer, .nullable = true}}}},
            [](const Request& rq) { return rq.body(); });
    app.add({.method = "PATCH",
             .path = "/api/clips/{cid}",
             .name = "edit_clip",
             .body = Model{"ClipEdit",
                           {{.name = "start", .type = FieldType::Number, .nullable = true},
                            {.name = "crop_box", .type = FieldType::NumberList, .nullable = true},
                            {.name = "title", .type = FieldType::Text, .nullable = true},
                            {.name = "save_preset", .type = FieldType::Boolean, .default_value = false}}}},
            [](const Request& rq) {
                if (rq.param("cid") != CLIP_ID) not_found();
                return rq.body();
            });
    // An open model names no fields, so the handler makes its own check: an object with the key
    // "bad" is refused whatever its value.
    app.add({.method = "PUT", .path = "/api/settings", .name = "put_settings", .body = Model{.name = "Settings", .open = true}},
            [](const Request& rq) {
                if (rq.body().contains("bad")) bad("min_gap must be a whole number");
                return rq.body();
            });
    // Without a query, `hit` is the default 2; with ?hit=5 the answer carries 5.
    app.add({.method = "POST",
             .path = "/api/window/{action}",
             .name = "window_action",
             .query = {{.name = "hit", .type = FieldType::Integer, .default_value = 2}}},
            [](const Request& rq) { return Json{{"action", rq.param("action")}, {"hit", rq.query()["hit"]}}; });
    app.add({.method = "GET",
             .path = "/api/search",
             .name = "do_search",
             .query = {{.name = "q", .type = FieldType::Text, .required = true}}},
            [](const Request& rq) { return Json{{"q", rq.query()["q"]}}; });
    // The return type is spelled out because a lambda that only throws would be deduced as void.
    // The message holds a path that a test can look for in the answer.
    app.add({.method = "GET", .path = "/t/fail", .name = "fail"},
            [](const Request&) -> Reply { throw std::runtime_error("cannot open /home/someone/.secret: denied"); });
    app.add({.method = "GET", .path = "/t/input", .name = "input"},
            [](const Request&) -> Reply { throw InputError("That channel is already in your list"); });
    // The handler holds its own reference to the shared state instead of `this`, so the state
    // lives as long as the route.
    std::shared_ptr<Slow> slow = slow_;
    app.add({.method = "GET", .path = "/t/slow", .name = "slow"}, [slow](const Request&) {
        int now = ++slow->inside;
        int seen = slow->most.load();
        // Raises `most` to `now` without a lock. A failed exchange reloads `seen`; if another
        // handler has stored 2 meanwhile, one with now = 1 stops, so the maximum never drops.
        while (now > seen && !slow->most.compare_exchange_weak(seen, now)) {
        }
        {
            std::unique_lock<std::mutex> lock(slow->mutex);
            // The condition is tested before sleeping and after each wake-up, so an earlier
            // release or a spurious wake-up is handled. The mutex is free during the wait, which
            // lets several handlers wait together.
            slow->cv.wait(lock, [&] { return slow->released; });
        }
        --slow->inside;
        return Json{{"ok", true}};
    });
    // rec lies under neither mount, so this route is the way to the picture.
    fs::path frame = rec / "live.jpg";
    app.add({.method = "GET", .path = "/api/channels/{name}/frame", .name = "frame"}, [frame](const Request& rq) {
        if (rq.param("name") != "live") not_found();
        return Reply::file(frame).with_header("Cache-Control", "max-age=60");
    });
    // `clips` is captured by copy because the constructor's local is gone when requests arrive.
    app.add({.method = "GET", .path = "/download/{cid}", .name = "download"}, [clips](const Request& rq) {
        return Reply::file_in(clips, rq.param("cid") + "/vertical.mp4").download_as("Caf\xC3\xA9 clip-ab12.mp4");
    });
    app.add({.method = "PUT", .path = "/t/raw", .name = "raw", .raw_body = true}, [](const Request&) {
        // Made anew for each request, so parallel uploads count apart; shared because both
        // callbacks use it after the handler has returned.
        auto n = std::make_shared<size_t>(0);
        return Reply::taking_body(
            [n](const char*, size_t k) {
                *n += k;
                return true;
            },
            [n](BodyRead r) -> Reply {
                if (r != BodyRead::Done) bad("The file did not arrive whole");
                return Json{{"bytes", *n}};
            });
    });
    app.add({.method = "PUT", .path = "/t/pieces", .name = "pieces", .raw_body = true}, [](const Request&) {
        // Holds bytes first, then pieces: a body arriving as 4 and 6 bytes gives 10 and 2. The end
        // state is ignored, so a body cut short still reports its counts.
        auto seen = std::make_shared<std::pair<size_t, size_t>>(0, 0);
        return Reply::taking_body(
            [seen](const char*, size_t k) {
                seen->first += k;
                ++seen->second;
                return true;
            },
            [seen](BodyRead) -> Reply { return Json{{"bytes", seen->first}, {"pieces", seen->second}}; });
    });
    app.mount("/media", "media", clips, false);
    app.mount("/", "ui", ui, true);

    server_ = std::make_unique<HttpServer>(app_, options);
    // Port 0 lets the system pick a free port, so several sites can run at once.
    server_->bind(0);
    server_->start();
}

ServerSite::~ServerSite() {
    // Must come before stop(): a handler still waiting at the gate would otherwise never finish.
    release_slow();
    server_->stop();
}

int ServerSite::slow_inside() const { return slow_->inside.load(); }
int ServerSite::slow_most() const { return slow_->most.load(); }

void ServerSite::release_slow() {
    {
        // Setting the flag under the lock keeps a handler that has just tested it, but is not yet
        // asleep, from missing the notification.
        std::lock_guard<std::mutex> lock(slow_->mutex);
        slow_->released = true;
    }
    slow_->cv.notify_all();
}

}  // namespace varnick::test
