// Real-time factor and peak memory of `transcribe` on 60 s of speech, side
// by side with whisper.cpp's own command-line example built from the same
// source tree, running the same model file with the same options (beam size
// 3, word-level segments, voice-activity filter, same thread count).
//
// Models have random weights of the real "base" and "small" dimensions: the
// compute does not depend on the weights. Both sides use the int8 (q8_0)
// CPU form that the program makes from the float16 file.
//
//   bench_speech [--seconds 60] [--sizes base,small] [--threads N] [--rounds 2]
//
// LUMARET_BENCH_TRACE=1 shows the engine's own log and timings of our runs.
//
// Needs: espeak-ng, ffmpeg, the test tool make_whisper_model, the converted
// voice-activity model (built into models/), and the command-line example:
//   cmake --build <build dir> --target whisper-cli
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "varnick/captions/model_cache.hpp"
#include "varnick/captions/quantize.hpp"
#include "varnick/captions/speech.hpp"
#include "varnick/captions/whisper_engine.hpp"
#include "varnick/config/config.hpp"
#include "varnick/util/clock.hpp"
#include "varnick/log.hpp"
#include "varnick/platform/process.hpp"

namespace fs = std::filesystem;
using namespace varnick;
using namespace varnick::bench;

#ifndef LUMARET_WHISPER_CLI
#define LUMARET_WHISPER_CLI ""
#endif

namespace {

// Child: one transcribe call on a fresh process; prints seconds, peak KiB, words.
int child_ours(const std::string& size, const std::string& cache, const std::string& wav, const std::string& vad,
               int threads) {
    if (std::getenv("LUMARET_BENCH_TRACE")) varnick::logger("captions")->set_level(spdlog::level::trace);
    speech::set_model_dir(cache);
    speech::set_vad_model(vad);
    speech::set_engine_factory([threads] { return speech::make_whisper_engine(threads); });
    const double t0 = monotonic_now();
    Transcript t = transcribe(wav, size, "en");
    const double t1 = monotonic_now();
    std::printf("%.3f %ld %zu\n", t1 - t0, self_peak_kb(), t["words"].size());
    return 0;
}

// Child: runs the command-line example once; prints seconds and its peak KiB.
int child_cli(const std::vector<std::string>& argv) {
    const double t0 = monotonic_now();
    RunResult r = run_process(argv);
    const double t1 = monotonic_now();
    if (r.code != 0) {
        std::fprintf(stderr, "%s\n", r.err.c_str());
        return 1;
    }
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    std::printf("%.3f %ld\n", t1 - t0, ru.ru_maxrss);
    return 0;
}

struct Figures {
    double seconds = 1e30;
    long peak_kb = 0;
    double process_seconds = 1e30;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--child-ours" && args.size() == 6)
        return child_ours(args[1], args[2], args[3], args[4], std::stoi(args[5]));
    if (!args.empty() && args[0] == "--child-cli") return child_cli({args.begin() + 1, args.end()});

    double seconds = 60;
    std::vector<std::string> sizes = {"base", "small"};
    int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    int rounds = 2;
    if (args.size() % 2 != 0)
        die("usage: bench_speech [--seconds S] [--sizes base,small] [--threads N] [--rounds R]");
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--seconds") seconds = std::stod(args[i + 1]);
        else if (args[i] == "--threads") threads = std::stoi(args[i + 1]);
        else if (args[i] == "--rounds") rounds = std::stoi(args[i + 1]);
        else if (args[i] == "--sizes") {
            sizes.clear();
            std::stringstream ss(args[i + 1]);
            for (std::string s; std::getline(ss, s, ',');) sizes.push_back(s);
        } else die("unknown option " + args[i]);
    }

