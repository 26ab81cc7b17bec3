#pragma once
// Which file a path named when it was looked at: its size and modification
// time. A scan keeps the stamp of the file it scanned, and a clip cut from
// that file later is made only while the file still bears it: a file
// replaced or rewritten since (an upload of the same name, an edit) would
// give a clip of other pictures under the scan's moments.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "varnick/json.hpp"

namespace varnick {

inline constexpr const char* FILE_CHANGED =
    "The video file has changed since it was scanned; scan it again to clip it";

struct FileStamp {
    uint64_t size = 0;
    int64_t mtime_ns = 0;  // nanoseconds since the epoch
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file at `path` (links followed); nothing when
// there is none or it cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// {"size": ..., "mtime_ns": ...}, and back; nothing for a value of another
// shape (an older record without one included).
Json stamp_json(const FileStamp& s);
std::optional<FileStamp> stamp_from_json(const Json& j);

// Throws std::runtime_error(FILE_CHANGED) unless the file at `path` still
// bears `expected`.
void check_file_stamp(const std::filesystem::path& path, const FileStamp& expected);

}  // namespace varnick
