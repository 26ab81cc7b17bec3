#pragma once
// The scan manager, as the engine and the web API use it. The program's one
// is the ScanManager; tests give fakes.
#include <optional>
#include <string>

#include "varnick/json.hpp"
#include "varnick/scanner/scan_job.hpp"

namespace varnick {

// Every operation may be called from any thread, several at once.
class ScanList {
public:
    virtual ~ScanList() = default;
    // Starts the manager's thread (once).
    virtual void start() = 0;
    // Copies of every scan job, newest first.
    virtual Json list() const = 0;
    // A new queued scan; a copy of its record. InputError for a request
    // without a usable link or file.
    virtual Json create(const ScanRequest& request) = 0;
    // Forgets a scan and removes its folder; nothing for an unknown id.
    virtual void delete_scan(const std::string& sid) = 0;
    // The user's pick at `time` seconds of a scanned source: the new clip
    // record; nothing for an unknown id; InputError for a time outside the
    // source.
    virtual std::optional<Json> clip_from_scan(const std::string& sid, double time) = 0;
};

}  // namespace varnick
