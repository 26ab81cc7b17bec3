// Segment list reading, time mapping, slicing, the choice of variant and the
// segmenter command.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/test_support.hpp"
#include "varnick/recorder/recording.hpp"
#include "varnick/recorder/worker.hpp"

namespace fs = std::filesystem;
using namespace varnick;
using varnick::test::TempDir;
using varnick::test::write_text;

namespace {

// A clock the test moves by hand.
struct FakeClock {
    double now = 1000.0;
    ClockFn fn() {
        return [this] { return now; };
    }
};

void append(const fs::path& p, const std::string& text) {
    std::string old = fs::exists(p) ? varnick::test::read_text(p) : "";
    write_text(p, old + text);
}

}  // namespace

TEST(Recording, NothingBeforeTheListExists) {
    TempDir dir;
    FakeClock clk;
    Recording rec(dir.path(), clk.fn());
    rec.poll_index();
    EXPECT_EQ(rec.stream_time(1000.0), std::nullopt);
    EXPECT_EQ(rec.covered_until(), std::nullopt);
    EXPECT_EQ(rec.offset(), std::nullopt);
    auto [files, start] = rec.slice(0, 100);
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(start, 0.0);
    EXPECT_EQ(rec.started, 1000.0);
}

TEST(Recording, OffsetIsSmoothedOncePerRow) {
    TempDir dir;
    FakeClock clk;
    Recording rec(dir.path(), clk.fn());
    fs::path list = dir / "index.csv";

    append(list, "seg_000000.ts,0.000000,10.000000\n");
    clk.now = 1000.0;
    rec.poll_index();
    EXPECT_DOUBLE_EQ(*rec.offset(), 990.0);

    append(list, "seg_000001.ts,10.000000,20.000000\n");
    clk.now = 1011.0;
    rec.poll_index();
    EXPECT_DOUBLE_EQ(*rec.offset(), 990.2);
    EXPECT_DOUBLE_EQ(*rec.stream_time(1000.0), 1000.0 - 990.2);
    EXPECT_NEAR(*rec.stream_time(1000.0), 9.8, 1e-9);
    EXPECT_EQ(*rec.covered_until(), 20.0);

    // Two rows in one call share one poll time.
    TempDir dir2;
    Recording two(dir2.path(), clk.fn());
    write_text(dir2 / "index.csv", "seg_000000.ts,0,10.0\nseg_000001.ts,10.0,20.0\n");
    clk.now = 1020.0;
    two.poll_index();
    EXPECT_DOUBLE_EQ(*two.offset(), 0.8 * 1010.0 + 0.2 * 1000.0);
    EXPECT_DOUBLE_EQ(*two.offset(), 1008.0);
}

TEST(Recording, PartialLastLineWaitsForTheNextRead) {
    TempDir dir;
    FakeClock clk;
    Recording rec(dir.path(), clk.fn());
    fs::path list = dir / "index.csv";
    std::string first = "seg_000000.ts,0.000000,10.021333\n";
    write_text(list, first + "seg_000001.ts,10.02");
    rec.poll_index();
    ASSERT_EQ(rec.segment_count(), 1u);
    EXPECT_EQ(rec.csv_pos, first.size());
    rec.poll_index();  // nothing new is complete
    EXPECT_EQ(rec.segment_count(), 1u);
    EXPECT_EQ(rec.csv_pos, first.size());

    append(list, "1333,20.000000\n");
    rec.poll_index();
    auto segs = rec.segments();
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[1].path, (dir / "seg_000001.ts").string());
    EXPECT_DOUBLE_EQ(segs[1].start, 10.021333);
    EXPECT_DOUBLE_EQ(segs[1].end, 20.0);
    EXPECT_EQ(rec.csv_pos, fs::file_size(list));

    // No line end at all yet: nothing is taken, the position stays.
    TempDir dir2;
    Recording none(dir2.path(), clk.fn());
    write_text(dir2 / "index.csv", "seg_000000.ts,0,10");
    none.poll_index();
    EXPECT_EQ(none.segment_count(), 0u);
    EXPECT_EQ(none.csv_pos, 0u);
}

TEST(Recording, BadRowsAreSkippedAndNeverReadAgain) {
    TempDir dir;
    FakeClock clk;
    Recording rec(dir.path(), clk.fn());
    std::string text =
        "seg_000000.ts,0.0\n"              // two fields
        "\n"                               // empty line
        "seg_000001.ts,abc,10.0\n"         // start not a number
        "seg_000002.ts,0.0,10.0x\n"        // end not a number
        "seg_000003.ts,0.0,10.0,extra\n"   // fields after the third are ignored
        "\"seg,\"\"q\"\".ts\",10.0,20.0\n";  // quoted name with a comma and a quote
    write_text(dir / "index.csv", text);
    rec.poll_index();
    auto segs = rec.segments();
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].path, (dir / "seg_000003.ts").string());
    EXPECT_EQ(segs[1].path, (dir / "seg,\"q\".ts").string());
    EXPECT_EQ(rec.csv_pos, text.size());
    rec.poll_index();
    EXPECT_EQ(rec.segment_count(), 2u);
}

