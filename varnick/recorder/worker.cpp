#include "varnick/recorder/worker.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <utility>

#include "varnick/config/config.hpp"
#include "varnick/log.hpp"
#include "varnick/platform/fd.hpp"
#include "varnick/platform/thread.hpp"
#include "varnick/recorder/ts_follow.hpp"
#include "varnick/util/clock.hpp"
#include "varnick/util/site_error.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;

namespace varnick {

namespace {

constexpr size_t PUMP_BLOCK = 65536;
// What the segmenter is given before it begins its first segment is kept,
// up to its own look ahead, to give again should it fail to start; a
// segmenter that ends this soon after its input failed has failed so.
constexpr size_t STARTING_BYTES = 32u << 20;
constexpr double SEGMENTER_START_FAIL = 2.0;
constexpr double POLL_PAUSE = 1.0;
constexpr double SEGMENTER_EXIT_WAIT = 20.0;
// Once a recording is cut, what was read still goes to the segmenter while
// it takes it within this many seconds.
constexpr double FINISH_WRITE = 3.0;
constexpr double GRAB_TIMEOUT = 20.0;
constexpr size_t ERROR_CHARS = 200;
// A playlist fetch may take this long; the playlist is read again every
// target duration of its own, within these bounds.
constexpr double PLAYLIST_TIMEOUT = 10.0;
constexpr double PLAYLIST_PAUSE_MIN = 1.0;
constexpr double PLAYLIST_PAUSE_MAX = 10.0;
constexpr double PLAYLIST_PAUSE_DEFAULT = 2.0;
// A playlist nothing is known of is read again after this many of its
// target durations (at most SECOND_LOOK_MAX seconds) to see it grow.
constexpr double SECOND_LOOK = 1.5;
constexpr double SECOND_LOOK_MAX = 15.0;

std::shared_ptr<spdlog::logger> rec_log() { return logger("recorder"); }

// The complete lines of `text` (a last one without its line end is not).
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0, lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1) {
        std::string line = text.substr(at, lf - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(std::move(line));
    }
    return out;
}

std::string cut_error(const std::string& text) { return cut_codepoints(make_utf8(text), ERROR_CHARS); }

std::set<fs::path>& folders_in_use() {
    static auto* s = new std::set<fs::path>();
    return *s;
}

// Saturating decimal digits at `s[i]`; moves `i` past them.
long long read_digits(const std::string& s, size_t& i) {
    long long v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        int d = s[i] - '0';
        v = v > (LLONG_MAX - d) / 10 ? LLONG_MAX : v * 10 + d;
        ++i;
    }
    return v;
}

// The steps of a wind-down, run in order whatever failed before each; the
// first failure (of the work before them too) is thrown at the end.
class WindDown {
public:
    // Keeps the exception being handled, unless one is kept already.
    void keep() {
        if (!first_) first_ = std::current_exception();
    }
    // Runs a step whose failure is kept.
    template <class Step>
    void step(Step&& run) {
        try {
            run();
        } catch (...) {
            keep();
        }
    }
    // Runs a step that only lets go of what is ending anyway: its failure
    // leaves nothing to do, and the steps after it tell how the end went.
    template <class Step>
    void quiet(Step&& run) {
        try {
            run();
        } catch (...) {
            // let go whatever happened: nothing is left to undo
        }
    }
    void finish() {
        if (first_) std::rethrow_exception(first_);
    }

private:
    std::exception_ptr first_;
};

}  // namespace

std::string pick_quality(const std::vector<std::string>& names, long long max_height) {
    std::optional<std::string> chosen;
    __int128 best = -1;
    for (const std::string& name : names) {
        size_t i = 0;
        if (i >= name.size() || name[i] < '0' || name[i] > '9') continue;
        long long height = read_digits(name, i);
        if (i >= name.size() || name[i] != 'p') continue;
        ++i;
        long long fps = 30;
        if (i < name.size() && name[i] >= '0' && name[i] <= '9') fps = read_digits(name, i);
        if (height > max_height) continue;
        __int128 score = static_cast<__int128>(height) * 1000 + fps;
        if (score > best) {
            best = score;
            chosen = name;
        }
    }
    if (chosen) return *chosen;
    for (const char* fallback : {"best", "worst"}) {
        for (const std::string& name : names)
            if (name == fallback) return name;
    }
    return names.empty() ? std::string() : names.front();
}

