#pragma once
// Shared pieces of the Google Benchmark programs: their main, and media made
// once with FFmpeg for them to read.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <exception>
#include <filesystem>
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
