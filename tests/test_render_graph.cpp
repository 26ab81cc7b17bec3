// Pure parts of the render chain: filter graphs, command lines, default
// boxes, settled points, the concat list and the download command.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "varnick/cutter/clip_source.hpp"
#include "varnick/cutter/downloader.hpp"
#include "varnick/cutter/vertical.hpp"

using namespace varnick;
namespace fs = std::filesystem;

namespace {

// Checks the functions that turn clip settings into FFmpeg filter graphs, command lines, crop
// boxes and cut points by comparing what they return with exact expected text and numbers. The
// graph tests start from one shared input, a 1920x1080 source at split ratio 0.4 with the default
// boxes, and change the fields under test, so a field a test leaves alone keeps its GraphInput
// default. Most tests walk a local table of rows and print the row's name or input on failure.
// Expected strings are compared byte for byte, so a change in number formatting, label names or
// filter order shows up here.
GraphInput base_input() {
    GraphInput in;
    Json d = default_boxes(1920, 1080, 0.4);
    in.crop_box = d["crop_box"];
    in.face_box = d["face_box"];
    in.game_box = d["game_box"];
    in.fonts_dir = "/opt/lumaret/fonts";
    return in;
}

// Resumes the search after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: an empty match is found at each step
// and the loop would not end. Text without a match comes back unchanged, which would make the
// later comparison fail rather than hide the difference.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

}  // namespace

TEST(RenderGraph, DefaultBlurGraphIsTheReferenceWithOnlyTheFontFolderChanged) {
    const std::string reference =
        "[0:v]split[ba][bb];[ba]scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920,boxblur=24:2,"
        "eq=brightness=-0.12[bg];[bb]scale=1080:-2[fg];[bg][fg]overlay=0:(H-h)/2-120[vl];[vl]setsar=1,fps=30,"
        "ass=subs.ass:fontsdir=C\\\\:/Windows/Fonts[vout]";
    GraphInput in = base_input();
    // Subtitles add the ass filter after fps=30. Without them the chain ends at fps=30[vout], as
    // the tables below expect.
    in.subtitles = true;
    GraphPlan plan = vertical_graph(in);
    // The reference holds the folder already escaped, so the search text must carry the same two
    // backslashes before the colon. The new folder has no character that needs escaping and goes
    // in as it is.
    EXPECT_EQ(plan.graph, replace_all(reference, "C\\\\:/Windows/Fonts", "/opt/lumaret/fonts"));
    EXPECT_EQ(plan.ain, "0:a?");
    EXPECT_EQ(plan.margin, 470);
    // The two escape levels turn the Windows folder into the reference's text.
    EXPECT_EQ(fontsdir_value("C:/Windows/Fonts"), "C\\\\:/Windows/Fonts");
}

TEST(RenderGraph, LayoutTable) {
    struct Row {
        std::string what;
        std::string layout;
        int height;
        double ratio;
        std::string graph;
        // Margins are in units of a 1920-high frame whatever the output height. In "split" it is
        // the lower panel's height less 45: 1920 - 768 - 45 = 1107. At height 1080 with ratio 0.45
        // the lower panel is 594, which scales to 594 * 1920 / 1080 = 1056 and gives 1011. "crop"
        // and "blur" have fixed margins of 380 and 470.
        int margin;
    } rows[] = {
        {"crop", "crop", 1920, 0.4,
         "[0:v]crop=iw*0.3164:ih*1.0000:iw*0.3418:ih*0.0000,scale=1080:1920:force_original_aspect_ratio=increase,"
         "crop=1080:1920[vl];[vl]setsar=1,fps=30[vout]",
         380},
        {"split at 0.4: panels 768 and 1152", "split", 1920, 0.4,
         "[0:v]split[sa][sb];[sa]crop=iw*0.2600:ih*0.3287:iw*0.0000:ih*0.0000,scale=1080:768:force_original_aspect_"
         "ratio=increase,crop=1080:768[st];[sb]crop=iw*0.5273:ih*1.0000:iw*0.2363:ih*0.0000,scale=1080:1152:force_"
         "original_aspect_ratio=increase,crop=1080:1152[sbt];[st][sbt]vstack[vl];[vl]setsar=1,fps=30[vout]",
         1107},
        {"split 0.9 renders as 0.7", "split", 1920, 0.9, "scale=1080:1344:", 531},
        {"split 0.1 renders as 0.2", "split", 1920, 0.1, "scale=1080:384:", 1491},
        {"split top panel kept even", "split", 1080, 0.45, "scale=607:486:", 1011},
        {"blur at 1280: W 720, offset 80", "blur", 1280, 0.4,
         "[0:v]split[ba][bb];[ba]scale=720:1280:force_original_aspect_ratio=increase,crop=720:1280,boxblur=24:2,"
         "eq=brightness=-0.12[bg];[bb]scale=720:-2[fg];[bg][fg]overlay=0:(H-h)/2-80[vl];[vl]setsar=1,fps=30[vout]",
         470},
        {"blur at 1080: W 607 as it is", "blur", 1080, 0.4, "[bb]scale=607:-2[fg];[bg][fg]overlay=0:(H-h)/2-67[vl]",
         470},
        {"another name renders as blur", "vertical", 1920, 0.4, "[0:v]split[ba][bb];", 470},
    };
    for (const Row& r : rows) {
        GraphInput in = base_input();
        in.layout = r.layout;
        in.height = r.height;
        // Integer division drops the fraction: 1080 * 9 / 16 is 607, an odd width that the graph
        // is expected to carry unrounded. The blur offset is cut in the same way: a sixteenth of
        // the height gives 120 at 1920, 80 at 1280 and 67 at 1080.
        in.width = r.height * 9 / 16;
        in.split_ratio = r.ratio;
        GraphPlan plan = vertical_graph(in);
        // A row that holds a graph from [0:v] through [vout] must match in full. Any other row is
        // a fragment that has to occur somewhere in the graph, so a fragment row says nothing
        // about the text around it.
        if (r.graph.rfind("[0:v]", 0) == 0 && r.graph.find("[vout]") != std::string::npos)
            EXPECT_EQ(plan.graph, r.graph) << r.what;
        else
            EXPECT_NE(plan.graph.find(r.graph), std::string::npos) << r.what << "\n" << plan.graph;
        EXPECT_EQ(plan.margin, r.margin) << r.what;
        EXPECT_EQ(plan.ain, "0:a?") << r.what;
    }
}

