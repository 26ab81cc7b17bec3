#pragma once
#include <atomic>
#include <stdexcept>

#include "varnick/platform/fd.hpp"

namespace varnick {

// A stop request that threads can check as a flag and wait on together with
// other descriptors: once set it stays set, and fd() stays readable.
// Every member is safe to call from any thread.
class StopSignal {
public:
    // Throws std::runtime_error when no descriptor can be made.
    StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void set();
    bool is_set() const { return set_.load(); }
    // Readable once set; for poll() beside other descriptors.
    int fd() const { return fd_.get(); }
    // Waits up to `seconds` (forever when negative); true when the signal is set.
    bool wait_for(double seconds) const;

private:
    std::atomic<bool> set_{false};
    UniqueFd fd_;
};

// `stop`'s descriptor, or -1 for no signal (for wait_readable and poll sets).
inline int stop_fd(const StopSignal* stop) { return stop ? stop->fd() : -1; }

// How work that saw its stop signal set unwinds to whoever runs it; its text
// is never shown. The signal is the one way to stop: this only carries it.
struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("stopped") {}
};

// Throws Stopped once `stop` is set (nothing for no signal); for work between
// its pieces.
inline void throw_if_stopped(const StopSignal* stop) {
    if (stop && stop->is_set()) throw Stopped();
}

}  // namespace varnick
