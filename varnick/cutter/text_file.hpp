#pragma once
#include <filesystem>
#include <string>

namespace varnick {

// Writes `text` to `path` in place (created or truncated), as it is. Throws
// std::runtime_error naming the file when it cannot be written.
void write_text_file(const std::filesystem::path& path, const std::string& text);

}  // namespace varnick
