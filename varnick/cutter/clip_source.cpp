#include "varnick/cutter/clip_source.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <limits>
#include <stdexcept>

#include "varnick/config/config.hpp"
#include "varnick/config/settings.hpp"
#include "varnick/cutter/clip_store.hpp"
#include "varnick/cutter/downloader.hpp"
#include "varnick/cutter/ffmpeg.hpp"
#include "varnick/cutter/record_values.hpp"
#include "varnick/cutter/renderer.hpp"
#include "varnick/json.hpp"
#include "varnick/platform/files.hpp"
#include "varnick/platform/thread.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;

namespace varnick {

namespace {

const char* const kGone = "This clip no longer exists";

std::vector<std::string> with_report(std::vector<std::string> args) {
    const auto& report = first_packet_report();
    args.insert(args.end(), report.begin(), report.end());
    return args;
}

// Where the start of a copy landed in "source.mp4": the first video packet's
// time there minus its time stamp relative to the copy's start.
double copy_lead(const std::string& report, const fs::path& source, const StopSignal* stop) {
    const std::optional<double> handed = framecrc_first_time(report);
    const std::optional<double> landed = first_video_time(source, stop);
    if (!handed || !landed) throw std::runtime_error("The cut came out empty");
    return *landed - *handed;
}

// The picture spans of recorded segments. Each FFprobe run is mostly its
// start-up, so a few run side by side; a helper thread that cannot be started
// leaves its share to the calling thread.
std::vector<std::optional<PictureSpan>> picture_spans(const std::vector<std::string>& files, const StopSignal* stop) {
    struct Shared {
        Shared(const std::vector<std::string>& f, const StopSignal* s) : files(f), stop(s), spans(f.size()) {}
        const std::vector<std::string> files;
        const StopSignal* const stop;
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::optional<PictureSpan>> spans;
        size_t next = 0;     // the next file to probe
        size_t helpers = 0;  // helper threads still at work
        void work() {
            for (;;) {
                size_t i;
                {
                    std::lock_guard<std::mutex> g(m);
                    if (next >= files.size()) return;
                    i = next++;
                }
                std::optional<PictureSpan> span = picture_span(files[i], stop);
                std::lock_guard<std::mutex> g(m);
                spans[i] = span;
            }
        }
    };
    auto shared = std::make_shared<Shared>(files, stop);
    const size_t helpers = files.empty() ? 0 : std::min<size_t>(3, files.size() - 1);
    for (size_t h = 0; h < helpers; ++h) {
        {
            std::lock_guard<std::mutex> g(shared->m);
            ++shared->helpers;
        }
        try {
            start_thread("segment probe", [shared] {
                struct Leave {
                    Shared& s;
                    ~Leave() {
                        std::lock_guard<std::mutex> g(s.m);
                        --s.helpers;
                        s.cv.notify_all();
                    }
                } leave{*shared};
                shared->work();
            });
        } catch (const std::exception&) {
            std::lock_guard<std::mutex> g(shared->m);
            --shared->helpers;
            break;
        }
    }
    shared->work();
    std::unique_lock<std::mutex> g(shared->m);
    shared->cv.wait(g, [&] { return shared->helpers == 0; });
    return shared->spans;
}

std::vector<std::string> with_tail(std::vector<std::string> args, int audio_track = 0) {
    const auto tail = source_copy_tail(audio_track);
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
}

}  // namespace

std::vector<std::string> source_copy_tail(int audio_track) {
    return {"-map", "0:v:0", "-map", "0:a:" + std::to_string(audio_track) + "?", "-c", "copy",
            "-avoid_negative_ts", "make_zero", "-movflags", "+faststart", "source.mp4"};
}

std::string parts_list_text(const std::vector<std::string>& files, const std::vector<std::optional<double>>& lengths) {
    std::string text;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& f = files[i];
        if (f.find('\n') != std::string::npos || f.find('\r') != std::string::npos)
            throw std::runtime_error("A segment path holds a line break: " + make_utf8(f));
        text += "file '";
        for (char c : f) {
            if (c == '\'')
                text += "'\\''";
            else
                text += c;
        }
        text += "'\n";
        if (i < lengths.size() && lengths[i]) text += "duration " + fixed(*lengths[i], 6) + "\n";
    }
    return text;
}