std::string pick_quality(const StreamMap& streams, long long max_height) {
    std::vector<std::string> names;
    names.reserve(streams.size());
    for (const auto& kv : streams) names.push_back(kv.first);
    return pick_quality(names, max_height);
}

std::recursive_mutex& rec_dir_mutex() {
    static auto* m = new std::recursive_mutex();
    return *m;
}

std::set<fs::path> recording_folders_in_use() {
    std::lock_guard<std::recursive_mutex> g(rec_dir_mutex());
    return folders_in_use();
}

namespace {

// Marks the control block of a recording's helper thread done when the
// thread's function ends, however it ends.
template <class Control>
struct DoneOnExit {
    Control* c;
    ~DoneOnExit() {
        std::lock_guard<std::mutex> g(c->m);
        c->done = true;
        c->cv.notify_all();
    }
};

}  // namespace

std::vector<std::string> segmenter_command(const std::string& ffmpeg, long long first_number,
                                           const std::string& list, const std::string& streams) {
    // The probe spans a whole segment, so that a stream whose first packets
    // come a few seconds late (sound after a silent start) is found; a
    // stream missing for a while (up to ten minutes) is no time stamp jump to
    // correct, which would tear picture and sound apart for good.
    std::vector<std::string> a = {"-fflags", "+genpts", "-analyzeduration", "10000000", "-probesize", "32000000",
                                  "-dts_delta_threshold", "600", "-i", "pipe:0"};
    for (const char* kind : {"v", "a"}) {
        if (streams.find(kind) == std::string::npos) continue;
        a.push_back("-map");
        a.push_back(std::string("0:") + kind + ":0?");
    }
    for (const char* x : {"-c", "copy", "-f", "segment", "-segment_time"}) a.emplace_back(x);
    a.push_back(std::to_string(SEG_SECONDS));
    for (const char* x : {"-segment_format", "mpegts", "-reset_timestamps", "1"}) a.emplace_back(x);
    if (first_number > 0) {
        a.push_back("-segment_start_number");
        a.push_back(std::to_string(first_number));
    }
    for (const char* x : {"-segment_list", list.c_str(), "-segment_list_type", "csv", "-segment_list_flags", "+live",
                          "seg_%06d.ts"})
        a.emplace_back(x);
    return ffmpeg_command(ffmpeg, a);
}

// The list of a segmenter that took over from another within a recording:
// its rows are carried into "index.csv" with their times moved on by where
// the recording stood, so that the recording's list and time line go on as
// one.
struct ChannelWorker::PartList {
    fs::path path;   // the segmenter's own list
    fs::path whole;  // the recording's list
    double offset = 0;
    std::mutex m;
    uint64_t pos = 0;  // bytes of `path` carried

