#pragma once
#include <cstddef>
// Owning file descriptors and whole writes: what the record writer needs
// below the platform layer (which adds waiting on several descriptors).

namespace varnick {

// One open file descriptor, closed when the owner goes. Move-only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives the descriptor up without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (if any) and takes `fd`.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Writes all `n` bytes to a blocking descriptor, again after an interrupted
// call. False when a write fails (errno tells why).
bool write_all(int fd, const char* p, size_t n);

}  // namespace varnick
