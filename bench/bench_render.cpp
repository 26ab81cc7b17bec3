// Render figures (a plain program printing them; not run by CI), each
// against the plain FFmpeg/FFprobe commands the program runs, in the same
// invocation:
//   vertical - Renderer::_vertical for each layout (captions and a title
//              burned in) against the same encode command with the same
//              graph and encoder plus the same still command;
//              target: at most 1.05 x (FFmpeg encode + still); "own" is
//              the CPU of the program itself, FFmpeg not counted;
//   cut      - _cut_segments from 4 recorded segments plus _after_source
//              against the concat cut and the probe run alone;
//   file cut - _cut_file plus _after_source on a 37 s window of a 1080p
//              file against FFmpeg's plain copy of it (alone, and with the
//              probe); target: at most 1.1 x; a source whose sound MP4
//              cannot hold by copy is encoded (the plain copy fails there);
//   silence  - silence_cuts on a 60 s clip against the plain decode;
//              target: under 0.5 s.
// Usage: bench_render [clip_seconds=10] [rounds=2] [keep_dir]
//   keep_dir: when given, the data folder is made there and kept (to look at
//   the finished clips); else a temporary folder is used and removed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "varnick/config/config.hpp"
#include "varnick/config/settings.hpp"
#include "varnick/cutter/clip_source.hpp"
#include "varnick/cutter/clip_store.hpp"
#include "varnick/cutter/ffmpeg.hpp"
#include "varnick/cutter/renderer.hpp"
#include "varnick/cutter/silence.hpp"
#include "varnick/cutter/vertical.hpp"
#include "varnick/json.hpp"
#include "varnick/platform/files.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/util/clock.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;
using namespace varnick;

