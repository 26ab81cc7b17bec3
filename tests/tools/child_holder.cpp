// Starts children the way the program does and then holds them, so that a
// test can end this process and see what becomes of them.
//
//   child_holder MODE FOLDER
// Starts the watcher of the children's groups as the program does, then a shell that starts a grandchild in its group (their pids go to
// FOLDER/tied, grandchild first), and a detached child meant to outlive the
// program (its pid goes to FOLDER/detached). Prints "ready" once all three
// run. MODE "end" then ends the children as the program does on its way out
// and prints "ended"; MODE "hold" does nothing more. Either way it then
// waits until it is killed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "varnick/platform/process.hpp"

using namespace varnick;
namespace fs = std::filesystem;

namespace {

size_t lines_in(const fs::path& p) {
    std::ifstream in(p);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: child_holder end|hold FOLDER\n");
        return 2;
    }
    const std::string mode = argv[1];
    const fs::path folder = argv[2];
    const std::string tied = (folder / "tied").string(), detached = (folder / "detached").string();
    start_child_watcher();
    SpawnOptions so;
    so.out = StdStream::Null;
    so.err = StdStream::Null;
    Child child({"/bin/sh", "-c", "sleep 600 & echo $! >> '" + tied + "'; echo $$ >> '" + tied + "'; wait"}, so);
    spawn_detached({"/bin/sh", "-c", "echo $$ >> '" + detached + "'; exec sleep 600"});
    while (lines_in(tied) < 2 || lines_in(detached) < 1) ::usleep(10000);
    std::printf("ready\n");
    std::fflush(stdout);
    if (mode == "end") {
        end_children();
        std::printf("ended\n");
        std::fflush(stdout);
    }
    for (;;) ::pause();
}
