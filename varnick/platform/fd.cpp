/*
 * Polls one descriptor and an optional wake descriptor; when both are ready the wake one wins, and
 * a poll failure other than EINTR gives 0, just like a time-out.
 */
#include "varnick/platform/fd.hpp"

#include <cerrno>
#include <poll.h>

namespace varnick {

int wait_readable(int fd, int wake_fd, double timeout_seconds) {
    pollfd fds[2];
    int n = 0;
    fds[n++] = {fd, POLLIN, 0};
    if (wake_fd >= 0) fds[n++] = {wake_fd, POLLIN, 0};
    int ms = timeout_seconds < 0 ? -1 : static_cast<int>(timeout_seconds * 1000);
    for (;;) {
        int r = ::poll(fds, static_cast<nfds_t>(n), ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 0;
        if (n > 1 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) return 2;
        return 1;
    }
}

}  // namespace varnick
