#pragma once
#include <string>

#include "varnick/json.hpp"

namespace varnick {

// Up to nine words said around a clip's moment, for showing with the clip:
// the caption words (records with "w" and "s") that start inside
// [t_in, t_out), from the first one starting at or after moment - 3 (or
// the first nine when that leaves fewer than four), joined by blanks,
// trimmed of " ,.-" at both ends, "…" added after exactly nine words, and
// cut to 80 code points. Empty when no word lies inside. Keeps no state.
std::string make_quote(const Json& words, double t_in, double t_out, double moment);

}  // namespace varnick
