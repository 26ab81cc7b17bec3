#pragma once
// The video sites as the scans reach them: a broadcast's information, a
// channel's listing page, a broadcast's audio and its chat replay file, all
// through the video-site download tool (Debian's yt-dlp, found like FFmpeg)
// run as a child process. A narrow interface, so tests can give a stand-in;
// the command lines are pure functions.
//
// Every command line holds "--ignore-config" (no user or system configuration
// can add options) and "--" right before the link, so a link can never be
// read as an option.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varnick/json.hpp"
#include "varnick/platform/stop_signal.hpp"
#include "varnick/scanner/media.hpp"

namespace varnick {

// "twitch", "kick", "youtube" or "other": which site's domain name the link
// text holds (anywhere in it, letters compared exactly), tested in that order.
std::string platform_of(const std::string& url);

// The tool's arguments (after the program itself) for one piece of work:
// the fixed ones (no configuration, quiet, no warnings), then `opts`, then
// "--" and the link.
std::vector<std::string> _ydl(const std::vector<std::string>& opts, const std::string& url);

// One progress report of a download.
struct DownloadReport {
    std::string status;               // "downloading", "finished", ...
    std::optional<double> downloaded; // bytes so far
    std::optional<double> total;      // total bytes, when the site tells
    std::optional<double> estimate;   // estimated total bytes
};

// A time range of a broadcast, in seconds; `end` 0 means to its end.
struct TimeRange {
    double start = 0;
    double end = 0;
};

// The end written for a range that runs to the end of a broadcast of unknown
// length. yt-dlp's own "inf" reaches FFmpeg as "-t inf" in older releases,
// which FFmpeg refuses; a plain number past any broadcast works in all.
inline constexpr double OPEN_END_SECONDS = 10'000'000;

// What an audio download is asked for.
struct AudioRequest {
    std::string url;
    std::filesystem::path folder;      // gets "audio_src." + the format's extension
    std::optional<TimeRange> range;    // only this part of the broadcast
    double duration = 0;               // the whole broadcast's length as known; 0: unknown
    std::string ffmpeg;                // the FFmpeg the tool cuts and converts with
    const StopSignal* stop = nullptr;  // once set, the tool is stopped at once and the call throws
};

// What the tool tells of the chosen format before it downloads, in bytes
// and kilobits a second.
struct FormatSize {
    std::optional<double> filesize;
    std::optional<double> filesize_approx;
    std::optional<double> tbr;
};

class VideoSite {
public:
    virtual ~VideoSite() = default;

    // The information of the broadcast at `url`, nothing downloaded (the
    // tool's JSON: "title", "uploader", "channel", "duration", "thumbnail",
    // "formats", ...). Throws std::runtime_error with the tool's error text,
    // or Stopped once `stop` is set (the tool is then stopped at once).
    virtual Json info(const std::string& url, const StopSignal* stop) = 0;

    // The listing page `page` read flat (no entry's own page is read), at
    // most `limit` entries: the tool's JSON, whose "entries" are the entries.
    // The tool is stopped after `timeout` seconds (none when negative) or once
    // `stop` is set; the call then throws (Stopped for the signal).
    virtual Json listing(const std::string& page, int limit, double timeout, const StopSignal* stop) = 0;

    // Downloads the audio of `rq.url` into `rq.folder` as "audio_src." plus
    // the format's extension: the best audio-only format, else the format
    // with the id "Audio_Only", else "audio_only", else the smallest format
    // with picture and sound; only `rq.range` when one is given; cut and
    // converted with the FFmpeg at `rq.ffmpeg`. `report` gets each progress
    // report: the tool's own, and, while the tool tells nothing (a range is
    // cut by FFmpeg without any), the bytes arrived so far against the size
    // the format's figures give; it may throw to end the download (the tool
    // is then stopped). A set stop signal ends it as in info().
    virtual void download_audio(const AudioRequest& rq, const std::function<void(const DownloadReport&)>& report) = 0;

    // Writes the chat replay of `url` into `folder` and returns the file's
    // path (the live-chat file, one JSON object a line). Throws when the
    // broadcast has none; a set stop signal ends it as in info().
    virtual std::filesystem::path live_chat(const std::string& url, const std::filesystem::path& folder,
                                            const StopSignal* stop) = 0;
};

// The yt-dlp site, found with find_program("yt-dlp") at each use.
std::shared_ptr<VideoSite> make_ytdlp_site();

// Command lines of the yt-dlp site (after the program itself).
std::vector<std::string> ytdlp_info_args(const std::string& url);
std::vector<std::string> ytdlp_listing_args(const std::string& page, int limit);
std::vector<std::string> ytdlp_audio_args(const std::string& url, const std::filesystem::path& folder,
                                          const std::optional<TimeRange>& range, const std::string& ffmpeg);
std::vector<std::string> ytdlp_live_chat_args(const std::string& url, const std::filesystem::path& folder);

// The progress report in one line of the audio download's output; nothing
// for any other line.
std::optional<DownloadReport> parse_progress_line(const std::string& line);

// The format's figures in one line of the audio download's output; nothing
// for any other line.
std::optional<FormatSize> parse_size_line(const std::string& line);

// The bytes a download of `range` (or of the whole broadcast) should come
// to: the format's size (exact, else approximate) in proportion to the part
// of a known `duration`, else its bit rate times the part's length; nothing
// when neither can be told.
std::optional<double> expected_bytes(const FormatSize& f, const std::optional<TimeRange>& range, double duration);

// Whether the broadcast described by the tool's information has a picture:
// false when every format (or, without a list, the chosen one) says its
// video codec is "none", true when one names a codec, else nothing.
std::optional<bool> picture_of_info(const Json& info);

// The user's text of a failed run: its last "ERROR: " line without that
// prefix, else the whole error output trimmed, else "yt-dlp failed (exit N)";
// made valid UTF-8.
std::string ytdlp_error_text(const std::string& err, int code);

}  // namespace varnick