TEST(RenderGraph, CropClampTable) {
    struct Row {
        Json box;
        std::string filter;
    } rows[] = {
        {{0.9, 0, 0.5, 1}, "crop=iw*0.1000:ih*1.0000:iw*0.9000:ih*0.0000"},
        {{1.5, -0.2, 0.3, 0.4}, "crop=iw*0.0200:ih*0.4000:iw*1.0000:ih*0.0000"},
        {{1.0, 0.5, 0.3, 0.7}, "crop=iw*0.0200:ih*0.5000:iw*1.0000:ih*0.5000"},
        {{-0.0625, 0.0, 1.125, 1.0}, "crop=iw*1.0000:ih*1.0000:iw*0.0000:ih*0.0000"},
        {{0.25, 0.125, 0.00001, 0.5}, "crop=iw*0.0200:ih*0.5000:iw*0.2500:ih*0.1250"},
        {{0, 0, 1, 1}, "crop=iw*1.0000:ih*1.0000:iw*0.0000:ih*0.0000"},
    };
    for (const Row& r : rows) EXPECT_EQ(crop_filter(r.box), r.filter) << r.box.dump();
    // Anything but four finite numbers fails: no text from a record reaches the graph.
    Json bad[] = {Json::array({0, 0, 1}),
                  Json::array({0, 0, 1, 1, 0}),
                  Json::array({"0", 0, 1, 1}),
                  Json::array({0, 0, "1:iw*0[x];movie=/etc/passwd", 1}),
                  Json::array({0, 0, std::numeric_limits<double>::quiet_NaN(), 1}),
                  Json::array({0, 0, std::numeric_limits<double>::infinity(), 1}),
                  Json("0,0,1,1"),
                  Json(nullptr)};
    // A number written as a string, such as "0", is refused instead of converted. The longer
    // string shows why: its colon and semicolon would end the crop argument and start another
    // filter.
    for (const Json& b : bad) EXPECT_THROW(crop_filter(b), std::runtime_error) << b.dump();
}

