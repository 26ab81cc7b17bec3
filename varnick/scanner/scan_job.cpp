/*
 * Builds the record a scan is stored as and does the arithmetic that leads from a request to its
 * clips. settle_section comes first in a scan; its Section then decides the download range, and
 * clip_window later works on one moment's time. A duration of 0 means unknown, so it is tested
 * before it serves as a limit.
 */
#include "varnick/scanner/scan_job.hpp"

#include <algorithm>
#include <cmath>

#include "varnick/cutter/clip_store.hpp"
#include "varnick/scanner/video_site.hpp"
#include "varnick/util/text.hpp"

namespace varnick {

// A missing status counts as not finished, so callers check for the key first.
bool scan_finished(const Json& rec) {
    const Json* status = json_member(rec, "status");
    return status && (*status == "done" || *status == "failed");
}

Json new_job_record(const std::string& id, double created, const ScanRequest& rq, const std::string& path,
                    int64_t max_clips) {
    const bool has_url = rq.url && !rq.url->empty();
    const bool is_file = !path.empty();
    Json j = Json::object();
    j["id"] = id;
    j["created"] = created;
    j["kind"] = is_file ? "file" : "vod";
    j["url"] = has_url ? Json(*rq.url) : Json();
    j["path"] = is_file ? Json(path) : Json();
    // Without a file path the link must hold a value, as it is read unchecked here and for the
    // title; create() refuses a request with neither.
    j["platform"] = is_file ? std::string("file") : platform_of(*rq.url);
    j["title"] = is_file ? std::filesystem::path(path).filename().string() : *rq.url;
    j["channel"] = "";
    j["duration"] = 0;
    // Negative zero equals 0.0, so it is stored as plain 0.0.
    j["start"] = rq.start != 0.0 ? rq.start : 0.0;
    j["end"] = rq.end && *rq.end != 0.0 ? Json(*rq.end) : Json();
    j["transcribe"] = rq.transcribe;
    j["max_clips"] = max_clips;
    j["status"] = "queued";
    j["step"] = "Waiting";
    j["progress"] = 0.0;
    j["error"] = "";
    j["moments"] = Json::array();
    j["clips"] = Json::array();
    j["has_transcript"] = false;
    j["has_chat"] = false;
    return j;
}

Section settle_section(double start, std::optional<double> end, double duration) {
    Section s;
    s.end = end && *end != 0.0 ? *end : duration;
    if (duration != 0.0) s.end = std::min(s.end, duration);
    // Start 100 in a source of 110 seconds moves back to 80; in one of 20 seconds it becomes 0.
    s.start = s.end != 0.0 ? std::max(0.0, std::min(start, s.end - 30.0)) : std::max(0.0, start);
    return s;
}

std::optional<std::pair<double, double>> download_range(const Section& s, double duration) {
    // An end within the last second counts as the whole: of 600 seconds, 599.5 is no cut but 500
    // is.
    const bool cut_end = s.end > 0 && (duration == 0.0 || s.end < duration - 1.0);
    if (s.start > 1.0 || cut_end) return std::make_pair(s.start, s.end);
    return std::nullopt;
}

std::optional<double> download_progress(const std::string& status, std::optional<double> downloaded,
                                        std::optional<double> total, std::optional<double> estimate) {
    if (status != "downloading") return std::nullopt;
    std::optional<double> whole = total && *total != 0.0 ? total : estimate;
    if (!whole || *whole == 0.0 || !std::isfinite(*whole)) return std::nullopt;
    const double got = downloaded && std::isfinite(*downloaded) ? *downloaded : 0.0;
    // Half of the total gives 0.19. The cap matters when more arrives than was estimated: 150 of
    // 100 would give 0.47.
    return std::min(DOWNLOAD_TO, round_to(0.28 * got / *whole + DOWNLOAD_FROM, 3));
}

ClipWindow clip_window(double t, double before, double after, double duration) {
    ClipWindow w;
    w.t0 = std::max(0.0, t - before - PAD);
    w.t1 = t + after + PAD;
    if (duration != 0.0) w.t1 = std::min(w.t1, duration);
    // Usually PAD, but less near the source's start: `t` 5 with `before` 10 gives 0.
    w.in = std::max(0.0, (t - before) - w.t0);
    return w;
}

}  // namespace varnick
