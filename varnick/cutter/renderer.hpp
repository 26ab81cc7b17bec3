#pragma once
// The render worker: one background thread ("renderer") that takes render
// jobs from its queue one at a time, first in first out, and runs each job's
// chain of steps on the clip's folder: the source ("source.mp4"), measuring
// it, the captions and quote, and the vertical video with its still.
//
// Threads: submit(), waiting() and cut_folders() are called
// from any thread (engine, scanner, web API); every step runs on the
// worker's thread only, one job at a time. The worker holds the store and
// the settings with shared ownership and is itself held by its thread, so
// the process may end at any moment without waiting for it.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "varnick/captions/speech.hpp"
#include "varnick/cutter/ffmpeg.hpp"
#include "varnick/cutter/render_queue.hpp"
#include "varnick/json.hpp"
#include "varnick/platform/stop_signal.hpp"
#include "varnick/util/clock.hpp"

namespace varnick {

class ClipStore;
class Settings;
class SectionDownloader;

// A render job: kind ("cut", "fetch", "cutfile", "render"; any other is
// handled like "render", which first makes the captions of a clip whose
// caption step failed), the clip id and the kind's named arguments:
// "cut" {"files", "offset", "duration"}, "fetch" {"url", "start", "end"},
// "cutfile" {"path", "start", "end", and optionally "file" (the stamp the
// file must still bear) and "audio" (its sound track)}, "render" {}.
struct RenderJob {
    std::string kind;
    std::string cid;
    Json args = Json::object();
};

// The unbounded job queue; safe for any number of threads.
class JobQueue {
public:
    void put(RenderJob job);
    // Waits for the job at the head and takes it; it counts as running until done().
    RenderJob take();
    void done();
    // Jobs waiting (the running one is not counted).
    size_t size() const;
    // Folders of the segment files of the "cut" jobs waiting or running.
    std::set<std::filesystem::path> cut_folders() const;

private:
    mutable std::mutex lock_;
    std::condition_variable ready_;
    std::deque<RenderJob> waiting_;
    std::optional<RenderJob> running_;
};

// Speech recognition as the caption step calls it: WAV path, model size
// name, language.
using TranscribeFn =
    std::function<Transcript(const std::string& wav_path, const std::string& model, const std::string& language)>;

// What the worker reaches outside itself; empty members get the real thing.
struct RendererHooks {
    TranscribeFn transcribe;                        // default: transcribe()
    std::shared_ptr<SectionDownloader> downloader;  // default: yt-dlp
    ClockFn clock;                                  // "rendered" times; default: wall_now
    // Called after each change the worker makes to a record, with the fields
    // it set (on the worker's thread).
    std::function<void(const std::string& cid, const Json& fields)> on_update;
};

class Renderer : public RenderQueue, public std::enable_shared_from_this<Renderer> {
public:
    Renderer(std::shared_ptr<ClipStore> store, std::shared_ptr<Settings> settings, RendererHooks hooks = {});

    // Starts the "renderer" thread (once); the thread holds this object, which
    // must be owned by a std::shared_ptr.
    void start() override;

    // Puts a job at the tail of the queue and returns at once; nothing is
    // checked here.
    void submit(const std::string& kind, const std::string& cid, const Json& args = Json::object()) override;

    // Jobs waiting in the queue (the engine's "queue" count).
    size_t waiting() const override { return jobs_.size(); }

    // Recording folders that a waiting or running "cut" job still reads
    // (old-recording removal spares them).
    std::set<std::filesystem::path> cut_folders() const override { return jobs_.cut_folders(); }

    // Ends the child process (FFmpeg, FFprobe, the downloader) of the running
    // job at once and starts no other; the job's clip keeps its status, as
    // the program is ending. Safe from any thread.
    void stop() override;

    // The thread's body: takes and runs jobs for ever.
    [[noreturn]] void run();

    // Runs one job as the loop does: dropped when its clip is gone; a failure
    // is logged and marks the clip "failed". Never throws.
    void run_job(const RenderJob& job);

    // The steps, each taking the clip id first; each throws on failure.
    void _cut_segments(const std::string& cid, const std::vector<std::string>& files, double offset, double duration);
    void _fetch(const std::string& cid, const std::string& url, double start, double end);
    // `audio_track`: the file's sound track to take ("0:a:N").
    void _cut_file(const std::string& cid, const std::string& path, double start, double end, int audio_track = 0);
    void _after_source(const std::string& cid);
    // varnick/cutter/caption_step.cpp. A failure marks the clip
    // "captions_failed" until the step next succeeds.
    void _captions(const std::string& cid);
    void _vertical(const std::string& cid);

    const std::shared_ptr<ClipStore> store;
    const std::shared_ptr<Settings> settings;

private:
    void run_steps(const RenderJob& job);
    // ClipStore::update, then the on_update hook.
    std::optional<Json> update(const std::string& cid, const Json& fields);
    void source_step(const RenderJob& job);
    // Moves the clip's "in" and "out" (when set) `lead` seconds later: where
    // the window's start landed in a source that begins before it.
    void move_points(const std::string& cid, double lead);
    // The caption step after its status: the sound, its words, the quote.
    void caption_run(const std::string& cid);

    JobQueue jobs_;
    RendererHooks hooks_;
    std::once_flag started_;
    // Every child process the worker waits for is ended when this is set.
    StopSignal stop_;
    // The measures of "source.mp4" that the last source step took, for the
    // step after it (worker's thread only).
    std::optional<std::pair<std::string, ProbeResult>> measured_;
};

}  // namespace varnick
