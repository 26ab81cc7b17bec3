#include "varnick/cutter/ffmpeg.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "varnick/config/config.hpp"
#include "varnick/json.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;

namespace varnick {

namespace {

const std::vector<std::string> kNvenc = {"-c:v", "h264_nvenc", "-preset", "p5", "-cq", "21", "-b:v", "0"};
const std::vector<std::string> kX264 = {"-c:v", "libx264", "-preset", "veryfast", "-crf", "20"};

std::mutex encoder_mu;
std::optional<std::vector<std::string>> encoder;

}  // namespace

std::string ffmpeg_error_text(const std::string& err, size_t keep) {
    std::string text = make_utf8(trim(err));
    if (text.empty()) return "ffmpeg failed";
    return last_codepoints(text, keep);
}

void run_ffmpeg(const std::vector<std::string>& args, const fs::path& cwd, const std::vector<std::string>& env) {
    std::vector<std::string> argv = ffmpeg_command(find_ffmpeg(), args);
    RunOptions opts;
    opts.cwd = cwd;
    opts.env = env;
    opts.creation_flags = NO_WINDOW;
    RunResult r = run_process(argv, opts);
    if (r.code != 0) throw std::runtime_error(ffmpeg_error_text(r.err));
}

std::string _ffprobe() {
    fs::path ff = find_ffmpeg();
    return (ff.parent_path() / ("ffprobe" + ff.extension().string())).string();
}

ProbeResult probe(const fs::path& path) {
    std::vector<std::string> argv = {_ffprobe(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "stream=width,height:format=duration", "-of", "json", path.string()};
    RunOptions opts;
    opts.creation_flags = NO_WINDOW;
    RunResult r = run_process(argv, opts);
    try {
        Json answer = parse_json(r.out);
        const Json* streams = json_member(answer, "streams");
        const Json stream = streams && streams->is_array() && !streams->empty() ? streams->front() : Json::object();
        const Json& fmt = answer.at("format");
        const Json& dur = fmt.at("duration");
        double duration;
        if (dur.is_string()) {
            std::string t = trim(dur.get<std::string>());
            size_t used = 0;
            duration = std::stod(t, &used);
            if (used != t.size()) throw std::runtime_error("bad duration");
        } else {
            duration = dur.get<double>();
        }
        if (!std::isfinite(duration)) throw std::runtime_error("bad duration");
        auto dim = [&](const char* key, int fallback) {
            const Json* found = json_member(stream, key);
            if (!found) return fallback;
            const Json& v = *found;
            double d = v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>();
            if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<int>::max()) throw std::runtime_error("bad size");
            int n = static_cast<int>(d);
            return n == 0 ? fallback : n;
        };
        ProbeResult out;
        out.duration = duration;
        out.width = dim("width", 1920);
        out.height = dim("height", 1080);
        return out;
    } catch (const std::exception&) {
        return ProbeResult{};
    }
}

bool has_audio_stream(const fs::path& path) {
    try {
        std::vector<std::string> argv = {_ffprobe(), "-v", "error", "-select_streams", "a", "-show_entries",
                                         "stream=index", "-of", "json", "file:" + fs::absolute(path).string()};
        RunOptions opts;
        opts.creation_flags = NO_WINDOW;
        RunResult r = run_process(argv, opts);
        if (r.code != 0) return true;
        Json answer = parse_json(r.out);
        auto streams = answer.find("streams");
        if (streams == answer.end()) return false;  // FFprobe leaves the list out when it is empty
        return !streams->is_array() || !streams->empty();
    } catch (const std::exception&) {
        return true;
    }
}

long long video_packets(const fs::path& path) {
    try {
        std::vector<std::string> argv = {_ffprobe(), "-v", "error", "-select_streams", "v:0", "-count_packets",
                                         "-show_entries", "stream=nb_read_packets", "-of", "json",
                                         "file:" + fs::absolute(path).string()};
        RunOptions opts;
        opts.creation_flags = NO_WINDOW;
        RunResult r = run_process(argv, opts);
        if (r.code != 0) return 0;
        const Json answer = parse_json(r.out);
        const Json* streams = json_member(answer, "streams");
        if (!streams || !streams->is_array() || streams->empty()) return 0;
        const Json* n = json_member(streams->front(), "nb_read_packets");
        if (!n || !n->is_string()) return 0;
        return std::stoll(n->get<std::string>());
    } catch (const std::exception&) {
        return 0;
    }
}

const std::vector<std::string>& video_encoder() {
    std::lock_guard<std::mutex> g(encoder_mu);
    if (encoder) return *encoder;
    bool usable = false;
    try {
        std::vector<std::string> argv = ffmpeg_command(
            find_ffmpeg(), {"-f", "lavfi", "-i", "color=black:s=256x256:d=0.5", "-c:v", "h264_nvenc", "-f", "null", "-"},
            false);
        RunOptions opts;
        opts.timeout = 20;
        opts.creation_flags = NO_WINDOW;
        RunResult r = run_process(argv, opts);
        usable = !r.timed_out && r.code == 0;
    } catch (...) {
        usable = false;
    }
    encoder = usable ? kNvenc : kX264;
    return *encoder;
}

void reset_video_encoder_for_tests() {
    std::lock_guard<std::mutex> g(encoder_mu);
    encoder.reset();
}

}  // namespace varnick
