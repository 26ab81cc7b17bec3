#pragma once

namespace varnick {

// The program: reads the command line, fixes the data folders, starts the
// log, the engine and the web API on 127.0.0.1, then runs the window (or,
// with --headless, waits for Ctrl+C or SIGTERM), and stops the channels.
// Returns the exit status (0; 2 for a bad command line; 1 when start-up or
// the window fails, with the reason on standard error only).
int run_program(int argc, char** argv);

}  // namespace varnick
