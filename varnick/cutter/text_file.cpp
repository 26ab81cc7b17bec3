/*
 * Fills a file through plain POSIX calls, carrying on after a partial or interrupted write and
 * turning a failure into an exception with the system's error text.
 */
#include "varnick/cutter/text_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace varnick {

void write_text_file(const std::filesystem::path& path, const std::string& text) {
    auto fail = [&](int e) {
        return std::runtime_error("cannot write " + path.string() + ": " + std::strerror(e));
    };
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw fail(errno);
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept before close runs, which may set errno itself and hide why the write failed.
            int e = errno;
            ::close(fd);
            throw fail(e);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0) throw fail(errno);
}

}  // namespace varnick