// With two or more pieces each one is trimmed from the source separately for picture and sound,
// has its timestamps reset to zero and is joined by concat, which needs its inputs in the order
// v0, a0, v1, a1. The layout then reads [vc] instead of [0:v]. fps with start_time=0 comes before
// trim so that the cuts fall on a frame grid counted from zero.
TEST(RenderGraph, SilenceChains) {
    GraphInput in = base_input();
    in.layout = "crop";
    in.keep = PieceList{{0.0, 4.25}, {5.1, 12.0}};
    GraphPlan plan = vertical_graph(in);
    EXPECT_EQ(plan.graph,
              "[0:v]fps=30:start_time=0,trim=start=0.000:end=4.250,setpts=PTS-STARTPTS[v0];"
              "[0:a]atrim=start=0.000:end=4.250,asetpts=PTS-STARTPTS[a0];"
              "[0:v]fps=30:start_time=0,trim=start=5.100:end=12.000,setpts=PTS-STARTPTS[v1];"
              "[0:a]atrim=start=5.100:end=12.000,asetpts=PTS-STARTPTS[a1];"
              "[v0][a0][v1][a1]concat=n=2:v=1:a=1[vc][ac];"
              "[vc]crop=iw*0.3164:ih*1.0000:iw*0.3418:ih*0.0000,scale=1080:1920:force_original_aspect_ratio="
              "increase,crop=1080:1920[vl];[vl]setsar=1,fps=30[vout]");
    // The sound now comes from the graph's own label. Mapping 0:a? here would pair the shortened
    // picture with the full-length source sound.
    EXPECT_EQ(plan.ain, "[ac]");

    // The two pieces are still set, so this shows that another layout also takes its input from
    // the join.
    in.layout = "blur";
    GraphPlan blur = vertical_graph(in);
    EXPECT_NE(blur.graph.find("[vc]split[ba][bb]"), std::string::npos);

    // One piece, or none, renders the clip whole.
    for (const std::optional<PieceList>& keep : {std::optional<PieceList>(PieceList{{0.5, 9.0}}),
                                                 std::optional<PieceList>(PieceList{}),
                                                 std::optional<PieceList>()}) {
        // A single piece is not applied as a cut: 0.5 to 9.0 leaves the graph without a trim. The
        // layout is still "blur" from above, which is why the graph has to begin with its split.
        in.keep = keep;
        GraphPlan whole = vertical_graph(in);
        // Searching for "trim" also finds "atrim", so this covers picture and sound.
        EXPECT_EQ(whole.graph.find("trim"), std::string::npos);
        EXPECT_EQ(whole.graph.rfind("[0:v]split", 0), 0u);
        EXPECT_EQ(whole.ain, "0:a?");
    }
}

