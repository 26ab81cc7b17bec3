/*
 * Runs the channels and turns their moments into clip cuts. Channel runtimes live in a list under
 * a recursive lock, and methods that change channels keep that list and the saved settings in
 * step. A background loop wakes about once a second, ticks each runtime, checks the pending cuts
 * and from time to time removes old recordings. A pending cut waits until its recording covers the
 * wanted span, has ended or has taken too long, and then goes to the renderer or marks its clip
 * failed. The remaining methods answer state and listing requests and pass clip edits to the store
 * and renderer.
 */
#include "varnick/engine/engine.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "varnick/captions/quote.hpp"
#include "varnick/config/channel_link.hpp"
#include "varnick/config/channel_state.hpp"
#include "varnick/config/config.hpp"
#include "varnick/errors.hpp"
#include "varnick/log.hpp"
#include "varnick/platform/fd.hpp"
#include "varnick/platform/reveal.hpp"
#include "varnick/platform/thread.hpp"
#include "varnick/recorder/cleanup.hpp"
#include "varnick/recorder/worker.hpp"

namespace fs = std::filesystem;

namespace varnick {

namespace {

constexpr double CLEAN_EVERY = 600.0;
// Seconds a cut may stay pending before it is settled with whatever footage exists.
constexpr double CUT_WAIT = 180.0;
constexpr const char* NOT_COVERED = "Recording did not cover this moment";

std::shared_ptr<spdlog::logger> engine_log() { return logger("engine"); }

// A channel record counts as enabled when "enabled" is missing or truthy.
bool is_enabled(const Json& record) {
    const Json* found = json_member(record, "enabled");
    return !found || json_truthy(*found);
}

std::string name_of(const Json& record) { return json_value(record, "name", ""); }

Json field_or_null(const Json& record, const char* key) {
    const Json* v = json_member(record, key);
    return v ? *v : Json();
}

}  // namespace

// Each part is built from earlier ones: the store needs the clock, the renderer the store and
// settings, the scanner all three. Members are initialised in the order the class declares them,
// so that order must match this one.
Engine::Engine(EngineParts parts)
    : parts_(complete_parts(std::move(parts))),
      clock_(parts_.clock),
      settings_(std::make_shared<Settings>(parts_.settings_file)),
      store_(std::make_shared<ClipStore>(clock_)),
      renderer_(parts_.renderer(store_, settings_)),
      scanner_(parts_.scanner(settings_, store_, renderer_)) {}

void Engine::start() {
    // The renderer, scanner and channels are started before the loop thread exists, so its first
    // cycle already finds the runtimes.
    _start_parts();
    start_thread("engine", [this] { _loop(); });
}

void Engine::_start_parts() {
    renderer_->start();
    scanner_->start();
    for (const Json& record : settings_->channels()) {
        if (!is_enabled(record)) continue;
        // A channel that already has a runtime is left alone, so one name does not get two
        // recorders here.
        if (!find_runtime(name_of(record))) _spawn(record);
    }
}

void Engine::_spawn(const Json& record) {
    auto rt = ChannelRuntime::make(*this, record);
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        // The runtime is listed before it starts, so the loop and state can find it from its first
        // moment on.
        channels_.emplace_back(name_of(record), rt);
    }
    rt->start();
}

// Takes the runtime off the list and returns it, so the caller can stop it when new lookups no
// longer find it. The shared pointer keeps it alive until then. Gives null for an unknown name.
std::shared_ptr<ChannelRuntime> Engine::take_runtime(const std::string& name) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (auto it = channels_.begin(); it != channels_.end(); ++it) {
        if (it->first == name) {
            auto rt = it->second;
            channels_.erase(it);
            return rt;
        }
    }
    return nullptr;
}

Json Engine::add_channel(const std::string& url) {
    ChannelLink link = detect_platform(url);
    // The lock is held from the duplicate check to the end, so two requests for the same channel
    // cannot both pass. _spawn takes it again, which works only because the mutex is recursive.
    std::lock_guard<std::recursive_mutex> g(lock_);
    Json list = settings_->channels();
    for (const Json& r : list) {
        if (name_of(r) == link.name) throw InputError("That channel is already in your list");
    }
    Json record = Json::object();
    record["url"] = link.url;
    record["name"] = link.name;
    record["platform"] = link.platform;
    record["enabled"] = true;
    list.push_back(record);
    try {
        settings_->set_channels(list);
    } catch (...) {
        // The store holds the new list in memory: start the channel anyway so
        // it is visible (and not refused as a duplicate while invisible), then
        // report the failed save.
        _spawn(record);
        throw;
    }
    _spawn(record);
    return record;
}

