#pragma once
// What the engine needs of the services it drives: a chat reader per
// recorded channel, the render worker's queue and the scan manager's list.
// The program's own implementations live in their modules; tests give fakes.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "varnick/json.hpp"
#include "varnick/scanner/scan_job.hpp"

namespace varnick {
class Settings;
}

namespace varnick {

// A channel's live chat reader, as the channel runtime drives it.
class LiveChat {
public:
    virtual ~LiveChat() = default;
    // Starts the reader's thread; returns at once.
    virtual void start() = 0;
    // Asks the reader to end; returns at once without waiting for its thread.
    virtual void stop() = 0;
    // True while connected to the chat; read from any thread.
    virtual bool connected() const = 0;
};

// One chat message: wall-clock arrival time, author, text.
using ChatMessageFn = std::function<void(double, std::string_view, std::string_view)>;
// Makes a (not yet started) reader for a channel record; it reads its
// credentials from the settings store at each attempt.
using ChatFactory =
    std::function<std::shared_ptr<LiveChat>(const Json& channel, ChatMessageFn on_message, Settings& settings)>;

// The render worker's queue, as the engine uses it.
class RenderQueue {
public:
    virtual ~RenderQueue() = default;
    virtual void start() = 0;
    // Queues a job and returns at once; never blocks or refuses.
    virtual void submit(const std::string& kind, const std::string& clip_id, const Json& args) = 0;
    // Jobs waiting (the one being worked on is not counted).
    virtual size_t waiting() const = 0;
    // Recording folders that queued or running "cut" jobs still read.
    virtual std::set<std::filesystem::path> cut_folders() const = 0;
};

// The scan manager, as the engine and the web API use it.
class ScanList {
public:
    virtual ~ScanList() = default;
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
