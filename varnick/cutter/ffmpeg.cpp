/*
 * Runs FFmpeg and FFprobe as child processes and turns what they print into sizes, times, codec
 * names and counts. Apart from probe, which starts FFprobe itself, the queries go through
 * ffprobe_answer, which gives parsed JSON or nothing. Small readers then pick out fields and treat
 * a missing or malformed value as absent, so a failure ends in an empty or default result, while
 * Stopped is passed on to the caller. Shared between threads are the cached encoder choice,
 * guarded by a mutex, and the atomic time limit of FFprobe runs.
 */
#include "varnick/cutter/ffmpeg.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

// Guards `encoder`. It is held during the test encode too, so callers arriving together wait for
// one result instead of each running a test.
std::mutex encoder_mu;
// Empty until the first video_encoder call, then a copy of one of the two lists above.
std::optional<std::vector<std::string>> encoder;

// A negative value means no override, so FFPROBE_SECONDS applies; zero counts as an override.
std::atomic<double> ffprobe_limit{-1.0};

// The options of every FFprobe run.
RunOptions ffprobe_options(const StopSignal* stop) {
    RunOptions opts;
    opts.creation_flags = NO_WINDOW;
    const double limit = ffprobe_limit.load();
    opts.timeout = limit < 0 ? FFPROBE_SECONDS : limit;
    opts.stop = stop;
    return opts;
}

// Runs FFprobe; a run ended by `stop` throws Stopped.
RunResult run_ffprobe(const std::vector<std::string>& argv, const StopSignal* stop) {
    RunResult r = run_process(argv, ffprobe_options(stop));
    // A run that hit the time limit does not throw here: the caller has to look at timed_out.
    if (r.stopped) throw Stopped();
    return r;
}

}  // namespace

std::string ffmpeg_error_text(const std::string& err, size_t keep) {
    // Trimming comes before the empty test, so output of nothing but white space also ends as
    // "ffmpeg failed".
    std::string text = make_utf8(trim(err));
    if (text.empty()) return "ffmpeg failed";
    return last_codepoints(text, keep);
}

std::string run_ffmpeg(const std::vector<std::string>& args, const fs::path& cwd,
                       const std::vector<std::string>& env, const StopSignal* stop) {
    std::vector<std::string> argv = ffmpeg_command(find_ffmpeg(), args);
    RunOptions opts;
    opts.cwd = cwd;
    opts.env = env;
    opts.creation_flags = NO_WINDOW;
    opts.stop = stop;
    RunResult r = run_process(argv, opts);
    if (r.stopped) throw Stopped();
    if (r.code != 0) throw std::runtime_error(ffmpeg_error_text(r.err));
    // The move is needed because a member of a local object is not moved by itself on return; the
    // whole output would be copied.
    return std::move(r.out);
}

std::string _ffprobe() {
    fs::path ff = find_ffmpeg();
    // "/usr/bin/ffmpeg" gives "/usr/bin/ffprobe", and an "ffmpeg.exe" gives "ffprobe.exe" in the
    // same folder.
    return (ff.parent_path() / ("ffprobe" + ff.extension().string())).string();
}