namespace {

void ffmpeg(const std::vector<std::string>& args, const fs::path& cwd = {}, const std::vector<std::string>& env = {}) {
    RunOptions o;
    o.cwd = cwd;
    o.env = env;
    RunResult r = run_process(ffmpeg_command(find_ffmpeg(), args), o);
    if (r.code != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", r.err.c_str());
        std::exit(1);
    }
}

template <class F>
double timed(F&& f) {
    double t0 = monotonic_now();
    f();
    return monotonic_now() - t0;
}

// CPU seconds of this process alone, and with its ended children.
double cpu_of(int who) {
    rusage u{};
    getrusage(who, &u);
    auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}
double cpu_self() { return cpu_of(RUSAGE_SELF); }
double cpu_all() { return cpu_of(RUSAGE_SELF) + cpu_of(RUSAGE_CHILDREN); }

// Wall and CPU seconds of one run.
struct Cost {
    double wall = 1e9, cpu = 1e9;
    void keep_best(double w, double c) {
        wall = std::min(wall, w);
        cpu = std::min(cpu, c);
    }
};
template <class F>
std::pair<double, double> measured(F&& f) {
    double c0 = cpu_all();
    double w = timed(f);
    return {w, cpu_all() - c0};
}

struct World {
    std::shared_ptr<ClipStore> store;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<Renderer> renderer;
};

Json transcript_for(double seconds) {
    Json words = Json::array();
    const char* names[] = {"what", "a", "play", "that", "was", "no", "way", "he", "hit", "it"};
    for (int i = 0; i * 0.4 < seconds; ++i)
        words.push_back(Json{{"w", names[i % 10]}, {"s", round_to(i * 0.4, 2)}, {"e", round_to(i * 0.4 + 0.35, 2)}});
    return Json{{"language", "en"}, {"words", words}};
}

// One round of the program and its baseline, the one first in even rounds
// and the other in odd ones, so that neither always runs on a cold machine.
template <class Program, class Plain>
void in_turn(int round, Program& program, Plain& plain) {
    if (round % 2 == 0) {
        program();
        plain();
    } else {
        plain();
        program();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const double secs = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    fs::path data;
    bool keep = argc > 3;
    if (keep) {
        data = fs::absolute(argv[3]);
        fs::create_directories(data);
    } else {
        std::string tmpl = (fs::temp_directory_path() / "lumaret-bench-render-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return 1;
        data = tmpl;
    }
    BASE_DIR = executable_folder().parent_path();  // the build's program folder, with fonts/
    set_data_dir(data);
    fs::create_directories(CLIP_DIR);
    fs::create_directories(REC_DIR);

    World w;
    w.store = std::make_shared<ClipStore>();
    w.settings = std::make_shared<Settings>(data / "settings.json");
    w.renderer = std::make_shared<Renderer>(w.store, w.settings);
    std::printf("encoder: %s\n", video_encoder()[1].c_str());

    // ---- vertical ----------------------------------------------------------------
    const fs::path media = data / "media";
    fs::create_directories(media);
    const fs::path hd = media / "hd.mp4";
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=" + fixed(secs + 2, 0), "-f", "lavfi", "-i",
            "sine=frequency=440:duration=" + fixed(secs + 2, 0), "-c:v", "libx264", "-preset", "ultrafast", "-g", "60",
            "-c:a", "aac", "-shortest", hd.string()});
    std::printf("\nvertical, %.0f s clip from 1920x1080, %d rounds in alternating order (best of each)\n", secs,
                rounds);
    std::printf("%-6s %20s %20s %20s %14s %9s\n", "", "program", "ffmpeg encode", "ffmpeg still", "ratio", "own");
    std::printf("%-6s %10s %9s %10s %9s %10s %9s %7s %6s %9s\n", "layout", "wall", "cpu", "wall", "cpu", "wall",
                "cpu", "wall", "cpu", "cpu");
    for (const char* layout : {"blur", "crop", "split"}) {
        Json moment = {{"time", 0}, {"source", "manual"}};
        std::string cid = w.store->new_clip("bench", moment)["id"];
        const fs::path dir = clip_dir(cid);
        fs::copy_file(hd, dir / "source.mp4");
        write_json(dir / "captions.json", transcript_for(secs + 2));
        w.store->update(cid, {{"in", 1.0}, {"out", 1.0 + secs}, {"layout", layout}, {"title", "Bench title"},
                              {"source_w", 1920}, {"source_h", 1080}});
        // The same encode and still as the program runs, with the same graph,
        // encoder and fonts, only written to other names.
        Json d = default_boxes(1920, 1080, 0.4);
        GraphInput in;
        in.layout = layout;
        in.crop_box = d["crop_box"];
        in.face_box = d["face_box"];
        in.game_box = d["game_box"];
        in.subtitles = true;
        in.fonts_dir = subtitle_fonts_dir();
        GraphPlan plan = vertical_graph(in);
        std::vector<std::string> args =
            vertical_encode_args(1.0, 1.0 + secs, plan.graph, plan.ain, video_encoder(), "plain.mp4");
        std::vector<std::string> still = still_args(secs);
        still.back() = "plain.jpg";

        Cost prog, plain, pstill;
        double own = 1e9;  // CPU of the program itself (FFmpeg's not counted)
        auto run_program = [&] {
            double s0 = cpu_self();
            auto [wall, cpu] = measured([&] { w.renderer->_vertical(cid); });
            own = std::min(own, cpu_self() - s0);
            prog.keep_best(wall, cpu);
        };
        auto run_plain = [&] {
            auto [wall, cpu] = measured([&] { ffmpeg(args, dir, subtitle_font_env()); });
            plain.keep_best(wall, cpu);
            auto [swall, scpu] = measured([&] { ffmpeg(still, dir); });
            pstill.keep_best(swall, scpu);
        };
        for (int r = 0; r < rounds; ++r) in_turn(r, run_program, run_plain);
        if (w.store->get(cid)->at("status") != "ready") {
            std::fprintf(stderr, "render failed: %s\n", w.store->get(cid)->dump().c_str());
            return 1;
        }
        std::printf("%-6s %9.2fs %8.2fs %9.2fs %8.2fs %9.2fs %8.2fs %7.3f %6.3f %7.1fms\n", layout, prog.wall,
                    prog.cpu, plain.wall, plain.cpu, pstill.wall, pstill.cpu, prog.wall / (plain.wall + pstill.wall),
                    prog.cpu / (plain.cpu + pstill.cpu), own * 1000);
    }

    // ---- cut -----------------------------------------------------------------------
    const fs::path rec = REC_DIR / "bench" / "20240101-120000";
    fs::create_directories(rec);
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=40", "-f", "lavfi", "-i", "sine=duration=40", "-c:v",
            "libx264", "-preset", "ultrafast", "-g", "60", "-c:a", "aac", "-f", "segment", "-segment_time", "10",
            (rec / "seg_%06d.ts").string()});
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "seg_%06d.ts", i);
        files.push_back((rec / name).string());
    }
    double best_prog = 1e9, best_plain = 1e9;
    const int cut_rounds = std::max(3, rounds);
    for (int r = 0; r < cut_rounds; ++r) {
        Json moment = {{"time", 0}, {"source", "manual"}};
        std::string cid = w.store->new_clip("bench", moment)["id"];
        best_prog = std::min(best_prog, timed([&] {
                                 w.renderer->_cut_segments(cid, files, 3.0, 33.0);
                                 w.renderer->_after_source(cid);
                             }));
        const fs::path dir = clip_dir(cid);
        best_plain = std::min(best_plain, timed([&] {
                                  write_text_file(dir / "plain.txt", parts_list_text(files));
                                  std::vector<std::string> a = cut_segments_args(3.0, 33.0);
                                  a[5] = "plain.txt";
                                  a.back() = "plain.mp4";
                                  ffmpeg(a, dir);
                                  RunResult pr = run_process({_ffprobe(), "-v", "error", "-select_streams", "v:0",
                                                              "-show_entries", "stream=width,height:format=duration",
                                                              "-of", "json", (dir / "plain.mp4").string()});
                                  (void)pr;
                              }));
    }
    std::printf("\ncut from 4 segments of 10 s (1920x1080) + measuring, best of %d\n", cut_rounds);
    std::printf("  program %.3f s, ffmpeg + ffprobe %.3f s, ratio %.3f, added %.1f ms\n", best_prog, best_plain,
                best_prog / best_plain, (best_prog - best_plain) * 1000);

    // ---- file cut ------------------------------------------------------------------
    // A 37 s window of a 90 s 1080p file: the program's cut and measuring
    // against FFmpeg's plain copy of the same window (alone, and followed by
    // the one FFprobe run that measures it); sources whose sound MP4 cannot
    // hold by copy take the encode, the others never.
    std::printf("\nfile cut of a 37 s window (1920x1080) + measuring, best of %d\n", cut_rounds);
    std::printf("  %-22s %9s %9s %9s %8s %8s\n", "source", "program", "copy", "copy+probe", "x copy", "x c+p");
    struct FileKind {
        const char* name;
        std::vector<std::string> codecs;
    } kinds[] = {
        {"a.mp4", {"-c:v", "libx264", "-preset", "ultrafast", "-g", "250", "-b:v", "6M", "-c:a", "aac"}},
        {"b.mkv", {"-c:v", "libx264", "-preset", "ultrafast", "-g", "250", "-b:v", "6M", "-c:a", "aac"}},
        {"c.mkv (PCM sound)", {"-c:v", "libx264", "-preset", "ultrafast", "-g", "250", "-b:v", "6M", "-c:a", "pcm_s16le"}},
    };
    for (const FileKind& k : kinds) {
        const std::string name = std::string(k.name).substr(0, std::string(k.name).find(' '));
        const fs::path file = media / name;
        std::vector<std::string> make = {"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=90", "-f", "lavfi",
                                         "-i", "sine=duration=90"};
        make.insert(make.end(), k.codecs.begin(), k.codecs.end());
        make.insert(make.end(), {"-shortest", file.string()});
        ffmpeg(make);
        double prog = 1e9, copy = 1e9, copy_probe = 1e9;
        for (int r = 0; r < cut_rounds; ++r) {
            Json moment = {{"time", 0}, {"source", "manual"}};
            std::string cid = w.store->new_clip("bench", moment)["id"];
            const fs::path dir = clip_dir(cid);
            auto run_program = [&] {
                prog = std::min(prog, timed([&] {
                                    w.renderer->_cut_file(cid, file.string(), 40.0, 77.0);
                                    w.renderer->_after_source(cid);
                                }));
            };
            auto run_plain = [&] {
                std::vector<std::string> a = cut_file_args(file.string(), 40.0, 77.0);
                a.back() = "plain.mp4";
                bool copied = false;
                double c = timed([&] {
                    RunOptions o;
                    o.cwd = dir;
                    copied = run_process(ffmpeg_command(find_ffmpeg(), a), o).code == 0;
                });
                if (!copied) return;
                double p = timed([&] {
                    RunResult pr = run_process({_ffprobe(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                "stream=width,height:format=duration", "-of", "json",
                                                (dir / "plain.mp4").string()});
                    (void)pr;
                });
                copy = std::min(copy, c);
                copy_probe = std::min(copy_probe, c + p);
            };
            in_turn(r, run_program, run_plain);
        }
        std::printf("  %-22s %8.3fs %8.3fs %9.3fs %8.3f %8.3f%s\n", k.name, prog, copy, copy_probe, prog / copy,
                    prog / copy_probe, copy > 1e8 ? "  (plain copy fails: encoded)" : "");
    }

    // ---- silence -------------------------------------------------------------------
    const fs::path talk = media / "talk60.mp4";
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=64", "-f", "lavfi", "-i",
            "aevalsrc=0.4*sin(2*PI*300*t)*lt(mod(t\\,3)\\,1.0):s=48000:d=64", "-c:v", "libx264", "-preset",
            "ultrafast", "-c:a", "aac", "-shortest", talk.string()});
    double best_cuts = 1e9, best_decode = 1e9;
    size_t pieces = 0;
    for (int r = 0; r < 5; ++r) {
        std::optional<PieceList> k;
        best_cuts = std::min(best_cuts, timed([&] { k = silence_cuts(talk, 2.0, 60.0, Json::array()); }));
        pieces = k ? k->size() : 0;
        best_decode = std::min(best_decode, timed([&] {
                                   RunResult d = run_process(ffmpeg_command(find_ffmpeg(),
                                                                            silence_decode_args(talk, 2.0, 60.0), false));
                                   (void)d;
                               }));
    }
    std::printf("\nsilence decision on a 60 s clip, best of 5: %.3f s (plain decode %.3f s), %zu pieces\n", best_cuts,
                best_decode, pieces);

    if (keep)
        std::printf("\nclips kept in %s\n", CLIP_DIR.c_str());
    else
        remove_tree(data);
    return 0;
}
