#pragma once
#include <functional>
#include <string>

namespace varnick {

// Starts a detached background thread named `name` (the system name is cut to
// 15 bytes). Whatever escapes `fn` is logged and ends only that thread.
void start_thread(const std::string& name, std::function<void()> fn);

}  // namespace varnick
