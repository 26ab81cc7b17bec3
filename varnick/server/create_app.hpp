#pragma once
#include <memory>

#include "varnick/server/app.hpp"

namespace varnick {
class Engine;
}

namespace varnick::server {

// The web application of the running engine: every route in the order of
// the route table, the clip media under "/media" and the page under "/".
// Starts nothing and reads nothing from the engine while it builds. Throws
// std::runtime_error when the page folder or CLIP_DIR is missing.
std::shared_ptr<App> create_app(Engine& engine);

// The route files, each registering its routes on `app`.
void add_channel_routes(App& app, Engine& engine);
void add_scan_routes(App& app, Engine& engine);      // scans, upload and search
void add_clip_list_route(App& app, Engine& engine);  // GET /api/clips
void add_edit_route(App& app, Engine& engine);       // PATCH /api/clips/{cid}
void add_clip_routes(App& app, Engine& engine);      // delete and reveal
void add_settings_routes(App& app, Engine& engine);
void add_download_route(App& app, Engine& engine);

}  // namespace varnick::server
