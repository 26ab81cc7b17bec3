#include "varnick/scanner/scan_manager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "varnick/config/config.hpp"
#include "varnick/config/settings.hpp"
#include "varnick/cutter/clip_store.hpp"
#include "varnick/cutter/downloader.hpp"
#include "varnick/cutter/file_stamp.hpp"
#include "varnick/errors.hpp"
#include "varnick/log.hpp"
#include "varnick/platform/files.hpp"
#include "varnick/platform/stop_signal.hpp"
#include "varnick/platform/thread.hpp"
#include "varnick/scanner/media.hpp"
#include "varnick/scanner/scoring.hpp"
#include "varnick/scanner/video_site.hpp"
#include "varnick/scanner/wav.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;

namespace varnick {

struct ScanManager::Job {
    Json rec;
    fs::path folder;  // where it was made or loaded from; the only folder ever removed for it
    // Set when the job is deleted: every child process of its run ends at
    // once. Only jobs made by create() run, so only they have one.
    std::shared_ptr<StopSignal> stop = nullptr;
    // Whether the source has a picture to clip, and the sound track its
    // scan and clips use, once its run or a clip request has found out.
    std::optional<bool> picture = std::nullopt;
    std::optional<int> sound = std::nullopt;
    // The file as it was when the scan was asked for, then as it was
    // scanned (also in the record as "source_file"); clips are cut from that
    // file only.
    std::optional<FileStamp> stamp = std::nullopt;
    // Whether its run came as far as reading its source (a file's streams,
    // a past broadcast's information).
    bool source_read = false;
};

namespace {

std::shared_ptr<spdlog::logger> scan_log() { return logger("scanner"); }

constexpr size_t ERROR_CHARS = 400;

std::string job_id(const Json& rec) { return json_value(rec, "id", ""); }

// Removes a job's folder, only when it lies directly inside SCAN_DIR.
void remove_job_folder(const fs::path& folder) {
    const fs::path name = folder.filename();
    if (name.empty() || name == "." || name == "..") return;
    std::error_code ec1, ec2;
    const fs::path parent = fs::weakly_canonical(folder.parent_path(), ec1);
    const fs::path root = fs::weakly_canonical(SCAN_DIR, ec2);
    if (ec1 || ec2 || root.empty() || parent != root) return;
    remove_tree(folder);
}

// The speech shifted to seconds of the source: {"w", "s", "e"}, two decimals.
Json shifted_words(const Json& words, double start) {
    Json out = Json::array();
    if (!words.is_array()) return out;
    for (const Json& w : words) {
        Json e = Json::object();
        e["w"] = json_member(w, "w") ? w["w"] : Json("");
        e["s"] = round_to(json_value<double>(w, "s", 0.0) + start, 2);
        e["e"] = round_to(json_value<double>(w, "e", 0.0) + start, 2);
        out.push_back(std::move(e));
    }
    return out;
}

// A file FFprobe cannot read, in our words with its own last line.
std::string unreadable_text(const std::string& detail) {
    return detail.empty() ? std::string(NOT_READABLE) : std::string(NOT_READABLE) + ": " + detail;
}

// Whether a scan came as far as reading its source: only a scan that failed
// before says otherwise ("source_read" false; older records never do).
bool knew_source(const Json& rec) {
    const Json* read = json_member(rec, "source_read");
    return !(read && read->is_boolean() && !read->get<bool>());
}

// The moment record of a user's pick.
Json user_pick(double t) {
    Json m = Json::object();
    m["time"] = t;
    m["score"] = 0;
    m["source"] = "manual";
    m["detail"] = "picked by you";
    m["words"] = Json::array();
    return m;
}

}  // namespace

ScanManager::ScanManager(std::shared_ptr<Settings> settings, std::shared_ptr<ClipStore> store, SubmitFn submit,
                         ScanHooks hooks)
    : settings_(std::move(settings)), store_(std::move(store)), submit_(std::move(submit)), hooks_(std::move(hooks)) {
    if (!hooks_.clock) hooks_.clock = wall_now;
    if (!hooks_.random) hooks_.random = random_u32;
    if (!hooks_.site) hooks_.site = make_ytdlp_site();
    if (!hooks_.transcribe) {
        hooks_.transcribe = [](const std::string& wav, const std::string& model, const std::string& language,
                               const ProgressFn& progress) { return transcribe(wav, model, language, progress); };
    }
    load_jobs();
}

void ScanManager::load_jobs() {
    for (const std::string& name : list_names(SCAN_DIR)) {
        const fs::path folder = SCAN_DIR / name;
        Json rec;
        try {
            rec = parse_json(read_file(folder / "job.json"));
        } catch (const std::exception&) {
            continue;
        }
        if (!rec.is_object() || !rec.contains("status") || !rec.contains("id")) continue;
        const Json& id = rec["id"];
        if (!id.is_string() || !is_valid_id(id.get_ref<const std::string&>())) continue;
        if (!scan_finished(rec)) {
            rec["status"] = "failed";
            rec["error"] = CLOSED_DURING_SCAN;
        }
        const std::optional<FileStamp> stamp =
            json_member(rec, "source_file") ? stamp_from_json(rec["source_file"]) : std::nullopt;
        auto job = std::make_shared<Job>(Job{std::move(rec), folder});
        job->stamp = stamp;
        // A later file with the same id takes the earlier one's place.
        JobPtr same = find_job(id.get<std::string>());
        if (same) *std::find(jobs_.begin(), jobs_.end(), same) = job;
        else jobs_.push_back(job);
    }
}

void ScanManager::start() {
    std::call_once(started_, [this] {
        auto self = shared_from_this();
        start_thread("scanner", [self] { self->run(); });
    });
}

ScanManager::JobPtr ScanManager::find_job(const std::string& sid) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (const JobPtr& j : jobs_)
        if (job_id(j->rec) == sid) return j;
    return nullptr;
}

