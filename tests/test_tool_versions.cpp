/*
 * Runs tool_versions against small shell scripts standing in for the real programs, first with all
 * four present and then with some deleted. The result has one line per program in a fixed order,
 * and a missing program keeps its line.
 */
#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"
#include "tests/support/tools_at.hpp"
#include "varnick/startup/tool_versions.hpp"

namespace fs = std::filesystem;
using namespace varnick;
using namespace varnick::test;

// Each program is named with its version and where it was found; the
// program's own bin/ wins over PATH.
TEST(ToolVersions, NamesEachProgramWithItsVersionAndPlace) {
    TempDir t;
    fs::create_directories(t / "prog" / "bin");
    fs::create_directories(t / "path");
    write_script(t / "path" / "ffmpeg", "echo 'ffmpeg version 5.1.6-0+deb12u1 Copyright (c) 2000-2024'\n");
    write_script(t / "path" / "ffprobe", "echo 'ffprobe version 5.1.6-0+deb12u1 Copyright (c) 2000-2024'\n");
    write_script(t / "path" / "streamlink", "echo 'streamlink 5.2.1'\n");
    // The two copies print different versions, so the expected line shows which one was run as
    // well as which path was reported.
    write_script(t / "prog" / "bin" / "streamlink", "echo 'streamlink 8.1.0'\n");
    write_script(t / "path" / "yt-dlp", "echo '2023.03.04'\n");
    write_script(t / "prog" / "bin" / "yt-dlp", "echo '2026.12.01'\n");
    ToolsAt tools((t / "path").string(), t / "prog");
    auto lines = tool_versions();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "ffmpeg 5.1.6-0+deb12u1 at " + (t / "path" / "ffmpeg").string(),
                         "ffprobe 5.1.6-0+deb12u1 at " + (t / "path" / "ffprobe").string(),
                         "streamlink 8.1.0 at " + (t / "prog" / "bin" / "streamlink").string(),
                         "yt-dlp 2026.12.01 at " + (t / "prog" / "bin" / "yt-dlp").string(),
                     }));
    fs::remove(t / "path" / "yt-dlp");
    // Both copies must go, or the one left could still be found.
    fs::remove(t / "prog" / "bin" / "yt-dlp");
    fs::remove(t / "path" / "ffprobe");
    // This call must look again; lines kept from the first call would still name the deleted
    // programs.
    lines = tool_versions();
    ASSERT_EQ(lines.size(), 4u);
    // ffprobe is reported relative to the ffmpeg that was found, so the message names that path.
    EXPECT_EQ(lines[1], "ffprobe not found beside " + (t / "path" / "ffmpeg").string());
    EXPECT_EQ(lines[3], "yt-dlp not found");
}
