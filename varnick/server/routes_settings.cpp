// Settings and the window's actions.
#include <set>

#include "varnick/cutter/layout_rules.hpp"
#include "varnick/engine/engine.hpp"
#include "varnick/server/create_app.hpp"

namespace varnick::server {

namespace {

const Model AnyObject{.name = "Settings", .open = true};
const std::set<std::string> WINDOW_ACTIONS = {"minimize", "toggle_max", "close", "drag"};

// Layout presets in a settings change keep only fields that pass the
// clip-edit rules, so no text of the request can reach a filter graph.
Json with_checked_presets(Json body) {
    auto it = body.find("layout_presets");
    if (it == body.end() || !it->is_object()) return body;
    Json clean = Json::object();
    for (auto p = it->begin(); p != it->end(); ++p) clean[p.key()] = checked_preset(p.value());
    *it = std::move(clean);
    return body;
}

}  // namespace

void add_settings_routes(App& app, Engine& engine) {
    Engine* e = &engine;
    app.add({.method = "POST",
             .path = "/api/window/{action}",
             .name = "window_action",
             .query = {{.name = "hit", .type = FieldType::Integer, .default_value = 2}}},
            [e](const Request& rq) {
                const std::string& action = rq.param("action");
                if (!WINDOW_ACTIONS.count(action)) not_found();
                std::vector<Json> args;
                if (action == "drag") {
                    long long hit = rq.query()["hit"].get<long long>();
                    args.push_back(hit == 2 || (hit >= 10 && hit <= 17) ? hit : 2);
                }
                if (!e->call_window_action(action, args)) not_found();
                return Json{{"ok", true}};
            });
    app.add({.method = "GET", .path = "/api/settings", .name = "get_settings"},
            [e](const Request&) { return e->settings().public_settings(); });
    app.add({.method = "PUT", .path = "/api/settings", .name = "put_settings", .body = AnyObject},
            [e](const Request& rq) {
                // all keys or none (InputError: 400); values the program
                // cannot work with are refused here, not by the store
                e->settings().update(with_checked_presets(rq.body()), check_setting_range);
                return e->settings().public_settings();
            });
}

}  // namespace varnick::server