std::vector<std::optional<double>> joined_lengths(const std::vector<std::optional<PictureSpan>>& spans) {
    std::vector<std::optional<double>> lengths(spans.size());
    for (size_t i = 0; i + 1 < spans.size(); ++i) {
        if (!spans[i] || !spans[i + 1]) continue;
        const double length = spans[i]->end - spans[i + 1]->first;
        if (std::isfinite(length) && length > 0) lengths[i] = length;
    }
    return lengths;
}

const std::vector<std::string>& first_packet_report() {
    static const std::vector<std::string> args = {"-map", "0:v:0", "-c", "copy", "-frames:v", "1",
                                                  "-avoid_negative_ts", "disabled", "-f", "framecrc", "pipe:1"};
    return args;
}

std::optional<double> framecrc_first_time(const std::string& report) {
    // "#tb 0: 1/15360" names the time base; the first other line is
    // "stream, dts, pts, duration, size, checksum".
    long long num = 0, den = 0;
    size_t pos = 0;
    while (pos < report.size()) {
        size_t end = report.find('\n', pos);
        if (end == std::string::npos) end = report.size();
        const std::string line = trim(report.substr(pos, end - pos));
        pos = end + 1;
        if (line.rfind("#tb 0:", 0) == 0) {
            if (std::sscanf(line.c_str() + 6, " %lld/%lld", &num, &den) != 2) num = den = 0;
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        long long stream = 0, dts = 0, pts = 0;
        if (std::sscanf(line.c_str(), "%lld , %lld , %lld", &stream, &dts, &pts) != 3 || stream != 0) return std::nullopt;
        if (num <= 0 || den <= 0) return std::nullopt;
        // FFmpeg's "no time" value is not a time.
        constexpr long long no_time = std::numeric_limits<long long>::min();
        const long long t = pts != no_time ? pts : dts;
        if (t == no_time) return std::nullopt;
        return static_cast<double>(t) * static_cast<double>(num) / static_cast<double>(den);
    }
    return std::nullopt;
}

double segments_copy_start(double offset, const std::optional<double>& key) {
    const double want = std::max(0.0, offset);
    if (!key || *key > want) return want;
    // Two decimals at or before the key frame, so that FFmpeg's "not before
    // the start" test lets the key frame through.
    return std::max(0.0, std::floor((*key - 0.001) * 100.0) / 100.0);
}

std::vector<std::string> cut_segments_args(double offset, double duration) {
    std::vector<std::string> args = {"-f", "concat", "-safe", "0", "-i", "parts.txt"};
    // From the list's start no "-ss" at all: "-ss 0.00" would drop a first
    // key frame whose decoding time stamp lies before 0, and with it the
    // picture up to the next one.
    if (offset > 0) args.insert(args.end(), {"-ss", fixed(offset, 2)});
    args.insert(args.end(), {"-t", fixed(duration, 2)});
    return with_tail(std::move(args));
}

bool mp4_takes_by_copy(const std::string& codec) {
    // What FFmpeg's MP4 writer takes as it is (checked codec by codec); VP8,
    // Theora, ProRes, DV, FLAC, TrueHD and every PCM kind are not among them.
    static const char* const taken[] = {"h264", "hevc", "mpeg4", "mpeg2video", "mpeg1video", "vp9",
                                        "av1",  "mjpeg", "aac",  "mp3",        "mp2",        "ac3",
                                        "eac3", "opus",  "alac", "dts",        "vorbis"};
    for (const char* c : taken)
        if (codec == c) return true;
    return false;
}

FileCutPlan file_cut_plan(const std::string& video_codec, const std::string& audio_codec) {
    FileCutPlan plan;
    plan.encode_video = !video_codec.empty() && !mp4_takes_by_copy(video_codec);
    plan.encode_audio = !audio_codec.empty() && !mp4_takes_by_copy(audio_codec);
    return plan;
}

std::vector<std::string> cut_file_args(const std::string& abs_path, double start, double end,
                                       const FileCutPlan& plan) {
    // From the file's start no "-ss" at all: "-ss 0.00" drops a first key
    // frame whose decoding time lies before 0, and the picture with it up to
    // the next key frame.
    std::vector<std::string> args;
    if (start > 0) args.insert(args.end(), {"-ss", fixed(start, 2)});
    args.insert(args.end(), {"-i", "file:" + abs_path, "-t", fixed(end - std::max(0.0, start), 2)});
    const std::vector<std::string> tail = source_copy_tail(plan.audio_track);
    for (size_t i = 0; i < tail.size(); ++i) {
        if (tail[i] == "-c" && i + 1 < tail.size() && tail[i + 1] == "copy" && (plan.encode_video || plan.encode_audio)) {
            // The picture encoded near losslessly (the render encodes it
            // again); the sound as AAC.
            if (plan.encode_video)
                args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p"});
            else
                args.insert(args.end(), {"-c:v", "copy"});
            if (plan.encode_audio)
                args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k"});
            else
                args.insert(args.end(), {"-c:a", "copy"});
            ++i;
            continue;
        }
        args.push_back(tail[i]);
    }
    return args;
}

Json default_boxes(double src_w, double src_h, double ratio) {
    const double a = src_w / src_h;
    const double cw = 0.5625 / a;
    const double face_aspect = 1080.0 / (1920.0 * ratio);
    const double game_aspect = 1080.0 / (1920.0 * (1.0 - ratio));
    const double fw = 0.26;
    const double fh = std::min(1.0, (fw * a) / face_aspect);
    const double gw = std::min(1.0, game_aspect / a);
    auto r4 = [](double v) { return round_to(v, 4); };
    Json out = Json::object();
    out["crop_box"] = Json::array({r4(0.5 - cw / 2), 0.0, r4(cw), 1.0});
    out["face_box"] = Json::array({0.0, 0.0, 0.26, r4(fh)});
    out["game_box"] = Json::array({r4(0.5 - gw / 2), 0.0, r4(gw), 1.0});
    out["split_ratio"] = ratio;
    return out;
}

SettledPoints settle_points(double dur, double in, const std::optional<double>& out, double clip_before,
                            double clip_after) {
    SettledPoints p;
    p.in = std::min(in, std::max(0.0, dur - 3));
    double o = out ? *out : std::min(dur, p.in + clip_before + clip_after);
    p.out = std::max(o, p.in + 3);
    return p;
}

// ---- The steps ---------------------------------------------------------------

void Renderer::_cut_segments(const std::string& cid, const std::vector<std::string>& files, double offset,
                             double duration) {
    const fs::path folder = clip_dir(cid);
    update(cid, {{"status", "cutting"}});
    if (!std::isfinite(offset) || !std::isfinite(duration)) throw std::runtime_error("The cut has no valid time range");
    parts_list_text(files);  // refuses a path with a line break before anything runs
    const std::vector<std::optional<PictureSpan>> spans = picture_spans(files, &stop_);
    write_text_file(folder / "parts.txt", parts_list_text(files, joined_lengths(spans)));
    // Cut on the output side from the key frame at or before the window, so
    // that the picture begins with the sound; the extra front moves the points.
    // The segment list counts a segment's time from its first picture (the
    // key frame that opened it); the joined list counts from the first
    // file's earliest packet, often sound a little before that picture.
    const double start_gap = spans.empty() || !spans.front() ? 0.0 : std::max(0.0, spans.front()->opening);
    const double want = std::max(0.0, offset) + start_gap;
    const double from =
        segments_copy_start(want, want > 0 ? key_frame_before(folder / "parts.txt", want, &stop_) : std::nullopt);
    // The report cuts the same way, so that it sees the same first packet.
    std::vector<std::string> args = cut_segments_args(from, duration + (want - from));
    if (from > 0) args.insert(args.end(), {"-ss", fixed(from, 2)});
    const std::string report = run_ffmpeg(with_report(std::move(args)), folder, {}, &stop_);
    std::error_code ec;
    fs::remove(folder / "parts.txt", ec);
    move_points(cid, (want - from) + copy_lead(report, folder / "source.mp4", &stop_));
}

void Renderer::_fetch(const std::string& cid, const std::string& url, double start, double end) {
    const fs::path folder = clip_dir(cid);
    if (!update(cid, {{"status", "downloading"}})) throw std::runtime_error(kGone);
    if (!is_web_link(url)) throw std::runtime_error("Only http and https links can be downloaded");
    if (!std::isfinite(start) || !std::isfinite(end)) throw std::runtime_error("The download has no valid time range");
    const long long max_height = settings->integer("max_height");
    const std::string ffmpeg = find_ffmpeg();

    // The downloader would make a missing folder again: the clip must still be
    // there before it starts, and a clip deleted meanwhile leaves nothing.
    std::error_code ec;
    if (!store->contains(cid) || !fs::is_directory(folder, ec)) throw std::runtime_error(kGone);
    auto tidy_if_gone = [&] {
        if (!store->contains(cid)) {
            remove_tree(folder);
            return true;
        }
        return false;
    };
    try {
        hooks_.downloader->download_section(url, start, end, max_height, folder, ffmpeg, &stop_);
    } catch (...) {
        if (tidy_if_gone()) throw std::runtime_error(kGone);
        throw;
    }
    if (tidy_if_gone()) throw std::runtime_error(kGone);

    std::vector<std::string> found;
    for (const std::string& name : list_names(folder))
        if (name.rfind("fetched.", 0) == 0) found.push_back(name);
    if (found.empty()) throw std::runtime_error("Could not download this part of the stream");
    std::sort(found.begin(), found.end());
    const fs::path fetched = folder / found.front();
    run_ffmpeg(with_tail({"-i", "file:" + fs::absolute(fetched).string()}), folder, {}, &stop_);
    fs::remove(fetched, ec);
}

namespace {

// The last line of an FFmpeg error text.
std::string last_line(const std::string& text) {
    const std::string t = trim(text);
    const size_t nl = t.find_last_of('\n');
    return nl == std::string::npos ? t : trim(t.substr(nl + 1));
}

// How much shorter than the asked window a cut may come out (the ends of
// its streams, a last frame) before the file counts as ending early.
constexpr double kShortfall = 1.0;
// How far past what a copy can have moved (from the key frame at or before
// the start, B-frame delay and sound ahead of the picture) a measured
// correction may lie before the file's time stamps count as wrong.
constexpr double kLeadSlack = 1.0;

}  // namespace

void Renderer::_cut_file(const std::string& cid, const std::string& path, double start, double end,
                         int audio_track) {
    const fs::path folder = clip_dir(cid);
    update(cid, {{"status", "cutting"}});
    // Only an existing file, named by its full path, is ever handed to FFmpeg.
    const fs::path p(path);
    std::error_code ec;
    if (path.empty() || !p.is_absolute() || !fs::is_regular_file(p, ec))
        throw std::runtime_error("No such video file: " + make_utf8(path));
    if (!std::isfinite(start) || !std::isfinite(end)) throw std::runtime_error("The cut has no valid time range");
    const fs::path source = folder / "source.mp4";
    // A failed cut leaves no partial "source.mp4" behind.
    RemoveOnExit remove_source(source);
    auto cut_failed = [](const std::string& why) {
        return std::runtime_error("This file could not be cut into a clip (" + why + ")");
    };

    // FFmpeg seeks to the key frame before `start` and copies from there.
    // Streams that MP4 cannot hold are encoded instead; which ones is read
    // from the file only when a copy fails, so that a plain copy costs no
    // more than FFmpeg's own run.
    FileCutPlan plan;
    plan.audio_track = audio_track;
    std::string report;
    find_ffmpeg();  // a missing FFmpeg is told as it is
    try {
        report = run_ffmpeg(with_report(cut_file_args(path, start, end, plan)), folder, {}, &stop_);
    } catch (const Stopped&) {
        throw;
    } catch (const std::runtime_error& e) {
        const std::optional<StreamCodecs> codecs = stream_codecs(p, &stop_, audio_track);
        if (codecs) plan = file_cut_plan(codecs->video, codecs->audio);
        plan.audio_track = audio_track;
        // An encoded picture begins exactly at the start, and so must the
        // sound: a copied one would begin at the key frame before it.
        if (plan.encode_video && codecs && !codecs->audio.empty()) plan.encode_audio = true;
        if (!plan.encode_video && !plan.encode_audio) throw cut_failed(last_line(e.what()));
        std::vector<std::string> args = cut_file_args(path, start, end, plan);
        // An encoded picture begins exactly at the start: nothing to report.
        if (!plan.encode_video) args = with_report(std::move(args));
        try {
            report = run_ffmpeg(args, folder, {}, &stop_);
        } catch (const Stopped&) {
            throw;
        } catch (const std::runtime_error& again) {
            throw cut_failed(last_line(again.what()));
        }
    }

    // One FFprobe run measures the cut for this step and the next.
    const SourceMeasure m = measure_source(source, &stop_);
    // Where the asked start lies on the cut's own time line (the seek point
    // has two decimals).
    const double ss = start > 0 ? std::strtod(fixed(start, 2).c_str(), nullptr) : 0.0;
    double lead = start - ss;
    if (!plan.encode_video) {
        const std::optional<double> handed = framecrc_first_time(report);
        if (!handed || !m.first_video) throw std::runtime_error("The cut came out empty");
        lead += *m.first_video - *handed;
    }
    // A copy moves the start back by at most the distance to the file's
    // beginning; anything else means time stamps that cannot be trusted.
    if (!std::isfinite(lead) || lead > std::max(0.0, start) + kLeadSlack || lead < (start - ss) - kLeadSlack)
        throw std::runtime_error("This file's time stamps could not be read: the cut would not show the asked moment");
    const double asked = end - std::max(0.0, start);
    if (m.size.duration < lead + asked - kShortfall)
        throw std::runtime_error("The file ends before the clip does: the cut holds " + fixed(std::max(0.0, m.size.duration - lead), 1) +
                                 " s of the " + fixed(asked, 1) + " s asked for");
    move_points(cid, lead);
    remove_source.release();
    measured_ = std::make_pair(cid, m.size);
}

void Renderer::move_points(const std::string& cid, double lead) {
    // "in" and "out" count from the window's start; the source now begins
    // `lead` seconds before it.
    std::optional<Json> rec = store->get(cid);
    if (!rec) throw std::runtime_error(kGone);
    Json fields = Json::object();
    // A source that begins after the window's start still has "in" at 0.
    fields["in"] = round_to(std::max(0.0, record_number(*rec, "in") + lead), 3);
    if (!record_unset(*rec, "out")) fields["out"] = round_to(record_number(*rec, "out") + lead, 3);
    update(cid, fields);
}

void Renderer::_after_source(const std::string& cid) {
    const fs::path folder = clip_dir(cid);
    // Measured by the source step when it measured already.
    std::optional<std::pair<std::string, ProbeResult>> measured;
    measured.swap(measured_);
    const ProbeResult pr =
        measured && measured->first == cid ? measured->second : probe(folder / "source.mp4", &stop_);
    if (pr.duration <= 1.0) throw std::runtime_error("The cut came out empty");
    std::optional<Json> rec = store->get(cid);  // a copy taken under the store's lock
    if (!rec) throw std::runtime_error(kGone);

    std::optional<double> out;
    if (!record_unset(*rec, "out")) out = record_number(*rec, "out");
    const SettledPoints pts = settle_points(pr.duration, record_number(*rec, "in"), out,
                                            settings->number("clip_before"), settings->number("clip_after"));
    const double ratio = record_number_or(*rec, "split_ratio", 0.4);
    const Json boxes = default_boxes(pr.width, pr.height, ratio);

    Json fields = Json::object();
    fields["source_duration"] = pr.duration;
    fields["source_w"] = pr.width;
    fields["source_h"] = pr.height;
    fields["in"] = pts.in;
    fields["out"] = pts.out;
    for (const auto& [key, value] : boxes.items())
        if (record_unset(*rec, key.c_str())) fields[key] = value;
    update(cid, fields);
}

}  // namespace varnick
