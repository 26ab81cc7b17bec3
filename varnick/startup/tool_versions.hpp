#pragma once
#include <string>
#include <vector>

namespace varnick {

// One line per outside program the program runs (FFmpeg, FFprobe,
// streamlink, yt-dlp): its version and where it was found, or that it was
// not found, e.g. "streamlink 5.2.1 at /usr/bin/streamlink".
std::vector<std::string> tool_versions();

}  // namespace varnick
