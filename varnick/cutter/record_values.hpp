#pragma once
// Strict readings of clip record values that end up in FFmpeg command lines
// and filter graphs: only finite JSON numbers are taken, so no text from a
// record can reach a command.
#include <string>

#include "varnick/json.hpp"

namespace varnick {

// The value of `key` as a finite number; throws std::runtime_error
// ("The clip's "<key>" is not a number") for anything else, null included.
double record_number(const Json& rec, const char* key);

// A finite number, or `fallback` when the value is missing, null or 0
// (a "not set" value); throws as record_number for anything else.
double record_number_or(const Json& rec, const char* key, double fallback);

// True when `key` is missing or null.
bool record_unset(const Json& rec, const char* key);

}  // namespace varnick