    const fs::path self = fs::canonical("/proc/self/exe");
    const fs::path build = self.parent_path().parent_path();
    const fs::path writer = build / "tests" / "make_whisper_model";
    const fs::path vad = build / "models" / "ggml-silero-vad.bin";
    const fs::path cli = LUMARET_WHISPER_CLI;
    if (!fs::exists(writer)) die("missing " + writer.string() + " (build the tests)");
    if (!fs::exists(vad)) die("missing " + vad.string() + " (run scripts/deps, then build)");
    if (cli.empty() || !fs::exists(cli))
        die("missing whisper-cli; build it with: cmake --build " + build.string() + " --target whisper-cli");

    const fs::path work = fs::temp_directory_path() / ("lumaret-bench-speech-" + std::to_string(getpid()));
    fs::create_directories(work);
    // 60 s of speech: espeak-ng sentences repeated, 16 kHz mono.
    const fs::path raw = work / "raw.wav", wav = work / "speech.wav";
    must({"espeak-ng", "-w", raw.string(),
          "The quick brown fox jumps over the lazy dog. Hello world, this is a test of speech recognition. "
          "Pack my box with five dozen liquor jugs, and then take a short pause before the next sentence."});
    must({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-stream_loop", "-1", "-i", raw.string(), "-t",
          std::to_string(seconds), "-ac", "1", "-ar", "16000", wav.string()});

    std::printf("speech recognition, %.0f s of espeak-ng speech, %d threads, best of %d rounds\n", seconds, threads,
                rounds);
    std::printf("%-6s | %-28s | %-28s | %s\n", "model", "ours: RTF / peak MiB", "whisper-cli: RTF / peak MiB",
                "ratio (time, memory)");
    for (const std::string& size : sizes) {
        const fs::path cache = work / ("cache-" + size);
        fs::create_directories(cache);
        const fs::path f16 = cache / ("ggml-" + size + ".bin");
        const fs::path q8 = cache / ("ggml-" + size + "-q8_0.bin");
        must({writer.string(), f16.string(), size});
        speech::quantize_model(f16, q8);

        Figures ours, theirs;
        for (int round = 0; round < rounds; ++round) {
            double t0 = monotonic_now();
            RunResult r = run_process(
                {self.string(), "--child-ours", size, cache.string(), wav.string(), vad.string(), std::to_string(threads)});
            double t1 = monotonic_now();
            if (r.code != 0) die("our run failed: " + r.err);
            double s = 0;
            long kb = 0;
            size_t words = 0;
            std::sscanf(r.out.c_str(), "%lf %ld %zu", &s, &kb, &words);
            ours.seconds = std::min(ours.seconds, s);
            ours.process_seconds = std::min(ours.process_seconds, t1 - t0);
            ours.peak_kb = std::max(ours.peak_kb, kb);

            r = run_process({self.string(), "--child-cli", cli.string(), "-m", q8.string(), "-f", wav.string(), "-l",
                             "en", "-bs", "3", "-ml", "1", "-sow", "--vad", "-vm", vad.string(), "-t",
                             std::to_string(threads), "-np"});
            if (r.code != 0) die("whisper-cli failed: " + r.err);
            std::sscanf(r.out.c_str(), "%lf %ld", &s, &kb);
            theirs.process_seconds = std::min(theirs.process_seconds, s);
            theirs.peak_kb = std::max(theirs.peak_kb, kb);
        }
        // Whole processes against each other (model load included on both
        // sides); the transcribe call alone is shown in brackets.
        const double rtf_ours = ours.process_seconds / seconds, rtf_cli = theirs.process_seconds / seconds;
        std::printf("%-6s | %6.3f (%5.3f) / %7.1f     | %6.3f / %7.1f              | %5.3f, %5.3f\n", size.c_str(),
                    rtf_ours, ours.seconds / seconds, static_cast<double>(ours.peak_kb) / 1024.0, rtf_cli,
                    static_cast<double>(theirs.peak_kb) / 1024.0, rtf_ours / rtf_cli,
                    static_cast<double>(ours.peak_kb) / static_cast<double>(theirs.peak_kb));
        std::fflush(stdout);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
