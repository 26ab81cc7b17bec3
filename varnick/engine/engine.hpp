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
#include "varnick/chat/live_chat.hpp"
#include "varnick/cutter/clip_store.hpp"
#include "varnick/cutter/render_queue.hpp"
#include "varnick/engine/runtime.hpp"
#include "varnick/json.hpp"
#include "varnick/recorder/live.hpp"
#include "varnick/recorder/recording.hpp"
#include "varnick/scanner/scan_list.hpp"
#include "varnick/util/clock.hpp"

namespace varnick {

class ScanManager;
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

// Makes a (not yet started) chat reader for a channel record; it reads its
// credentials from `settings` at each attempt. The settings store is the
// engine's and must outlive the reader's thread (the program's engine lives
// as long as the process).
using ChatFactory =
    std::function<std::shared_ptr<LiveChat>(const Json& channel, MessageFn on_message, Settings& settings)>;

// The render worker and the scan manager are made once each by the engine's
// constructor over the engine's stores, which they keep with shared
// ownership for as long as their threads need them.
using RendererFactory =
    std::function<std::shared_ptr<RenderQueue>(std::shared_ptr<ClipStore>, std::shared_ptr<Settings>)>;
using ScannerFactory = std::function<std::shared_ptr<ScanList>(std::shared_ptr<Settings>, std::shared_ptr<ClipStore>,
                                                               std::shared_ptr<RenderQueue> renderer)>;

// What the engine is built from. Empty members take the program's own parts.
struct EngineParts {
    std::filesystem::path settings_file;  // empty: SETTINGS_FILE
    ClockFn clock;                        // empty: the wall clock (also for the watchers, chat readers and render worker)
    std::shared_ptr<LiveLibrary> live;    // empty: streamlink
    ChatFactory chat;                     // empty: the program's chat readers
    RendererFactory renderer;             // empty: the render worker
    ScannerFactory scanner;               // empty: the scan manager
};

// The program's parts for every member left empty.
EngineParts complete_parts(EngineParts parts);

// The scan manager over the given stores, handing its render jobs to
// `renderer` (the program's own one has default `hooks`).
std::shared_ptr<ScanManager> scan_service(std::shared_ptr<Settings> settings, std::shared_ptr<ClipStore> store,
                                          std::shared_ptr<RenderQueue> renderer, ScanHooks hooks);

// What an edit asks of a clip: the fields to store, in the order they are
// worked out, and whether they need a new render.
struct EditPlan {
    Json changes = Json::object();
    bool rerender = false;
};

// The one application object: settings, clips, render worker, scan manager,
// one runtime per enabled channel and the pending cuts.
//
// Threads: made, started and shut down on the main thread; the channel
// operations and `state` come from the web API's worker threads, several at
// once; `_loop` runs on the thread "engine"; runtimes append pending cuts
// from their own threads. The engine lock (re-entrant, private; the
// channel runtimes take it for their fields) is taken first, before the
// locks of the settings store, the clip store, a recording or a detector.
// The recording-folder lock, when needed, comes before it.
//
// The engine owns the settings store and the clip store with shared
// ownership: the render worker and the scan manager share them (their
// threads may outlive the engine). The watchers and chat readers take the
// settings store by reference and must end before the engine goes (the
// program's engine lives as long as the process).
class Engine {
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
    // Waits, at most `seconds` in all, until no channel's segmenter is still
    // finishing its last segment. False when some still ran at the end.
    bool wait_segmenters(double seconds) const;

    // The runtime of a running channel, or none.
    std::shared_ptr<ChannelRuntime> find_runtime(const std::string& name) const;
    // The running channels' runtimes, in the order they were started.
    std::vector<std::shared_ptr<ChannelRuntime>> runtimes() const;
    size_t pending_count() const;
    // Appends a pending cut (the runtimes' moment handling does, under the
    // engine lock).
    void add_pending(PendingCut cut);

    // The user's edit of a clip as one step under the clip store's lock:
    // `plan` works out the changes from a copy of the record (it may throw,
    // e.g. InputError, and then nothing changes); they are stored and, when
    // they need a new render and the clip has its source, the clip becomes
    // "queued" in the same step, so that two edits at once cannot both queue
    // a render. The render job is queued after the lock is let go. Returns a
    // copy of the stored record; nothing for a clip the store does not hold.
    // From any thread; `plan` runs under the clip store's lock and must not
    // call the engine. The engine lock is not taken.
    std::optional<Json> edit_clip(const std::string& cid, const std::function<EditPlan(const Json& clip)>& plan);

    // The clip list as JSON text, in the store's order. A clip that has no
    // quote yet and whose captions exist gets its quote made and stored on
    // the way (an empty one too, so that it is never tried again). From any
    // thread; the engine lock is not taken.
    std::string clip_list_json();

    // Shows the video of a clip the store holds in the file manager; nothing
    // when the clip or its video is missing. From any thread.
    void reveal_clip(const std::string& cid);

    // The stores and the scan list the web API works with. Each is safe to
    // use from any thread, under its own lock, and lives as long as the
    // engine. Code that holds one of their locks (inside ClipStore::edit)
    // must not call the engine, whose lock comes first.
    Settings& settings() const { return *settings_; }
    ClipStore& store() const { return *store_; }
    ScanList& scanner() const { return *scanner_; }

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

private:
    friend class ChannelRuntime;  // its fields are under lock_

    void _spawn(const Json& record);
    std::shared_ptr<ChannelRuntime> take_runtime(const std::string& name);

    // In this order: each is made from the ones before it.
    const EngineParts parts_;
    const ClockFn clock_;
    const std::shared_ptr<Settings> settings_;
    const std::shared_ptr<ClipStore> store_;
    const std::shared_ptr<RenderQueue> renderer_;
    const std::shared_ptr<ScanList> scanner_;
    mutable std::recursive_mutex lock_;

    // Under lock_:
    std::vector<std::pair<std::string, std::shared_ptr<ChannelRuntime>>> channels_;  // in start order
    std::vector<PendingCut> pending_;
    // Engine thread only.
    double last_clean_ = 0;

    mutable std::mutex window_mu_;
    WindowAction window_action_;
};

}  // namespace varnick