    void carry() {
        std::lock_guard<std::mutex> g(m);
        std::optional<std::string> ended;
        try {
            ended = ended_lines(path, pos);
        } catch (const std::runtime_error&) {
            return;  // tried again at the next carry
        }
        if (!ended || ended->empty()) return;
        const std::string& text = *ended;
        std::string rows;
        for (const std::string& line : lines_of(text)) {
            std::optional<ListRow> row = read_list_row(line);
            if (!row) continue;  // a row that does not read is left out, as the list's reader would
            char times[64];
            std::snprintf(times, sizeof times, ",%.6f,%.6f\n", row->start + offset, row->end + offset);
            rows += row->file + times;
        }
        if (!rows.empty()) {
            UniqueFd out(::open(whole.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
            if (!out) throw std::runtime_error("cannot write " + whole.string() + ": " + std::strerror(errno));
            for (size_t done = 0; done < rows.size();) {
                ssize_t w = ::write(out.get(), rows.data() + done, rows.size() - done);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) throw std::runtime_error("cannot write " + whole.string() + ": " + std::strerror(errno));
                done += static_cast<size_t>(w);
            }
        }
        pos += text.size();
    }
};

namespace {

// Number and stream end of the last segment "index.csv" in `folder` lists.
std::optional<std::pair<long long, double>> last_listed(const fs::path& folder) {
    std::string text;
    try {
        text = read_file(folder / "index.csv");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::optional<std::pair<long long, double>> out;
    for (const std::string& line : lines_of(text)) {
        std::optional<ListRow> row = read_list_row(line);
        if (!row || row->file.rfind("seg_", 0) != 0) continue;
        size_t i = 4;
        out = std::make_pair(read_digits(row->file, i), row->end);
    }
    return out;
}

}  // namespace

std::vector<std::string> grab_command(const std::string& ffmpeg, const std::string& segment,
                                      const std::string& output) {
    return ffmpeg_command(ffmpeg,
                          {"-ss", "4", "-i", segment, "-frames:v", "1", "-vf", "scale=640:-2", "-q:v", "4", output});
}

struct ChannelWorker::PollControl {
    std::mutex m;
    std::condition_variable cv;
    bool wake = false;
    bool done = false;
};

// The playlist watch of one recording: it reads the recorded variant's
// playlist while the recording runs, and ends the recording when the
// broadcast starts again (its numbering restarts), which the stream
// library would skip as segments it has had.
struct ChannelWorker::PlaylistWatch {
    std::mutex m;
    std::condition_variable cv;
    bool wake = false;
    bool done = false;
    std::atomic<bool> cancel{false};
    std::optional<PlaylistMark> last;  // where the playlist stood at its latest reading
    bool restarted = false;
};

ChannelWorker::ChannelWorker(Json channel_record, Settings& settings, OnLive on_live, OnSegment on_segment,
                             OnStatus on_status, std::shared_ptr<LiveLibrary> library, ClockFn clock)
    : channel(std::move(channel_record)),
      thread_name("rec-" + json_value(channel, "name", "")),
      settings_(settings),
      on_live_(std::move(on_live)),
      on_segment_(std::move(on_segment)),
      on_status_(std::move(on_status)),
      library_(library ? std::move(library) : streamlink_library()),
      clock_(clock ? std::move(clock) : ClockFn(wall_now)) {
    session_ = library_->new_session(2);
}

ChannelWorker::~ChannelWorker() = default;

void ChannelWorker::start() {
    if (started_.exchange(true)) return;
    auto self = shared_from_this();
    start_thread(thread_name, [self] {
        struct Finish {
            ChannelWorker* w;
            ~Finish() {
                // Drop the callbacks: they may hold whoever owns this watcher.
                w->on_live_ = nullptr;
                w->on_segment_ = nullptr;
                w->on_status_ = nullptr;
                {
                    std::lock_guard<std::mutex> g(w->state_mu_);
                    w->finished_.store(true);
                }
                w->segmenter_cv_.notify_all();
            }
        } finish{self.get()};
        self->run();
    });
}

void ChannelWorker::stop() {
    stop_.set();
    std::shared_ptr<StopSignal> cut;
    {
        std::lock_guard<std::mutex> g(state_mu_);
        cut = cut_;
    }
    if (cut) cut->set();
}

bool ChannelWorker::wait_segmenter_done(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock<std::mutex> g(state_mu_);
    return segmenter_cv_.wait_until(g, deadline, [&] {
        return finished_.load() || !recording_ || recording_->is_ended();
    });
}

void ChannelWorker::set_status(const std::string& status, const std::string& error) {
    {
        std::lock_guard<std::mutex> g(state_mu_);
        status_ = status;
        error_ = error;
    }
    if (on_status_) on_status_(*this);
}

std::string ChannelWorker::channel_name() const { return json_value(channel, "name", ""); }

std::string ChannelWorker::channel_url() const { return json_value(channel, "url", ""); }

ChannelState ChannelWorker::state() const {
    ChannelState out;
    const Json* enabled = json_member(channel, "enabled");
    if (enabled) out.enabled = *enabled;
    out.watch.emplace();
    {
        std::lock_guard<std::mutex> g(state_mu_);
        out.status = status_;
        out.error = error_;
        if (recording_) out.recording_seconds = static_cast<long long>(clock_() - recording_->started);
        out.last_check = last_check_;
        out.watch->title = title_;
    }
    out.watch->has_frame = frame_path().has_value();
    return out;
}

Json ChannelWorker::info() const { return channel_state(channel, state()); }

std::optional<fs::path> ChannelWorker::frame_path() const {
    std::shared_ptr<Recording> rec = recording();
    if (!rec) return std::nullopt;
    fs::path p = rec->folder / "live.jpg";
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
    return std::nullopt;
}

std::string ChannelWorker::status() const {
    std::lock_guard<std::mutex> g(state_mu_);
    return status_;
}
std::string ChannelWorker::error() const {
    std::lock_guard<std::mutex> g(state_mu_);
    return error_;
}
std::string ChannelWorker::title() const {
    std::lock_guard<std::mutex> g(state_mu_);
    return title_;
}
double ChannelWorker::last_check() const {
    std::lock_guard<std::mutex> g(state_mu_);
    return last_check_;
}
std::shared_ptr<Recording> ChannelWorker::recording() const {
    std::lock_guard<std::mutex> g(state_mu_);
    return recording_;
}

void ChannelWorker::set_current(std::shared_ptr<Recording> rec) {
    std::lock_guard<std::recursive_mutex> dirs(rec_dir_mutex());
    std::lock_guard<std::mutex> g(state_mu_);
    if (recording_) folders_in_use().erase(recording_->folder);
    if (rec) folders_in_use().insert(rec->folder);
    recording_ = std::move(rec);
    segmenter_cv_.notify_all();
}

void ChannelWorker::run() {
    for (;;) {
        if (stop_.is_set()) break;
        {
            std::lock_guard<std::mutex> g(state_mu_);
            last_check_ = clock_();
        }
        StreamMap streams;
        try {
            streams = session_->streams(channel_url());
            std::string t;
            if (!streams.empty()) {
                try {
                    t = make_utf8(session_->title().value_or(""));
                } catch (...) {
                    t.clear();
                }
            }
            std::lock_guard<std::mutex> g(state_mu_);
            title_ = t;
        } catch (const NoPluginError&) {
            set_status("error", "This link is not supported");
            return;
        } catch (...) {
            std::string text = cut_error(site_error_text(error_text(std::current_exception())));
            streams.clear();
            std::lock_guard<std::mutex> g(state_mu_);
            error_ = text;
        }

        if (!streams.empty() && !playlist_is_live(streams)) {
            // Only the playlist of a broadcast that stopped (or ended) is
            // served: nothing is live.
            streams.clear();
            std::lock_guard<std::mutex> g(state_mu_);
            title_.clear();
        }
        if (!streams.empty()) {
            try {
                record(streams);
            } catch (...) {
                std::string text = cut_error(error_text(std::current_exception()));
                if (auto rec = recording()) {
                    rec->set_ended(clock_());
                    rec->finalized.store(true);
                    set_current(nullptr);
                    try {
                        if (on_live_) on_live_(*this, nullptr);
                    } catch (...) {
                        log_error_trace(rec_log(), "end of recording of " + channel_name() + " not handled");
                    }
                }
                set_status("offline", text);
            }
        } else {
            set_status("offline", error());
        }

        // A broadcast that started again under its recording is checked
        // at once, so that its recording begins while its playlist still
        // holds its start.
        if (std::exchange(check_at_once_, false)) continue;
        long long interval = settings_.integer("check_interval");
        if (interval < 0) interval = 0;
        stop_.wait_for(static_cast<double>(interval));
    }
    set_status("stopped");
}

bool ChannelWorker::playlist_is_live(const StreamMap& streams) {
    from_start_ = false;
    start_mark_.reset();
    bool restart_seen = std::exchange(restart_seen_, false);
    std::string quality = pick_quality(streams, settings_.integer("max_height"));
    std::string url;
    for (const auto& kv : streams) {
        if (kv.first == quality && kv.second) url = kv.second->media_playlist();
    }
    if (url.empty()) return true;  // nothing to read: the listing decides
    MediaPlaylist now;
    try {
        now = fetch_media_playlist(url, PLAYLIST_TIMEOUT);
        std::optional<PlaylistMark> first = mark_of(now);
        if (!end_mark_ && !restart_seen && first && !now.ended) {
            // Nothing is known of this playlist yet (the watcher's first
            // check): it is live when a segment is added within about its
            // target duration.
            double target = now.target_duration > 0 ? now.target_duration : PLAYLIST_PAUSE_DEFAULT;
            if (stop_.wait_for(std::clamp(SECOND_LOOK * target, PLAYLIST_PAUSE_MIN, SECOND_LOOK_MAX))) return false;
            now = fetch_media_playlist(url, PLAYLIST_TIMEOUT);
            if (nothing_added(*first, now)) return false;
        }
    } catch (...) {
        // The stream library reads it its own way: the listing decides.
        rec_log()->info("{}: playlist not read: {}", channel_name(), error_text(std::current_exception()));
        return true;
    }
    switch (judge_playlist(now, end_mark_, restart_seen)) {
        case PlaylistVerdict::ended:
        case PlaylistVerdict::unchanged:
            return false;
        case PlaylistVerdict::live_from_start:
            from_start_ = true;
            backlog_seconds_ = now.duration();
            backlog_read_at_ = clock_();
            break;
        case PlaylistVerdict::live:
            break;
    }
    start_mark_ = mark_of(now);
    return true;
}

std::shared_ptr<Recording> ChannelWorker::make_recording() {
    std::lock_guard<std::recursive_mutex> dirs(rec_dir_mutex());
    std::string stamp = local_time_text(clock_(), "%Y%m%d-%H%M%S");
    fs::path chan = REC_DIR / channel_dir_name(channel_name());
    std::error_code ec;
    fs::create_directories(chan, ec);
    if (ec) throw std::runtime_error("cannot create folder " + chan.string() + ": " + ec.message());
    fs::path folder;
    for (int n = 1;; ++n) {
        folder = chan / (n == 1 ? stamp : stamp + "-" + std::to_string(n));
        bool made = fs::create_directory(folder, ec);
        if (ec) throw std::runtime_error("cannot create folder " + folder.string() + ": " + ec.message());
        if (made) break;
        if (n > 1000) throw std::runtime_error("cannot create folder " + folder.string());
    }
    auto rec = std::make_shared<Recording>(folder, clock_);
    set_current(rec);
    return rec;
}

void ChannelWorker::record(const StreamMap& streams) {
    std::string quality = pick_quality(streams, settings_.integer("max_height"));
    std::shared_ptr<LiveVariant> stream;
    for (const auto& kv : streams) {
        if (kv.first == quality) {
            stream = kv.second;
            break;
        }
    }
    std::shared_ptr<Recording> rec = make_recording();
    rec_log()->info("{} live, recording {} to {}", channel_name(), quality, rec->folder.string());

    start_segmenter(rec, 0, "index.csv");

    WindDown down;
    std::shared_ptr<PollControl> ctl;
    std::shared_ptr<PlaylistWatch> watch;
    std::unique_ptr<ByteStream> bytes;
    const bool from_start = std::exchange(from_start_, false);
    // what the playlist held then comes at once: the clock mapping starts
    // from when it was read, not from how fast it came
    if (from_start) rec->caught_up_at(backlog_seconds_, backlog_read_at_);
    try {
        auto cut = std::make_shared<StopSignal>();
        {
            std::lock_guard<std::mutex> g(state_mu_);
            cut_ = cut;
        }
        if (stop_.is_set()) cut->set();
        set_status("recording");
        if (on_live_) on_live_(*this, rec);
        ctl = std::make_shared<PollControl>();
        auto self = shared_from_this();
        try {
            start_thread("", [self, rec, ctl] { self->_poll_loop(rec, ctl); });
        } catch (...) {
            ctl.reset();
            throw;
        }
        if (!stream) throw std::runtime_error("no variant named " + quality);
        if (std::string url = stream->media_playlist(); !url.empty()) {
            watch = std::make_shared<PlaylistWatch>();
            watch->last = std::exchange(start_mark_, std::nullopt);
            try {
                start_thread("", [self, url, watch, cut] { self->_watch_playlist(url, watch, cut); });
            } catch (...) {
                watch.reset();
                throw;
            }
        }
        try {
            bytes = from_start ? stream->open_from_start(cut.get()) : stream->open(cut.get());
        } catch (const std::exception& e) {
            std::string text = cut_error(std::string("Could not open stream: ") + site_error_text(make_utf8(e.what())));
            std::lock_guard<std::mutex> g(state_mu_);
            error_ = text;
        }
        if (bytes) pump(*bytes, *cut, rec);
    } catch (...) {
        down.keep();
    }

    // Wind-down: every step runs, whatever failed before.
    down.quiet([&] {
        if (bytes) bytes->close();
    });
    down.quiet([&] { ffmpeg_->close_stdin(); });
    down.step([&] {
        if (!ffmpeg_->wait_for(SEGMENTER_EXIT_WAIT)) ffmpeg_->terminate();
    });
    {
        std::lock_guard<std::mutex> g(state_mu_);
        rec->set_ended(clock_());
    }
    segmenter_cv_.notify_all();
    if (ctl) {
        std::unique_lock<std::mutex> g(ctl->m);
        ctl->wake = true;
        ctl->cv.notify_all();
        ctl->cv.wait(g, [&] { return ctl->done; });
    }
    end_mark_.reset();
    if (watch) {
        std::unique_lock<std::mutex> g(watch->m);
        watch->wake = true;
        watch->cancel.store(true);
        watch->cv.notify_all();
        watch->cv.wait(g, [&] { return watch->done; });
        end_mark_ = watch->last;
        if (watch->restarted) restart_seen_ = check_at_once_ = true;
    }
    down.step([&] { carry_rows(); });
    down.step([&] { rec->poll_index(); });
    down.step([&] { _flush_segments(rec); });
    down.quiet([&] {
        std::shared_ptr<PartList> part;
        {
            std::lock_guard<std::mutex> g(state_mu_);
            part = std::exchange(part_list_, nullptr);
        }
        if (part) fs::remove(part->path);
    });
    rec->finalized.store(true);
    set_current(nullptr);
    down.step([&] {
        if (on_live_) on_live_(*this, nullptr);
    });
    {
        std::lock_guard<std::mutex> g(state_mu_);
        cut_.reset();
    }
    down.step([&] { set_status("offline", error()); });
    down.finish();
}

// Copies the stream into the segmenter until the end, a failure, a stop or
// a cut (`cut` is set with the stop signal, and when the broadcast starts
// again). What is handed on ends with whole pictures and sound frames; what
// came after them is dropped when the stream is cut or fails, so the last
// segment decodes to its end. A stream that ends by itself is handed on
// whole.
bool ChannelWorker::pump(ByteStream& stream, const StopSignal& cut, const std::shared_ptr<Recording>& rec) {
    std::vector<char> buf(PUMP_BLOCK);
    std::vector<char> held;  // what came after the stream's whole end so far
    TsFollower follow;
    uint64_t sent = 0;
    // What the segmenter was given until it began its first segment: given
    // again to one that leaves out a stream the input names but does not
    // carry, which the first one could not start with.
    std::string given;
    bool keep_given = true;
    const fs::path first_segment = rec->folder / "seg_000000.ts";
    auto ended = [&](const std::string& why) {
        rec_log()->info("stream ended: {}", why);
        return false;
    };
    auto give = [&](const char* data, size_t n) {
        if (keep_given) {
            std::error_code ec;
            if (fs::exists(first_segment, ec) || given.size() + n > STARTING_BYTES) {
                keep_given = false;
                std::string().swap(given);
            } else {
                given.append(data, n);
            }
        }
        std::string why;
        if (write_all(data, n, cut, why)) return true;
        if (cut.is_set() || !keep_given || !ffmpeg_->wait_for(SEGMENTER_START_FAIL)) return ended(why);
        // The segmenter ended before its first segment: the input names a
        // stream whose packets had not come.
        std::string streams = std::string(follow.had_picture() ? "v" : "") + (follow.had_sound() ? "a" : "");
        if (streams.empty() || streams == "va") return ended(why);
        rec_log()->info("{}: the stream names {} it does not carry; recording {} alone until it comes",
                        channel_name(), streams == "v" ? "sound" : "a picture", streams == "v" ? "the picture" : "the sound");
        keep_given = false;
        start_segmenter(rec, 0, "index.csv", streams);
        std::string again;
        again.swap(given);
        return write_all(again.data(), again.size(), cut, why) || ended(why);
    };
    while (!cut.is_set()) {
        long k;
        try {
            k = stream.read(buf.data(), buf.size(), &cut);
        } catch (const StreamIoError& e) {
            return ended(make_utf8(e.what()));
        }
        if (k < 0) return ended(stop_.is_set() ? "the recording was stopped" : "the broadcast started again");
        if (k == 0) return give(held.data(), held.size());
        held.insert(held.end(), buf.data(), buf.data() + k);
        const uint64_t end = follow.add(buf.data(), static_cast<size_t>(k));
        if (std::optional<uint64_t> at = follow.takeover()) {
            // A picture or sound came after the segmenter had looked: the
            // segmenter ends before the next key picture and a new one
            // takes over from there, told the streams first.
            const size_t before = static_cast<size_t>(*at - sent);
            if (!give(held.data(), before)) return false;
            held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(before));
            sent = *at;
            follow.mark(*at);
            keep_given = false;
            next_segmenter(rec);
            const std::string tables = follow.tables();
            std::string why;
            if (!write_all(tables.data(), tables.size(), cut, why)) return ended(why);
        }
        if (end <= sent) continue;
        const size_t ready = static_cast<size_t>(end - sent);
        if (!give(held.data(), ready)) return false;
        sent += ready;
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(ready));
    }
    return true;
}

