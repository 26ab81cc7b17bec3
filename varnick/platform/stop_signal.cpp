/*
 * Pairs an atomic flag with an eventfd, so that one set() serves both threads that check the flag
 * and threads that poll the descriptor.
 */
#include "varnick/platform/stop_signal.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

#include "varnick/util/clock.hpp"

namespace varnick {

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_) throw std::runtime_error(std::string("cannot make a stop signal: ") + std::strerror(errno));
}

void StopSignal::set() {
    // Only the first caller gets past this and writes; repeated calls change nothing.
    if (set_.exchange(true)) return;
    uint64_t one = 1;
    ssize_t r = ::write(fd_.get(), &one, sizeof one);  // the counter is never read back: it stays readable
    (void)r;
}

bool StopSignal::wait_for(double seconds) const {
    if (is_set()) return true;
    if (seconds < 0) {
        while (!is_set()) wait_readable(fd_.get(), -1, -1);
        return true;
    }
    // The deadline is fixed once, so a wait that returns early resumes with the remainder: of 5
    // seconds, 3 after 2 have passed.
    double until = monotonic_now() + seconds;
    for (;;) {
        double left = until - monotonic_now();
        if (left <= 0) return is_set();
        if (wait_readable(fd_.get(), -1, left) == 1) return true;
    }
}

}  // namespace varnick
