#pragma once
#include <memory>
#include <string>
#include <vector>

#include "varnick/chat/live_chat.hpp"
#include "varnick/detector/audio_peaks.hpp"
#include "varnick/detector/chat_spikes.hpp"
#include "varnick/json.hpp"
#include "varnick/recorder/recording.hpp"
#include "varnick/recorder/worker.hpp"

namespace varnick {

class Engine;

// The live side of one enabled channel: its watcher, the recording the
// watcher hands over, a chat reader while recording, and the two moment
// detectors. Every moment passes `_moment`, which applies the channel's gap
// and hourly cap and turns it into a clip record and a pending cut.
//
// Threads: `start`, `stop` and `info` come from the engine's callers;
// `tick` from the engine thread; `_on_live` from the watcher thread;
// `_on_segment` from the recording's poll thread and, for the last
// segments, the watcher thread; `_moment` from any of these. The fields
// below the engine lock are read and changed only under the engine's lock,
// which is always taken before any lock of the parts it calls.
class ChannelRuntime : public std::enable_shared_from_this<ChannelRuntime> {
public:
    // Made by the engine only; `make` wires the watcher's callbacks.
    static std::shared_ptr<ChannelRuntime> make(Engine& engine, Json channel);
    ChannelRuntime(const ChannelRuntime&) = delete;
    ChannelRuntime& operator=(const ChannelRuntime&) = delete;

    // Starts the watcher's thread.
    void start();
    // Tells the watcher and the chat reader to stop; waits for neither.
    void stop();
    // Evaluates chat bursts while a recording is current.
    void tick(double now);
    // The watcher's state record plus "chat_connected" and "chat_rate".
    Json info() const;

    // The watcher's callbacks and the moment sink.
    void _on_live(ChannelWorker& worker, std::shared_ptr<Recording> rec);
    void _on_segment(ChannelWorker& worker, const std::string& path, double start, double end);
    void _moment(const Json& m, bool manual = false);

    // The current recording (none between recordings).
    std::shared_ptr<Recording> recording() const;
    // Accepted automatic moment times, oldest first.
    std::vector<double> clip_times() const;
    std::string name() const;

    const Json channel;
    ChatSpikes spikes;
    AudioPeaks audio;
    // Made by `make`; owned here and by its own thread while that runs.
    std::shared_ptr<ChannelWorker> worker;

private:
    ChannelRuntime(Engine& engine, Json channel);

    Engine& engine_;
    // Under the engine's lock:
    std::shared_ptr<LiveChat> chat_;
    std::shared_ptr<Recording> recording_;
    std::vector<double> clip_times_;
};

}  // namespace varnick
