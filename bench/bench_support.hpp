#pragma once
// Shared pieces of the Google Benchmark programs: their main, and media made
// once with FFmpeg for them to read; and of the stand-alone measuring
// programs: ending with a message, running a step that must work, the peak
// memory.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "varnick/config/config.hpp"
#include "varnick/platform/process.hpp"

namespace varnick::bench {

// The main of a benchmark program: the outside programs come from PATH
// (BASE_DIR is empty, so there is no program folder with a bin/), then the
// benchmarks chosen on the command line run.
inline int run_benchmarks(int argc, char** argv) {
    BASE_DIR = std::filesystem::path();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Prints "<program>: `msg`" to stderr and ends the program with status 1.
[[noreturn]] inline void die(const std::string& msg) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, msg.c_str());
    std::exit(1);
}

// Runs `argv`; dies with its error output when it fails.
inline void must(const std::vector<std::string>& argv) {
    RunResult r = run_process(argv);
    if (r.code != 0) die(argv[0] + " failed: " + r.err);
}

// The peak resident memory of this process so far, in KiB.
inline long self_peak_kb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// The resident memory (VmRSS) of process `pid`, this process when 0, in
// KiB; -1 once it has gone.
inline long rss_kb(pid_t pid = 0) {
    std::ifstream f(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// A file `name` that FFmpeg makes from `args` (after "-hide_banner -loglevel
// error -y"; the output path follows them) in a fresh temporary folder, which
// is removed at destruction. `ok` says whether it was made; `why` what went
// wrong when FFmpeg could not be found or failed.
struct MadeMedia {
    std::filesystem::path dir, file;
    std::string ffmpeg;
    bool ok = false;
    std::string why;

    MadeMedia(const std::string& name, const std::vector<std::string>& args, double timeout) {
        try {
            ffmpeg = find_ffmpeg();
        } catch (const std::exception& e) {
            why = e.what();
            return;
        }
        std::string tmpl = (std::filesystem::temp_directory_path() / "lumaret-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return;
        dir = tmpl;
        file = dir / name;
        std::vector<std::string> argv = {ffmpeg, "-hide_banner", "-loglevel", "error", "-y"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(file.string());
        RunOptions o;
        o.timeout = timeout;
        RunResult r = run_process(argv, o);
        ok = r.code == 0;
        if (!ok) why = r.err;
    }
    ~MadeMedia() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    MadeMedia(const MadeMedia&) = delete;
    MadeMedia& operator=(const MadeMedia&) = delete;
};

}  // namespace varnick::bench
