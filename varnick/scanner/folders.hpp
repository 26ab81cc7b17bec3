#pragma once
// The scanning module's folders, SCAN_DIR and UPLOAD_DIR (fixed with the data
// folder, see varnick/config/config.hpp), and the video files it takes.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnick {

// File name endings (lower case) that count as video files.
inline constexpr std::array<const char*, 8> VIDEO_TYPES = {".mp4", ".mkv", ".mov", ".ts",
                                                          ".webm", ".flv", ".avi", ".m4v"};

// The name of an upload's file in UPLOAD_DIR while its body arrives:
// ".upload-" and 16 hex digits made from `a` and `b`, then ".part". Hidden,
// and with no video ending, so nothing takes it for a video.
std::string upload_part_name(uint32_t a, uint32_t b);
bool is_upload_part(std::string_view name);

// Creates SCAN_DIR, then UPLOAD_DIR, each with any missing parent folders;
// an existing folder is no error. Removes the files of uploads that a
// previous run of the program left unfinished, and the audio ("audio.wav",
// "audio_src.*") of the scans it left unfinished. Called once at start-up,
// after the data folder is fixed. Throws std::runtime_error when a folder
// cannot be made.
void init_scan_folders();

}  // namespace varnick
