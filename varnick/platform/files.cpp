#include "varnick/platform/files.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "varnick/platform/fd.hpp"

namespace varnick {

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Names in the folder open as `dfd` (taken over). A failure ends the
// listing early with what was read so far and leaves its errno in `err`.
std::vector<std::string> read_names(UniqueFd dfd, int& err) {
    std::vector<std::string> out;
    err = 0;
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(dfd.get()));
    if (!d) {
        err = errno;
        return out;
    }
    dfd.release();  // the DIR stream owns it now
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d.get());
        if (!e) {
            err = errno;
            return out;
        }
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(std::move(n));
    }
}

// Removes `name` inside the folder `parent` (a descriptor, or AT_FDCWD).
bool remove_at(int parent, const char* name) {
    struct stat st{};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT;
    UniqueFd dfd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dfd) {
        UniqueFd walk(::fcntl(dfd.get(), F_DUPFD_CLOEXEC, 0));
        int err = 0;
        std::vector<std::string> names = walk ? read_names(std::move(walk), err) : std::vector<std::string>{};
        for (const std::string& n : names) remove_at(dfd.get(), n.c_str());
    }
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

std::vector<std::string> list_names(const std::filesystem::path& dir) {
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd) {
        if (errno == EACCES || errno == EPERM || errno == ENOTDIR || errno == ENOENT) return {};
        throw std::runtime_error("cannot list " + dir.string() + ": " + std::strerror(errno));
    }
    int err = 0;
    std::vector<std::string> names = read_names(std::move(dfd), err);
    if (err) throw std::runtime_error("cannot list " + dir.string() + ": " + std::strerror(err));
    return names;
}

bool remove_tree(const std::filesystem::path& path) {
    std::string p = path.string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();  // "dir/" would follow a link named dir
    if (p.empty()) return false;
    return remove_at(AT_FDCWD, p.c_str());
}

}  // namespace varnick