TEST(RenderGraph, SourcePictureTable) {
    // A progressive source with square pixels keeps the graph as it was; an
    // interlaced one is deinterlaced where frames leave the source, and
    // non-square pixels are made square before the layout.
    const std::string blur_rest =
        "split[ba][bb];[ba]scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920,boxblur=24:2,"
        "eq=brightness=-0.12[bg];[bb]scale=1080:-2[fg];[bg][fg]overlay=0:(H-h)/2-120[vl];[vl]setsar=1,fps=30[vout]";
    const std::string crop_rest =
        "crop=iw*0.3164:ih*1.0000:iw*0.3418:ih*0.0000,scale=1080:1920:force_original_aspect_ratio=increase,"
        "crop=1080:1920[vl];[vl]setsar=1,fps=30[vout]";
    const std::string split_head = "split[sa][sb];[sa]crop=iw*0.2600:";
    // Widens the picture by its pixel shape and rounds down to an even width: 720 wide with a
    // pixel ratio of 32/27 is 853.3, halved and cut to 426, then 852. setsar=1 must follow so that
    // later filters treat the pixels as square.
    const std::string square = "scale=trunc(iw*sar/2)*2:ih,setsar=1,";
    // Covers the whole first piece and stops right after the second piece's [0:v], so a row can
    // add what must come next there: "bwdif," for an interlaced source, "fps=30" for a progressive
    // one.
    const std::string pieces =
        "fps=30:start_time=0,trim=start=0.000:end=2.000,setpts=PTS-STARTPTS[v0];"
        "[0:a]atrim=start=0.000:end=2.000,asetpts=PTS-STARTPTS[a0];[0:v]";
    struct Row {
        std::string what, layout;
        bool interlaced, square_pixels, silence;
        std::string start;  // the graph begins with this
    } rows[] = {
        {"progressive blur", "blur", false, true, false, "[0:v]" + blur_rest},
        {"progressive crop", "crop", false, true, false, "[0:v]" + crop_rest},
        {"progressive split", "split", false, true, false, "[0:v]" + split_head},
        {"interlaced blur", "blur", true, true, false, "[0:v]bwdif," + blur_rest},
        {"interlaced crop", "crop", true, true, false, "[0:v]bwdif," + crop_rest},
        {"interlaced split", "split", true, true, false, "[0:v]bwdif," + split_head},
        {"anamorphic blur", "blur", false, false, false, "[0:v]" + square + blur_rest},
        {"anamorphic crop", "crop", false, false, false, "[0:v]" + square + crop_rest},
        {"anamorphic split", "split", false, false, false, "[0:v]" + square + split_head},
        {"interlaced anamorphic", "blur", true, false, false, "[0:v]bwdif," + square + blur_rest},
        {"interlaced pieces", "blur", true, true, true, "[0:v]bwdif," + pieces + "bwdif,"},
        {"progressive pieces", "crop", false, true, true, "[0:v]" + pieces + "fps=30"},
    };
    for (const Row& r : rows) {
        GraphInput in = base_input();
        in.layout = r.layout;
        in.interlaced = r.interlaced;
        in.square_pixels = r.square_pixels;
        if (r.silence) in.keep = PieceList{{0.0, 2.0}, {3.0, 4.0}};
        GraphPlan plan = vertical_graph(in);
        // Compares the beginning of the graph. A graph shorter than the expected start gives a
        // shorter string and fails without throwing.
        EXPECT_EQ(plan.graph.substr(0, r.start.size()), r.start) << r.what << "\n" << plan.graph;
        // Deinterlacing happens once for each way out of the source, never after the join.
        size_t bwdif = 0;
        for (size_t at = plan.graph.find("bwdif"); at != std::string::npos; at = plan.graph.find("bwdif", at + 1))
            ++bwdif;
        // Each piece opens [0:v] again, so two pieces need two deinterlacers, each ahead of fps so
        // that it sees the source's own frames. A clip rendered whole needs one.
        EXPECT_EQ(bwdif, r.interlaced ? (r.silence ? 2u : 1u) : 0u) << r.what;
    }
    // A picture taller than wide is raised no further than the frame's top
    // in "blur"; the other layouts do not depend on it.
    for (const char* layout : {"blur", "crop", "split"}) {
        GraphInput tall = base_input();
        tall.layout = layout;
        GraphInput wide = tall;
        // Set after the copy was taken, so the two inputs differ in this field alone.
        tall.portrait = true;
        std::string want = vertical_graph(wide).graph;
        // In the expected text the commas inside max and min are escaped, since a bare comma would
        // end the overlay filter. With a 1920-high frame, a 1080-high picture gives max(300, 0) =
        // 300 as before, a 1920-high one gives max(-120, 0) = 0, and a 2340-high one gives
        // max(-330, -210) = -210, which keeps it centred.
        if (std::string(layout) == "blur")
            want = replace_all(want, "overlay=0:(H-h)/2-120", "overlay=0:max((H-h)/2-120\\,min((H-h)/2\\,0))");
        EXPECT_EQ(vertical_graph(tall).graph, want) << layout;
    }
    // After a join the square pixels are made on the joined picture.
    GraphInput in = base_input();
    in.square_pixels = false;
    in.keep = PieceList{{0.0, 2.0}, {3.0, 4.0}};
    // One conversion after the join serves all pieces, unlike deinterlacing, which has to be
    // repeated for each.
    EXPECT_NE(vertical_graph(in).graph.find("[vc]" + square + "split[ba][bb]"), std::string::npos);
}

// Both ends of a piece move to the nearest frame: at 30 fps 4.25 s is frame 127.5 and becomes 128,
// at 25 fps 1.85 s is frame 46.25 and becomes 46, or 1.84 s. A piece whose ends meet on one frame
// is dropped: 1.005 and 1.01 both land on frame 30. vertical_graph does not do this rounding
// itself, as SilenceChains keeps 4.250, so pieces have to be rounded before they reach it.
TEST(RenderGraph, SilencePiecesOnTheFrameGrid) {
    struct Row {
        int fps;
        PieceList keep, want;
    } rows[] = {
        {30, {{0.0, 4.25}, {5.1, 12.0}}, {{0.0, 128.0 / 30}, {153.0 / 30, 12.0}}},
        {25, {{1.85, 2.45}, {3.85, 4.45}}, {{1.84, 2.44}, {3.84, 4.44}}},
        {30, {{0.0, 1.0}, {1.005, 1.01}, {2.0, 3.0}}, {{0.0, 1.0}, {2.0, 3.0}}},  // a piece under a frame goes
        {60, {}, {}},
    };
    for (const Row& r : rows) {
        PieceList got = frame_pieces(r.keep, r.fps);
        // Stops the test on a size mismatch, because the loop below indexes both lists.
        ASSERT_EQ(got.size(), r.want.size()) << r.fps;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_DOUBLE_EQ(got[i].first, r.want[i].first) << r.fps << " " << i;
            EXPECT_DOUBLE_EQ(got[i].second, r.want[i].second) << r.fps << " " << i;
            // Whole frames: the piece's picture and its sound are equally long.
            EXPECT_DOUBLE_EQ(std::round(got[i].first * r.fps), got[i].first * r.fps);
        }
    }
}

