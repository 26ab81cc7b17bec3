#pragma once
// The rules every stored layout field obeys, whether it comes from a clip
// edit or from a layout preset: only these values ever reach a filter graph.
#include <optional>
#include <string_view>

#include "varnick/json.hpp"

namespace varnick {

// "layout": one of "blur", "crop", "split"; anything else is not taken.
std::optional<Json> checked_layout(const Json& value);
// A box [x, y, w, h]: exactly 4 numbers, each limited to 0.0..1.0 and rounded
// to 4 decimals (ties to even); anything else is not taken.
std::optional<Json> checked_box(const Json& value);
// "split_ratio": a number, limited to 0.2..0.7; anything else is not taken.
std::optional<Json> checked_split_ratio(const Json& value);

// A layout preset as it may be stored: only the layout fields, each either
// null or passing its rule above; fields that do not pass are left out.
// Anything that is not an object gives an empty preset.
Json checked_preset(const Json& preset);

}  // namespace varnick
