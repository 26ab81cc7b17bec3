#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "varnick/config/settings.hpp"
#include "varnick/cutter/clip_store.hpp"
#include "varnick/engine/runtime.hpp"
#include "varnick/engine/services.hpp"
#include "varnick/json.hpp"
#include "varnick/recorder/live.hpp"
#include "varnick/recorder/recording.hpp"
#include "varnick/util/clock.hpp"

namespace varnick {

class Engine;
struct ScanHooks;

// One moment waiting for its recording to cover the clip window. In memory only.
struct PendingCut {
    std::string clip;                // id of the clip record ("waiting")
    std::shared_ptr<Recording> rec;  // the recording to cut from, kept also after it ended
    double time = 0;                 // the moment's wall-clock time
    double before = 0;               // "clip_before" when queued (+5 for a manual moment)
    double after = 0;                // "clip_after" when queued
    double since = 0;                // wall-clock time when queued
};

// What the engine is built from. Empty members take the program's own parts.
struct EngineParts {
    std::filesystem::path settings_file;  // empty: SETTINGS_FILE
    ClockFn clock;                        // empty: the wall clock (also for the watchers, chat readers and render worker)
    std::shared_ptr<LiveLibrary> live;    // empty: streamlink
    ChatFactory chat;                     // empty: the program's chat readers
    std::function<std::shared_ptr<RenderQueue>(ClipStore&, Settings&)> renderer;  // empty: the render worker
    std::function<std::shared_ptr<ScanList>(Engine&)> scanner;                   // empty: the scan manager
};

// The program's parts for every member left empty.
EngineParts complete_parts(EngineParts parts);

// The scan manager over the engine's settings and clip store, handing its
// render jobs to the engine's render worker, as the engine's scan list (the
// program's own one has default `hooks`). Its start starts the manager.
std::shared_ptr<ScanList> scan_service(Engine& engine, ScanHooks hooks);

// The one application object: settings, clips, render worker, scan manager,
// one runtime per enabled channel and the pending cuts.
//
// Threads: made, started and shut down on the main thread; the channel
// operations and `state` come from the web API's worker threads, several at
// once; `_loop` runs on the thread "engine"; runtimes append pending cuts
// from their own threads. `lock` (re-entrant) is taken first, before the
// locks of the settings store, the clip store, a recording or a detector.
// The recording-folder lock, when needed, comes before it.
class Engine {
    // First, so that they are there for the members made from them.
    const EngineParts parts_;
    const ClockFn clock_;

public:
    explicit Engine(EngineParts parts = {});
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Starts the render worker, the scan manager, a runtime per enabled
    // channel and the thread "engine". Once, before the web API serves.
    void start();
    // `start` without the thread "engine" (tests drive the cycles themselves).
    void _start_parts();

    // Adds a pasted channel link; returns the new channel record. InputError
    // for a link that is not recognised or a name already in the list.
    Json add_channel(const std::string& url);
    void remove_channel(const std::string& name);
    void toggle_channel(const std::string& name, bool enabled);
    // The user's own moment, 4 seconds back. InputError when the channel is
    // not being recorded.
    void clip_now(const std::string& name);
    // {"channels", "queue", "scanning"}.
    Json state() const;
    // Tells every runtime to stop; waits for nothing.
    void shutdown();

    // The runtime of a running channel, or none.
    std::shared_ptr<ChannelRuntime> find_runtime(const std::string& name) const;
    // The running channels' runtimes, in the order they were started.
    std::vector<std::shared_ptr<ChannelRuntime>> runtimes() const;
    size_t pending_count() const;
    // Appends a pending cut (the runtimes' moment handling does, under `lock`).
    void add_pending(PendingCut cut);

    // The window hook: set by start-up in windowed mode (possibly while the
    // web API already serves); empty when headless. It answers the
    // operation's result (null for nothing).
    using WindowAction = std::function<Json(const std::string& action, const std::vector<Json>& args)>;
    void set_window_action(WindowAction action);
    // Calls the hook and gives back the operation's result; nothing (and
    // nothing done) while the hook is empty.
    std::optional<Json> call_window_action(const std::string& action, const std::vector<Json>& args = {});

    double now() const { return clock_(); }
    const EngineParts& parts() const { return parts_; }

    // The engine thread's body (never returns), one cycle of it without the
    // pause, and its pending-cut pass.
    void _loop();
    void _cycle(double now);
    void _check_pending(double now);

    Settings settings;
    ClipStore store;
    std::shared_ptr<RenderQueue> renderer;
    std::shared_ptr<ScanList> scanner;
    mutable std::recursive_mutex lock;

private:
    void _spawn(const Json& record);
    std::shared_ptr<ChannelRuntime> take_runtime(const std::string& name);

    // Under `lock`:
    std::vector<std::pair<std::string, std::shared_ptr<ChannelRuntime>>> channels_;  // in start order
    std::vector<PendingCut> pending_;
    // Engine thread only.
    double last_clean_ = 0;

    mutable std::mutex window_mu_;
    WindowAction window_action_;
};

}  // namespace varnick