TEST(Recording, SliceBoundariesAndDeletedFiles) {
    TempDir dir;
    FakeClock clk;
    Recording rec(dir.path(), clk.fn());
    write_text(dir / "index.csv",
               "seg_000000.ts,0.0,10.0\nseg_000001.ts,10.0,20.0\nseg_000002.ts,20.0,30.0\n");
    for (int i = 0; i < 3; ++i) write_text(dir / ("seg_00000" + std::to_string(i) + ".ts"), "x");
    rec.poll_index();
    auto path = [&](int i) { return (dir / ("seg_00000" + std::to_string(i) + ".ts")).string(); };

    struct Case {
        double t0, t1;
        std::vector<int> want;
        double start;
    };
    std::vector<Case> cases = {
        {10.0, 20.0, {1}, 10.0},        // t0 at a segment's end, t1 at a segment's start
        {12.0, 14.0, {1}, 10.0},        // inside one segment
        {5.0, 25.0, {0, 1, 2}, 0.0},
        {9.99, 10.01, {0, 1}, 0.0},
        {30.0, 40.0, {}, 0.0},
        {-5.0, 0.0, {}, 0.0},
    };
    for (const Case& c : cases) {
        auto [files, start] = rec.slice(c.t0, c.t1);
        std::vector<std::string> want;
        for (int i : c.want) want.push_back(path(i));
        EXPECT_EQ(files, want) << c.t0 << ".." << c.t1;
        EXPECT_EQ(start, c.start) << c.t0 << ".." << c.t1;
    }

    fs::remove(path(0));
    auto [f1, s1] = rec.slice(5.0, 25.0);
    EXPECT_EQ(f1, (std::vector<std::string>{path(1), path(2)}));
    EXPECT_EQ(s1, 10.0);
    fs::remove(path(1));
    fs::remove(path(2));
    auto [f2, s2] = rec.slice(0.0, 30.0);
    EXPECT_TRUE(f2.empty());
    EXPECT_EQ(s2, 0.0);
    EXPECT_EQ(*rec.covered_until(), 30.0);
}

TEST(Recording, UnreadableListFailsWithoutMoving) {
    TempDir dir;
    FakeClock clk;
    Recording rec(dir.path(), clk.fn());
    fs::create_directory(dir / "index.csv");  // a folder in the list's place cannot be read
    EXPECT_THROW(rec.poll_index(), std::runtime_error);
    EXPECT_EQ(rec.csv_pos, 0u);
    EXPECT_EQ(rec.segment_count(), 0u);
}

TEST(PickQuality, Table) {
    std::vector<std::string> twitch = {"audio_only", "160p", "360p", "480p", "720p60", "1080p60", "worst", "best"};
    struct Case {
        std::vector<std::string> names;
        long long max_height;
        std::string want;
    };
    std::vector<Case> cases = {
        {twitch, 1080, "1080p60"},
        {twitch, 720, "720p60"},
        {twitch, 100, "best"},
        {{"720p60", "720p60_alt", "best"}, 1080, "720p60"},
        {{"720p", "720p30"}, 1080, "720p"},
        {{"1080p", "720p60"}, 1080, "1080p"},
        {{"720p", "720p60"}, 720, "720p60"},
        {{"1440p60", "worst"}, 1080, "worst"},
        {{"source", "audio_only"}, 1080, "source"},
        {{"720P", "x720p", "live"}, 1080, "720P"},  // no name takes part: the first
        {{"99999999999999999999999p", "360p"}, 1080, "360p"},
        {{"360p99999999999999999999", "360p60"}, 1080, "360p99999999999999999999"},
    };
    for (const Case& c : cases) EXPECT_EQ(pick_quality(c.names, c.max_height), c.want);
}

TEST(Segmenter, CommandHasThirtyArgumentsInOrder) {
    auto cmd = segmenter_command("/usr/bin/ffmpeg");
    std::vector<std::string> want = {
        "/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-fflags", "+genpts", "-i", "pipe:0",
        "-map", "0:v:0?", "-map", "0:a:0?", "-c", "copy", "-f", "segment", "-segment_time", "10",
        "-segment_format", "mpegts", "-reset_timestamps", "1", "-segment_list", "index.csv",
        "-segment_list_type", "csv", "-segment_list_flags", "+live", "seg_%06d.ts"};
    EXPECT_EQ(cmd, want);
    EXPECT_EQ(grab_command("ff", "/r/seg_000001.ts", "/r/live.tmp.jpg"),
              (std::vector<std::string>{"ff", "-hide_banner", "-loglevel", "error", "-y", "-ss", "4", "-i",
                                        "/r/seg_000001.ts", "-frames:v", "1", "-vf", "scale=640:-2", "-q:v", "4",
                                        "/r/live.tmp.jpg"}));
}