void ChannelWorker::start_segmenter(const std::shared_ptr<Recording>& rec, long long first_number,
                                    const std::string& list, const std::string& streams) {
    SpawnOptions so;
    so.cwd = rec->folder;
    so.in = StdStream::Pipe;
    so.out = StdStream::Inherit;
    so.err = StdStream::Null;
    so.creation_flags = NO_WINDOW;
    ffmpeg_ = std::make_unique<Child>(segmenter_command(find_ffmpeg(), first_number, list, streams), so);
    int fl = ::fcntl(ffmpeg_->stdin_fd(), F_GETFL);
    ::fcntl(ffmpeg_->stdin_fd(), F_SETFL, fl | O_NONBLOCK);
}

// The segmenter in use finishes and lists its last segment; the next one
// numbers on from there, and its list is carried into the recording's with
// its times moved on to where the recording stands.
void ChannelWorker::next_segmenter(const std::shared_ptr<Recording>& rec) {
    ffmpeg_->close_stdin();
    if (!ffmpeg_->wait_for(SEGMENTER_EXIT_WAIT)) ffmpeg_->terminate();
    carry_rows();
    std::optional<std::pair<long long, double>> last = last_listed(rec->folder);
    if (!last) {
        rec_log()->info("{}: nothing listed before a picture or sound came late; the segmenter starts again",
                        channel_name());
        start_segmenter(rec, 0, "index.csv");
        return;
    }
    const long long first = last->first + 1;
    auto part = std::make_shared<PartList>();
    // its own list, named by its first segment
    const std::string list = "index-" + std::to_string(first) + ".csv";
    part->path = rec->folder / list;
    part->whole = rec->folder / "index.csv";
    part->offset = last->second;
    std::shared_ptr<PartList> before;
    {
        std::lock_guard<std::mutex> g(state_mu_);
        before = std::exchange(part_list_, part);
    }
    std::error_code ec;
    if (before) fs::remove(before->path, ec);  // carried whole above
    rec_log()->info("{}: a picture or sound came late; segments from {} on are made by a new segmenter",
                    channel_name(), first);
    start_segmenter(rec, first, list);
}

