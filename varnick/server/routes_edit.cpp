// The clip edit: in and out points, layout, boxes, split ratio, title,
// silence removal and the favourite mark; saving the layout as the channel's
// preset; and a new render of the vertical video when anything but the
// favourite mark changed.
#include <algorithm>

#include "varnick/cutter/clip_store.hpp"
#include "varnick/cutter/layout_rules.hpp"
#include "varnick/engine/engine.hpp"
#include "varnick/server/create_app.hpp"
#include "varnick/util/text.hpp"

namespace varnick::server {

namespace {

const Model ClipEdit{"ClipEdit",
                     {{.name = "start", .type = FieldType::Number, .nullable = true},
                      {.name = "end", .type = FieldType::Number, .nullable = true},
                      {.name = "layout", .type = FieldType::Text, .nullable = true},
                      {.name = "crop_box", .type = FieldType::NumberList, .nullable = true},
                      {.name = "face_box", .type = FieldType::NumberList, .nullable = true},
                      {.name = "game_box", .type = FieldType::NumberList, .nullable = true},
                      {.name = "split_ratio", .type = FieldType::Number, .nullable = true},
                      {.name = "title", .type = FieldType::Text, .nullable = true},
                      {.name = "remove_silence", .type = FieldType::Boolean, .nullable = true},
                      {.name = "favorite", .type = FieldType::Boolean, .nullable = true},
                      {.name = "save_preset", .type = FieldType::Boolean, .default_value = false}}};

constexpr size_t TITLE_LENGTH = 90;

bool is_busy(const Json& clip) {
    const Json* status = json_member(clip, "status");
    return status && is_working_status(*status);
}

// The layout fields of a clip as a preset: every key of LAYOUT_KEYS, in that
// order, null where the clip has none or a value the layout rules refuse.
Json preset_of(const Json& clip) {
    Json checked = checked_preset(clip);
    Json preset = Json::object();
    for (const char* key : LAYOUT_KEYS) {
        const Json* v = json_member(checked, key);
        preset[key] = v ? *v : Json(nullptr);
    }
    return preset;
}

EditPlan plan_edit(const Json& clip, const Json& body) {
    EditPlan plan;
    Json& changes = plan.changes;
    auto given = [&body](const char* key) -> const Json* {
        const Json* v = json_member(body, key);
        return v && !v->is_null() ? v : nullptr;
    };

    if (const Json* fav = given("favorite")) changes["favorite"] = *fav;

    const double dur = json_value<double>(clip, "source_duration", 0.0);  // 0: not measured yet

    const Json* start = given("start");
    const Json* end = given("end");
    if (start) {
        double in = std::max(0.0, std::min(start->get<double>(), dur - 1));
        changes["in"] = in;
        plan.rerender = true;
        // The out point stays at least a second after the new in point, so
        // that a render cannot fail on an empty range.
        const Json* out = json_member(clip, "out");
        if (!end && out && out->is_number() && in + 1 > out->get<double>())
            changes["out"] = dur > 0 ? std::min(in + 1, dur) : in + 1;
    }
    if (end) {
        double base = start ? changes["in"].get<double>() : json_value<double>(clip, "in", 0.0);
        changes["out"] = std::max(base + 1, std::min(end->get<double>(), dur));
        plan.rerender = true;
    }
    if (const Json* layout = given("layout")) {
        if (auto ok = checked_layout(*layout)) {
            changes["layout"] = *ok;
            plan.rerender = true;
        }
    }
    for (const char* key : {"crop_box", "face_box", "game_box"}) {
        const Json* box = given(key);
        if (!box) continue;
        if (auto ok = checked_box(*box)) {
            changes[key] = *ok;
            plan.rerender = true;
        }
    }
    if (const Json* ratio = given("split_ratio")) {
        if (auto ok = checked_split_ratio(*ratio)) {
            changes["split_ratio"] = *ok;
            plan.rerender = true;
        }
    }
    if (const Json* title = given("title")) {
        changes["title"] = cut_codepoints(trim_unicode(title->get_ref<const std::string&>()), TITLE_LENGTH);
        plan.rerender = true;
    }
    if (const Json* silence = given("remove_silence")) {
        changes["remove_silence"] = *silence;
        plan.rerender = true;
    }
    return plan;
}

}  // namespace

void add_edit_route(App& app, Engine& engine) {
    Engine* e = &engine;
    app.add({.method = "PATCH", .path = "/api/clips/{cid}", .name = "edit_clip", .body = ClipEdit},
            [e](const Request& rq) {
                const Json& body = rq.body();
                // The status test, the store and the move to "queued" as one
                // step (the engine's); the render is queued by then.
                std::optional<Json> result = e->edit_clip(rq.param("cid"), [&body](const Json& clip) {
                    EditPlan plan = plan_edit(clip, body);
                    if (plan.rerender && is_busy(clip)) bad("This clip is still being made");
                    return plan;
                });
                if (!result) not_found();
                // After the render is queued, so that a failed save of the
                // settings never leaves the clip "queued" without a job.
                if (body["save_preset"].get<bool>())
                    e->settings().set_preset(json_value(*result, "channel", ""), preset_of(*result));
                return std::move(*result);
            });
}

}  // namespace varnick::server