bool ScanManager::held(const Job& job) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (const JobPtr& j : jobs_)
        if (j.get() == &job) return true;
    return false;
}

void ScanManager::_save(const Job& job) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!held(job)) return;
    write_json(job.folder / "job.json", job.rec);
    if (hooks_.on_save) hooks_.on_save(job.rec);
}

void ScanManager::_set(Job& job, const Json& fields) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (const auto& [key, value] : fields.items()) job.rec[key] = value;
    _save(job);
}

Json ScanManager::field(const Job& job, const char* key) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const Json* v = json_member(job.rec, key);
    return v ? *v : Json();
}

std::string ScanManager::fresh_id(double now) {
    for (int tries = 0; tries < 100000; ++tries) {
        std::string id = make_id(now, hooks_.random);
        std::error_code ec;
        if (find_job(id) || fs::exists(fs::symlink_status(SCAN_DIR / id, ec))) continue;
        return id;
    }
    throw std::runtime_error("no free scan id");
}

Json ScanManager::create(const ScanRequest& rq_in) {
    ScanRequest rq = rq_in;
    const std::string url = rq.url.value_or("");
    const std::string path = rq.path.value_or("");
    if (url.empty() && path.empty()) throw InputError(NO_SOURCE);
    std::string stored_path;
    if (!path.empty()) {
        if (path.find('\0') != std::string::npos || make_utf8(path) != path) throw InputError(NO_FILE);
        const fs::path p = fs::absolute(path).lexically_normal();
        std::error_code ec;
        if (!fs::is_regular_file(p, ec)) throw InputError(NO_FILE);
        stored_path = p.string();
        // A link given with a file is only kept, never used.
        if (!url.empty()) rq.url = make_utf8(url);
    } else if (!is_web_link(url) || make_utf8(url) != url || url.find('\0') != std::string::npos) {
        throw InputError(NO_SOURCE);
    }
    // A negative end is no time of the video; taken, the whole source would
    // be scanned under a section it does not name.
    if (rq.end && *rq.end < 0.0) throw InputError(TIME_OUTSIDE);
    const int64_t max_clips = rq.max_clips && *rq.max_clips != 0
                                  ? *rq.max_clips
                                  : static_cast<int64_t>(settings_->integer("scan_max_clips"));

    std::lock_guard<std::recursive_mutex> g(lock_);
    const double now = hooks_.clock();
    const std::string id = fresh_id(now);
    auto job = std::make_shared<Job>(Job{new_job_record(id, now, rq, stored_path, max_clips), SCAN_DIR / id,
                                         std::make_shared<StopSignal>()});
    if (!stored_path.empty()) job->stamp = file_stamp(stored_path);
    fs::create_directories(job->folder);
    jobs_.push_back(job);
    try {
        _save(*job);
    } catch (...) {
        jobs_.pop_back();
        remove_tree(job->folder);
        throw;
    }
    queue_.push_back(id);
    Json copy = job->rec;
    {
        std::lock_guard<std::mutex> w(wake_mu_);
        wake_ = true;
    }
    wake_cv_.notify_all();
    return copy;
}

