// The live side: state report, channel list, clip now, preview picture, and
// the past broadcasts of a channel.
#include "varnick/config/config.hpp"
#include "varnick/engine/engine.hpp"
#include "varnick/scanner/vods.hpp"
#include "varnick/server/create_app.hpp"
#include "varnick/util/text.hpp"

namespace varnick::server {

namespace {

// The field is required and not nullable, so a validated body holds a string and the handler can
// read it without a check. An empty string still passes.
const Model ChannelIn{"ChannelIn", {{.name = "url", .type = FieldType::Text, .required = true}}};
// Only a JSON true or false is accepted; "true" or 1 fails validation before get<bool>() could
// meet it.
const Model ToggleIn{"ToggleIn", {{.name = "enabled", .type = FieldType::Boolean, .required = true}}};

Json ok() { return Json{{"ok", true}}; }

}  // namespace

// The handlers keep a plain pointer to the engine, so it must outlive every request the app
// serves.
void add_channel_routes(App& app, Engine& engine) {
    Engine* e = &engine;
    app.add({.method = "GET", .path = "/api/state", .name = "state"}, [e](const Request&) {
        Json st = e->state();
        // Added to the engine's report here, replacing a member named "app" if there is one.
        st["app"] = Json{{"name", APP_NAME}, {"version", APP_VERSION}};
        return st;
    });
    app.add({.method = "POST", .path = "/api/channels", .name = "add_channel", .body = ChannelIn},
            [e](const Request& rq) { return e->add_channel(rq.body()["url"].get<std::string>()); });
    app.add({.method = "DELETE", .path = "/api/channels/{name}", .name = "remove_channel"}, [e](const Request& rq) {
        e->remove_channel(rq.param("name"));
        return ok();
    });
    app.add({.method = "POST", .path = "/api/channels/{name}/toggle", .name = "toggle", .body = ToggleIn},
            [e](const Request& rq) {
                e->toggle_channel(rq.param("name"), rq.body()["enabled"].get<bool>());
                return ok();
            });
    app.add({.method = "POST", .path = "/api/channels/{name}/clip", .name = "clip_now"}, [e](const Request& rq) {
        e->clip_now(rq.param("name"));
        return ok();
    });
    app.add({.method = "GET", .path = "/api/channels/{name}/frame", .name = "frame"}, [e](const Request& rq) {
        auto rt = e->find_runtime(rq.param("name"));
        // The next line dereferences rt, so this relies on not_found() not returning.
        if (!rt) not_found();
        auto path = rt->worker->frame_path();
        if (!path) not_found();
        return Reply::file(*path);
    });
    app.add({.method = "GET", .path = "/api/channels/{name}/vods", .name = "vods"}, [e](const Request& rq) {
        const std::string& name = rq.param("name");
        // Stays null unless a record matches, which is how an unknown name is told apart below.
        Json channel;
        for (const Json& r : e->settings().channels()) {
            if (json_value(r, "name", "") == name) {
                // A copy, because the listing goes on after this handler has returned; the
                // closures below capture by value for the same reason.
                channel = r;
                break;
            }
        }
        if (channel.is_null()) not_found();
        // The listing may wait on the site for a while: it answers from its
        // own thread, and the worker is free meanwhile.
        return Reply::later([channel](Answer answer) {
            list_vods_later(channel, [answer](Json records, std::exception_ptr error) {
                answer([&]() -> Reply {
                    // A null error means that the listing succeeded; records is not used
                    // otherwise.
                    if (!error) return Reply(std::move(records));
                    try {
                        // An exception_ptr can only be inspected by throwing it again. Something
                        // not derived from std::exception would leave this function uncaught.
                        std::rethrow_exception(error);
                    } catch (const std::exception& err) {
                        // The text is made valid UTF-8 before it is cut, so that the limit of 160
                        // counts whole code points. bad() must not return, as no Reply follows it.
                        bad("Couldn't load past streams: " + cut_codepoints(make_utf8(err.what()), 160));
                    }
                });
            });
        });
    });
}

}  // namespace varnick::server
