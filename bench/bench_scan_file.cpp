// A whole scan of a one-hour video file with speech recognition off, as the
// scanner thread runs it (probe, FFmpeg's audio conversion, the WAV read in
// blocks with its loudness, scoring and picking, clip records), timed per
// step and with its peak memory, against the plain FFmpeg conversion the
// scan runs, in the same invocation. Targets: the whole scan within 30 s,
// the program's peak memory within 300 MB.
//
// Then, when the speech pieces are there: how long a clip's captions wait
// for the process-wide recognition lock while a scan transcribes.
//
//   bench_scan_file [--minutes 60] [--speech-seconds 300]   (0: no speech part)
//
// The file is made at start with FFmpeg (640x360 at 10 fps, pink noise with
// a loud burst every ten minutes). Each measured part runs in a child
// process of its own, so its peak memory is its own.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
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
#include "varnick/config/settings.hpp"
#include "varnick/cutter/clip_store.hpp"
#include "varnick/log.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/scanner/media.hpp"
#include "varnick/scanner/scan_manager.hpp"
#include "varnick/util/clock.hpp"

namespace fs = std::filesystem;
using namespace varnick;
using namespace varnick::bench;

namespace {

long children_peak_kb() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_maxrss;
}

// Child: one file scan with transcription off in the data folder `data`.
// Prints "step seconds" lines (time from the step's start to the next
// step), then "total S", "peak KiB", "ffmpeg_peak KiB", "moments N".
int child_scan(const fs::path& data, const fs::path& file) {
    set_log_to_stderr(false);
    set_data_dir(data);
    fs::create_directories(SCAN_DIR);
    fs::create_directories(CLIP_DIR);
    auto settings = std::make_shared<Settings>(data / "settings.json");
    auto store = std::make_shared<ClipStore>();
    std::mutex mu;
    std::vector<std::pair<std::string, double>> marks;  // step, time first seen
    ScanHooks hooks;
    hooks.on_save = [&](const Json& job) {
        std::lock_guard<std::mutex> g(mu);
        std::string step = job["step"].get<std::string>();
        if (marks.empty() || marks.back().first != step) marks.emplace_back(step, monotonic_now());
    };
    size_t submitted = 0;
    auto manager = std::make_shared<ScanManager>(
        settings, store, [&](const std::string&, const std::string&, const Json&) { ++submitted; }, hooks);
    ScanRequest rq;
    rq.path = file.string();
    rq.transcribe = false;
    const double t0 = monotonic_now();
    const std::string sid = manager->create(rq)["id"].get<std::string>();
    manager->run_next();
    const double t1 = monotonic_now();
    Json job = *manager->get(sid);
    if (job["status"] != "done") die("the scan failed: " + job["error"].get<std::string>());
    for (size_t i = 0; i + 1 < marks.size(); ++i)
        std::printf("step %s|%.3f\n", marks[i].first.c_str(), marks[i + 1].second - marks[i].second);
    std::printf("total %.3f\npeak %ld\nffmpeg_peak %ld\nmoments %zu\nclips %zu\n", t1 - t0, self_peak_kb(),
                children_peak_kb(), job["moments"].size(), submitted);
    return 0;
}

// Child: the plain FFmpeg command the scan runs; prints seconds and its peak.
int child_ffmpeg(const fs::path& file, const fs::path& wav) {
    const double duration = _probe(file);
    const double t0 = monotonic_now();
    _run_ffmpeg(section_audio_args(file, 0, duration, wav));
    const double t1 = monotonic_now();
    std::printf("%.3f %ld\n", t1 - t0, children_peak_kb());
    return 0;
}