Json ScanManager::list() const {
    std::vector<Json> copies;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        copies.reserve(jobs_.size());
        for (const JobPtr& j : jobs_) copies.push_back(j->rec);
    }
    std::stable_sort(copies.begin(), copies.end(), [](const Json& a, const Json& b) {
        return json_value<double>(a, "created", 0.0) > json_value<double>(b, "created", 0.0);
    });
    Json out = Json::array();
    for (Json& c : copies) out.push_back(std::move(c));
    return out;
}

std::optional<Json> ScanManager::get(const std::string& sid) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    JobPtr j = find_job(sid);
    if (!j) return std::nullopt;
    return j->rec;
}

size_t ScanManager::queued() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return queue_.size();
}

void ScanManager::delete_scan(const std::string& sid) {
    JobPtr job;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        job = find_job(sid);
        if (!job) return;
        jobs_.erase(std::find(jobs_.begin(), jobs_.end(), job));
        queue_.erase(std::remove(queue_.begin(), queue_.end(), sid), queue_.end());
        // A running scan stops: its child processes end now, before the
        // folder goes. Set with the job's removal, so a set signal and a
        // deleted job are one and the same to the run.
        if (job->stop) job->stop->set();
    }
    remove_job_folder(job->folder);
}

std::optional<Json> ScanManager::clip_from_scan(const std::string& sid, double time) {
    JobPtr job = find_job(sid);
    if (!job) return std::nullopt;
    Json snap;
    std::optional<bool> picture;
    std::optional<FileStamp> stamp;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        snap = job->rec;
        picture = job->picture;
        stamp = job->stamp;
    }
    const double duration = json_value<double>(snap, "duration", 0.0);
    if (!std::isfinite(time) || time < 0.0 || (duration != 0.0 && time > duration)) throw InputError(TIME_OUTSIDE);
    if (json_value(snap, "status", "") == "failed" && !knew_source(snap)) throw InputError(SCAN_FAILED_EARLY);
    if (json_value(snap, "kind", "") == "file") {
        const std::string path = json_value(snap, "path", "");
        // Clips show the file the scan scanned, or nothing.
        if (stamp && file_stamp(path) != *stamp) throw InputError(FILE_CHANGED);
        // A file not looked at yet (its scan waits, or ran before the program
        // started) is looked at now; what FFprobe cannot read is left to
        // the scan (and the cut) to tell.
        if (!picture) {
            const StreamsProbe probe = probe_streams(path);
            if (probe.result == StreamsProbe::Result::Known) {
                picture = probe.streams.picture;
                std::lock_guard<std::recursive_mutex> g(lock_);
                job->picture = probe.streams.picture;
                job->sound = probe.streams.sound;
            }
        }
    }
    if (picture == false) throw InputError(NO_PICTURE);
    return make_clip(job, time, Json());
}

void ScanManager::run() {
    for (;;) {
        {
            std::unique_lock<std::mutex> w(wake_mu_);
            wake_cv_.wait_for(w, std::chrono::seconds(2), [this] { return wake_; });
            wake_ = false;
        }
        while (run_next()) {
        }
    }
}

bool ScanManager::run_next() {
    JobPtr job;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (queue_.empty()) return false;
        const std::string sid = queue_.front();
        queue_.pop_front();
        job = find_job(sid);
    }
    if (job) run_job(job);
    return true;
}

