#include <csignal>
#include <cstdio>
#include <cstring>

#include "varnick/config/config.hpp"

// Start-up (server, engine, window) is not wired in yet: the program prints
// its name and version.
int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is an error to handle, never a reason to die
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::printf("usage: lumaret [-h] [--headless] [--port PORT] [--data DATA]\n");
            return 0;
        }
    }
    std::printf("%s %s\n", varnick::APP_NAME, varnick::APP_VERSION);
    return 0;
}