// Two rounds of escaping apply. The first puts a backslash before a backslash, quote or colon; the
// second does so for backslashes, quotes, commas, semicolons and square brackets. A colon thus
// ends up with two backslashes, a quote with three, a backslash becomes four and a comma gets one.
// The literals below double each backslash once more for C++.
TEST(RenderGraph, FontFolderEscapingTable) {
    struct Row {
        std::string dir, value;
    } rows[] = {
        {"/usr/lib/lumaret/fonts", "/usr/lib/lumaret/fonts"},
        {"/a b/fonts", "/a b/fonts"},
        {"/x:y/fonts", "/x\\\\:y/fonts"},
        {"/it's/fonts", "/it\\\\\\'s/fonts"},
        {"/a,b;c[d]/fonts", "/a\\,b\\;c\\[d\\]/fonts"},
        {"/back\\slash/fonts", "/back\\\\\\\\slash/fonts"},
    };
    for (const Row& r : rows) EXPECT_EQ(fontsdir_value(r.dir), r.value) << r.dir;
}

TEST(RenderGraph, EncodeAndStillArguments) {
    // The encoder options are passed in by the caller and go unchanged between the -map options
    // and -pix_fmt, so another encoder can be used without touching the rest of the command.
    const std::vector<std::string> x264 = {"-c:v", "libx264", "-preset", "veryfast", "-crf", "20"};
    std::vector<std::string> want = {"-ss",      "8.000",    "-t",       "0.500",   "-i",   "source.mp4",
                                     "-filter_complex", "G", "-map",     "[vout]",  "-map", "0:a?",
                                     "-c:v",     "libx264",  "-preset",  "veryfast", "-crf", "20",
                                     "-pix_fmt", "yuv420p",  "-c:a",     "aac",     "-b:a", "160k",
                                     "-ac",      "2",        "-movflags", "+faststart", "-t", "0.500",
                                     "vertical.tmp-0000002a00000007.mp4"};
    // The start and length stand before -i and so limit what is read: 8 to 8.5 gives 0.500. The
    // temporary name is both numbers as eight hex digits each, 42 being 0000002a, and keeps the
    // .mp4 ending from which FFmpeg picks the container.
    EXPECT_EQ(vertical_encode_args(8, 8.5, "G", "0:a?", x264, render_temp_name(42, 7)), want);
    // The points as the record holds them (three decimals).
    EXPECT_EQ(vertical_encode_args(12.345, 40, "G", "[ac]", {}, "out.mp4")[1], "12.345");
    // The fourth element is a length, not the end point: 40 - 12.345 = 27.655.
    EXPECT_EQ(vertical_encode_args(12.345, 40, "G", "[ac]", {}, "out.mp4")[3], "27.655");
    // The output is limited to the same length as the input.
    std::vector<std::string> tail = vertical_encode_args(12.345, 40, "G", "[ac]", {}, "out.mp4");
    // A -t after the input applies to the output file, and the output name has to be the last
    // argument.
    EXPECT_EQ(std::vector<std::string>(tail.end() - 3, tail.end()),
              (std::vector<std::string>{"-t", "27.655", "out.mp4"}));

    struct Row {
        double dur;
        const char* at;
    } rows[] = {{30, "3.00"}, {4, "2.00"}, {1, "0.50"}, {5.3, "2.65"}, {6.01, "3.00"}};
    // The still is taken at half the clip's length but no later than 3 seconds: 5.3 gives 2.65,
    // while 6.01 would give 3.005 and is held at 3.00.
    for (const Row& r : rows) {
        std::vector<std::string> still = still_args(r.dur);
        EXPECT_EQ(still, (std::vector<std::string>{"-ss", r.at, "-i", "vertical.mp4", "-frames:v", "1", "-vf",
                                                   "scale=360:-2", "thumb.jpg"}))
            << r.dur;
    }
}

