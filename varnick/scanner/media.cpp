/*
 * Builds FFmpeg and FFprobe command lines, runs them as child processes and turns what they print
 * into values a scan can use. The argument builders only describe a conversion; _run_ffmpeg
 * carries it out. The two probes differ in how they report trouble: _probe folds it into 0.0,
 * probe_streams into a result state. After a run, the stop flag is looked at before the timeout,
 * exit code or output, so a stopped run surfaces as Stopped and not as a failure.
 */
#include "varnick/scanner/media.hpp"

#include <algorithm>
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

// Normalising works on the text alone, so "/a/../b.mp4" becomes "file:/b.mp4". probe_streams needs
// this exact string again to strip it from FFprobe's message.
std::string file_input(const fs::path& path) { return "file:" + fs::absolute(path).lexically_normal().string(); }

void _run_ffmpeg(const std::vector<std::string>& args, const fs::path& cwd, double timeout, const StopSignal* stop) {
    RunOptions opts;
    opts.cwd = cwd;
    opts.timeout = timeout;
    // The sound goes to the file named in `args`; the message of a failed run is taken from the
    // error output.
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
    // The exit code is not looked at: the printed text alone decides.
    const std::string text = trim(r.out);
    if (text.empty()) return 0.0;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The whole text must be one finite number: "12.5" gives 12.5, while "N/A" stops strtod at its
    // first character and gives 0.0.
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v)) return 0.0;
    return v;
}

SourceStreams streams_of(const Json& answer) {
    SourceStreams out;
    const Json* streams = json_member(answer, "streams");
    if (!streams || !streams->is_array()) return out;
    int index = 0;  // among the sound streams
    // Below the lowest score, so a track with no channel count (score 0) can still be chosen.
    int64_t best = -1;
    for (const Json& st : *streams) {
        const std::string type = json_value(st, "codec_type", "");
        const Json* disposition = json_member(st, "disposition");
        const auto flag = [&](const char* key) {
            return disposition && json_value<int64_t>(*disposition, key, 0) != 0;
        };
        if (type == "video") {
            // One real video stream is enough; cover art before or after it changes nothing.
            out.picture = out.picture || !flag("attached_pic");
        } else if (type == "audio") {
            // FFmpeg's own choice: a track marked default before any other,
            // then the most channels; the first of equals.
            const int64_t score =
                std::max<int64_t>(0, json_value<int64_t>(st, "channels", 0)) + (flag("default") ? 5000000 : 0);
            // Strictly greater keeps the first of equals. A default stereo track scores 5000002
            // and beats an unmarked one with 6 channels, which scores 6.
            if (score > best) {
                best = score;
                out.sound = index;
            }
            ++index;
        }
    }
    return out;
}

StreamsProbe probe_streams(const fs::path& path, const StopSignal* stop) {
    StreamsProbe out;
    const std::string input = file_input(path);
    RunResult r;
    try {
        std::vector<std::string> argv = {_ffprobe(), "-v", "error", "-show_entries",
                                         "stream=codec_type,channels:stream_disposition=default,attached_pic",
                                         "-of", "json", input};
        RunOptions opts;
        opts.timeout = PROBE_SECONDS;
        opts.creation_flags = NO_WINDOW;
        opts.stop = stop;
        r = run_process(argv, opts);
    } catch (const std::exception&) {
        return out;
    }
    // Thrown outside the try block, so its handler cannot turn a stop into an Unknown result.
    if (r.stopped) throw Stopped();
    if (r.timed_out) return out;
    if (r.code != 0) {
        // FFprobe names the input first: "file:/…/x.mp4: Invalid data found…".
        std::string line = trim(r.err);
        if (size_t nl = line.find_last_of('\n'); nl != std::string::npos) line = trim(line.substr(nl + 1));
        if (line.rfind(input + ": ", 0) == 0) line.erase(0, input.size() + 2);
        out.result = StreamsProbe::Result::Unreadable;
        out.detail = cut_codepoints(make_utf8(line), 200);
        return out;
    }
    try {
        // An answer that cannot be parsed leaves the result Unknown, as Known is set only after
        // this succeeds.
        out.streams = streams_of(parse_json(r.out));
    } catch (const std::exception&) {
        return out;
    }
    out.result = StreamsProbe::Result::Known;
    return out;
}

std::vector<std::string> section_audio_args(const fs::path& path, double start, double end, const fs::path& wav,
                                            std::optional<int> sound) {
    // Placed before "-i", both times are positions in the input: 90 and 150 give 60 seconds of
    // audio.
    std::vector<std::string> args = {"-ss", fixed(start, 2)};
    if (end > 0) {
        args.push_back("-to");
        args.push_back(fixed(end, 2));
    }
    args.insert(args.end(), {"-i", file_input(path)});
    // "-map" is an output option, so it has to follow the input.
    if (sound) args.insert(args.end(), {"-map", "0:a:" + std::to_string(*sound)});
    args.insert(args.end(), {"-vn", "-ac", "1", "-ar", "16000", fs::absolute(wav).string()});
    return args;
}

// No times are given: a section is asked for in the download itself, and seeking here would cut
// twice.
std::vector<std::string> download_audio_args(const fs::path& src, const fs::path& wav) {
    return {"-i", file_input(src), "-vn", "-ac", "1", "-ar", "16000", fs::absolute(wav).string()};
}

}  // namespace varnick
