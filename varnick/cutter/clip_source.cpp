#include "varnick/cutter/clip_source.hpp"

#include <algorithm>
#include <cmath>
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
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;

namespace varnick {

namespace {

const char* const kGone = "This clip no longer exists";

std::vector<std::string> with_tail(std::vector<std::string> args) {
    const auto& tail = source_copy_tail();
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
}

}  // namespace

const std::vector<std::string>& source_copy_tail() {
    static const std::vector<std::string> tail = {"-map", "0:v:0", "-map", "0:a:0?", "-c", "copy",
                                                  "-avoid_negative_ts", "make_zero", "-movflags", "+faststart",
                                                  "source.mp4"};
    return tail;
}

std::string parts_list_text(const std::vector<std::string>& files) {
    std::string text;
    for (const std::string& f : files) {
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
    }
    return text;
}

std::vector<std::string> cut_segments_args(double offset, double duration) {
    return with_tail({"-f", "concat", "-safe", "0", "-i", "parts.txt", "-ss", fixed(std::max(0.0, offset), 2), "-t",
                      fixed(duration, 2)});
}

std::vector<std::string> cut_file_args(const std::string& abs_path, double start, double end) {
    return with_tail({"-ss", fixed(start, 2), "-i", "file:" + abs_path, "-t", fixed(end - start, 2)});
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
    std::string list = parts_list_text(files);  // refuses a path with a line break before writing
    write_text_file(folder / "parts.txt", list);
    run_ffmpeg(cut_segments_args(offset, duration), folder);
    std::error_code ec;
    fs::remove(folder / "parts.txt", ec);
}

void Renderer::_fetch(const std::string& cid, const std::string& url, double start, double end) {
    const fs::path folder = clip_dir(cid);
    if (!update(cid, {{"status", "downloading"}})) throw std::runtime_error(kGone);
    if (!is_web_link(url)) throw std::runtime_error("Only http and https links can be downloaded");
    if (!std::isfinite(start) || !std::isfinite(end)) throw std::runtime_error("The download has no valid time range");
    const long long max_height = settings->get_int("max_height");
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
        hooks_.downloader->download_section(url, start, end, max_height, folder, ffmpeg);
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
    run_ffmpeg(with_tail({"-i", "file:" + fs::absolute(fetched).string()}), folder);
    fs::remove(fetched, ec);
}

void Renderer::_cut_file(const std::string& cid, const std::string& path, double start, double end) {
    const fs::path folder = clip_dir(cid);
    update(cid, {{"status", "cutting"}});
    // Only an existing file, named by its full path, is ever handed to FFmpeg.
    const fs::path p(path);
    std::error_code ec;
    if (path.empty() || !p.is_absolute() || !fs::is_regular_file(p, ec))
        throw std::runtime_error("No such video file: " + make_utf8(path));
    if (!std::isfinite(start) || !std::isfinite(end)) throw std::runtime_error("The cut has no valid time range");
    run_ffmpeg(cut_file_args(path, start, end), folder);
}

void Renderer::_after_source(const std::string& cid) {
    const fs::path folder = clip_dir(cid);
    const ProbeResult pr = probe(folder / "source.mp4");
    if (pr.duration <= 1.0) throw std::runtime_error("The cut came out empty");
    std::optional<Json> rec = store->get(cid);  // a copy taken under the store's lock
    if (!rec) throw std::runtime_error(kGone);

    std::optional<double> out;
    if (!record_unset(*rec, "out")) out = record_number(*rec, "out");
    const SettledPoints pts = settle_points(pr.duration, record_number(*rec, "in"), out,
                                            settings->get_double("clip_before"), settings->get_double("clip_after"));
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