void Engine::remove_channel(const std::string& name) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // A disabled channel has no runtime to stop, but its record is still removed below. An unknown
    // name is no error and leaves the list as it was.
    if (auto rt = take_runtime(name)) rt->stop();
    Json kept = Json::array();
    for (const Json& r : settings_->channels())
        if (name_of(r) != name) kept.push_back(r);
    settings_->set_channels(kept);
}

void Engine::toggle_channel(const std::string& name, bool enabled) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    Json list = settings_->channels();
    for (Json& r : list) {
        if (name_of(r) != name) continue;
        r["enabled"] = enabled;
        // Comparing with the real running state makes a repeated request harmless: enabling a
        // running channel starts no second runtime, and disabling a stopped one does nothing but
        // save.
        bool running = find_runtime(name) != nullptr;
        if (enabled && !running) {
            _spawn(r);
        } else if (!enabled && running) {
            if (auto rt = take_runtime(name)) rt->stop();
        }
    }
    settings_->set_channels(list);
}

void Engine::clip_now(const std::string& name) {
    auto rt = find_runtime(name);
    if (!rt || !rt->recording()) throw InputError("That channel is not recording right now");
    Json m = Json::object();
    // The moment is set four seconds before the request: asked at 1000, it lies at 996. The record
    // is built by hand here and must keep the same five keys as make_moment.
    m["time"] = clock_() - 4.0;
    m["score"] = 0;
    m["source"] = "manual";
    m["detail"] = "clipped by you";
    m["words"] = Json::array();
    rt->_moment(m, true);
}

Json Engine::state() const {
    Json running = Json::array();
    // Running channels report their own state. Disabled ones are added from the settings with a
    // fixed paused state, as they have no runtime to ask.
    for (const auto& rt : runtimes()) running.push_back(rt->info());
    ChannelState paused;
    paused.enabled = false;
    paused.status = "paused";
    paused.chat.emplace();
    for (const Json& r : settings_->channels())
        if (!is_enabled(r)) running.push_back(channel_state(r, paused));
    Json scanning = Json::array();
    for (const Json& job : scanner_->list()) {
        if (!job.is_object()) continue;
        Json status = field_or_null(job, "status");
        // A job without a status reads as null here and is passed over like a finished one.
        if (status != "queued" && status != "running") continue;
        Json s = Json::object();
        s["id"] = field_or_null(job, "id");
        s["title"] = field_or_null(job, "title");
        s["step"] = field_or_null(job, "step");
        s["progress"] = field_or_null(job, "progress");
        scanning.push_back(std::move(s));
    }
    Json out = Json::object();
    out["channels"] = std::move(running);
    // Cuts still waiting for footage have not reached the renderer, so they are added to its own
    // count.
    out["queue"] = renderer_->waiting() + pending_count();
    out["scanning"] = std::move(scanning);
    return out;
}

void Engine::shutdown() {
    // The loop works on a copy of the list, so the engine lock is not held while each runtime
    // stops.
    for (const auto& rt : runtimes()) rt->stop();
    renderer_->stop();
}

bool Engine::wait_segmenters(double seconds) const {
    // One deadline is shared by all channels, so the waits do not add up per channel. The steady
    // clock keeps it unaffected by changes to the system time.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    bool all = true;
    // The wait stands before "&& all" on purpose of evaluation order: after one failure the
    // remaining workers are still waited for.
    for (const auto& rt : runtimes()) all = rt->worker->wait_segmenter_done(deadline) && all;
    return all;
}

std::shared_ptr<ChannelRuntime> Engine::find_runtime(const std::string& name) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (const auto& [n, rt] : channels_)
        if (n == name) return rt;
    return nullptr;
}

// Returns a copy, so callers can work on the runtimes without the engine lock. A runtime removed
// meanwhile stays valid through its shared pointer.
std::vector<std::shared_ptr<ChannelRuntime>> Engine::runtimes() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::vector<std::shared_ptr<ChannelRuntime>> out;
    out.reserve(channels_.size());
    for (const auto& kv : channels_) out.push_back(kv.second);
    return out;
}

size_t Engine::pending_count() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return pending_.size();
}

void Engine::add_pending(PendingCut cut) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    pending_.push_back(std::move(cut));
}