void ScanManager::run_job(const JobPtr& job) {
    const std::string sid = json_as<std::string>(field(*job, "id"), "");
    const auto deleted = [&job] { return job->stop && job->stop->is_set(); };
    try {
        _scan(job);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // However a deleted scan's run ends (Stopped from a step that saw its
        // stop signal, or whatever a step met with its folder gone), it is no
        // failure.
        if (deleted()) {
            scan_log()->info("scan {} was deleted; stopped", sid);
        } else {
            log_error_trace(scan_log(), "scan " + sid + " failed", failure);
            // A failure without a message leaves the error empty.
            const std::string text = error_text(failure, "");
            try {
                Json fields{{"status", "failed"}, {"error", cut_codepoints(make_utf8(text), ERROR_CHARS)},
                            {"step", "Failed"}};
                {
                    std::lock_guard<std::recursive_mutex> g(lock_);
                    // No clip can be made of a source it never read.
                    if (!job->source_read) fields["source_read"] = false;
                }
                _set(*job, fields);
            } catch (...) {
                log_error_trace(scan_log(), "scan " + sid + ": the failure could not be stored");
            }
        }
    }
    // A scan deleted while it ran leaves nothing: its steps may have written
    // into the folder again after it was removed.
    if (deleted()) remove_job_folder(job->folder);
}

