#pragma once

namespace varnick {

inline constexpr const char* APP_NAME = "Lumaret";
// The project version from the build.
inline constexpr const char* APP_VERSION = LUMARET_VERSION;

}  // namespace varnick
