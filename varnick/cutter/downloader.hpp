#pragma once
// Downloading a time range of a past broadcast: the video-site download
// tool (Debian's yt-dlp) run as a child process. A narrow interface, so the
// render worker can be given a stand-in.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "varnick/platform/stop_signal.hpp"

namespace varnick {

class SectionDownloader {
public:
    virtual ~SectionDownloader() = default;
    // Downloads `start` to `end` seconds of the broadcast at `url` into the
    // folder `dir` as "fetched." plus the produced file's extension: video no
    // taller than `max_height` when there is such a format (best video plus
    // best audio, else the best format holding both), else the best format
    // holding both at any height; cut points not forced onto key frames;
    // merged into MP4; cut and merged with the FFmpeg at `ffmpeg`. Throws
    // std::runtime_error with the tool's own error text. Once `stop` (when
    // given) is set, the tool is ended at once and Stopped is thrown.
    virtual void download_section(const std::string& url, double start, double end, long long max_height,
                                  const std::filesystem::path& dir, const std::string& ffmpeg,
                                  const StopSignal* stop) = 0;
};

// The yt-dlp downloader (found with find_program("yt-dlp")).
std::shared_ptr<SectionDownloader> make_ytdlp_downloader();

// True for an http or https link (scheme in any letter case, something after it).
bool is_web_link(const std::string& url);

// A yt-dlp output template naming `name` in `folder` (made absolute): every
// "%" of the folder is doubled so the template cannot expand it.
std::string output_template(const std::filesystem::path& folder, const std::string& name);

// The yt-dlp command line for download_section, after the program itself:
// no user configuration, no playlist, silent, every "%" of the folder
// doubled so the output template cannot expand it, and "--" before the
// link so it is never read as an option.
std::vector<std::string> ytdlp_args(const std::string& url, double start, double end, long long max_height,
                                    const std::filesystem::path& dir, const std::string& ffmpeg);

}  // namespace varnick
