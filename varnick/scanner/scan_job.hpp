#pragma once
// The scan job record and the rules of a scan that are plain arithmetic: the
// section to scan, when only the section is downloaded, the download's
// progress, and the piece of the source a clip is made from. Pure functions.
#include <cstdint>
#include <optional>
#include <string>

#include "varnick/json.hpp"

namespace varnick {

// Messages a scan shows the user.
inline constexpr const char* NO_SOURCE = "Paste a link or choose a file";
inline constexpr const char* NO_FILE = "That file doesn't exist";
inline constexpr const char* TOO_SHORT = "That section is too short to scan";
inline constexpr const char* CLOSED_DURING_SCAN = "App was closed during the scan";
inline constexpr const char* TIME_OUTSIDE = "That time is outside the video";
inline constexpr const char* NO_PICTURE = "This video has no picture to clip";
inline constexpr const char* NO_SOUND = "This video has no sound to scan";
inline constexpr const char* NOT_READABLE = "This file could not be read as a video";
inline constexpr const char* SCAN_FAILED_EARLY =
    "This scan failed before it could read its video, so there is nothing to clip from it";

// The shortest section worth scanning, in whole seconds of audio.
inline constexpr size_t MIN_SCAN_SECONDS = 20;
// The progress a download moves toward and never passes.
inline constexpr double DOWNLOAD_FROM = 0.05;
inline constexpr double DOWNLOAD_TO = 0.33;

// What a new scan is asked for. An empty or missing link or path counts as
// not given; a start or end of 0 as not given; a max_clips of 0 or none
// takes the setting "scan_max_clips".
struct ScanRequest {
    std::optional<std::string> url;
    std::optional<std::string> path;
    double start = 0.0;
    std::optional<double> end;
    bool transcribe = true;
    std::optional<int64_t> max_clips;
};

// The new job record, its 21 keys in order: "id", "created", "kind", "url",
// "path", "platform", "title", "channel", "duration", "start", "end",
// "transcribe", "max_clips", "status" ("queued"), "step" ("Waiting"),
// "progress", "error", "moments", "clips", "has_transcript", "has_chat".
// `path` is the file's path as it is to be stored (empty for a link).
// A run adds keys after these: "thumbnail" (a past broadcast), "source_file"
// (a file's stamp, {"size", "mtime_ns"}, as it read it) and, when it failed
// before it could read its source, "source_read" false. Records without
// them (older ones) are read as before.
Json new_job_record(const std::string& id, double created, const ScanRequest& rq, const std::string& path,
                    int64_t max_clips);

// True for a job record whose "status" is "done" or "failed"; any other
// ("queued", "running") is a scan that has not finished.
bool scan_finished(const Json& rec);

// The section of the source to scan.
struct Section {
    double start = 0;
    double end = 0;  // 0: to the end of a source of unknown length
};

// From the job's requested start and end (0 or none: not given) and the
// source's duration (0: unknown): the end is the requested one, else the
// duration, and never past a known duration; with an end, the start is moved
// back so that 30 seconds remain where the source allows; the start is never
// below 0.
Section settle_section(double start, std::optional<double> end, double duration);

// The range to download of a past broadcast, or nothing for the whole of it:
// a range whenever the section starts past its first second, or has an end
// that lies before the last second of a known duration or the duration is
// unknown.
std::optional<std::pair<double, double>> download_range(const Section& s, double duration);

// The scan's progress for a download report: 0.05 + 0.28 x downloaded /
// total (the total, else the estimate), three decimals, never past 0.33;
// nothing for a report that is not "downloading" or has no total.
std::optional<double> download_progress(const std::string& status, std::optional<double> downloaded,
                                        std::optional<double> total, std::optional<double> estimate);

// The piece of the source a clip is made from, and the clip's in point.
struct ClipWindow {
    double t0 = 0;  // start, seconds of the source
    double t1 = 0;  // end
    double in = 0;  // in point, seconds from the start of the piece
};

// "clip_before" seconds before `t` and "clip_after" after it, with PAD more
// on each side; the start never below 0, the end never past a known duration.
ClipWindow clip_window(double t, double before, double after, double duration);

}  // namespace varnick
