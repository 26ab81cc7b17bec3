#pragma once
#include <functional>
#include <string>
#include <vector>

#include "varnick/json.hpp"

namespace varnick {

// A moment record is one candidate highlight, a JSON object with exactly these
// keys in this order: "time", "score", "source", "detail", "words".
inline constexpr const char* MOMENT_KEYS[] = {"time", "score", "source", "detail", "words"};

// Both live detectors read their threshold through a getter called afresh at
// every use, and hand each moment record to a sink on their own thread.
using SensitivityFn = std::function<double()>;
using MomentFn = std::function<void(const Json&)>;

// The five-key record. `time` and `score` are taken as given (an integer stays
// an integer), so every maker decides their kinds.
Json make_moment(Json time, Json score, const std::string& source, const std::string& detail,
                 const std::vector<std::string>& words = {});

// A detector score: `raw` limited to 0..10 (anything not a number gives 0),
// rounded to one decimal with ties to even.
double moment_score(double raw);

// The threshold a detector works with: the getter's value when it is a finite
// number above zero, else `fallback` (the setting's default).
double usable_sensitivity(double value, double fallback);

}  // namespace varnick
