#pragma once
#include <filesystem>
#include <string>

#include "tests/support/env_guard.hpp"
#include "varnick/config/config.hpp"

namespace varnick::test {

// Points the program's lookup of outside programs at `base`/bin and the
// folders of `path_dirs` (a PATH value) for one scope; both are put back.
class ToolsAt {
public:
    ToolsAt(const std::string& path_dirs, const std::filesystem::path& base)
        : path_("PATH", path_dirs), old_base_(BASE_DIR) {
        BASE_DIR = base;
    }
    ~ToolsAt() { BASE_DIR = old_base_; }
    ToolsAt(const ToolsAt&) = delete;
    ToolsAt& operator=(const ToolsAt&) = delete;

private:
    EnvGuard path_;
    std::filesystem::path old_base_;
};

}  // namespace varnick::test
