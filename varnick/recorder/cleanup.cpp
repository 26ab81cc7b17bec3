/*
 * Walks the channel and recording folders below REC_DIR and deletes recordings whose segments have
 * all aged past a cutoff. Folders to keep are gathered first, under the same lock as the
 * deletions. The closing rmdir succeeds only on an empty directory, so channels that still hold
 * something survive it.
 */
#include "varnick/recorder/cleanup.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "varnick/config/config.hpp"
#include "varnick/platform/files.hpp"
#include "varnick/recorder/worker.hpp"

namespace fs = std::filesystem;

namespace varnick {

namespace {

// lstat does not follow links, so a link to a directory is neither walked nor deleted.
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

// Makes spellings comparable: "a/./b/" becomes "a/b". Links and relative paths are not resolved.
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

    // With a clock of 1000000 and 24 hours the cutoff is 913600; a newest segment of exactly that
    // time is kept.
    double cutoff = clock() - keep_hours * 3600.0;
    fs::path root = REC_DIR;
    for (const std::string& chan_name : list_names(root)) {
        fs::path chan = root / chan_name;
        if (is_real_dir(chan)) {
            for (const std::string& rec_name : list_names(chan)) {
                fs::path rec = chan / rec_name;
                if (keep.count(normal(rec)) || !is_real_dir(rec)) continue;
                // Zero stands for no segment found, which lies before any positive cutoff.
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
