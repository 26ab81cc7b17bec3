#pragma once
// The scanning module's folders, SCAN_DIR and UPLOAD_DIR (fixed with the data
// folder, see varnick/config/config.hpp), and the video files it takes.
#include <array>

namespace varnick {

// File name endings (lower case) that count as video files.
inline constexpr std::array<const char*, 8> VIDEO_TYPES = {".mp4", ".mkv", ".mov", ".ts",
                                                          ".webm", ".flv", ".avi", ".m4v"};

// Creates SCAN_DIR, then UPLOAD_DIR, each with any missing parent folders;
// an existing folder is no error. Called once at start-up, after the data
// folder is fixed. Throws std::runtime_error when a folder cannot be made.
void init_scan_folders();

}  // namespace varnick
