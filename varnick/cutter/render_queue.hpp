#pragma once
// The render worker's queue, as the engine and the scan manager hand it jobs.
// The program's one is the Renderer; tests give fakes.
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>

#include "varnick/json.hpp"

namespace varnick {

// Every operation may be called from any thread, several at once.
class RenderQueue {
public:
    virtual ~RenderQueue() = default;
    // Starts the worker's thread (once).
    virtual void start() = 0;
    // Queues a job and returns at once; never blocks or refuses.
    virtual void submit(const std::string& kind, const std::string& cid, const Json& args) = 0;
    // Jobs waiting (the one being worked on is not counted).
    virtual size_t waiting() const = 0;
    // Recording folders that queued or running "cut" jobs still read.
    virtual std::set<std::filesystem::path> cut_folders() const = 0;
    // Ends the running job's child processes at once and runs no more jobs
    // (as the program ends).
    virtual void stop() {}
};

}  // namespace varnick
