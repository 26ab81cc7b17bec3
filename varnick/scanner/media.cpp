#include "varnick/scanner/media.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "varnick/config/config.hpp"
#include "varnick/cutter/ffmpeg.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;

namespace varnick {

std::string file_input(const fs::path& path) { return "file:" + fs::absolute(path).lexically_normal().string(); }

void _run_ffmpeg(const std::vector<std::string>& args, const fs::path& cwd, double timeout, const StopSignal* stop) {
    RunOptions opts;
    opts.cwd = cwd;
    opts.timeout = timeout;
    opts.capture_out = false;
    opts.creation_flags = NO_WINDOW;
    opts.stop = stop;
    RunResult r = run_process(ffmpeg_command(find_ffmpeg(), args), opts);
    if (r.stopped) throw Stopped();
    if (r.timed_out) throw std::runtime_error("ffmpeg timed out");
    if (r.code == 0) return;
    throw std::runtime_error(ffmpeg_error_text(r.err, 500));
}

double _probe(const fs::path& path, double timeout, const StopSignal* stop) {
    std::vector<std::string> argv = {_ffprobe(), "-v", "error", "-show_entries", "format=duration",
                                     "-of", "default=nw=1:nk=1", file_input(path)};
    RunOptions opts;
    opts.timeout = timeout;
    opts.creation_flags = NO_WINDOW;
    opts.stop = stop;
    RunResult r = run_process(argv, opts);
    if (r.stopped) throw Stopped();
    if (r.timed_out) return 0.0;
    const std::string text = trim(r.out);
    if (text.empty()) return 0.0;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v)) return 0.0;
    return v;
}

std::optional<bool> has_picture(const fs::path& path, const StopSignal* stop) {
    RunResult r;
    try {
        std::vector<std::string> argv = {_ffprobe(), "-v", "error", "-select_streams", "v",
                                         "-show_entries", "stream=index", "-of", "csv=p=0", file_input(path)};
        RunOptions opts;
        opts.timeout = PROBE_SECONDS;
        opts.creation_flags = NO_WINDOW;
        opts.stop = stop;
        r = run_process(argv, opts);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (r.stopped) throw Stopped();
    if (r.timed_out || r.code != 0) return std::nullopt;
    return !trim(r.out).empty();
}

std::vector<std::string> section_audio_args(const fs::path& path, double start, double end, const fs::path& wav) {
    std::vector<std::string> args = {"-ss", fixed(start, 2)};
    if (end > 0) {
        args.push_back("-to");
        args.push_back(fixed(end, 2));
    }
    args.insert(args.end(), {"-i", file_input(path), "-vn", "-ac", "1", "-ar", "16000", fs::absolute(wav).string()});
    return args;
}

std::vector<std::string> download_audio_args(const fs::path& src, const fs::path& wav) {
    return {"-i", file_input(src), "-vn", "-ac", "1", "-ar", "16000", fs::absolute(wav).string()};
}

}  // namespace varnick
