#include "varnick/platform/fd.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace varnick {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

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

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace varnick
