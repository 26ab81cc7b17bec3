/*
 * Takes a file's size and modification time as a stamp, stores it as JSON and reads it back, so
 * that a later check can throw when the file has changed.
 */
#include "varnick/cutter/file_stamp.hpp"

#include <sys/stat.h>

#include <stdexcept>

namespace varnick {

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file gets its target's stamp; folders
    // get none.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    FileStamp s;
    s.size = static_cast<uint64_t>(st.st_size);
    s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec);
    return s;
}

Json stamp_json(const FileStamp& s) {
    Json j = Json::object();
    j["size"] = s.size;
    j["mtime_ns"] = s.mtime_ns;
    return j;
}

std::optional<FileStamp> stamp_from_json(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    auto size = j.find("size");
    auto mtime = j.find("mtime_ns");
    if (size == j.end() || mtime == j.end() || !size->is_number_unsigned() || !mtime->is_number_integer())
        return std::nullopt;
    return FileStamp{size->get<uint64_t>(), mtime->get<int64_t>()};
}

void check_file_stamp(const std::filesystem::path& path, const FileStamp& expected) {
    // A file that is gone gives no stamp, which equals no expected one, so this throws too.
    if (file_stamp(path) != expected) throw std::runtime_error(FILE_CHANGED);
}

}  // namespace varnick
