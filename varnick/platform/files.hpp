#pragma once
// Folder walks shared by everything that tidies the data folder.
#include <filesystem>
#include <string>
#include <vector>

namespace varnick {

// Names directly inside `dir`, in listing order, without "." and "..".
// A folder that is missing, not a folder, or refused (EACCES, EPERM) gives
// nothing; any other failure throws std::runtime_error.
std::vector<std::string> list_names(const std::filesystem::path& dir);

// Deletes `path` with everything under it, going on past every failure.
// Links are removed as links, never followed, also when `path` itself is
// one. True when nothing is left.
bool remove_tree(const std::filesystem::path& path);

// Removes a file when it goes out of scope, however the scope ends (a file
// already gone is no error); release() keeps it.
class RemoveOnExit {
public:
    explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
    ~RemoveOnExit() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove(path_, ec);
    }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    void release() { path_.clear(); }

private:
    std::filesystem::path path_;
};

}  // namespace varnick
