#include "varnick/recorder/cleanup.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "varnick/config/config.hpp"
#include "varnick/recorder/worker.hpp"

namespace fs = std::filesystem;

namespace varnick {

namespace {

// Names directly inside `dir` in listing order. A refused listing counts as
// empty; `is_dir` false (it is not a folder) gives nothing. Other failures throw.
std::vector<std::string> list_names(const fs::path& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        if (errno == EACCES || errno == EPERM || errno == ENOTDIR || errno == ENOENT) return out;
        throw std::runtime_error("cannot list " + dir.string() + ": " + std::strerror(errno));
    }
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            int err = errno;
            ::closedir(d);
            if (err) throw std::runtime_error("cannot list " + dir.string() + ": " + std::strerror(err));
            break;
        }
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        out.push_back(std::move(n));
    }
    return out;
}

bool is_real_dir(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

double mtime_of(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) {
        throw std::runtime_error("cannot read the time of " + p.string() + ": " + std::strerror(errno));
    }
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Deletes `p` with everything in it, going on past every failure.
void remove_tree(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        std::vector<std::string> names;
        try {
            names = list_names(p);
        } catch (...) {
        }
        for (const auto& n : names) remove_tree(p / n);
        ::rmdir(p.c_str());
    } else {
        ::unlink(p.c_str());
    }
}

fs::path normal(const fs::path& p) {
    fs::path n = p.lexically_normal();
    if (!n.has_filename() && n.has_parent_path()) n = n.parent_path();
    return n;
}

}  // namespace

void cleanup_old(double keep_hours, const std::set<fs::path>& protected_dirs, const ClockFn& clock) {
    std::lock_guard<std::recursive_mutex> g(rec_dir_mutex());
    std::set<fs::path> keep;
    for (const auto& p : protected_dirs) keep.insert(normal(p));
    for (const auto& p : recording_folders_in_use()) keep.insert(normal(p));

    double cutoff = clock() - keep_hours * 3600.0;
    fs::path root = REC_DIR;
    for (const std::string& chan_name : list_names(root)) {
        fs::path chan = root / chan_name;
        if (is_real_dir(chan)) {
            for (const std::string& rec_name : list_names(chan)) {
                fs::path rec = chan / rec_name;
                if (keep.count(normal(rec)) || !is_real_dir(rec)) continue;
                double newest = 0;
                for (const std::string& f : list_names(rec)) {
                    if (::fnmatch("seg_*.ts", f.c_str(), FNM_CASEFOLD) != 0) continue;
                    double t = mtime_of(rec / f);
                    if (t > newest) newest = t;
                }
                if (newest < cutoff) remove_tree(rec);
            }
        }
        ::rmdir(chan.c_str());
    }
}

}  // namespace varnick
