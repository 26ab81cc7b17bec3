#include "tests/support/test_support.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "varnick/platform/process.hpp"

namespace fs = std::filesystem;

namespace varnick::test {

namespace {
// As in the program: writing to a closed pipe fails with EPIPE instead of
// ending the process.
const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();
}  // namespace

// ThreadSanitizer builds: cpp-httplib comes as a shared library built without
// it, so the guarded first use of its function-local statics (such as its set
// of method names) is invisible to the checker, and two workers reading them
// look like a race. Memory calls made from inside that library are not checked.
// (Here, in the file every test links, so that each test program has it.)
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "lumaret-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void write_text(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        if (j == std::string::npos) j = text.size();
        out.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

void write_script(const fs::path& p, const std::string& body) {
    write_text(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

fs::path tools_dir() { return LUMARET_TEST_TOOLS_DIR; }
fs::path source_dir() { return LUMARET_SOURCE_DIR; }

bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

bool eventually(const std::function<bool()>& ok, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Quick looks first, so that a state that comes at once is seen at once;
    // then one every 25 ms.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (ok()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(25));
    }
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

std::string which(const std::string& name) {
    auto p = find_executable(name);
    return p ? p->string() : std::string();
}

}  // namespace varnick::test
