#pragma once
// A web application with test routes, a page folder and a clips folder, served
// on 127.0.0.1 by the real HTTP server: the fixture of the server tests.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/test_support.hpp"
#include "varnick/server/http_server.hpp"

namespace varnick::test {

// Folders (under a temporary folder):
//   ui/      index.html, app.js, 404.html, sub/index.html, nosub/, media-notes.txt, downloads.txt
//   clips/   CLIP_ID/vertical.mp4 (1000 bytes "0123456789"...), CLIP_ID/inner-link -> vertical.mp4,
//            evil-link -> ../outside/secret.txt, dir-link -> ../outside
//   outside/ secret.txt
//   rec/     live.jpg
// Routes (besides GET /openapi.json):
//   GET    /t/json                        {"text": "café 🎉", "n": 1.5}
//   POST   /api/channels                  body {"url": text}: {"got": body}
//   POST   /api/channels/{name}/toggle    body {"enabled": boolean}: {"name", "enabled"}
//   DELETE /api/channels/{name}           {"ok": true, "name"}
//   POST   /api/scans                     body ScanIn: the validated body
//   PATCH  /api/clips/{cid}               body ClipEdit: 404 unless cid is CLIP_ID, else the body
//   PUT    /api/settings                  any JSON object: the object; 400 when it holds "bad"
//   POST   /api/window/{action}?hit=2     {"action", "hit"}
//   GET    /api/search?q=                 {"q"}
//   GET    /t/fail                        throws a plain error (500)
//   GET    /t/input                       throws InputError("That channel is already in your list")
//   GET    /t/slow                        waits until release_slow(); counts handlers inside
//   GET    /api/channels/{name}/frame     rec/live.jpg for "live" (with its own Cache-Control), else 404
//   GET    /download/{cid}                clips/<cid>/vertical.mp4 as "Café clip-ab12.mp4"
//   PUT    /t/raw                         reads the body itself: {"bytes": n}; 400 when it ends early
//   PUT    /t/pieces                      reads the body itself: {"bytes": n, "pieces": how many it came in}
// Mounts: "/media" -> clips, "/" -> ui (index pages).
class ServerSite {
public:
    static constexpr const char* CLIP_ID = "20250101-120000-ab12";

    explicit ServerSite(server::ServerOptions options = {});
    ~ServerSite();

    int port() const { return server_->port(); }
    const TempDir& dir() const { return dir_; }
    std::string vertical() const;  // the content of CLIP_ID/vertical.mp4

    // The slow route: how many are inside now, the most seen at once, release.
    int slow_inside() const;
    int slow_most() const;
    void release_slow();

private:
    struct Slow;
    TempDir dir_;
    std::shared_ptr<Slow> slow_;
    std::shared_ptr<server::App> app_;
    std::unique_ptr<server::HttpServer> server_;
};

}  // namespace varnick::test
