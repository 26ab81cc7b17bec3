#pragma once
#include <filesystem>

namespace varnick {

// Shows `file` selected in the desktop's file manager, without waiting:
// through the freedesktop file-manager interface on the session bus
// (org.freedesktop.FileManager1.ShowItems), else by opening the file's folder
// with xdg-open (found on the absolute entries of PATH). Never a shell. Throws
// std::runtime_error when neither way can be started.
void reveal_file(const std::filesystem::path& file);

}  // namespace varnick