// Every step takes the job's stop signal, set when the job is deleted: a
// child process ends at once, and work of its own is left between pieces;
// either way the step throws Stopped.
void ScanManager::_scan(const JobPtr& job) {
    const fs::path folder = job->folder;
    const StopSignal* stop = job->stop.get();
    _set(*job, Json{{"status", "running"}, {"step", "Reading video info"}, {"progress", 0.02}});

    // What the source is.
    const std::string kind = field(*job, "kind").get<std::string>();
    const bool is_vod = kind == "vod";
    if (is_vod) {
        const std::string url = json_as<std::string>(field(*job, "url"), "");
        const Json info = hooks_.site->info(url, stop);
        std::string title = json_value(info, "title", "");
        std::string channel = json_value(info, "uploader", "");
        if (channel.empty()) channel = json_value(info, "channel", "");
        const double duration = json_value<double>(info, "duration", 0.0);
        const Json* thumb = json_member(info, "thumbnail");
        std::lock_guard<std::recursive_mutex> g(lock_);
        job->rec["title"] = title.empty() ? Json(url) : Json(title);
        job->rec["channel"] = channel;
        job->rec["duration"] = std::isfinite(duration) ? duration : 0.0;
        job->rec["thumbnail"] = thumb ? *thumb : Json();
        job->picture = picture_of_info(info);
        job->source_read = true;
    } else {
        const std::string path = json_as<std::string>(field(*job, "path"), "");
        const std::optional<FileStamp> stamp = file_stamp(path);
        const double duration = _probe(path, PROBE_SECONDS, stop);
        const StreamsProbe probe = probe_streams(path, stop);
        if (probe.result == StreamsProbe::Result::Unreadable) throw std::runtime_error(unreadable_text(probe.detail));
        std::lock_guard<std::recursive_mutex> g(lock_);
        job->rec["duration"] = duration;
        job->rec["channel"] = "My videos";
        // The file this scan reads, kept for its clips.
        job->stamp = stamp;
        if (stamp) job->rec["source_file"] = stamp_json(*stamp);
        job->source_read = true;
        if (probe.result == StreamsProbe::Result::Known) {
            job->picture = probe.streams.picture;
            job->sound = probe.streams.sound;
            if (!probe.streams.sound) throw std::runtime_error(NO_SOUND);
        }
    }

    // The section.
    const double duration = json_as<double>(field(*job, "duration"), 0.0);
    const Json end_field = field(*job, "end");
    const std::optional<double> asked_end =
        end_field.is_number() ? std::optional<double>(end_field.get<double>()) : std::nullopt;
    const Section s = settle_section(json_as<double>(field(*job, "start"), 0.0), asked_end, duration);
    _set(*job, Json{{"start", s.start}, {"end", s.end}});

    // The audio.
    _set(*job, Json{{"step", "Getting the audio"}, {"progress", DOWNLOAD_FROM}});
    const fs::path wav = folder / "audio.wav";
    if (is_vod) {
        _download_audio(job, folder, s);
        std::optional<fs::path> src;
        for (const std::string& name : list_names(folder)) {
            if (name.rfind("audio_src.", 0) == 0) {
                src = folder / name;
                break;
            }
        }
        if (!src) throw std::runtime_error("The broadcast's audio could not be downloaded");
        _run_ffmpeg(download_audio_args(*src, wav), {}, -1, stop);
        std::error_code ec;
        fs::remove(*src, ec);
    } else {
        std::optional<int> sound;
        {
            std::lock_guard<std::recursive_mutex> g(lock_);
            sound = job->sound;
        }
        _run_ffmpeg(
            section_audio_args(json_as<std::string>(field(*job, "path"), ""), s.start, s.end, wav, sound), {}, -1,
            stop);
    }

    // Loudness, read from the WAV in blocks.
    const Loudness loudness = measure_loudness(wav, SCAN_SAMPLE_RATE, stop);
    const size_t secs = loudness.secs();
    if (secs < MIN_SCAN_SECONDS) throw std::runtime_error(TOO_SHORT);
    _set(*job, Json{{"step", "Listening for loud moments"}, {"progress", 0.35}});
    const Signal audio_z = audio_score(loudness.loud);

    // Speech.
    Signal speech(secs, 0.0);
    if (json_as<bool>(field(*job, "transcribe"), true)) {
        _set(*job, Json{{"step", "Transcribing speech"}, {"progress", 0.4}});
        const std::string language = settings_->text("caption_language");
        double last = 0.4;
        // Each progress report is where the recognition can be left.
        const Transcript t = hooks_.transcribe(wav.string(), "base", language, [&](double p) {
            throw_if_stopped(stop);
            const double progress = round_to(0.4 + p * 0.4, 3);
            if (progress == last) return;
            last = progress;
            _set(*job, Json{{"progress", progress}});
        });
        const Json* words_in = json_member(t, "words");
        Json words = shifted_words(words_in ? *words_in : Json::array(), s.start);
        Json transcript = Json::object();
        const Json* lang = json_member(t, "language");
        transcript["language"] = lang ? *lang : Json("");
        transcript["words"] = words;
        write_json(folder / "transcript.json", transcript);
        _set(*job, Json{{"has_transcript", true}});
        speech = speech_score(words, s.start, secs);
    }

    // Chat replay: YouTube past broadcasts only.
    Signal chat(secs, 0.0);
    SlotWords top_words;
    if (is_vod && field(*job, "platform") == "youtube") {
        _set(*job, Json{{"step", "Reading the chat replay"}, {"progress", 0.82}});
        try {
            ChatCounts counts = _chat_replay(job, folder, s, secs);
            chat = std::move(counts.counts);
            top_words = std::move(counts.top);
            const double sum = std::accumulate(chat.begin(), chat.end(), 0.0);
            _set(*job, Json{{"has_chat", sum > 0}});
        } catch (const Stopped&) {
            throw;
        } catch (const std::exception& e) {
            throw_if_stopped(stop);  // a deleted scan's replay was stopped, not unavailable
            scan_log()->info("chat replay unavailable: {}", make_utf8(e.what()));
            chat.assign(secs, 0.0);
            top_words.clear();
        }
    }

    // Scoring and picking.
    const ChatScore cs = chat_score(chat);
    _set(*job, Json{{"step", "Picking the best moments"}, {"progress", 0.9}});
    const Signal score = combined_score(audio_z, speech, cs.z, cs.weight);
    const Json picks = pick_moments(score, audio_z, speech, cs.z, s.start, top_words,
                                    json_as<int64_t>(field(*job, "max_clips"), 8));
    _set(*job, Json{{"moments", picks}, {"step", "Making clips"}, {"progress", 0.95}});
    {
        std::error_code ec;
        fs::remove(wav, ec);
    }

    // A clip for every pick, best score first (equal scores: earlier first);
    // a source without a picture has its moments listed and no clip.
    bool no_picture;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        no_picture = job->picture == false;
    }
    std::vector<const Json*> order;
    if (!no_picture)
        for (const Json& m : picks) order.push_back(&m);
    std::stable_sort(order.begin(), order.end(), [](const Json* a, const Json* b) {
        return json_value<double>(*a, "score", 0.0) > json_value<double>(*b, "score", 0.0);
    });
    for (const Json* m : order) {
        throw_if_stopped(stop);  // no clip of a deleted scan is made
        make_clip(job, json_value<double>(*m, "time", 0.0), *m);
    }
    _set(*job, Json{{"status", "done"},
                    {"step", "Found " + std::to_string(picks.size()) + " moments"},
                    {"progress", 1.0}});
}

