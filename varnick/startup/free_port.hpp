#pragma once
#include <optional>

namespace varnick {

// A port that could just be bound on 127.0.0.1: `preferred` when it can be
// bound (and is a port number), else one the system chooses; nothing when
// neither works. The probe sets SO_REUSEADDR as the server's bind does, so a
// port left in TIME-WAIT by connections of an earlier run counts as free. The
// probe socket is closed again before returning.
std::optional<int> free_port(long long preferred = 47615);

}  // namespace varnick
