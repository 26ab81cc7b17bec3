/*
 * Builds the record that detectors hand on and brings their scores and thresholds into a usable
 * range.
 */
#include "varnick/detector/moment.hpp"

#include <cmath>

#include "varnick/util/text.hpp"

namespace varnick {

Json make_moment(Json time, Json score, const std::string& source, const std::string& detail,
                 const std::vector<std::string>& words) {
    Json m = Json::object();
    m["time"] = std::move(time);
    m["score"] = std::move(score);
    m["source"] = source;
    m["detail"] = detail;
    Json w = Json::array();
    for (const auto& s : words) w.push_back(s);
    m["words"] = std::move(w);
    return m;
}

double moment_score(double raw) {
    // NaN is tested first because every comparison with it is false, so it would pass both limits
    // below unchanged.
    if (std::isnan(raw)) return 0.0;
    if (raw > 10.0) raw = 10.0;
    if (raw < 0.0) raw = 0.0;
    return round_to(raw, 1);
}

double usable_sensitivity(double value, double fallback) {
    return (std::isfinite(value) && value > 0.0) ? value : fallback;
}

}  // namespace varnick