// Child: a scan's transcription of `long_wav` ("base") on one thread, and,
// `delay` seconds after it began, a clip's captions of `clip_wav` ("small")
// on another. The clip cannot start before the scan's recognition ends, so
// its wait is the time from its request to the scan's end. Prints the
// scan's seconds, the clip's wait and the clip's whole time.
int child_wait(const fs::path& cache, const fs::path& vad, const fs::path& long_wav, const fs::path& clip_wav,
               double delay, int threads) {
    set_log_to_stderr(false);
    speech::set_model_dir(cache);
    speech::set_vad_model(vad);
    speech::set_engine_factory([threads] { return speech::make_whisper_engine(threads); });
    // Models loaded first, so the figures hold recognition only.
    transcribe(clip_wav.string(), "base", "en");
    transcribe(clip_wav.string(), "small", "en");
    double scan_end = 0;
    const double start = monotonic_now();
    std::thread scan([&] {
        transcribe(long_wav.string(), "base", "en");
        scan_end = monotonic_now();
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    const double asked = monotonic_now();
    transcribe(clip_wav.string(), "small", "en");
    const double clip_end = monotonic_now();
    scan.join();
    std::printf("%.3f %.3f %.3f\n", scan_end - start, std::max(0.0, scan_end - asked), clip_end - asked);
    return 0;
}

std::map<std::string, std::string> parse_lines(const std::string& out) {
    std::map<std::string, std::string> m;
    std::stringstream ss(out);
    for (std::string line; std::getline(ss, line);) {
        auto sp = line.find(' ');
        if (sp != std::string::npos) m[line.substr(0, sp)] += line.substr(sp + 1) + "\n";
    }
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "--child-scan") return child_scan(args[1], args[2]);
    if (args.size() == 3 && args[0] == "--child-ffmpeg") return child_ffmpeg(args[1], args[2]);
    if (args.size() == 7 && args[0] == "--child-wait")
        return child_wait(args[1], args[2], args[3], args[4], std::stod(args[5]), std::stoi(args[6]));

    int minutes = 60;
    double speech_seconds = 300;
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--minutes") minutes = std::stoi(args[i + 1]);
        else if (args[i] == "--speech-seconds") speech_seconds = std::stod(args[i + 1]);
        else die("usage: bench_scan_file [--minutes M] [--speech-seconds S]");
    }
    const fs::path self = fs::canonical("/proc/self/exe");
    const fs::path work = fs::temp_directory_path() / ("lumaret-bench-scan-file-" + std::to_string(getpid()));
    fs::create_directories(work);
    const fs::path file = work / "hour.mp4";
    const std::string secs = std::to_string(minutes * 60);
    std::string vol = "1";
    for (int m = 5; m < minutes; m += 10)
        vol += "+24*between(t," + std::to_string(m * 60) + "," + std::to_string(m * 60 + 3) + ")";
    std::printf("making a %d-minute test video...\n", minutes);
    std::fflush(stdout);
    must({find_ffmpeg(), "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
          "testsrc2=s=640x360:r=10:d=" + secs, "-f", "lavfi", "-i",
          "anoisesrc=c=pink:r=48000:a=0.03:seed=3:d=" + secs, "-filter_complex",
          "[1]volume='" + vol + "':eval=frame[a]", "-map", "0:v", "-map", "[a]", "-c:v", "libx264", "-preset",
          "ultrafast", "-g", "50", "-c:a", "aac", "-b:a", "128k", "-shortest", file.string()});
    std::printf("file: %.1f MiB\n\n", static_cast<double>(fs::file_size(file)) / (1 << 20));

    // Plain FFmpeg conversion, then the whole scan; twice each, alternating,
    // best of two.
    double ff_best = 1e30, scan_best = 1e30;
    long ff_peak = 0;
    std::map<std::string, std::string> best;
    for (int round = 0; round < 2; ++round) {
        RunResult r = run_process({self.string(), "--child-ffmpeg", file.string(), (work / "plain.wav").string()});
        if (r.code != 0) die("plain ffmpeg run failed: " + r.err);
        double s = 0;
        long kb = 0;
        std::sscanf(r.out.c_str(), "%lf %ld", &s, &kb);
        ff_best = std::min(ff_best, s);
        ff_peak = std::max(ff_peak, kb);
        fs::remove(work / "plain.wav");

        const fs::path data = work / ("data" + std::to_string(round));
        r = run_process({self.string(), "--child-scan", data.string(), file.string()});
        if (r.code != 0) die("scan run failed: " + r.err);
        auto m = parse_lines(r.out);
        double total = std::stod(m["total"]);
        if (total < scan_best) {
            scan_best = total;
            best = m;
        }
        fs::remove_all(data);
    }
    std::printf("scan of %d minutes, transcription off (best of 2), by step shown to the user:\n", minutes);
    const std::map<std::string, std::string> what = {
        {"Reading video info", "probe, section"},
        {"Getting the audio", "FFmpeg conversion, WAV read and loudness"},
        {"Listening for loud moments", "loudness score"},
        {"Picking the best moments", "scores, picking"},
        {"Making clips", "WAV removed, clip records"},
    };
    std::stringstream steps(best["step"]);
    for (std::string line; std::getline(steps, line);) {
        auto bar = line.find('|');
        const std::string step = line.substr(0, bar);
        auto w = what.find(step);
        std::printf("  %-28s %8.3f s   %s\n", step.c_str(), std::stod(line.substr(bar + 1)),
                    w == what.end() ? "" : w->second.c_str());
    }
    const double peak_mb = std::stod(best["peak"]) / 1024.0;
    std::printf("  %-28s %8.3f s   (target 30 s: %s)\n", "whole scan", scan_best, scan_best <= 30 ? "met" : "NOT met");
    std::printf("  %-28s %8.1f MiB (target 300 MB: %s)\n", "peak memory, program", peak_mb,
                peak_mb * 1.048576 <= 300 ? "met" : "NOT met");
    std::printf("  %-28s %8.1f MiB\n", "peak memory, its FFmpeg", std::stod(best["ffmpeg_peak"]) / 1024.0);
    std::printf("  moments %s", best["moments"].c_str());
    std::printf("plain FFmpeg conversion: %.3f s, peak %.1f MiB; scan / plain conversion: %.2f\n\n", ff_best,
                static_cast<double>(ff_peak) / 1024.0, scan_best / ff_best);
    std::fflush(stdout);

    // The recognition lock: needs the test tool that writes random-weight
    // models and the voice-activity model of the build.
    const fs::path build = self.parent_path().parent_path();
    const fs::path writer = build / "tests" / "make_whisper_model";
    const fs::path vad = build / "models" / "ggml-silero-vad.bin";
    if (speech_seconds <= 0) {
        std::printf("speech lock: skipped (--speech-seconds 0)\n");
    } else if (!fs::exists(writer) || !fs::exists(vad) ||
               !find_executable("espeak-ng")) {
        std::printf("speech lock: skipped (needs %s, %s and espeak-ng)\n", writer.c_str(), vad.c_str());
    } else {
        const fs::path cache = work / "models";
        fs::create_directories(cache);
        for (const char* size : {"base", "small"}) {
            const fs::path f16 = cache / (std::string("ggml-") + size + ".bin");
            must({writer.string(), f16.string(), size});
            speech::quantize_model(f16, cache / (std::string("ggml-") + size + "-q8_0.bin"));
        }
        const fs::path raw = work / "raw.wav", long_wav = work / "scan.wav", clip_wav = work / "clip.wav";
        must({"espeak-ng", "-w", raw.string(),
              "The quick brown fox jumps over the lazy dog. Hello world, this is a test of speech recognition. "
              "Pack my box with five dozen liquor jugs, and then take a short pause before the next sentence."});
        must({find_ffmpeg(), "-hide_banner", "-loglevel", "error", "-y", "-stream_loop", "-1", "-i", raw.string(),
              "-t", std::to_string(speech_seconds), "-ac", "1", "-ar", "16000", long_wav.string()});
        must({find_ffmpeg(), "-hide_banner", "-loglevel", "error", "-y", "-stream_loop", "-1", "-i", raw.string(),
              "-t", "45", "-ac", "1", "-ar", "16000", clip_wav.string()});
        const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
        RunResult r = run_process({self.string(), "--child-wait", cache.string(), vad.string(), long_wav.string(),
                                   clip_wav.string(), "2", std::to_string(threads)});
        if (r.code != 0) die("speech lock run failed: " + r.err);
        double scan_s = 0, wait_s = 0, clip_s = 0;
        std::sscanf(r.out.c_str(), "%lf %lf %lf", &scan_s, &wait_s, &clip_s);
        const double rtf = scan_s / speech_seconds;
        std::printf("speech lock (random-weight models of the real sizes, %d threads; the decoding of random\n"
                    "weights makes these figures indicative only):\n",
                    threads);
        std::printf("  scan transcription of %.0f s (\"base\"): %.1f s, real-time factor %.3f\n", speech_seconds, scan_s,
                    rtf);
        std::printf("  a 45 s clip's captions (\"small\") asked 2 s into it: waited %.1f s for the lock, done after "
                    "%.1f s\n",
                    wait_s, clip_s);
        std::printf("  a clip asked at the start of a scan's recognition waits about %.0f s per hour of scanned "
                    "audio\n",
                    rtf * 3600);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
