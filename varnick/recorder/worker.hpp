#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "varnick/config/channel_state.hpp"
#include "varnick/config/settings.hpp"
#include "varnick/json.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/platform/stop_signal.hpp"
#include "varnick/recorder/hls_playlist.hpp"
#include "varnick/recorder/live.hpp"
#include "varnick/recorder/recording.hpp"
#include "varnick/util/clock.hpp"

namespace varnick {

// Segment length in seconds given to the segmenter.
inline constexpr int SEG_SECONDS = 10;

// The variant to record: the tallest "<height>p[<fps>]" name not taller than
// `max_height` (then the higher frame rate, then the first), else "best",
// else "worst", else the first name. `names` is in the library's order and
// never empty.
std::string pick_quality(const std::vector<std::string>& names, long long max_height);
std::string pick_quality(const StreamMap& streams, long long max_height);

// Held while a recording folder is made and its recording becomes current,
// and by the removal of old recordings for its whole walk (the engine may
// hold it from gathering the folders to spare through the walk; it is
// re-entrant for that).
std::recursive_mutex& rec_dir_mutex();
// Folders of the recordings that watchers hold as current right now (read
// under rec_dir_mutex()). The removal of old recordings spares them.
std::set<std::filesystem::path> recording_folders_in_use();

// The FFmpeg commands of a recording (the executable path first). A
// segmenter that takes over from another one in the same recording numbers
// its segments on from `first_number` and lists them in `list`; one that is
// to leave out a stream the input names but does not carry takes only the
// picture ("v") or only the sound ("a").
std::vector<std::string> segmenter_command(const std::string& ffmpeg, long long first_number = 0,
                                           const std::string& list = "index.csv", const std::string& streams = "va");
std::vector<std::string> grab_command(const std::string& ffmpeg, const std::string& segment,
                                      const std::string& output);

// Watches one channel: checks every "check_interval" seconds whether it is
// live and records each broadcast into 10-second segments, on its own thread
// "rec-" + name. Owned through std::shared_ptr.
class ChannelWorker : public std::enable_shared_from_this<ChannelWorker> {
public:
    using OnLive = std::function<void(ChannelWorker&, std::shared_ptr<Recording>)>;
    using OnSegment = std::function<void(ChannelWorker&, const std::string&, double, double)>;
    using OnStatus = std::function<void(ChannelWorker&)>;

    // `library` empty: the streamlink library. The settings store must
    // outlive the watcher's thread.
    ChannelWorker(Json channel, Settings& settings, OnLive on_live, OnSegment on_segment, OnStatus on_status,
                  std::shared_ptr<LiveLibrary> library = nullptr, ClockFn clock = wall_now);
    ~ChannelWorker();
    ChannelWorker(const ChannelWorker&) = delete;
    ChannelWorker& operator=(const ChannelWorker&) = delete;

    // Starts the thread (once). When it ends, the callbacks are dropped.
    void start();
    // Sets the stop signal and returns at once. A running recording winds
    // down on the watcher's own thread (its pump closes the segmenter's input).
    void stop();
    bool stopping() const { return stop_.is_set(); }

    // Stores status and error together, then calls on_status.
    void set_status(const std::string& status, const std::string& error = "");

    // The channel's state without its chat, and as its state record (10 keys).
    ChannelState state() const;
    Json info() const;
    // "live.jpg" of the current recording when it exists.
    std::optional<std::filesystem::path> frame_path() const;

    std::string status() const;
    std::string error() const;
    std::string title() const;
    double last_check() const;
    std::shared_ptr<Recording> recording() const;
    bool started() const { return started_.load(); }
    // True once the thread has ended ("stopped" or "error").
    bool finished() const { return finished_.load(); }
    // Waits until no segmenter of this watcher is running: no recording is
    // current, the current one's segmenter has exited, or the thread has
    // ended. False when `deadline` came first.
    bool wait_segmenter_done(std::chrono::steady_clock::time_point deadline) const;

    const Json channel;
    const std::string thread_name;

    // The thread body and the recording step (run on the watcher thread).
    void run();
    void record(const StreamMap& streams);

private:
    struct PollControl;
    struct PlaylistWatch;
    struct PartList;
    void _poll_loop(const std::shared_ptr<Recording>& rec, const std::shared_ptr<PollControl>& ctl);
    void _watch_playlist(const std::string& url, const std::shared_ptr<PlaylistWatch>& watch,
                         const std::shared_ptr<StopSignal>& cut);
    // Whether the variant a check would record is live by its playlist; sets
    // from_start_ and start_mark_ for the recording.
    bool playlist_is_live(const StreamMap& streams);
    void _flush_segments(const std::shared_ptr<Recording>& rec);
    void _grab_frame(const std::shared_ptr<Recording>& rec, const std::string& seg);
    std::shared_ptr<Recording> make_recording();
    void set_current(std::shared_ptr<Recording> rec);
    bool pump(ByteStream& stream, const StopSignal& cut, const std::shared_ptr<Recording>& rec);
    void start_segmenter(const std::shared_ptr<Recording>& rec, long long first_number, const std::string& list,
                         const std::string& streams = "va");
    void next_segmenter(const std::shared_ptr<Recording>& rec);
    // Carries what the current segmenter listed of its own into the
    // recording's list ("index.csv"), when it lists apart.
    void carry_rows();
    // False with the reason in `why` when the segmenter did not take it all.
    bool write_all(const char* data, size_t n, const StopSignal& cut, std::string& why);
    std::string channel_name() const;
    std::string channel_url() const;

    Settings& settings_;
    OnLive on_live_;
    OnSegment on_segment_;
    OnStatus on_status_;
    std::shared_ptr<LiveLibrary> library_;
    ClockFn clock_;

    StopSignal stop_;
    std::atomic<bool> started_{false};
    std::atomic<bool> finished_{false};

    mutable std::mutex state_mu_;
    // Told when the current recording changes, its segmenter ends or the
    // thread ends (under state_mu_).
    mutable std::condition_variable segmenter_cv_;
    std::string status_ = "starting";
    std::string error_;
    double last_check_ = 0.0;
    std::string title_;
    std::shared_ptr<Recording> recording_;
    // Set with the stop signal, or when the broadcast starts again under the
    // running recording: ends that recording's pump (under state_mu_).
    std::shared_ptr<StopSignal> cut_;

    std::unique_ptr<Child> ffmpeg_;  // watcher thread only
    // The list of a segmenter that took over within the recording (under
    // state_mu_; its rows are carried under its own lock).
    std::shared_ptr<PartList> part_list_;
    std::unique_ptr<LiveSession> session_;

    // What the watcher knows of the recorded variant's playlist (watcher
    // thread only): where it stood when the last recording ended, whether that
    // recording ended because the broadcast started again (then the next
    // check comes at once), and for the next recording whether it starts from
    // the playlist's first segment and where the playlist stood at its check.
    std::optional<PlaylistMark> end_mark_;
    bool restart_seen_ = false;
    bool check_at_once_ = false;
    bool from_start_ = false;
    double backlog_seconds_ = 0, backlog_read_at_ = 0;  // what the playlist held when read, and when
    std::optional<PlaylistMark> start_mark_;
};

}  // namespace varnick