ProbeResult probe(const fs::path& path, const StopSignal* stop) {
    std::vector<std::string> argv = {_ffprobe(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "stream=width,height,sample_aspect_ratio:stream_side_data=rotation:format=duration",
                                     "-of", "json", path.string()};
    RunResult r = run_ffprobe(argv, stop);
    // The exit code is not looked at: probe_answer decides by whether the output holds a readable
    // duration. An exception from starting the program goes to the caller, unlike in
    // ffprobe_answer.
    if (r.timed_out) return ProbeResult{};
    return probe_answer(r.out);
}

ProbeResult probe_answer(const std::string& out) {
    // The answer counts as a whole: one missing or unreadable duration or size throws, and the
    // handler below gives the defaults for all three values.
    try {
        Json answer = parse_json(out);
        const Json* streams = json_member(answer, "streams");
        // Without a video stream an empty object stands in, so a sound file keeps its duration and
        // gets the default size.
        const Json stream = streams && streams->is_array() && !streams->empty() ? streams->front() : Json::object();
        const Json& fmt = answer.at("format");
        const Json& dur = fmt.at("duration");
        double duration;
        if (dur.is_string()) {
            std::string t = trim(dur.get<std::string>());
            size_t used = 0;
            duration = std::stod(t, &used);
            // stod stops quietly at the first character it cannot use: "12.5abc" would pass as
            // 12.5, but 4 characters used out of 7 give it away.
            if (used != t.size()) throw std::runtime_error("bad duration");
        } else {
            duration = dur.get<double>();
        }
        // stod also accepts "nan" and "inf", which would spoil later arithmetic.
        if (!std::isfinite(duration)) throw std::runtime_error("bad duration");
        auto dim = [&](const char* key, int fallback) {
            const Json* found = json_member(stream, key);
            if (!found) return fallback;
            const Json& v = *found;
            double d = v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>();
            // This must come before the cast, because converting a double that does not fit an int
            // is undefined behaviour.
            if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<int>::max()) throw std::runtime_error("bad size");
            int n = static_cast<int>(d);
            return n == 0 ? fallback : n;
        };
        PictureShape shape = picture_shape(stream);
        // These replace the sizes picture_shape has just read. The difference is in bad input:
        // picture_shape turns an unreadable width into 0, while dim throws and so discards the
        // whole answer.
        shape.width = dim("width", 0);
        shape.height = dim("height", 0);
        const auto [w, h] = displayed_size(shape);
        ProbeResult out;
        out.duration = duration;
        // Each side falls back by itself, after any turn: a stored 0x720 at 90 degrees is
        // displayed as 720x0 and ends as 720x1080.
        out.width = w == 0 ? 1920 : w;
        out.height = h == 0 ? 1080 : h;
        return out;
    } catch (const std::exception&) {
        return ProbeResult{};
    }
}

namespace {

// A whole number FFprobe wrote as a number or as text; nothing otherwise.
std::optional<long long> whole_number(const Json* v) {
    if (!v) return std::nullopt;
    double d;
    if (v->is_number()) {
        d = v->get<double>();
    } else if (v->is_string()) {
        const std::string t = v->get<std::string>();
        char* end = nullptr;
        d = std::strtod(t.c_str(), &end);
        // For "N/A" strtod consumes nothing and `end` points at the "N". Empty text leaves `end`
        // on the terminator and needs its own test.
        if (t.empty() || *end != '\0') return std::nullopt;
    } else {
        return std::nullopt;
    }
    // The bound also lets callers narrow the result to int without overflow. Fractions are cut
    // toward zero, so 1919.9 gives 1919.
    if (!std::isfinite(d) || std::fabs(d) > 1e9) return std::nullopt;
    return static_cast<long long>(d);
}

}  // namespace

PictureShape picture_shape(const Json& stream) {
    PictureShape out;
    if (!stream.is_object()) return out;
    // An absent, unreadable or negative size becomes 0, which stands for unknown.
    out.width = static_cast<int>(std::max(0LL, whole_number(json_member(stream, "width")).value_or(0)));
    out.height = static_cast<int>(std::max(0LL, whole_number(json_member(stream, "height")).value_or(0)));
    // "64:45"; "0:1" and "N/A" mean unknown, which counts as square.
    if (const Json* sar = json_member(stream, "sample_aspect_ratio"); sar && sar->is_string()) {
        const std::string t = sar->get<std::string>();
        unsigned long num = 0, den = 0;
        char colon = 0;
        int used = 0;
        // "%n" stores how many characters were read and is not counted in the result of 3. For
        // "64:45" it is 5, the full length; "64:45x" fails that comparison. The cap of 100000
        // keeps the products in displayed_size far inside a long long.
        if (std::sscanf(t.c_str(), "%lu%c%lu%n", &num, &colon, &den, &used) == 3 && colon == ':' &&
            static_cast<size_t>(used) == t.size() && num > 0 && den > 0 && num <= 100000 && den <= 100000) {
            out.sar_num = static_cast<int>(num);
            out.sar_den = static_cast<int>(den);
        }
    }
    if (const Json* list = json_member(stream, "side_data_list"); list && list->is_array()) {
        for (const Json& entry : *list) {
            std::optional<long long> r = whole_number(json_member(entry, "rotation"));
            if (r) {
                // The remainder keeps its sign in C++, so 360 is added and the remainder taken
                // again: -90 gives 270, and 450 gives 90.
                out.rotation = static_cast<int>(((*r % 360) + 360) % 360);
                // The first entry with a readable rotation wins; entries of other kinds are passed
                // over.
                break;
            }
        }
    }
    if (const Json* order = json_member(stream, "field_order"); order && order->is_string()) {
        const std::string f = order->get<std::string>();
        // A missing or other value leaves the picture as not interlaced. A query that does not ask
        // for field_order, such as probe's, therefore always gets false here.
        out.interlaced = f == "tt" || f == "bb" || f == "tb" || f == "bt";
    }
    return out;
}