std::optional<Json> Engine::edit_clip(const std::string& cid, const std::function<EditPlan(const Json& clip)>& plan) {
    bool queued = false;
    // The plan is made and stored within one store edit, so no other change falls between reading
    // the clip and writing it. The updates inside run under the store's lock, which must therefore
    // allow the same thread in again.
    std::optional<Json> result = store_->edit(cid, [&](const Json& clip) -> Json {
        EditPlan edit = plan(clip);
        std::optional<Json> stored = store_->update(cid, edit.changes);
        std::error_code ec;
        // A new render needs the cut source. Without it the changes are stored but the clip keeps
        // its status and nothing is queued.
        if (edit.rerender && fs::is_regular_file(clip_dir(cid) / "source.mp4", ec)) {
            stored = store_->update(cid, Json{{"status", "queued"}});
            queued = true;
        }
        return std::move(*stored);  // held: the store's lock is taken
    });
    // Submitted only after the edit has returned, so the renderer is not called with the store's
    // lock held.
    if (queued) renderer_->submit("render", cid, Json::object());
    return result;
}

namespace {

// The quote of a clip whose captions exist; empty when it cannot be made.
std::string quote_of(const Json& clip, const fs::path& captions, double clip_before) {
    try {
        Json doc = parse_json(read_file(captions));
        const Json* words = json_member(doc, "words");
        const Json* in = json_member(clip, "in");
        const Json* out = json_member(clip, "out");
        // Missing words, or in and out points that are not numbers, count as no quote rather than
        // an error.
        if (!words || !in || !out || !in->is_number() || !out->is_number()) return "";
        double t_in = in->get<double>();
        return make_quote(*words, t_in, out->get<double>(), t_in + clip_before);
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace

std::string Engine::clip_list_json() {
    // The store keeps the list's JSON until a record changes, so a listing
    // copies no record; what it does each time is the captions test of the
    // clips that have no quote yet.
    std::shared_ptr<const ClipStore::Listing> listing = store_->listing();
    // The folder is opened once and each captions test is made relative to it. If it cannot be
    // opened, the loop skips every clip and the kept list is returned.
    UniqueFd clips(::open(CLIP_DIR.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::pair<size_t, std::string>> filled;  // position in the list, the record's new text
    for (size_t i = 0; i < listing->clips.size(); ++i) {
        const ClipStore::Listed& clip = listing->clips[i];
        // The id becomes part of a path below, so it must be a valid one before it is used.
        if (clip.has_quote || !clip.out_set || !is_valid_id(clip.id) || !clips) continue;
        std::string captions = clip.id + "/captions.json";
        if (::faccessat(clips.get(), captions.c_str(), F_OK, 0) != 0) continue;
        auto record = store_->get(clip.id);
        // The clip may have been deleted since the listing was taken; it then keeps its old text
        // in this answer.
        if (!record) continue;
        std::string q = quote_of(*record, clip_dir(clip.id) / "captions.json", settings_->number("clip_before"));
        // also an empty one: never tried again
        if (auto stored = store_->update(clip.id, Json{{"quote", q}})) record = std::move(stored);
        else (*record)["quote"] = q;
        // Invalid UTF-8 is replaced instead of making dump throw, so one bad record does not lose
        // the whole list.
        filled.emplace_back(i, record->dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    if (filled.empty()) return listing->json;
    std::string body = "[";
    // Entries in filled have rising positions, so a single index f is enough to merge the new
    // texts with the kept ones.
    for (size_t i = 0, f = 0; i < listing->clips.size(); ++i) {
        if (i) body += ',';
        if (f < filled.size() && filled[f].first == i) body += filled[f++].second;
        else body += *listing->clips[i].json;
    }
    body += ']';
    return body;
}

void Engine::reveal_clip(const std::string& cid) {
    // The id is checked against the store before a path is made from it, and an unknown clip is
    // ignored.
    if (!store_->contains(cid)) return;
    fs::path video = clip_dir(cid) / "vertical.mp4";
    std::error_code ec;
    if (fs::is_regular_file(video, ec)) reveal_file(video);
}

void Engine::set_window_action(WindowAction action) {
    std::lock_guard<std::mutex> g(window_mu_);
    window_action_ = std::move(action);
}

std::optional<Json> Engine::call_window_action(const std::string& action, const std::vector<Json>& args) {
    WindowAction fn;
    {
        std::lock_guard<std::mutex> g(window_mu_);
        // The action is copied and then called without the lock, so it may itself set another
        // action and a slow call blocks nobody.
        fn = window_action_;
    }
    if (!fn) return std::nullopt;
    return fn(action, args);
}

void Engine::_loop() {
    // Zero lies far behind the wall clock, so the first cycle already removes old recordings.
    last_clean_ = 0;
    for (;;) {
        _cycle(clock_());
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

void Engine::_cycle(double now) {
    // Every runtime has its own catch, so a failing channel stops neither the others nor the loop.
    for (const auto& rt : runtimes()) {
        try {
            rt->tick(now);
        } catch (...) {
            log_error_trace(engine_log(), "tick");
        }
    }
    try {
        _check_pending(now);
    } catch (...) {
        log_error_trace(engine_log(), "pending cuts");
    }
    if (now - last_clean_ > CLEAN_EVERY) {
        // Set before the work starts, so a failed removal is tried again after CLEAN_EVERY seconds
        // and not in every cycle.
        last_clean_ = now;
        try {
            // The folder lock first (a watcher holds it while it makes a new
            // recording current), then the engine lock to gather; the walk
            // keeps the folder lock to its end.
            std::lock_guard<std::recursive_mutex> dirs(rec_dir_mutex());
            std::set<fs::path> keep;
            {
                std::lock_guard<std::recursive_mutex> g(lock_);
                for (const auto& [name, rt] : channels_) {
                    if (auto rec = rt->recording()) keep.insert(rec->folder);
                    if (auto rec = rt->worker->recording()) keep.insert(rec->folder);
                }
                // A pending cut still needs its recording's files, even when that recording has
                // ended and no runtime names it any more.
                for (const PendingCut& p : pending_) keep.insert(p.rec->folder);
            }
            // Cuts already handed over have left pending_, so their folders must come from the
            // renderer. The engine lock is free again by now and the slow removal does not block
            // other callers.
            for (const fs::path& f : renderer_->cut_folders()) keep.insert(f);
            cleanup_old(settings_->number("keep_hours"), keep, clock_);
        } catch (...) {
            log_error_trace(engine_log(), "removing old recordings failed");
        }
    }
}

void Engine::_check_pending(double now) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // The loop walks a copy because remove erases from pending_ while it runs.
    std::vector<PendingCut> pass = pending_;
    auto remove = [this](const PendingCut& p) {
        auto it = std::find_if(pending_.begin(), pending_.end(),
                               [&](const PendingCut& q) { return q.clip == p.clip && q.rec == p.rec; });
        if (it != pending_.end()) pending_.erase(it);
    };
    auto fail = [this](const std::string& clip) {
        Json f = Json::object();
        f["status"] = "failed";
        f["error"] = NOT_COVERED;
        store_->update(clip, f);
    };
    for (const PendingCut& p : pass) {
        // "Ended" means the watcher's last read of the segment list is done.
        bool ended = p.rec->finalized.load();
        bool waited_out = now - p.since >= CUT_WAIT;
        std::optional<double> ts = p.rec->stream_time(p.time);
        // Without a position in the stream the cut stays pending until the recording ends or
        // CUT_WAIT passes, and then fails.
        if (!ts) {
            if (!ended && !waited_out) continue;
            remove(p);
            fail(p.clip);
            continue;
        }
        // The span gets PAD extra seconds on both sides. With the moment at 100, 20 before and 10
        // after, it runs from 80 - PAD to 110 + PAD.
        double t0 = *ts - p.before - PAD;
        double t1 = *ts + p.after + PAD;
        double covered = p.rec->covered_until().value_or(0.0);
        if (covered < t1 && !ended && !waited_out) continue;
        // Removed before anything is submitted or failed, so a later error in this pass cannot
        // make the same cut run twice.
        remove(p);
        // Footage from around the moment only: a recording that does not
        // hold the moment itself (it began later, or what it got was old)
        // gives no clip of other footage.
        if (!p.rec->holds(*ts)) {
            fail(p.clip);
            continue;
        }
        auto [files, first_start] = p.rec->slice(t0, t1);
        if (files.empty()) {
            fail(p.clip);
            continue;
        }
        double lead = t0 - first_start;
        // A negative lead means the footage begins after t0. The in point moves earlier by the
        // missing part, so a lead of -2 gives PAD - 2, but never below 0.
        if (lead < 0) {
            Json f = Json::object();
            f["in"] = std::max(0.0, PAD + lead);
            store_->update(p.clip, f);
        }
        Json args = Json::object();
        Json list = Json::array();
        for (const std::string& file : files) list.push_back(file);
        args["files"] = std::move(list);
        // The offset is counted from the start of the first file: with t0 at 95 and that file
        // starting at 90, it is 5.
        args["offset"] = t0 - first_start;
        args["duration"] = t1 - t0;
        renderer_->submit("cut", p.clip, args);
    }
}

}  // namespace varnick
