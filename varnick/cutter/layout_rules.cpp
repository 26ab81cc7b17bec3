/*
 * Vets JSON layout values one field at a time and hands back the cleaned value, or nothing when it
 * is refused; checked_preset runs a whole preset through the same three rules.
 */
#include "varnick/cutter/layout_rules.hpp"

#include <algorithm>
#include <cmath>

#include "varnick/cutter/clip_store.hpp"
#include "varnick/util/text.hpp"

namespace varnick {

std::optional<Json> checked_layout(const Json& value) {
    if (value == "blur" || value == "crop" || value == "split") return value;
    return std::nullopt;
}

std::optional<Json> checked_box(const Json& value) {
    if (!value.is_array() || value.size() != 4) return std::nullopt;
    Json out = Json::array();
    for (const Json& v : value) {
        if (!v.is_number()) return std::nullopt;
        double d = v.get<double>();
        // Caught before the clamp: std::max(0.0, NaN) gives 0.0, so a NaN would pass as a real
        // coordinate.
        if (std::isnan(d)) return std::nullopt;
        out.push_back(round_to(std::min(1.0, std::max(0.0, d)), 4));
    }
    return out;
}

std::optional<Json> checked_split_ratio(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    double d = value.get<double>();
    if (std::isnan(d)) return std::nullopt;
    // Out-of-range numbers are pulled in, not refused: 0.9 becomes 0.7 and 0.05 becomes 0.2.
    return std::min(0.7, std::max(0.2, d));
}

Json checked_preset(const Json& preset) {
    Json out = Json::object();
    if (!preset.is_object()) return out;
    for (const char* key : LAYOUT_KEYS) {
        const Json* v = json_member(preset, key);
        if (!v) continue;
        if (v->is_null()) {
            out[key] = nullptr;
            continue;
        }
        std::string_view k = key;
        // Any key other than these two is checked as a box, so a new entry of another kind in
        // LAYOUT_KEYS needs its own branch here.
        std::optional<Json> ok = k == "layout"        ? checked_layout(*v)
                                 : k == "split_ratio" ? checked_split_ratio(*v)
                                                      : checked_box(*v);
        if (ok) out[key] = *ok;
    }
    return out;
}

}  // namespace varnick