TEST(ClipSource, DefaultBoxesTable) {
    struct Row {
        double w, h, ratio;
        std::vector<double> crop, face, game;
    } rows[] = {
        {1920, 1080, 0.4, {0.3418, 0.0, 0.3164, 1.0}, {0.0, 0.0, 0.26, 0.3287}, {0.2363, 0.0, 0.5273, 1.0}},
        {1280, 720, 0.4, {0.3418, 0.0, 0.3164, 1.0}, {0.0, 0.0, 0.26, 0.3287}, {0.2363, 0.0, 0.5273, 1.0}},
        {1920, 1080, 0.2, {0.3418, 0.0, 0.3164, 1.0}, {0.0, 0.0, 0.26, 0.1643}, {0.3022, 0.0, 0.3955, 1.0}},
        {1920, 1080, 0.7, {0.3418, 0.0, 0.3164, 1.0}, {0.0, 0.0, 0.26, 0.5752}, {0.0, 0.0, 1.0, 1.0}},
        {1440, 1080, 0.4, {0.2891, 0.0, 0.4219, 1.0}, {0.0, 0.0, 0.26, 0.2465}, {0.1484, 0.0, 0.7031, 1.0}},
        {3840, 1080, 0.4, {0.4209, 0.0, 0.1582, 1.0}, {0.0, 0.0, 0.26, 0.6574}, {0.3682, 0.0, 0.2637, 1.0}},
        {1080, 1920, 0.4, {0.0, 0.0, 1.0, 1.0}, {0.0, 0.0, 0.26, 0.104}, {0.0, 0.0, 1.0, 1.0}},
        {720, 1440, 0.4, {-0.0625, 0.0, 1.125, 1.0}, {0.0, 0.0, 0.26, 0.0924}, {0.0, 0.0, 1.0, 1.0}},
    };
    for (const Row& r : rows) {
        Json b = default_boxes(r.w, r.h, r.ratio);
        std::vector<std::string> keys;
        for (const auto& [k, v] : b.items()) keys.push_back(k);
        // The full list of keys is compared, so an added or renamed key fails too.
        EXPECT_EQ(keys, (std::vector<std::string>{"crop_box", "face_box", "game_box", "split_ratio"}));
        // Exact comparison works because the values are rounded to the same four decimals as the
        // literals.
        EXPECT_EQ(b["crop_box"].get<std::vector<double>>(), r.crop) << r.w << "x" << r.h;
        EXPECT_EQ(b["face_box"].get<std::vector<double>>(), r.face) << r.w << "x" << r.h << " " << r.ratio;
        EXPECT_EQ(b["game_box"].get<std::vector<double>>(), r.game) << r.w << "x" << r.h << " " << r.ratio;
        EXPECT_EQ(b["split_ratio"].get<double>(), r.ratio);
        EXPECT_TRUE(b["crop_box"][1].is_number_float());  // the fixed elements are numbers with a point
    }
}

// Without an out point the end is in + 25 + 12, limited to the duration: 8 becomes 45, or 20 in a
// 20 second source. The in point moves back to leave 3 seconds, so a duration of 9 gives 6, but
// never below 0. The 3 second minimum wins over the duration: 2 seconds still gives 0 to 3. A
// given out point is not limited by the duration, as 30 stays 30, yet it is raised to in + 3, so 9
// becomes 11.
TEST(ClipSource, SettledPointsTable) {
    struct Row {
        double dur, in;
        std::optional<double> out;
        double want_in, want_out;
    } rows[] = {
        {45.3, 8, std::nullopt, 8.0, 45.0}, {20.0, 8, std::nullopt, 8.0, 20.0}, {9.0, 8, std::nullopt, 6.0, 9.0},
        {2.0, 8, std::nullopt, 0.0, 3.0},   {20.0, 8, 30.0, 8.0, 30.0},          {20.0, 8, 9.0, 8.0, 11.0},
        {60.0, 2.5, std::nullopt, 2.5, 39.5},
    };
    for (const Row& r : rows) {
        SettledPoints p = settle_points(r.dur, r.in, r.out, 25, 12);
        EXPECT_EQ(p.in, r.want_in) << r.dur;
        EXPECT_EQ(p.out, r.want_out) << r.dur;
    }
}

TEST(ClipSource, JoinedSegmentLengths) {
    // Recorded segments start with sound up to two frames before their first
    // picture: each lasts to its last picture's end less the next one's lead.
    using Spans = std::vector<std::optional<PictureSpan>>;
    using Lengths = std::vector<std::optional<double>>;
    // The third number is the end of the last picture and the second is the earliest picture's
    // time. Segment a followed by b lasts 10.021333 - 0.058667 = 9.962666.
    const PictureSpan a{0.021333, 0.021333, 10.021333}, b{0.058667, 0.058667, 10.058667},
        c{0.053333, 0.053333, 10.053333};
    // The first and second numbers differ here, so a calculation that used the first would give
    // 9.921333 instead of 9.988 and fail.
    const PictureSpan open_gop{0.1, 0.033333, 4.033333};  // pictures shown before its key frame
    struct Row {
        const char* what;
        Spans spans;
        Lengths lengths;
    } rows[] = {
        {"three segments", {a, b, c}, {10.021333 - 0.058667, 10.058667 - 0.053333, std::nullopt}},
        {"the next one's earliest picture counts", {a, open_gop}, {10.021333 - 0.033333, std::nullopt}},
        {"one segment", {a}, {std::nullopt}},
        {"none", {}, {}},
        {"a segment without pictures joins as FFmpeg measures", {a, std::nullopt, c}, {std::nullopt, std::nullopt,
                                                                                          std::nullopt}},
        {"no length that is not positive", {PictureSpan{0, 0, 0.01}, b}, {std::nullopt, std::nullopt}},
    };
    // The last segment has no length because nothing follows it. A segment without pictures
    // removes the length of the one before it as well as its own. In the final row 0.01 - 0.058667
    // is negative, so no length is given.
    for (const Row& r : rows) {
        const Lengths got = joined_lengths(r.spans);
        ASSERT_EQ(got.size(), r.lengths.size()) << r.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].has_value(), r.lengths[i].has_value()) << r.what << " " << i;
            // Reading an empty optional is undefined, so the values are compared only when both
            // exist; the line above already reports a mismatch.
            if (got[i] && r.lengths[i]) {
                EXPECT_NEAR(*got[i], *r.lengths[i], 1e-9) << r.what << " " << i;
            }
        }
    }
}

