#include "varnick/cutter/renderer.hpp"

#include <cmath>
#include <cxxabi.h>
#include <stdexcept>

#include "varnick/config/settings.hpp"
#include "varnick/cutter/clip_store.hpp"
#include "varnick/cutter/downloader.hpp"
#include "varnick/cutter/file_stamp.hpp"
#include "varnick/log.hpp"
#include "varnick/platform/thread.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;

namespace varnick {

// ---- Queue -------------------------------------------------------------------

void JobQueue::put(RenderJob job) {
    {
        std::lock_guard<std::mutex> g(lock_);
        waiting_.push_back(std::move(job));
    }
    ready_.notify_one();
}

RenderJob JobQueue::take() {
    std::unique_lock<std::mutex> g(lock_);
    ready_.wait(g, [&] { return !waiting_.empty(); });
    RenderJob job = std::move(waiting_.front());
    waiting_.pop_front();
    running_ = job;
    return job;
}

void JobQueue::done() {
    std::lock_guard<std::mutex> g(lock_);
    running_.reset();
}

size_t JobQueue::size() const {
    std::lock_guard<std::mutex> g(lock_);
    return waiting_.size();
}

std::set<fs::path> JobQueue::cut_folders() const {
    std::set<fs::path> out;
    auto add = [&](const RenderJob& job) {
        if (job.kind != "cut" || !job.args.is_object()) return;
        auto files = job.args.find("files");
        if (files == job.args.end() || !files->is_array()) return;
        for (const Json& f : *files)
            if (f.is_string()) out.insert(fs::path(f.get<std::string>()).parent_path());
    };
    std::lock_guard<std::mutex> g(lock_);
    for (const RenderJob& job : waiting_) add(job);
    if (running_) add(*running_);
    return out;
}

// ---- Worker ------------------------------------------------------------------

namespace {

// The named arguments of a job, taken as its step's parameters: a missing or
// unexpected name fails the step.
class JobArgs {
public:
    JobArgs(const std::string& step, const Json& args) : step_(step), args_(args) {
        if (!args_.is_object()) throw std::runtime_error(step_ + "() arguments are not named");
    }
    const Json& at(const char* name) {
        auto it = args_.find(name);
        if (it == args_.end()) throw std::runtime_error(step_ + "() missing argument '" + name + "'");
        used_.push_back(name);
        return *it;
    }
    double number(const char* name) {
        const Json& v = at(name);
        if (!v.is_number() || !std::isfinite(v.get<double>()))
            throw std::runtime_error(step_ + "() argument '" + name + "' must be a number");
        return v.get<double>();
    }
    std::string text(const char* name) {
        const Json& v = at(name);
        if (!v.is_string()) throw std::runtime_error(step_ + "() argument '" + name + "' must be a text");
        return v.get<std::string>();
    }
    // A name the job may leave out: nothing then.
    const Json* optional(const char* name) {
        auto it = args_.find(name);
        if (it == args_.end()) return nullptr;
        used_.push_back(name);
        return &*it;
    }
    std::vector<std::string> texts(const char* name) {
        const Json& v = at(name);
        std::vector<std::string> out;
        if (!v.is_array()) throw std::runtime_error(step_ + "() argument '" + name + "' must be a list of texts");
        for (const Json& e : v) {
            if (!e.is_string()) throw std::runtime_error(step_ + "() argument '" + name + "' must be a list of texts");
            out.push_back(e.get<std::string>());
        }
        return out;
    }
    // Fails when the job holds a name the step does not take.
    void check_all_used() const {
        for (const auto& [key, value] : args_.items()) {
            bool known = false;
            for (const std::string& u : used_) known = known || u == key;
            if (!known) throw std::runtime_error(step_ + "() got an unexpected argument '" + make_utf8(key) + "'");
        }
    }

private:
    std::string step_;
    const Json& args_;
    std::vector<std::string> used_;
};

}  // namespace

Renderer::Renderer(std::shared_ptr<ClipStore> store_in, std::shared_ptr<Settings> settings_in, RendererHooks hooks)
    : store(std::move(store_in)), settings(std::move(settings_in)), hooks_(std::move(hooks)) {
    if (!store || !settings) throw std::invalid_argument("the render worker needs a clip store and settings");
    if (!hooks_.transcribe)
        hooks_.transcribe = [](const std::string& wav, const std::string& model, const std::string& language) {
            return transcribe(wav, model, language);
        };
    if (!hooks_.downloader) hooks_.downloader = make_ytdlp_downloader();
    if (!hooks_.clock) hooks_.clock = wall_now;
}

void Renderer::start() {
    std::call_once(started_, [this] {
        start_thread("renderer", [self = shared_from_this()] { self->run(); });
    });
}

void Renderer::stop() { stop_.set(); }

void Renderer::submit(const std::string& kind, const std::string& cid, const Json& args) {
    jobs_.put(RenderJob{kind, cid, args});
}

void Renderer::run() {
    for (;;) {
        RenderJob job = jobs_.take();
        run_job(job);
        jobs_.done();
    }
}

std::optional<Json> Renderer::update(const std::string& cid, const Json& fields) {
    std::optional<Json> rec = store->update(cid, fields);
    if (hooks_.on_update) hooks_.on_update(cid, fields);
    return rec;
}

void Renderer::source_step(const RenderJob& job) {
    if (job.kind == "cut") {
        JobArgs a("_cut_segments", job.args);
        std::vector<std::string> files = a.texts("files");
        double offset = a.number("offset"), duration = a.number("duration");
        a.check_all_used();
        _cut_segments(job.cid, files, offset, duration);
    } else if (job.kind == "fetch") {
        JobArgs a("_fetch", job.args);
        std::string url = a.text("url");
        double start = a.number("start"), end = a.number("end");
        a.check_all_used();
        _fetch(job.cid, url, start, end);
    } else if (job.kind == "cutfile") {
        JobArgs a("_cut_file", job.args);
        std::string path = a.text("path");
        double start = a.number("start"), end = a.number("end");
        // The file as its scan read it, and the sound track the scan heard.
        const Json* file = a.optional("file");
        const Json* audio = a.optional("audio");
        a.check_all_used();
        std::optional<FileStamp> stamp;
        if (file && !(stamp = stamp_from_json(*file)))
            throw std::runtime_error("_cut_file() argument 'file' is no file stamp");
        if (audio && (!audio->is_number_integer() || audio->get<int64_t>() < 0 || audio->get<int64_t>() > 1000))
            throw std::runtime_error("_cut_file() argument 'audio' must be a track number");
        if (stamp) check_file_stamp(path, *stamp);
        _cut_file(job.cid, path, start, end, audio ? static_cast<int>(audio->get<int64_t>()) : 0);
    }
}

void Renderer::run_steps(const RenderJob& job) {
    measured_.reset();
    const bool makes_source = job.kind == "cut" || job.kind == "fetch" || job.kind == "cutfile";
    if (makes_source) {
        source_step(job);
        _after_source(job.cid);
        _captions(job.cid);
    } else if (const std::optional<Json> rec = store->get(job.cid);
               rec && json_value(*rec, "captions_failed", false)) {
        // Its source is there: the captions it lacks are made first.
        _captions(job.cid);
    }
    _vertical(job.cid);
}

void Renderer::run_job(const RenderJob& job) {
    if (!store->contains(job.cid)) return;  // deleted while it waited: dropped without a word
    if (stop_.is_set()) return;  // the program is ending: nothing more starts
    std::exception_ptr failure;
    try {
        run_steps(job);
        return;
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended, not a failed step
    } catch (...) {
        // Ended by the stop signal: the clip stays as it was, and start-up
        // tells that the program closed while it was being made.
        if (stop_.is_set()) return;
        failure = std::current_exception();
    }
    // The logger is taken for each line only, so the worker holds nothing of
    // it between jobs.
    try {
        log_error_trace(logger("cutter"), "clip " + job.cid + " failed", failure);
    } catch (...) {
        // the log failed: the clip's record below still tells the failure
    }
    try {
        Json fields = Json::object();
        fields["status"] = "failed";
        fields["error"] = cut_codepoints(make_utf8(error_text(failure)), 400);
        update(job.cid, fields);
    } catch (...) {
        try {
            log_error_trace(logger("cutter"), "clip " + job.cid + ": the failure could not be recorded");
        } catch (...) {
            // the log failed too: nowhere is left to tell; the worker goes on
        }
    }
}

}  // namespace varnick
