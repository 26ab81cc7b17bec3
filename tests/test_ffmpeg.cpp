/*
 * Checks how ffmpeg and ffprobe are run and how their answers are read. Most tests put small shell
 * scripts in the place of the two programs, which record their arguments, print a prepared answer,
 * fail or hang, and then compare what the calling code made of it. The chosen video encoder is
 * remembered for the whole process, so tests that depend on it reset it first. One test works on
 * plain JSON without any program, and the last one uses the real tools.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "tests/support/env_guard.hpp"
#include "tests/support/test_support.hpp"
#include "varnick/config/config.hpp"
#include "varnick/cutter/ffmpeg.hpp"
#include "varnick/util/text.hpp"
#include <csignal>

using namespace varnick;
using namespace varnick::test;
namespace fs = std::filesystem;

namespace {

// Puts fake ffmpeg/ffprobe scripts into a private bin folder, which
// find_ffmpeg prefers to the search path.
class FakeFfmpeg : public ::testing::Test {
protected:
    TempDir dir;
    // BASE_DIR is global, so the old value is kept here and restored for the tests that follow.
    fs::path saved_base;
    void SetUp() override {
        saved_base = BASE_DIR;
        BASE_DIR = dir / "prog";
        fs::create_directories(BASE_DIR / "bin");
        // An encoder remembered from an earlier test would keep the fake ffmpeg from being asked
        // at all.
        reset_video_encoder_for_tests();
    }
    void TearDown() override {
        BASE_DIR = saved_base;
        reset_video_encoder_for_tests();
    }
    void ffmpeg(const std::string& body) { write_script(BASE_DIR / "bin" / "ffmpeg", body); }
    void ffprobe(const std::string& body) { write_script(BASE_DIR / "bin" / "ffprobe", body); }
    // Returns the error text, or a marker that can't be mistaken for one when the run succeeds.
    std::string error_of(const std::vector<std::string>& args) {
        try {
            run_ffmpeg(args, dir.path());
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "<no error>";
    }
};

}  // namespace

TEST_F(FakeFfmpeg, CommandLineFolderAndInput) {
    // Records its arguments and folder, and proves its input is not a terminal
    // but an empty stream.
    ffmpeg("printf '%s\\n' \"$@\" > args.txt; pwd > cwd.txt; cat > stdin.txt; exit 0\n");
    fs::create_directories(dir / "clip");
    run_ffmpeg({"-i", "source.mp4", "out.mp4"}, dir / "clip");
    // The four fixed options come before the caller's own arguments, which keep their order.
    EXPECT_EQ(read_text(dir / "clip" / "args.txt"), "-hide_banner\n-loglevel\nerror\n-y\n-i\nsource.mp4\nout.mp4\n");
    // Compared with the canonical path, because the temporary folder may be reached through a
    // link.
    EXPECT_EQ(fs::path(trim(read_text(dir / "clip" / "cwd.txt"))), fs::canonical(dir / "clip"));
    EXPECT_EQ(read_text(dir / "clip" / "stdin.txt"), "");
}

// Only a non-zero exit makes an error. Its text is the error stream, trimmed and then cut to its
// last 600 characters, or a fixed sentence if nothing is left.
TEST_F(FakeFfmpeg, ErrorTextIsTheTailOfTheTrimmedErrorOutput) {
    std::string a(400, 'a'), b(600, 'b');
    // The output is 400 a's, 600 b's and two line ends. Trimming comes first, so exactly the b's
    // remain; the other way round, the line ends would take two of the 600 places.
    ffmpeg("printf '" + a + b + "\\n\\n' >&2; echo 'to stdout'; exit 1\n");
    EXPECT_EQ(error_of({}), b);
    ffmpeg("exit 1\n");
    EXPECT_EQ(error_of({}), "ffmpeg failed");
    ffmpeg("printf '  \\n\\n \\n' >&2; exit 3\n");
    EXPECT_EQ(error_of({}), "ffmpeg failed");
    ffmpeg("echo 'warning: something' >&2; exit 0\n");
    EXPECT_EQ(error_of({}), "<no error>");
    ffmpeg("printf 'bad \\377 byte' >&2; exit 1\n");
    // The byte 0xFF is not valid UTF-8 and comes back as the three-byte replacement character.
    EXPECT_EQ(error_of({}), "bad \xEF\xBF\xBD byte");
    fs::remove(BASE_DIR / "bin" / "ffmpeg");
    // The search path now names a folder that doesn't exist, so no installed ffmpeg can step in
    // for the deleted script.
    EnvGuard path("PATH", (dir / "empty").string());
    EXPECT_EQ(error_of({}), "ffmpeg not found");
}

// An answer that can't be read in full falls back to 0 s and 1920x1080 as a whole: with duration
// "N/A" even the valid 1280x720 is given up. A width of 0 is milder and replaces only the width.
TEST_F(FakeFfmpeg, ProbeAnswersAndFallbacks) {
    ffmpeg("exit 0\n");
    struct Case { const char* what; std::string out; double d; int w; int h; };
    const Case cases[] = {
        {"full answer", R"({"streams":[{"width":1280,"height":720}],"format":{"duration":"12.345000"}})", 12.345, 1280, 720},
        {"audio only", R"({"streams":[],"format":{"duration":"30.500000"}})", 30.5, 1920, 1080},
        {"no streams key", R"({"format":{"duration":"30.5"}})", 30.5, 1920, 1080},
        {"duration N/A", R"({"streams":[{"width":1280,"height":720}],"format":{"duration":"N/A"}})", 0.0, 1920, 1080},
        {"width 0", R"({"streams":[{"width":0,"height":720}],"format":{"duration":"5"}})", 5.0, 1920, 720},
        {"no format", R"({"streams":[{"width":640,"height":360}]})", 0.0, 1920, 1080},
        {"empty output", "", 0.0, 1920, 1080},
        {"not json", "Invalid data found", 0.0, 1920, 1080},
        {"width is text", R"({"streams":[{"width":"wide","height":720}],"format":{"duration":"5"}})", 0.0, 1920, 1080},
        {"portrait phone video",
         R"({"streams":[{"width":640,"height":360,"sample_aspect_ratio":"1:1","side_data_list":[{"rotation":-90}]}],)"
         R"("format":{"duration":"5"}})",
         5.0, 360, 640},
        {"PAL widescreen",
         R"({"streams":[{"width":720,"height":576,"sample_aspect_ratio":"64:45"}],"format":{"duration":"5"}})", 5.0,
         1024, 576},
    };
    for (const auto& c : cases) {
        write_text(dir / "answer.json", c.out);
        // The answer is printed from a file, so its quotes need no escaping in the script. The
        // error text and exit code 1 show that probe goes by the printed JSON alone.
        ffprobe("cat '" + (dir / "answer.json").string() + "'; echo 'some error' >&2; exit 1\n");
        ProbeResult r = probe(dir / "x.mp4");
        EXPECT_DOUBLE_EQ(r.duration, c.d) << c.what;
        EXPECT_EQ(r.width, c.w) << c.what;
        EXPECT_EQ(r.height, c.h) << c.what;
    }
    ffprobe("printf '%s\\n' \"$@\" > '" + (dir / "probe_args.txt").string() + "'\n");
    probe(dir / "x.mp4");
    EXPECT_EQ(read_text(dir / "probe_args.txt"),
              "-v\nerror\n-select_streams\nv:0\n-show_entries\nstream=width,height,sample_aspect_ratio:stream_side_data="
              "rotation:format=duration\n-of\njson\n" +
                  (dir / "x.mp4").string() + "\n");
    EXPECT_EQ(_ffprobe(), (BASE_DIR / "bin" / "ffprobe").string());
}

TEST_F(FakeFfmpeg, HungFfprobeIsEndedAtItsLimit) {
    ffmpeg("exit 0\n");
    // exec lets sleep take over the shell's process, so the recorded number is that of the process
    // which has to be ended.
    ffprobe("echo $$ > '" + (dir / "pid").string() + "'; exec sleep 3600\n");
    set_ffprobe_limit_for_tests(0.5);
    const ProbeResult r = probe(dir / "x.mp4");
    const std::optional<double> first = first_video_time(dir / "x.mp4");
    set_ffprobe_limit_for_tests(-1);
    EXPECT_EQ(r.duration, 0.0);
    EXPECT_FALSE(first);
    // Signal 0 sends nothing and only asks whether the process exists; one that was killed but not
    // waited for would still be found. The file holds the number from the second call, as each run
    // overwrites it.
    EXPECT_NE(::kill(std::stoi(read_text(dir / "pid")), 0), 0);  // ended and reaped
}

// The displayed size widens the stored width by the pixel aspect and then swaps the sides for a
// quarter turn: 720 * 64 / 45 = 1024, so 1024x576 turned by 90 becomes 576x1024. Aspects such as
// "0:1" or "N/A" count as square, and a field order that is unknown or absent counts as not
// interlaced.
TEST(Picture, ShapeAndDisplayedSizeTable) {
    struct Row {
        const char* what;
        std::string stream;
        int w, h;
        bool interlaced, square;
    } rows[] = {
        {"plain", R"({"width":1920,"height":1080,"sample_aspect_ratio":"1:1","field_order":"progressive"})", 1920, 1080,
         false, true},
        {"turned 90", R"({"width":640,"height":360,"side_data_list":[{"rotation":90}]})", 360, 640, false, true},
        {"turned -90", R"({"width":640,"height":360,"side_data_list":[{},{"rotation":-90}]})", 360, 640, false, true},
        {"turned 270", R"({"width":640,"height":360,"side_data_list":[{"rotation":"270"}]})", 360, 640, false, true},
        {"upside down", R"({"width":640,"height":360,"side_data_list":[{"rotation":180}]})", 640, 360, false, true},
        {"PAL wide", R"({"width":720,"height":576,"sample_aspect_ratio":"64:45"})", 1024, 576, false, false},
        {"PAL 4:3", R"({"width":720,"height":576,"sample_aspect_ratio":"16:15"})", 768, 576, false, false},
        {"HDV", R"({"width":1440,"height":1080,"sample_aspect_ratio":"4:3","field_order":"tt"})", 1920, 1080, true,
         false},
        {"turned anamorphic",
         R"({"width":720,"height":576,"sample_aspect_ratio":"64:45","side_data_list":[{"rotation":90}]})", 576, 1024,
         false, false},
        {"aspect unknown", R"({"width":720,"height":576,"sample_aspect_ratio":"0:1","field_order":"unknown"})", 720, 576,
         false, true},
        {"aspect not a ratio", R"({"width":720,"height":576,"sample_aspect_ratio":"N/A"})", 720, 576, false, true},
        {"bottom field first", R"({"width":720,"height":480,"field_order":"bb"})", 720, 480, true, true},
        {"mixed field order", R"({"width":720,"height":480,"field_order":"bt"})", 720, 480, true, true},
        {"nothing", R"({})", 0, 0, false, true},
    };
    for (const Row& r : rows) {
        PictureShape shape = picture_shape(Json::parse(r.stream));
        EXPECT_EQ(displayed_size(shape), std::make_pair(r.w, r.h)) << r.what;
        EXPECT_EQ(shape.interlaced, r.interlaced) << r.what;
        EXPECT_EQ(shape.square_pixels(), r.square) << r.what;
    }
}

// The encoder is chosen by trying a short NVENC encode: failure gives libx264, success gives
// h264_nvenc. The answer is then kept until it is reset.
TEST_F(FakeFfmpeg, EncoderChosenOnceByATestEncode) {
    fs::path count = dir / "count";
    ffmpeg("echo run >> '" + count.string() + "'; printf '%s ' \"$@\" > '" + (dir / "args").string() + "'; exit 1\n");
    std::vector<std::string> x264 = {"-c:v", "libx264", "-preset", "veryfast", "-crf", "20"};
    EXPECT_EQ(video_encoder(), x264);
    EXPECT_EQ(video_encoder(), x264);
    // One line for two calls, so the second answer came from memory.
    EXPECT_EQ(read_text(count), "run\n");
    EXPECT_EQ(read_text(dir / "args"),
              "-hide_banner -loglevel error -f lavfi -i color=black:s=256x256:d=0.5 -c:v h264_nvenc -f null - ");

    // Without this the libx264 answer would be returned again and the new script never run.
    reset_video_encoder_for_tests();
    ffmpeg("exit 0\n");
    std::vector<std::string> nvenc = {"-c:v", "h264_nvenc", "-preset", "p5", "-cq", "21", "-b:v", "0"};
    EXPECT_EQ(video_encoder(), nvenc);
}

// Really waits out the limit, so this test takes about twenty seconds.
TEST_F(FakeFfmpeg, EncoderTestThatNeverEndsIsKilledAfterTwentySeconds) {
    ffmpeg("echo $$ > '" + (dir / "pid").string() + "'; exec sleep 100\n");
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> x264 = {"-c:v", "libx264", "-preset", "veryfast", "-crf", "20"};
    EXPECT_EQ(video_encoder(), x264);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A script that failed at once would give libx264 too; the time shows that the limit ended it.
    // Half a second is left for timer differences.
    EXPECT_GE(took, 19.5);
    int pid = std::stoi(read_text(dir / "pid"));
    EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped: no such process any more
}

TEST(RealFfmpeg, RunAndProbeRealMedia) {
    REQUIRE_TOOL("ffmpeg");
    TempDir dir;
    // The output name is relative and lands in the folder given as the second argument.
    run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=30.5", "-c:a", "aac", "audio.m4a"}, dir.path());
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-c:v", "libx264", "-preset",
                "ultrafast", "video.mp4"},
               dir.path());
    ProbeResult a = probe(dir / "audio.m4a");
    EXPECT_NEAR(a.duration, 30.5, 0.05);
    // A file with only sound has no picture size, so the default is reported.
    EXPECT_EQ(a.width, 1920);
    EXPECT_EQ(a.height, 1080);
    ProbeResult v = probe(dir / "video.mp4");
    EXPECT_NEAR(v.duration, 2.0, 0.05);
    EXPECT_EQ(v.width, 320);
    EXPECT_EQ(v.height, 240);
    // A missing file is answered with a zero duration, not an exception.
    ProbeResult none = probe(dir / "missing.mp4");
    EXPECT_DOUBLE_EQ(none.duration, 0.0);
    try {
        run_ffmpeg({"-i", "missing.mp4", "out.mp4"}, dir.path());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("missing.mp4"), std::string::npos) << e.what();
    }
    reset_video_encoder_for_tests();
    auto enc = video_encoder();  // no NVIDIA device here
    EXPECT_EQ(enc[1], "libx264");
}
