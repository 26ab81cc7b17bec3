/*
 * Builds the App by passing it and the engine to each function that registers routes, then mounts
 * the clip media folder and, last, the page at "/".
 */
#include "varnick/server/create_app.hpp"

#include "varnick/config/config.hpp"

namespace varnick::server {

std::shared_ptr<App> create_app(Engine& engine) {
    auto app = std::make_shared<App>(APP_NAME, APP_VERSION);
    add_channel_routes(*app, engine);
    add_scan_routes(*app, engine);
    add_clip_list_route(*app, engine);
    add_edit_route(*app, engine);
    add_clip_routes(*app, engine);
    add_settings_routes(*app, engine);
    add_download_route(*app, engine);
    app->mount("/media", "media", CLIP_DIR, false);
    app->mount("/", "ui", UI_DIR(), true);
    return app;
}

}  // namespace varnick::server