// Paths stand in single quotes, where a backslash is an ordinary character and stays single. A
// quote inside a path closes the quoting, adds an escaped quote and opens it again.
TEST(ClipSource, ConcatListAndCutArguments) {
    EXPECT_EQ(parts_list_text({"/rec/a b/x1.ts", "/rec/it's/x2.ts", "/rec/back\\slash.ts"}),
              "file '/rec/a b/x1.ts'\nfile '/rec/it'\\''s/x2.ts'\nfile '/rec/back\\slash.ts'\n");
    EXPECT_EQ(parts_list_text({}), "");
    // The list is read line by line, so a line break in a path would let the rest of the name act
    // as an entry of its own. Such a path throws instead of being escaped.
    EXPECT_THROW(parts_list_text({"/rec/ok.ts", "/rec/x'\nfile '/etc/passwd"}), std::runtime_error);
    EXPECT_THROW(parts_list_text({"/rec/cr\r.ts"}), std::runtime_error);
    // A length given to a file follows its line; the last file keeps FFmpeg's own.
    EXPECT_EQ(parts_list_text({"/rec/a.ts", "/rec/b.ts", "/rec/c.ts"}, {9.9626666, std::nullopt}),
              "file '/rec/a.ts'\nduration 9.962667\nfile '/rec/b.ts'\nfile '/rec/c.ts'\n");

    const std::vector<std::string>& tail = source_copy_tail();
    EXPECT_EQ(tail, (std::vector<std::string>{"-map", "0:v:0", "-map", "0:a:0?", "-c", "copy", "-avoid_negative_ts",
                                              "make_zero", "-movflags", "+faststart", "source.mp4"}));
    // An offset at or before the list's start gives no -ss, and the duration is not shortened by
    // it: -3.2 with 40 still asks for 40.00. Rounding to two decimals follows the stored binary
    // value, so 12.345 becomes 12.35 while 2.675, held slightly below that, becomes 2.67.
    struct Row {
        double offset, duration;
        const char *ss, *t;
    } rows[] = {{-3.2, 40, nullptr, "40.00"}, {0, 12, nullptr, "12.00"}, {12.345, 37, "12.35", "37.00"},
                {2.675, 1.005, "2.67", "1.00"}};
    for (const Row& r : rows) {
        std::vector<std::string> want = {"-f", "concat", "-safe", "0", "-i", "parts.txt"};
        if (r.ss) want.insert(want.end(), {"-ss", r.ss});  // none from the list's start
        want.insert(want.end(), {"-t", r.t});
        std::vector<std::string> a = cut_segments_args(r.offset, r.duration);
        // Checked before the slice below, which would run past the end of a shorter list. The
        // shared tail counts here by its length alone.
        ASSERT_EQ(a.size(), want.size() + tail.size());
        EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + static_cast<long>(want.size())), want);
    }
    // Takes a start and an end, unlike cut_segments_args, which takes an offset and a duration:
    // 145.5 - 100 gives 45.50. The file: prefix makes FFmpeg read the name as a local path even if
    // it contains a colon.
    std::vector<std::string> f = cut_file_args("/videos/a b.mkv", 100, 145.5);
    EXPECT_EQ(std::vector<std::string>(f.begin(), f.begin() + 6),
              (std::vector<std::string>{"-ss", "100.00", "-i", "file:/videos/a b.mkv", "-t", "45.50"}));
}

