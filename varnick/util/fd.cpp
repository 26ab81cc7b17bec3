/*
 * Closes a descriptor when its owner takes another, and repeats partial writes until the whole
 * buffer is out.
 */
#include "varnick/util/fd.hpp"

#include <cerrno>
#include <unistd.h>

namespace varnick {

void UniqueFd::reset(int fd) {
    // Resetting to the descriptor already held leaves it open.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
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
