#pragma once
// The scan manager: every scan of a past broadcast or a video file, each a
// job kept in memory and as "job.json" in its own folder under SCAN_DIR,
// run one at a time in queue order on the background thread "scanner".
//
// A scan: the source's information, the section to scan, its audio as a
// 16 kHz mono "audio.wav" (downloaded through the video-site tool, or cut
// from the file by FFmpeg), its loudness, optionally its speech (written as
// "transcript.json", times in seconds of the source) and, for a YouTube past
// broadcast, its chat replay; the best moments are picked and each becomes a
// clip in the clip store with a "fetch" or "cutfile" job for the render
// worker (a source without a picture keeps its moments and gets no clip).
// The job's "step" and "progress" tell the page how far it is.
//
// Threads: constructed and started on the main thread; create, list,
// delete_scan, get and clip_from_scan come from the web API's worker threads
// (list also from the engine's state report), several at once; run, the
// scans and their clips run on the thread "scanner". One re-entrant lock
// covers the job table, the queue, every change or copy of a job record and
// every write of a "job.json"; it is never held across a download, an FFmpeg
// run, the speech recognition or the chat replay, and while it is held no
// other lock of the program is taken except by the job file's write.
// The manager is owned by a std::shared_ptr; its thread holds it, so the
// process may end at any moment without waiting for it.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "varnick/captions/speech.hpp"
#include "varnick/json.hpp"
#include "varnick/scanner/chat_replay.hpp"
#include "varnick/scanner/scan_job.hpp"
#include "varnick/scanner/scan_list.hpp"
#include "varnick/util/clock.hpp"

namespace varnick {

class ClipStore;
class Settings;
class VideoSite;

// Queues a render job: kind ("fetch" or "cutfile"), clip id and the kind's
// named arguments; returns at once.
using SubmitFn = std::function<void(const std::string& kind, const std::string& cid, const Json& args)>;

// Speech recognition as a scan calls it: WAV path, model size name,
// language, progress (share of the audio done, on the caller's thread; it
// throws Stopped once the scan is deleted, and the recognition ends with it).
using ScanTranscribeFn = std::function<Transcript(const std::string& wav_path, const std::string& model,
                                                  const std::string& language, const ProgressFn& progress)>;

// What the manager reaches outside itself; empty members get the real thing.
struct ScanHooks {
    ClockFn clock;                           // "created" and ids; default: the wall clock
    RandomFn random;                         // ids; default: random_u32
    std::shared_ptr<VideoSite> site;         // default: yt-dlp
    std::shared_ptr<ChatReplaySource> chat;  // default: the site's live-chat file
    ScanTranscribeFn transcribe;             // default: transcribe()
    // Called with the record after each write of a "job.json" (under the
    // manager's lock; it must not call the manager).
    std::function<void(const Json& job)> on_save;
};

class ScanManager : public ScanList, public std::enable_shared_from_this<ScanManager> {
public:
    // Loads every "job.json" directly in a folder of SCAN_DIR whose "id" has
    // the exact id form (others, and unreadable files, are skipped without a
    // word); a job that is neither "done" nor "failed" becomes "failed" with
    // "App was closed during the scan" in memory only. No loaded job is
    // queued. Does not start the thread.
    ScanManager(std::shared_ptr<Settings> settings, std::shared_ptr<ClipStore> store, SubmitFn submit,
                ScanHooks hooks = {});

    // Starts the thread "scanner" (once).
    void start() override;

    // A new queued scan of `rq.path` (a file scan; a link given with it is
    // kept) or else `rq.url`; returns a copy of its record. InputError
    // "Paste a link or choose a file" without either, or with a link that is
    // not http or https; "That file doesn't exist" when the path is not a
    // regular file (or is not UTF-8). The path is stored in its absolute
    // form. InputError "That time is outside the video" for a negative end.
    // A failure to make the folder or write "job.json" reaches the caller
    // and leaves nothing behind.
    Json create(const ScanRequest& rq) override;

    // Copies of every job, newest "created" first.
    Json list() const override;

    // A copy of one job.
    std::optional<Json> get(const std::string& sid) const;

    // Forgets the job and removes its folder (only the folder it was loaded
    // from or made in, and only inside SCAN_DIR). A running scan's child
    // processes (yt-dlp, FFmpeg, FFprobe) are killed at once; the scan stops
    // there, or at its next step, and leaves nothing. Nothing happens for an
    // unknown id.
    void delete_scan(const std::string& sid) override;

    // The user's pick at `time` seconds of the scanned source: a clip with a
    // "fetch" or "cutfile" job; returns the clip record. Nothing for an
    // unknown id; InputError "That time is outside the video" for a time
    // that is not finite, below 0 or past a known duration; for a scan that
    // failed before it could read its source; for a file that has changed
    // since it was scanned (or asked to be); and "This video has no picture to clip" for a source without a picture
    // (a file not looked at yet is looked at by FFprobe first). Nothing is
    // made then. A file's clip job carries the file's stamp ("file") and the
    // sound track to take ("audio").
    std::optional<Json> clip_from_scan(const std::string& sid, double time) override;

    // The thread's body: waits (at most 2 seconds, or until create wakes it)
    // and runs the queued jobs one at a time, for ever.
    [[noreturn]] void run();

    // Takes the first queued id and runs its job on the calling thread (run
    // does this); false when the queue was empty. A failed scan is logged
    // ("scan <id> failed") and marked "failed" with its error.
    bool run_next();

    // Ids waiting in the queue.
    size_t queued() const;

private:
    struct Job;
    using JobPtr = std::shared_ptr<Job>;

    JobPtr find_job(const std::string& sid) const;
    bool held(const Job& job) const;
    void _save(const Job& job);
    void _set(Job& job, const Json& fields);
    Json field(const Job& job, const char* key) const;
    std::string fresh_id(double now);
    void load_jobs();

    void run_job(const JobPtr& job);
    void _scan(const JobPtr& job);
    void _download_audio(const JobPtr& job, const std::filesystem::path& folder, const Section& section);
    ChatCounts _chat_replay(const JobPtr& job, const std::filesystem::path& folder, const Section& section,
                            size_t secs);
    Json make_clip(const JobPtr& job, double t, const Json& moment);

    std::shared_ptr<Settings> settings_;
    std::shared_ptr<ClipStore> store_;
    SubmitFn submit_;
    ScanHooks hooks_;

    mutable std::recursive_mutex lock_;
    std::vector<JobPtr> jobs_;  // in the order they entered
    std::deque<std::string> queue_;

    std::mutex wake_mu_;
    std::condition_variable wake_cv_;
    bool wake_ = false;
    std::once_flag started_;
};

}  // namespace varnick