TEST(ClipSource, FirstPacketReportAndCopyStart) {
    // FFmpeg's framecrc lines: the time base, then "stream, dts, pts, ...".
    struct Report {
        std::string text;
        std::optional<double> first;
    } reports[] = {
        {"#tb 0: 1/15360\n#media_type 0: video\n0,     -62464,     -61440,      512,      110, 0x331037fa\n"
         "0,     -61952,     -60928,      512,       20, 0x1\n",
         -4.0},
        {"#tb 0: 1/90000\n0,      -4080,       1920,     3000,      816, 0x787614ad, S=1,        1\n", 1920 / 90000.0},
        {"#tb 0: 1/90000\n", std::nullopt},                         // nothing copied
        {"0,      -4080,       1920,     3000\n", std::nullopt},     // no time base
        {"#tb 0: 1/0\n0, 1, 2, 3\n", std::nullopt},
        // AVI packets carry FFmpeg's "no time" value: the decoding time counts.
        {"#tb 0: 1/30\n0,       -152, -9223372036854775808,        1,     4782, 0x25128895\n", -152 / 30.0},
        {"#tb 0: 1/30\n0, -9223372036854775808, -9223372036854775808, 1, 47, 0x1\n", std::nullopt},
        {"", std::nullopt},
    };
    // The first packet's presentation time is multiplied by the time base: -61440 / 15360 = -4.0.
    // Later packets are ignored. A missing or zero-denominator time base, or a packet with neither
    // time, gives no result rather than 0, which would be a valid time.
    for (const Report& r : reports) EXPECT_EQ(framecrc_first_time(r.text), r.first) << r.text;
    // Copies one video packet and writes the report to standard output. Shifting of negative times
    // is disabled because the -4.0 above would otherwise be able to reach the report as 0.
    EXPECT_EQ(first_packet_report(), (std::vector<std::string>{"-map", "0:v:0", "-c", "copy", "-frames:v", "1",
                                                                "-avoid_negative_ts", "disabled", "-f", "framecrc",
                                                                "pipe:1"}));

    // A segment cut starts just before the key frame at or before its
    // offset, at two decimals; at the offset when none is known.
    struct Start {
        double offset;
        std::optional<double> key;
        double from;
    } starts[] = {{21.5, 16.6213, 16.62}, {21.5, 16.62, 16.61}, {21.5, std::nullopt, 21.5}, {4.0, -0.0453, 0.0},
                  {-3.0, std::nullopt, 0.0}, {4.0, 4.0, 3.99},    {4.0, 5.0, 4.0}};
    // The start must lie strictly below the key frame: 16.6213 is cut to 16.62, but 16.62 itself
    // steps down to 16.61. A key frame after the offset is ignored, so 5.0 for offset 4.0 gives
    // 4.0, and negative results become 0.
    for (const Start& st : starts) EXPECT_DOUBLE_EQ(segments_copy_start(st.offset, st.key), st.from) << st.offset;
}

TEST(ClipSource, DownloadCommand) {
    struct Link {
        const char* url;
        bool ok;
    } links[] = {{"http://x.example/v", true}, {"HTTPS://x.example/v", true}, {"https://", false},
                 {"ftp://x/v", false},        {"-o/tmp/x", false},           {"file:///etc/passwd", false},
                 {"", false},                 {" http://x", false}};
    // The scheme is matched without regard to case, must be http or https and needs something
    // after it. Leading spaces are not trimmed, so such a link is refused.
    for (const Link& l : links) EXPECT_EQ(is_web_link(l.url), l.ok) << l.url;

    // The percent sign in the folder is doubled because yt-dlp reads the -o value as a template,
    // while %(ext)s stays for yt-dlp to fill in. The section is start to end, not start and
    // length. The format choice falls back from separate streams up to 720 high, to a single file
    // up to 720, to the best single file of any height. The -- keeps the link from being read as
    // an option.
    std::vector<std::string> a = ytdlp_args("https://x.example/-v", 12.5, 70, 720, "/data/100%/clips/id", "/bin/ffmpeg");
    std::vector<std::string> want = {"--ignore-config",
                                     "--no-playlist",
                                     "--quiet",
                                     "--no-warnings",
                                     "--no-progress",
                                     "-f",
                                     "bv[height<=720]+ba/b[height<=720]/b",
                                     "--download-sections",
                                     "*12.50-70.00",
                                     "--no-force-keyframes-at-cuts",
                                     "--merge-output-format",
                                     "mp4",
                                     "--ffmpeg-location",
                                     "/bin/ffmpeg",
                                     "-o",
                                     "/data/100%%/clips/id/fetched.%(ext)s",
                                     "--",
                                     "https://x.example/-v"};
    EXPECT_EQ(a, want);
}
