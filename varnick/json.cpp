#include "varnick/json.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace varnick {

std::string dump_json(const Json& value, bool ascii_only) {
    // strict error handler: invalid UTF-8 throws here, before any file is touched
    return value.dump(2, ' ', ascii_only, Json::error_handler_t::strict);
}

static std::runtime_error sys_error(const std::string& what, const std::filesystem::path& p) {
    return std::runtime_error(what + " " + p.string() + ": " + std::strerror(errno));
}

void replace_file_with_text(const std::filesystem::path& tmp, const std::filesystem::path& target,
                            const std::string& text) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw sys_error("cannot write", tmp);
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            errno = e;
            throw sys_error("cannot write", tmp);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0) throw sys_error("cannot write", tmp);
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw sys_error("cannot replace", target);
}

void write_json(const std::filesystem::path& path, const Json& value) {
    std::string text = dump_json(value, false);
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    replace_file_with_text(tmp, path, text);
}

std::string read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw sys_error("cannot read", path);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            errno = e;
            throw sys_error("cannot read", path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace varnick