void ChannelWorker::carry_rows() {
    std::shared_ptr<PartList> part;
    {
        std::lock_guard<std::mutex> g(state_mu_);
        part = part_list_;
    }
    if (part) part->carry();
}

// Writes `data` whole into the segmenter's input. Once `cut` is set, the
// rest still goes in while the segmenter takes it within FINISH_WRITE
// seconds, so that no picture it was given is torn.
bool ChannelWorker::write_all(const char* data, size_t n, const StopSignal& cut, std::string& why) {
    int fd = ffmpeg_->stdin_fd();
    size_t done = 0;
    double finish_by = -1;  // monotonic time by which the rest must be in, once cut
    while (done < n) {
        ssize_t w = ::write(fd, data + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            if (finish_by < 0 && cut.is_set()) finish_by = monotonic_now() + FINISH_WRITE;
            pollfd fds[2] = {{fd, POLLOUT, 0}, {cut.fd(), POLLIN, 0}};
            int wait_ms = -1;
            if (finish_by >= 0) {
                double left = finish_by - monotonic_now();
                if (left <= 0) {
                    why = "the segmenter took no more input";
                    return false;
                }
                wait_ms = static_cast<int>(left * 1000) + 1;
            }
            int r = ::poll(fds, finish_by >= 0 ? 1 : 2, wait_ms);
            if (r < 0 && errno != EINTR) {
                why = std::strerror(errno);
                return false;
            }
            continue;
        }
        why = w < 0 ? std::strerror(errno) : "nothing could be written";
        return false;
    }
    return true;
}

