#pragma once
// Owning file descriptors (from the base helpers), and waiting on several at once.
#include "varnick/util/fd.hpp"

namespace varnick {

// Waits until `fd` is readable (or at its end), `wake_fd` (when >= 0) is
// readable, or the time-out passes (never when negative). Returns 1 for
// `fd`, 2 for `wake_fd`, 0 for the time-out.
int wait_readable(int fd, int wake_fd, double timeout_seconds);

}  // namespace varnick