std::pair<int, int> displayed_size(const PictureShape& shape) {
    // Adding half the divisor before dividing rounds to the nearest pixel. A width of 720 at 10:11
    // is 654.5: (720*10*2 + 11) / 22 = 14411 / 22 = 655. The 64-bit type holds the product, and
    // the result is capped to int below.
    long long w = shape.width;
    if (!shape.square_pixels() && shape.sar_den > 0)
        w = (static_cast<long long>(shape.width) * shape.sar_num * 2 + shape.sar_den) / (2LL * shape.sar_den);
    int dw = static_cast<int>(std::min<long long>(w, std::numeric_limits<int>::max()));
    int dh = shape.height;
    if (shape.rotation == 90 || shape.rotation == 270) std::swap(dw, dh);
    return {dw, dh};
}

namespace {

// FFprobe's JSON answer for `args` (after "-v error"), or nothing when it
// fails or cannot be read.
std::optional<Json> ffprobe_answer(const std::vector<std::string>& args, const StopSignal* stop) {
    RunResult r;
    try {
        std::vector<std::string> argv = {_ffprobe(), "-v", "error"};
        argv.insert(argv.end(), args.begin(), args.end());
        r = run_ffprobe(argv, stop);
    } catch (const Stopped&) {
        // This handler has to stand before the general one, so that a stop reaches the caller and
        // is not mistaken for a failed probe.
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Output of a failed or timed-out run may be incomplete, so it is dropped without parsing.
    if (r.code != 0 || r.timed_out) return std::nullopt;
    try {
        return parse_json(r.out);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A time FFprobe wrote as text ("12.345000"); nothing for "N/A" and the like.
std::optional<double> seconds_of(const Json* v) {
    if (!v || !v->is_string()) return std::nullopt;
    const std::string t = v->get<std::string>();
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    // "N/A" leaves characters unread and is refused, as are infinities and NaN, which strtod
    // accepts.
    if (t.empty() || *end != '\0' || !std::isfinite(d)) return std::nullopt;
    return d;
}

// FFmpeg's time line of an input begins at the input's start time.
double start_of(const Json& answer) {
    const Json* fmt = json_member(answer, "format");
    // Without a readable start time 0 is used, so time stamps then stay as they are.
    return fmt ? seconds_of(json_member(*fmt, "start_time")).value_or(0.0) : 0.0;
}

// The first video packet's time in `answer` (presentation time, else
// decoding time), from the file's start time.
std::optional<double> first_packet_time(const Json& answer) {
    const Json* packets = json_member(answer, "packets");
    if (!packets || !packets->is_array() || packets->empty()) return std::nullopt;
    std::optional<double> t = seconds_of(json_member(packets->front(), "pts_time"));
    if (!t) t = seconds_of(json_member(packets->front(), "dts_time"));
    if (!t) return std::nullopt;
    // With a start time of 1.40, a packet at 1.48 gives 0.08.
    return *t - start_of(answer);
}

}  // namespace

std::optional<PictureShape> probe_picture(const fs::path& path, const StopSignal* stop) {
    // The "file:" prefix keeps FFmpeg from taking a colon in the path for a protocol name. The
    // other queries below do the same.
    std::optional<Json> a = ffprobe_answer({"-select_streams", "v:0", "-show_entries",
                                            "stream=width,height,sample_aspect_ratio,field_order:stream_side_data="
                                            "rotation",
                                            "-of", "json", "file:" + fs::absolute(path).string()},
                                           stop);
    const Json* streams = a ? json_member(*a, "streams") : nullptr;
    if (!streams || !streams->is_array() || streams->empty()) return std::nullopt;
    return picture_shape(streams->front());
}

std::optional<double> first_video_time(const fs::path& path, const StopSignal* stop) {
    // "%+#1" ends the reading after one packet, so the time needed does not grow with the file.
    std::optional<Json> a = ffprobe_answer({"-select_streams", "v:0", "-read_intervals", "%+#1", "-show_entries",
                                            "packet=pts_time,dts_time:format=start_time", "-of", "json",
                                            "file:" + fs::absolute(path).string()},
                                           stop);
    return a ? first_packet_time(*a) : std::nullopt;
}

SourceMeasure measure_source(const fs::path& path, const StopSignal* stop) {
    std::optional<Json> a =
        ffprobe_answer({"-select_streams", "v:0", "-read_intervals", "%+#1", "-show_entries",
                        "packet=pts_time,dts_time:stream=width,height,sample_aspect_ratio:stream_side_data=rotation:"
                        "format=duration,start_time",
                        "-of", "json",
                        "file:" + fs::absolute(path).string()},
                       stop);
    SourceMeasure m;
    if (!a) return m;
    // The parsed answer is written out as text again so that probe's rules and defaults apply
    // unchanged; probe_answer ignores the packets in it.
    m.size = probe_answer(a->dump());
    m.first_video = first_packet_time(*a);
    return m;
}

std::optional<StreamCodecs> stream_codecs(const fs::path& path, const StopSignal* stop, int audio_track) {
    std::optional<Json> a = ffprobe_answer(
        {"-show_entries", "stream=codec_type,codec_name", "-of", "json", "file:" + fs::absolute(path).string()}, stop);
    if (!a) return std::nullopt;
    StreamCodecs c;
    int audio_seen = 0;
    const Json* streams = json_member(*a, "streams");
    // FFprobe answered but listed no streams: both names stay empty, which differs from the
    // nothing returned above for a failed run.
    if (!streams || !streams->is_array()) return c;
    for (const Json& st : *streams) {
        const Json* type = json_member(st, "codec_type");
        const Json* name = json_member(st, "codec_name");
        if (!type || !type->is_string()) continue;
        // A stream without a codec name is recorded as "none", so an empty name still means that
        // the stream does not exist.
        const std::string n = name && name->is_string() ? name->get<std::string>() : "none";
        if (type->get<std::string>() == "video" && c.video.empty()) c.video = n;
        // The counter moves on for audio entries alone, as && skips it for others. With streams
        // video, audio, audio, track 1 is the third entry.
        if (type->get<std::string>() == "audio" && audio_seen++ == audio_track) c.audio = n;
    }
    return c;
}

std::optional<double> key_frame_before(const fs::path& list, double t, const StopSignal* stop) {
    // The packets from the start of the list up to a second past `t`.
    std::string until = "%";
    // For t = 12.5 the interval is "%13.50". Key frames from the extra second are dropped by the
    // comparison with `t` below.
    until += fixed(t + 1.0, 2);
    std::optional<Json> a = ffprobe_answer({"-f", "concat", "-safe", "0", "-select_streams", "v:0", "-read_intervals",
                                            until, "-show_entries",
                                            "packet=pts_time,dts_time,flags:format=start_time", "-of", "json",
                                            "file:" + fs::absolute(list).string()},
                                           stop);
    if (!a) return std::nullopt;
    const double start = start_of(*a);
    const Json* packets = json_member(*a, "packets");
    if (!packets || !packets->is_array()) return std::nullopt;
    std::optional<double> found;
    for (const Json& p : *packets) {
        const Json* flags = json_member(p, "flags");
        std::optional<double> pts = seconds_of(json_member(p, "pts_time"));
        // The "K" flag marks a key frame. A packet without a presentation time is passed over,
        // since whether it is shown by `t` cannot be told.
        if (!pts || !flags || !flags->is_string() || flags->get<std::string>().find('K') == std::string::npos)
            continue;
        // The choice goes by presentation time, yet the result may be earlier. With start 0 and t
        // = 10, a key frame shown at 9.96 and decoded at 9.88 qualifies and gives 9.88.
        if (*pts - start > t) continue;
        // FFmpeg's "not before the start" test of a copy may look at either
        // time stamp: the earlier one counts.
        const double at = std::min(*pts, seconds_of(json_member(p, "dts_time")).value_or(*pts)) - start;
        // The greatest time is kept, so the result does not depend on packet order.
        if (!found || at > *found) found = at;
    }
    return found;
}

std::optional<PictureSpan> picture_span(const fs::path& path, const StopSignal* stop) {
    std::optional<Json> a =
        ffprobe_answer({"-select_streams", "v:0", "-show_entries",
                        "packet=pts_time,dts_time,duration_time,flags:format=start_time", "-of", "json",
                        "file:" + fs::absolute(path).string()},
                       stop);
    const Json* packets = a ? json_member(*a, "packets") : nullptr;
    if (!packets || !packets->is_array()) return std::nullopt;
    struct Picture {
        double at;
        double length;
    };
    // `opening` is the first packet with a time in file order, `first` the smallest time of all.
    // They differ when pictures stored after the key frame are shown before it.
    std::optional<double> opening, first;
    std::vector<Picture> group;  // the pictures from the last key frame on
    for (const Json& p : *packets) {
        std::optional<double> at = seconds_of(json_member(p, "pts_time"));
        if (!at) at = seconds_of(json_member(p, "dts_time"));
        if (!at) continue;
        const Json* flags = json_member(p, "flags");
        // Starting afresh at each key frame leaves the last group at the end and keeps memory
        // small for long files.
        if (flags && flags->is_string() && flags->get<std::string>().find('K') != std::string::npos) group.clear();
        group.push_back({*at, seconds_of(json_member(p, "duration_time")).value_or(0.0)});
        if (!opening) opening = *at;
        if (!first || *at < *first) first = *at;
    }
    if (!opening || !first || group.empty()) return std::nullopt;
    // Packets arrive in decoding order, so the one stored last need not be the one shown last.
    std::sort(group.begin(), group.end(), [](const Picture& x, const Picture& y) { return x.at < y.at; });
    double length = group.back().length;
    // Without a stored duration the gap to the picture before is used: pictures at 4.00 and 4.04
    // give a length of 0.04 and an end of 4.08. A lone picture keeps length 0 and ends at its own
    // time.
    if (length <= 0 && group.size() > 1) length = group.back().at - group[group.size() - 2].at;
    const double start = start_of(*a);
    return PictureSpan{*opening - start, *first - start, group.back().at + length - start};
}

bool has_audio_stream(const fs::path& path, const StopSignal* stop) {
    std::optional<Json> a = ffprobe_answer(
        {"-select_streams", "a", "-show_entries", "stream=index", "-of", "json", "file:" + fs::absolute(path).string()},
        stop);
    // A failed query is no proof of silence, so the file is treated as having sound.
    if (!a) return true;
    const Json* streams = json_member(*a, "streams");
    if (!streams) return false;  // FFprobe leaves the list out when it is empty
    return !streams->is_array() || !streams->empty();
}

long long video_packets(const fs::path& path, const StopSignal* stop) {
    // Counting packets makes FFprobe go through the whole file, so a large one can reach the time
    // limit, which gives 0.
    std::optional<Json> a = ffprobe_answer({"-select_streams", "v:0", "-count_packets", "-show_entries",
                                            "stream=nb_read_packets", "-of", "json",
                                            "file:" + fs::absolute(path).string()},
                                           stop);
    const Json* streams = a ? json_member(*a, "streams") : nullptr;
    if (!streams || !streams->is_array() || streams->empty()) return 0;
    const Json* n = json_member(streams->front(), "nb_read_packets");
    // The count is expected as text, and a JSON number would give 0.
    if (!n || !n->is_string()) return 0;
    try {
        return std::stoll(n->get<std::string>());
    } catch (const std::exception&) {
        return 0;  // not a number
    }
}

// The reference points into the shared cache and is used after the lock is released, so it must
// not be kept across a reset.
const std::vector<std::string>& video_encoder() {
    std::lock_guard<std::mutex> g(encoder_mu);
    if (encoder) return *encoder;
    bool usable = false;
    try {
        // Encoding half a second of black into nowhere shows whether NVENC works on this machine;
        // an FFmpeg that merely lists the encoder would not prove it.
        std::vector<std::string> argv = ffmpeg_command(
            find_ffmpeg(), {"-f", "lavfi", "-i", "color=black:s=256x256:d=0.5", "-c:v", "h264_nvenc", "-f", "null", "-"},
            false);
        RunOptions opts;
        // A test that hangs is ended after 20 seconds and counts as not usable.
        opts.timeout = 20;
        opts.creation_flags = NO_WINDOW;
        RunResult r = run_process(argv, opts);
        usable = !r.timed_out && r.code == 0;
    } catch (...) {
        // A missing FFmpeg ends here too, so the function still gives the libx264 arguments.
        usable = false;
    }
    // A failed test is remembered as well: the encoder is not tried again until a reset or a new
    // process.
    encoder = usable ? kNvenc : kX264;
    return *encoder;
}

void reset_video_encoder_for_tests() {
    std::lock_guard<std::mutex> g(encoder_mu);
    encoder.reset();
}

// Runs already under way keep their limit, because it is read when a run's options are built.
void set_ffprobe_limit_for_tests(double seconds) { ffprobe_limit.store(seconds); }

}  // namespace varnick