void ChannelWorker::_poll_loop(const std::shared_ptr<Recording>& rec, const std::shared_ptr<PollControl>& ctl) {
    DoneOnExit<PollControl> done{ctl.get()};
    while (!rec->is_ended()) {
        bool polled = false;
        try {
            carry_rows();
            rec->poll_index();
            polled = true;
        } catch (...) {
            log_error_trace(rec_log(), "reading the segment list of " + rec->folder.string() + " failed");
        }
        if (polled) {
            try {
                _flush_segments(rec);
            } catch (...) {
                log_error_trace(rec_log(), "announcing segments of " + rec->folder.string() + " failed");
            }
        }
        std::unique_lock<std::mutex> g(ctl->m);
        ctl->cv.wait_for(g, std::chrono::duration<double>(POLL_PAUSE), [&] { return ctl->wake; });
    }
}

void ChannelWorker::_watch_playlist(const std::string& url, const std::shared_ptr<PlaylistWatch>& watch,
                                    const std::shared_ptr<StopSignal>& cut) {
    DoneOnExit<PlaylistWatch> done{watch.get()};
    double pause = PLAYLIST_PAUSE_DEFAULT;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(watch->m);
            if (watch->cv.wait_for(g, std::chrono::duration<double>(pause), [&] { return watch->wake; })) return;
        }
        MediaPlaylist now;
        try {
            now = fetch_media_playlist(url, PLAYLIST_TIMEOUT, &watch->cancel);
        } catch (...) {
            continue;  // read again after the pause; the stream library tells whether the broadcast goes on
        }
        if (now.target_duration > 0) pause = std::clamp(now.target_duration, PLAYLIST_PAUSE_MIN, PLAYLIST_PAUSE_MAX);
        std::optional<PlaylistMark> mark = mark_of(now);
        if (!mark) continue;
        std::lock_guard<std::mutex> g(watch->m);
        bool restarted = watch->last && numbering_restarted(*watch->last, now);
        // A copy that lags behind moves nothing back.
        if (restarted || !watch->last || mark->last_sequence() >= watch->last->last_sequence()) watch->last = mark;
        if (restarted) {
            rec_log()->info("{}: the broadcast started again", channel_name());
            watch->restarted = true;
            cut->set();
            return;
        }
    }
}

