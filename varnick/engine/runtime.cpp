/*
 * Carries one channel from its watcher's callbacks to pending cuts. A new recording brings up a
 * chat reader that feeds the spike detector, and finished segments go to the audio detector on the
 * wall clock. Both detectors report to `_moment`, which drops moments that come too close or too
 * often and queues the rest with the engine. The engine lock guards the chat reader, the recording
 * and the clip times, and the reader is stopped only after that lock is released.
 */
#include "varnick/engine/runtime.hpp"

#include "varnick/config/channel_state.hpp"
#include "varnick/engine/engine.hpp"
#include "varnick/log.hpp"

namespace varnick {

namespace {

constexpr double HOUR = 3600.0;

std::shared_ptr<spdlog::logger> engine_log() { return logger("engine"); }

}  // namespace

// The sensitivities are passed as functions, so each call reads the setting as it is then. The
// callbacks hold a plain `this`, which works because the detectors are members and go with the
// runtime.
ChannelRuntime::ChannelRuntime(Engine& engine, Json record)
    : channel(std::move(record)),
      spikes([&engine] { return engine.settings().number("sensitivity"); },
             [this](const Json& m) { _moment(m); }, [&engine] { return engine.now(); }),
      audio([&engine] { return engine.settings().number("audio_sensitivity"); },
            [this](const Json& m) { _moment(m); }),
      engine_(engine) {}

// The worker cannot be made in the constructor: its callbacks need a weak pointer, which exists
// only once a shared pointer owns the runtime.
std::shared_ptr<ChannelRuntime> ChannelRuntime::make(Engine& engine, Json record) {
    std::shared_ptr<ChannelRuntime> rt(new ChannelRuntime(engine, std::move(record)));
    // The watcher's thread can outlive the runtime (a removed channel winds
    // down on its own): its callbacks reach the runtime only while it exists.
    std::weak_ptr<ChannelRuntime> self = rt;
    rt->worker = std::make_shared<ChannelWorker>(
        rt->channel, engine.settings(),
        [self](ChannelWorker& w, std::shared_ptr<Recording> rec) {
            if (auto r = self.lock()) r->_on_live(w, std::move(rec));
        },
        [self](ChannelWorker& w, const std::string& path, double start, double end) {
            if (auto r = self.lock()) r->_on_segment(w, path, start, end);
        },
        [](ChannelWorker&) {}, engine.parts().live, engine.parts().clock);
    return rt;
}

std::string ChannelRuntime::name() const { return json_value(channel, "name", ""); }

void ChannelRuntime::start() { worker->start(); }

void ChannelRuntime::stop() {
    worker->stop();
    std::shared_ptr<LiveChat> chat;
    {
        // Only the pointer is copied under the lock, so a slow `stop` of the reader cannot hold up
        // other threads that need the engine.
        std::lock_guard<std::recursive_mutex> g(engine_.lock_);
        chat = chat_;
    }
    if (chat) chat->stop();
}

std::shared_ptr<Recording> ChannelRuntime::recording() const {
    std::lock_guard<std::recursive_mutex> g(engine_.lock_);
    return recording_;
}

std::vector<double> ChannelRuntime::clip_times() const {
    std::lock_guard<std::recursive_mutex> g(engine_.lock_);
    return clip_times_;
}

void ChannelRuntime::tick(double now) {
    // The lock is already released when the detector runs; `_moment` takes it again if a spike is
    // reported.
    if (recording()) spikes.tick(now);
}

Json ChannelRuntime::info() const {
    std::shared_ptr<LiveChat> chat;
    std::shared_ptr<Recording> rec;
    {
        std::lock_guard<std::recursive_mutex> g(engine_.lock_);
        chat = chat_;
        rec = recording_;
    }
    ChannelState state = worker->state();
    state.chat = ChannelState::Chat{.connected = chat && chat->connected(),
                                    .rate = rec ? Json(spikes.rate_now()) : Json(0)};
    return channel_state(worker->channel, state);
}

void ChannelRuntime::_on_live(ChannelWorker&, std::shared_ptr<Recording> rec) {
    std::shared_ptr<LiveChat> to_stop;
    {
        std::lock_guard<std::recursive_mutex> g(engine_.lock_);
        recording_ = rec;
        // A new recording that arrives while a reader exists keeps that reader. If the factory
        // returned none, the next recording tries again.
        if (rec && !chat_) {
            const ChatFactory& make_chat = engine_.parts().chat;
            if (make_chat) {
                // The reader's thread may outlive this runtime by a moment.
                std::weak_ptr<ChannelRuntime> self = weak_from_this();
                chat_ = make_chat(channel, [self](double t, std::string_view author, std::string_view text) {
                    if (auto rt = self.lock()) rt->spikes.add(t, author, text);
                }, engine_.settings());
                if (chat_) chat_->start();
            }
        } else if (!rec && chat_) {
            to_stop = std::move(chat_);
            chat_.reset();
        }
    }
    if (!rec) spikes.drop_open_spike();  // no clip from a recording that is over
    if (to_stop) to_stop->stop();
}

void ChannelRuntime::_on_segment(ChannelWorker&, const std::string& path, double start, double) {
    std::shared_ptr<Recording> rec = recording();
    if (!rec) return;
    std::optional<double> offset = rec->offset();
    if (!offset) return;
    // With an offset of 1000, a segment that starts at 30 is fed as 1030. Without a known offset
    // the segment is skipped, as its moments could not be placed in time.
    audio.feed_segment(path, start + *offset);
}

void ChannelRuntime::_moment(const Json& m, bool manual) {
    // Held to the end, so that two detectors reporting at once cannot both pass the gap check.
    std::lock_guard<std::recursive_mutex> g(engine_.lock_);
    double t = m.at("time").get<double>();
    Settings& settings = engine_.settings();
    // The user's own moments skip both limits and are not remembered, so they never use up the
    // hourly allowance.
    if (!manual) {
        std::vector<double> recent;
        for (double x : clip_times_)
            if (t - x < HOUR) recent.push_back(x);
        // With a last time of 1000 and a gap of 60, a moment at 1045 is dropped and one at 1060
        // passes.
        if (!recent.empty() && t - recent.back() < settings.number("min_gap")) return;
        if (static_cast<double>(recent.size()) >= settings.number("max_clips_per_hour")) return;
        recent.push_back(t);
        clip_times_ = std::move(recent);
    }
    if (!recording_) return;

    std::string channel_name = name();
    Json preset = nullptr;
    Json presets = settings.get("layout_presets");
    if (presets.is_object()) {
        auto it = presets.find(channel_name);
        if (it != presets.end() && it->is_object()) preset = *it;
    }
    Json clip = engine_.store().new_clip(channel_name, m, preset);
    std::string id = clip.at("id").get<std::string>();
    Json origin = Json::object();
    origin["kind"] = "live";
    origin["t"] = t;
    Json fields = Json::object();
    fields["origin"] = std::move(origin);
    engine_.store().update(id, fields);

    PendingCut cut;
    cut.clip = id;
    cut.rec = recording_;
    cut.time = t;
    // With "clip_before" at 20, a manual moment keeps 25 seconds before it.
    cut.before = settings.number("clip_before") + (manual ? 5.0 : 0.0);
    cut.after = settings.number("clip_after");
    cut.since = engine_.now();
    engine_.add_pending(std::move(cut));

    engine_log()->info("moment on {}: {}", channel_name, json_value(m, "detail", ""));
}

}  // namespace varnick