void ScanManager::_download_audio(const JobPtr& job, const fs::path& folder, const Section& section) {
    AudioRequest rq;
    rq.ffmpeg = find_ffmpeg();
    rq.url = json_as<std::string>(field(*job, "url"), "");
    rq.folder = folder;
    rq.duration = json_as<double>(field(*job, "duration"), 0.0);
    if (auto r = download_range(section, rq.duration)) rq.range = TimeRange{r->first, r->second};
    rq.stop = job->stop.get();
    // The progress only rises, whichever report comes.
    double last = DOWNLOAD_FROM;
    hooks_.site->download_audio(rq, [&](const DownloadReport& d) {
        const auto p = download_progress(d.status, d.downloaded, d.total, d.estimate);
        if (!p || *p <= last) return;
        last = *p;
        _set(*job, Json{{"progress", *p}});
    });
}

ChatCounts ScanManager::_chat_replay(const JobPtr& job, const fs::path& folder, const Section& section, size_t secs) {
    const std::string url = json_as<std::string>(field(*job, "url"), "");
    if (hooks_.chat) return chat_replay_counts(*hooks_.chat, url, section.start, section.end, secs);
    // The live-chat file is read once and not kept.
    std::optional<fs::path> written;
    LiveChatFileReplay replay([&](const std::string& link) {
        written = hooks_.site->live_chat(link, folder, job->stop.get());
        return *written;
    });
    struct Tidy {
        std::optional<fs::path>& file;
        ~Tidy() {
            std::error_code ec;
            if (file) fs::remove(*file, ec);
        }
    } tidy{written};
    return chat_replay_counts(replay, url, section.start, section.end, secs);
}

Json ScanManager::make_clip(const JobPtr& job, double t, const Json& moment) {
    const double before = settings_->number("clip_before");
    const double after = settings_->number("clip_after");
    Json snap;
    std::optional<int> sound;
    std::optional<FileStamp> stamp;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        snap = job->rec;
        sound = job->sound;
        stamp = job->stamp;
    }
    const ClipWindow w = clip_window(t, before, after, json_value<double>(snap, "duration", 0.0));
    const Json m = moment.is_null() || moment.empty() ? user_pick(t) : moment;
    std::string channel = json_value(snap, "channel", "");
    if (channel.empty()) channel = "Scan";
    Json preset = nullptr;
    const Json presets = settings_->get("layout_presets");
    if (const Json* p = json_member(presets, channel)) preset = *p;

    const Json rec = store_->new_clip(channel, m, preset);
    const std::string cid = rec["id"].get<std::string>();
    Json origin = Json::object();
    origin["kind"] = snap["kind"];
    origin["scan"] = snap["id"];
    origin["url"] = snap["url"];
    origin["path"] = snap["path"];
    origin["t"] = t;
    origin["title"] = snap["title"];
    const std::optional<Json> updated = store_->update(cid, Json{{"origin", origin}, {"in", w.in}});

    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        job->rec["clips"].push_back(cid);
        _save(*job);
    }
    if (snap["kind"] == "vod") submit_("fetch", cid, Json{{"url", snap["url"]}, {"start", w.t0}, {"end", w.t1}});
    else {
        // The cut takes the file the scan read and the sound track it heard.
        Json args{{"path", snap["path"]}, {"start", w.t0}, {"end", w.t1}};
        if (stamp) args["file"] = stamp_json(*stamp);
        if (sound) args["audio"] = *sound;
        submit_("cutfile", cid, args);
    }
    return updated ? *updated : rec;
}

}  // namespace varnick
