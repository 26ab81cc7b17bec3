/*
 * Turns a clip record into an upright video and its still picture, and clears away unfinished
 * videos. Small builders return filter and argument text, which vertical_graph joins into one
 * graph of labelled chains. Renderer::_vertical gathers settings, record values, words and the
 * source's shape, then hands the commands to FFmpeg with the clip's folder, so they name their
 * files without a path. Order matters there: silence pieces are snapped to frames before words are
 * remapped, and the graph is planned before the subtitles are written, because it picks their
 * margin. The video replaces the old one only once it is known to hold frames.
 */
#include "varnick/cutter/vertical.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "varnick/config/config.hpp"
#include "varnick/config/settings.hpp"
#include "varnick/cutter/clip_source.hpp"
#include "varnick/cutter/clip_store.hpp"
#include "varnick/cutter/ffmpeg.hpp"
#include "varnick/cutter/record_values.hpp"
#include "varnick/cutter/renderer.hpp"
#include "varnick/cutter/subtitles.hpp"
#include "varnick/platform/files.hpp"
#include "varnick/util/clock.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;

namespace varnick {

std::string crop_filter(const Json& box) {
    if (!box.is_array() || box.size() != 4) throw std::runtime_error("A layout box must be a list of four numbers");
    double v[4];
    for (size_t i = 0; i < 4; ++i) {
        if (!box[i].is_number()) throw std::runtime_error("A layout box must be a list of four numbers");
        double d = box[i].get<double>();
        if (!std::isfinite(d)) throw std::runtime_error("A layout box must be a list of four numbers");
        // Done after the finite check, since min and max would let a NaN turn into an
        // ordinary-looking bound.
        v[i] = std::min(1.0, std::max(0.0, d));
    }
    double x = v[0], y = v[1];
    // The size gives way to the position: x 0.7 with width 0.5 leaves 0.3. The 0.02 floor keeps a
    // box at the far edge from asking for an empty crop.
    double w = std::max(0.02, std::min(v[2], 1.0 - x));
    double h = std::max(0.02, std::min(v[3], 1.0 - y));
    return "crop=iw*" + fixed(w, 4) + ":ih*" + fixed(h, 4) + ":iw*" + fixed(x, 4) + ":ih*" + fixed(y, 4);
}

std::string fit_filter(int w, int h) {
    const std::string ws = std::to_string(w), hs = std::to_string(h);
    // "increase" lets one side overshoot so that no gap is left: 1920 x 1080 into 1080 x 1920
    // becomes about 3413 x 1920, and crop without a position then takes the middle.
    return "scale=" + ws + ":" + hs + ":force_original_aspect_ratio=increase,crop=" + ws + ":" + hs;
}

std::string filter_escape(std::string_view value, std::string_view specials) {
    std::string out;
    for (char c : value) {
        // The backslash is always escaped, so that a second pass protects the ones the first pass
        // added.
        if (c == '\\' || specials.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

fs::path subtitle_fonts_dir() { return BASE_DIR / "fonts"; }

// A folder a:b becomes a\:b in the first pass and a\\:b in the second; each parser takes one layer
// off again. Swapping the passes would break names with a colon or quote.
std::string fontsdir_value(const fs::path& dir) {
    // First for the filter's own option parser, then for the graph parser.
    return filter_escape(filter_escape(dir.string(), "':"), "'[],;");
}

std::vector<std::string> subtitle_font_env() {
    const fs::path conf = subtitle_fonts_dir() / "fontconfig" / "fonts.conf";
    std::error_code ec;
    if (!fs::is_regular_file(conf, ec)) return {};
    // Made absolute because FFmpeg is given the clip's folder to work in, where a relative path
    // would point elsewhere.
    return {"FONTCONFIG_FILE=" + fs::absolute(conf).string()};
}

// Chains hand over by label: the source or the joined pieces go into a layout, each layout leaves
// a W x H picture in [vl], and the tail turns that into [vout].
GraphPlan vertical_graph(const GraphInput& in) {
    GraphPlan plan;
    std::vector<std::string> graph;
    // Holds an input label plus any filters for it, each ending in a comma, so the next filter's
    // name can be appended directly.
    std::string vin = "[0:v]";
    // The question mark makes the sound optional, so a silent source still renders.
    plan.ain = "0:a?";
    const int W = in.width, H = in.height;

    // Interlaced frames are made whole before anything else touches them.
    const std::string source_filters = in.interlaced ? "bwdif," : "";
    // Non-square pixels are made square, so that the layout works on the
    // picture as it is shown.
    const std::string square = in.square_pixels ? "" : "scale=trunc(iw*sar/2)*2:ih,setsar=1,";

    // A single piece changes nothing here: the full range is rendered. Renderer::_vertical uses
    // the same test before it remaps words and shortens the duration, so the two conditions must
    // stay alike.
    if (in.keep && in.keep->size() > 1) {
        std::string parts;
        const std::string grid = "fps=" + std::to_string(in.fps) + ":start_time=0,";
        for (size_t i = 0; i < in.keep->size(); ++i) {
            const auto& [a, b] = (*in.keep)[i];
            const std::string n = std::to_string(i);
            if (!std::isfinite(a) || !std::isfinite(b)) throw std::runtime_error("silence piece is not a number");
            // On the output's frame grid a piece's first frame lies exactly at
            // its start, where its sound begins too.
            graph.push_back("[0:v]" + source_filters + grid + "trim=start=" + fixed(a, 3) + ":end=" + fixed(b, 3) +
                            ",setpts=PTS-STARTPTS[v" + n + "]");
            // Trimming keeps the old timestamps, so each piece is set back to 0, where concat
            // expects a segment to begin.
            graph.push_back("[0:a]atrim=start=" + fixed(a, 3) + ":end=" + fixed(b, 3) + ",asetpts=PTS-STARTPTS[a" +
                            n + "]");
            // concat reads its inputs segment by segment, picture before sound: [v0][a0][v1][a1].
            parts += "[v" + n + "][a" + n + "]";
        }
        graph.push_back(parts + "concat=n=" + std::to_string(in.keep->size()) + ":v=1:a=1[vc][ac]");
        vin = "[vc]";
        plan.ain = "[ac]";
    } else {
        // Only needed for the uncut source, as each trimmed piece already carries the deinterlacer
        // in its own chain.
        vin += source_filters;
    }
    // The width is rounded down to an even number: 720 pixels at a ratio of 16:11 would be 1047.3
    // and become 1046.
    vin += square;

    if (in.layout == "crop") {
        graph.push_back(vin + crop_filter(in.crop_box) + "," + fit_filter(W, H) + "[vl]");
        plan.margin = 380;
    } else if (in.layout == "split") {
        if (!std::isfinite(in.split_ratio)) throw std::runtime_error("The clip's \"split_ratio\" is not a number");
        const double r = std::min(0.7, std::max(0.2, in.split_ratio));
        // Dividing and multiplying by 2 makes the upper height even, as yuv420p needs: 1920 at
        // 0.33 gives 633, then 632. The lower part takes the remaining 1288, so the stack is
        // exactly H high.
        const int ht = static_cast<int>(static_cast<double>(H) * r) / 2 * 2;
        // A label can be consumed only once, so a picture used in two places has to be split
        // first.
        graph.push_back(vin + "split[sa][sb]");
        graph.push_back("[sa]" + crop_filter(in.face_box) + "," + fit_filter(W, ht) + "[st]");
        graph.push_back("[sb]" + crop_filter(in.game_box) + "," + fit_filter(W, H - ht) + "[sbt]");
        graph.push_back("[st][sbt]vstack[vl]");
        // Counted in the subtitle play resolution, which is 1920 high whatever H is: a ratio of
        // 0.5 gives 960 - 45 = 915.
        plan.margin = static_cast<int>(1920.0 * (1.0 - r)) - 45;
    } else {
        graph.push_back(vin + "split[ba][bb]");
        graph.push_back("[ba]" + fit_filter(W, H) + ",boxblur=24:2,eq=brightness=-0.12[bg]");
        // -2 keeps the proportions and makes the height even.
        graph.push_back("[bb]scale=" + std::to_string(W) + ":-2[fg]");
        // At H 1920 the raise is 120, so a picture 608 high sits at 656 - 120 = 536. In the
        // portrait form, 1800 high would give -60 and is held at 0, while 2000 high stays centred
        // at -40. The commas there are escaped because a bare one would end the filter.
        const std::string raise = std::to_string(H / 16);
        // A tall picture is raised no further than the frame's top, and one
        // taller than the frame stays centred.
        graph.push_back(in.portrait ? "[bg][fg]overlay=0:max((H-h)/2-" + raise + "\\,min((H-h)/2\\,0))[vl]"
                                    : "[bg][fg]overlay=0:(H-h)/2-" + raise + "[vl]");
        plan.margin = 470;
    }

    // Scaling to rounded sizes can leave a pixel ratio slightly off 1, so it is reset. The frame
    // rate comes before ass, so that captions are drawn on the final frames.
    std::string tail = "[vl]setsar=1,fps=" + std::to_string(in.fps);
    if (in.subtitles) tail += ",ass=subs.ass:fontsdir=" + fontsdir_value(in.fonts_dir);
    graph.push_back(tail + "[vout]");

    for (size_t i = 0; i < graph.size(); ++i) {
        if (i > 0) plan.graph += ';';
        plan.graph += graph[i];
    }
    return plan;
}

PieceList frame_pieces(const PieceList& keep, int fps) {
    PieceList out;
    const double rate = static_cast<double>(fps);
    for (const auto& [a, b] : keep) {
        // At 30 fps, 1.01 to 2.49 becomes frames 30 to 75, so 1.0 to 2.5. A piece from 0.50 to
        // 0.51 starts and ends on frame 15 and is dropped, which can leave fewer than two pieces.
        const double fa = std::round(a * rate), fb = std::round(b * rate);
        if (fb > fa) out.emplace_back(fa / rate, fb / rate);
    }
    return out;
}

std::vector<std::string> vertical_encode_args(double t_in, double t_out, const std::string& graph,
                                              const std::string& ain, const std::vector<std::string>& encoder,
                                              const std::string& output) {
    // Seeking before -i makes the timestamps start at 0 at the in point, which is what the piece
    // and word times count from.
    std::vector<std::string> args = {"-ss", fixed(t_in, 3), "-t", fixed(t_out - t_in, 3), "-i", "source.mp4",
                                     "-filter_complex", graph, "-map", "[vout]", "-map", ain};
    args.insert(args.end(), encoder.begin(), encoder.end());
    for (const char* a : {"-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "160k", "-ac", "2", "-movflags", "+faststart"})
        args.push_back(a);
    args.insert(args.end(), {"-t", fixed(t_out - t_in, 3), output});
    return args;
}

std::string render_temp_name(uint32_t a, uint32_t b) { return tagged_name("vertical.tmp-", a, b, ".mp4"); }

bool is_render_temp(std::string_view name) {
    return name == "vertical.tmp.mp4" || is_tagged_name(name, "vertical.tmp-", ".mp4");
}

void remove_leftover_renders() {
    for (const std::string& id : list_names(CLIP_DIR)) {
        // Checked before a path is built from the name, so other entries in the clips folder are
        // left alone.
        if (!is_valid_id(id)) continue;
        const fs::path folder = clip_dir(id);
        struct stat st{};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // a link is not followed
        // Unlinking never follows a link, and a folder of that name stays.
        // A folder that cannot be read keeps its files and stops nothing.
        try {
            for (const std::string& name : list_names(folder))
                if (is_render_temp(name)) ::unlink((folder / name).c_str());
        } catch (const std::runtime_error&) {
        }
    }
}

std::vector<std::string> still_args(double dur) {
    // A 4 s video gives its frame at 2.00, a 40 s one at 3.00.
    return {"-ss", fixed(std::min(dur / 2, 3.0), 2), "-i", "vertical.mp4", "-frames:v", "1", "-vf", "scale=360:-2",
            "thumb.jpg"};
}

// ---- The render step ----------------------------------------------------------

namespace {

// A setting that sizes the video: a whole number within its range (a
// fraction is cut toward zero), or a clear error before anything reaches FFmpeg.
int video_setting(const Settings& settings, const char* key) {
    const Json v = settings.get(key);
    // The key must have a range with an upper end, as both are dereferenced here and below.
    const SettingRange range = *setting_range(key);
    const std::string what = setting_range_text(key, range);
    if (!v.is_number() || v.is_boolean()) throw std::runtime_error(what);
    // Cut before the range test, so half a unit above the top still counts as the top. The finite
    // test must come before the cast to int.
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < static_cast<double>(range.lo) || d > static_cast<double>(*range.hi))
        throw std::runtime_error(what);
    return static_cast<int>(d);
}

// A box of the record, or the default when it is null or empty.
Json box_or_default(const Json& rec, const char* key, const Json& defaults) {
    auto it = rec.find(key);
    if (it == rec.end() || it->is_null() || (it->is_array() && it->empty()) ||
        (it->is_string() && it->get_ref<const std::string&>().empty()))
        return defaults.at(key);
    // Passed on unchecked: crop_filter rejects a malformed box, and only when the chosen layout
    // uses it.
    return *it;
}

// The words of "captions.json" that start in [t_in - 0.2, t_out), with times
// from the in point; empty without the file.
Json clip_words(const fs::path& file, double t_in, double t_out) {
    Json out = Json::array();
    std::error_code ec;
    if (!fs::exists(file, ec)) return out;
    Json doc;
    try {
        doc = parse_json(read_file(file));
    } catch (const std::exception& e) {
        throw std::runtime_error("captions.json cannot be read: " + make_utf8(e.what()));
    }
    if (!doc.is_object() || !doc.contains("words") || !doc["words"].is_array())
        throw std::runtime_error("captions.json has no \"words\" list");
    for (const Json& w : doc["words"]) {
        if (!w.is_object() || !w.contains("s") || !w["s"].is_number())
            throw std::runtime_error("captions.json has a word without a start");
        double s = w["s"].get<double>();
        // With a range of 10 to 20, a word at 9.9 stays and gets a start of about -0.1, while one
        // at exactly 20 is left out.
        if (!(t_in - 0.2 <= s && s < t_out)) continue;
        // Tested only for words in range, so a missing end elsewhere in the captions does not stop
        // this clip.
        if (!w.contains("e") || !w["e"].is_number()) throw std::runtime_error("captions.json has a word without an end");
        Json copy = w;
        copy["s"] = s - t_in;
        copy["e"] = w["e"].get<double>() - t_in;
        out.push_back(std::move(copy));
    }
    return out;
}

// A clip's own silence switch: set as json_truthy counts it, except that any
// text, the empty text too, switches silence removal on.
bool silence_switch(const Json& v) { return v.is_string() || json_truthy(v); }

}  // namespace

void Renderer::_vertical(const std::string& cid) {
    const fs::path folder = clip_dir(cid);
    // The copy the store hands back is the record this render reads.
    const std::optional<Json> got = update(cid, {{"status", "rendering"}, {"error", ""}});
    if (!got) throw std::runtime_error("This clip no longer exists");
    const Json& rec = *got;

    Json layout = rec.contains("layout") ? rec["layout"] : Json();
    if (layout.is_null() || (layout.is_string() && layout.get_ref<const std::string&>().empty()))
        layout = settings->get("layout");

    const double t_in = record_number(rec, "in");
    const double t_out = record_number(rec, "out");
    // The floor of one second applies to the silence search, the still and the stored duration;
    // the encode uses the in and out points themselves.
    double dur = std::max(1.0, t_out - t_in);

    const int H = video_setting(*settings, "export_height");
    // Multiplied first, since 9 / 16 alone is 0 in whole numbers: 1920 gives 1080.
    const int W = H * 9 / 16;
    const int fps = video_setting(*settings, "export_fps");

    const double ratio = record_number_or(rec, "split_ratio", 0.4);
    const Json defaults =
        default_boxes(record_number_or(rec, "source_w", 1920), record_number_or(rec, "source_h", 1080), ratio);

    Json words = clip_words(folder / "captions.json", t_in, t_out);

    const Json own_silence = rec.contains("remove_silence") ? rec["remove_silence"] : Json();
    const bool silence = own_silence.is_null() ? settings->flag("remove_silence") : silence_switch(own_silence);
    std::optional<PieceList> keep;
    if (silence) keep = silence_cuts(folder / "source.mp4", t_in, dur, words, &stop_);
    // Words and duration below must follow the snapped pieces, the same ones the graph cuts, or
    // captions would drift from the speech.
    if (keep) keep = frame_pieces(*keep, fps);
    if (keep && keep->size() > 1) {
        words = remap_words(words, *keep);
        dur = 0.0;
        // Pieces 0 to 4 and 6 to 9 give 7 s, the length after cutting.
        for (const auto& [a, b] : *keep) dur += b - a;
    }

    std::string title;
    if (rec.contains("title") && !rec["title"].is_null()) {
        if (!rec["title"].is_string()) throw std::runtime_error("The clip's \"title\" is not a text");
        title = trim(rec["title"].get<std::string>());
    }
    const bool captions_on = settings->flag("captions");
    // A title alone is enough to need the subtitle file, even with captions off or no words in
    // range.
    const bool subtitles = (captions_on && !words.empty()) || !title.empty();

    GraphInput in;
    // A layout that is not a text becomes empty here and so renders as "blur".
    in.layout = layout.is_string() ? layout.get<std::string>() : std::string();
    in.width = W;
    in.height = H;
    in.fps = fps;
    in.crop_box = box_or_default(rec, "crop_box", defaults);
    in.face_box = box_or_default(rec, "face_box", defaults);
    in.game_box = box_or_default(rec, "game_box", defaults);
    in.split_ratio = ratio;
    in.keep = keep;
    in.subtitles = subtitles;
    in.fonts_dir = subtitle_fonts_dir();
    // When the probe gives nothing, the defaults of GraphInput stand: progressive, square pixels,
    // not portrait.
    if (const std::optional<PictureShape> shape = probe_picture(folder / "source.mp4", &stop_)) {
        in.interlaced = shape->interlaced;
        in.square_pixels = shape->square_pixels();
        const auto [shown_w, shown_h] = displayed_size(*shape);
        in.portrait = shown_h > shown_w;
    }
    const GraphPlan plan = vertical_graph(in);

    if (subtitles)
        write_ass(captions_on ? words : Json::array(), folder / "subs.ass", plan.margin,
                  settings->text("caption_style"), 3, 0.0, title);

    // The video goes to a name of this render's own, removed unless it
    // replaces "vertical.mp4"; a video without frames never does.
    const std::string tmp = render_temp_name(random_u32(), random_u32());
    RemoveOnExit remove_tmp(folder / tmp);
    run_ffmpeg(vertical_encode_args(t_in, t_out, plan.graph, plan.ain, video_encoder(), tmp), folder,
               subtitles ? subtitle_font_env() : std::vector<std::string>{}, &stop_);
    // FFmpeg can finish without an error and still write no frames; checking before the rename
    // keeps the previous video.
    if (video_packets(folder / tmp, &stop_) <= 0)
        throw std::runtime_error("The render made no video: the clip's range holds no frames");
    // Both names are in one folder, so the rename swaps the video in a single step. The still has
    // to come after it, as it reads "vertical.mp4".
    fs::rename(folder / tmp, folder / "vertical.mp4");
    remove_tmp.release();
    run_ffmpeg(still_args(dur), folder, {}, &stop_);

    Json done = Json::object();
    // Stored last, so a failure in any step above never marks the clip ready.
    done["status"] = "ready";
    done["duration"] = round_to(dur, 1);
    // Records the layout chosen above, including one taken from the settings.
    done["layout"] = layout;
    done["rendered"] = hooks_.clock();
    update(cid, done);
}

}  // namespace varnick
