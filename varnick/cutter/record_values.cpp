/*
 * Reads numbers out of a clip record by key and throws a message naming the key when the value
 * cannot be used.
 */
#include "varnick/cutter/record_values.hpp"

#include <cmath>
#include <stdexcept>

namespace varnick {

namespace {

[[noreturn]] void not_a_number(const char* key) {
    throw std::runtime_error(std::string("The clip's \"") + key + "\" is not a number");
}

}  // namespace

double record_number(const Json& rec, const char* key) {
    auto it = rec.find(key);
    if (it == rec.end() || !it->is_number()) not_a_number(key);
    double v = it->get<double>();
    if (!std::isfinite(v)) not_a_number(key);
    return v;
}

double record_number_or(const Json& rec, const char* key, double fallback) {
    auto it = rec.find(key);
    if (it == rec.end() || it->is_null()) return fallback;
    // Text, a boolean or a list throws here instead of giving the fallback.
    double v = record_number(rec, key);
    return v == 0.0 ? fallback : v;
}

// A value of 0 counts as set here, unlike in record_number_or.
bool record_unset(const Json& rec, const char* key) {
    auto it = rec.find(key);
    return it == rec.end() || it->is_null();
}

}  // namespace varnick
