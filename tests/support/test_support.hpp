#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace varnick::test {

// A fresh folder under the system temporary folder, removed at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void write_text(const std::filesystem::path& p, const std::string& text);
std::string read_text(const std::filesystem::path& p);
// The lines of `text`, without their line breaks; text after the last break
// is a line of its own, an empty end is none.
std::vector<std::string> lines_of(const std::string& text);
// Writes an executable shell script (for fake programs in tests).
void write_script(const std::filesystem::path& p, const std::string& body);

// Folder holding the test helper programs.
std::filesystem::path tools_dir();
std::filesystem::path source_dir();

// True when running under CI (CI=true): a missing tool must fail, not skip.
bool in_ci();

// Path of a real program on PATH, or empty.
std::string which(const std::string& name);

// Waits (up to `seconds`) until `ok` holds, polling (every millisecond at
// first, then every 25 ms); for outside state only.
bool eventually(const std::function<bool()>& ok, double seconds = 30);

// The text of the std::runtime_error that `f` throws, or "<no error>".
std::string error_of(const std::function<void()>& f);

}  // namespace varnick::test

// Skips (outside CI) or fails (in CI) when `prog` is not installed.
#define REQUIRE_TOOL(prog)                                                             \
    do {                                                                               \
        if (::varnick::test::which(prog).empty()) {                                    \
            if (::varnick::test::in_ci()) FAIL() << prog << " is not installed";       \
            GTEST_SKIP() << prog << " is not installed";                               \
        }                                                                              \
    } while (0)