void ChannelWorker::_flush_segments(const std::shared_ptr<Recording>& rec) {
    size_t seen = rec->announced;
    std::vector<Segment> fresh = rec->segments_from(seen);
    for (const Segment& s : fresh) {
        ++rec->announced;
        try {
            if (on_segment_) on_segment_(*this, s.path, s.start, s.end);
        } catch (...) {
            log_error_trace(rec_log(), "handling segment " + s.path + " failed");
        }
    }
    if (rec->announced != seen && !fresh.empty()) {
        std::error_code ec;
        bool odd = rec->announced % 2 == 1;
        if (odd || !fs::exists(rec->folder / "live.jpg", ec)) _grab_frame(rec, fresh.back().path);
    }
}

void ChannelWorker::_grab_frame(const std::shared_ptr<Recording>& rec, const std::string& seg) {
    try {
        fs::path tmp = rec->folder / "live.tmp.jpg";
        RunOptions ro;
        ro.timeout = GRAB_TIMEOUT;
        ro.creation_flags = NO_WINDOW;
        RunResult r = run_process(grab_command(find_ffmpeg(), seg, tmp.string()), ro);
        if (r.timed_out) return;
        std::error_code ec;
        fs::rename(tmp, rec->folder / "live.jpg", ec);
    } catch (...) {
        // no preview this time (no FFmpeg, or it could not start): the next segment tries again
    }
}

}  // namespace varnick
