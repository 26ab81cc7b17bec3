#include "varnick/scanner/vods.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "varnick/platform/http.hpp"
#include "varnick/platform/thread.hpp"
#include "varnick/scanner/video_site.hpp"

namespace varnick {

namespace {

constexpr const char* TWITCH_WEB = "https://www.twitch.tv";
constexpr const char* KICK_WEB = "https://kick.com";

// The member `key` of `obj` when it is there and set (json_truthy), else null.
const Json* present(const Json& obj, const char* key) {
    const Json* v = json_member(obj, key);
    return v && json_truthy(*v) ? v : nullptr;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    size_t at = 0;
    while ((at = s.find(from, at)) != std::string::npos) {
        s.replace(at, from.size(), to);
        at += to.size();
    }
    return s;
}

}  // namespace

std::string listing_page(const Json& channel) {
    const std::string platform = json_value(channel, "platform", "");
    const std::string name = json_value(channel, "name", "");
    if (platform == "twitch") return endpoint("twitch_web", TWITCH_WEB) + "/" + name + "/videos?filter=archives&sort=time";
    if (platform == "kick") return endpoint("kick_web", KICK_WEB) + "/" + name + "/videos";
    return replace_all(json_value(channel, "url", ""), "/live", "/streams");
}

Json vod_record(const Json& entry) {
    Json r = Json::object();
    if (const Json* u = present(entry, "url")) r["url"] = *u;
    else if (const Json* w = present(entry, "webpage_url")) r["url"] = *w;
    else r["url"] = nullptr;
    const Json* title = present(entry, "title");
    r["title"] = title ? *title : Json("Untitled stream");
    const Json* duration = present(entry, "duration");
    r["duration"] = duration ? *duration : Json(0);
    const Json* timestamp = present(entry, "timestamp");
    r["timestamp"] = timestamp ? *timestamp : Json(0);
    Json thumb = nullptr;
    if (const Json* list = present(entry, "thumbnails"); list && list->is_array()) {
        if (const Json* u = present(list->back(), "url")) thumb = *u;
    } else if (const Json* t = present(entry, "thumbnail")) {
        thumb = *t;
    }
    r["thumbnail"] = std::move(thumb);
    return r;
}

Json vod_records(const Json& listing) {
    Json out = Json::array();
    const Json* entries = json_member(listing, "entries");
    if (!entries || !entries->is_array()) return out;
    for (const Json& e : *entries) {
        if (e.is_null()) continue;
        out.push_back(vod_record(e));
    }
    return out;
}

std::string vod_time_error(double seconds) {
    char text[96];
    std::snprintf(text, sizeof text, "the site gave no listing within %g seconds", seconds);
    return text;
}

namespace {

using Steady = std::chrono::steady_clock;
using VodKey = std::pair<std::string, std::string>;  // platform, name

// How a listing ended: its records, or its error.
struct Ending {
    Json records;
    std::exception_ptr error;
};

// Hands the ending over whole: nothing of it stays with the giver.
void give(const VodDone& done, Ending e) {
    try {
        done(std::move(e.records), std::move(e.error));
    } catch (...) {
        // an ending is delivered once; what the receiver does with it is its own
    }
}

}  // namespace

struct VodLister::State {
    // One listing to be read, with its time limit and the stop signal it answers to.
    struct Job {
        Json channel;
        int limit = VOD_LIMIT;
        VodKey key;
        Steady::time_point deadline;
        std::shared_ptr<StopSignal> stop;
        VodDone done;
    };

    std::shared_ptr<VideoSite> site;
    ClockFn clock;
    VodLimits limits;
    std::mutex lock;
    int reading = 0;            // listings with a turn (each on a thread of its own)
    std::deque<Job> waiting;    // the others, in the order they came
    std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();  // replaced at each stop()
    std::map<VodKey, std::pair<double, Json>> vod_cache;

    // A fresh cached list of `key`; under the lock.
    const Json* cached(const VodKey& key) {
        auto it = vod_cache.find(key);
        return it != vod_cache.end() && clock() - it->second.first < VOD_CACHE_SECONDS ? &it->second.second : nullptr;
    }

    // Reads the job's listing from the site and stores it.
    Ending read(const Job& job) {
        try {
            const double left = std::chrono::duration<double>(job.deadline - Steady::now()).count();
            if (left <= 0) throw std::runtime_error(vod_time_error(limits.seconds));
            Json records = vod_records(site->listing(listing_page(job.channel), job.limit, left, job.stop.get()));
            // The site may give more than asked for: the list ends at `limit`.
            while (records.size() > static_cast<size_t>(job.limit < 0 ? 0 : job.limit)) records.erase(records.size() - 1);
            std::lock_guard<std::mutex> g(lock);
            vod_cache[job.key] = {clock(), records};
            return {std::move(records), nullptr};
        } catch (const Stopped&) {
            return {nullptr, std::current_exception()};
        } catch (...) {
            if (Steady::now() >= job.deadline)
                return {nullptr, std::make_exception_ptr(std::runtime_error(vod_time_error(limits.seconds)))};
            return {nullptr, std::current_exception()};
        }
    }

    // A turn has ended: the next waiting job takes it, or nobody. A waiting
    // job needs no timer of its own: every listing ahead of it came earlier,
    // so each ends (at its own time limit at the latest) no later than this
    // one's time passes, and the turn it frees then answers this one.
    // Waiting jobs whose listing has been stored meanwhile are answered from
    // the cache, those past their time with its error.
    std::optional<Job> pass_turn() {
        std::vector<std::pair<VodDone, Ending>> endings;
        std::optional<Job> next;
        {
            std::lock_guard<std::mutex> g(lock);
            while (!next && !waiting.empty()) {
                Job job = std::move(waiting.front());
                waiting.pop_front();
                if (const Json* hit = cached(job.key)) {
                    endings.emplace_back(std::move(job.done), Ending{*hit, nullptr});
                } else if (Steady::now() >= job.deadline) {
                    endings.emplace_back(std::move(job.done),
                                         Ending{nullptr, std::make_exception_ptr(std::runtime_error(
                                                             vod_time_error(limits.seconds)))});
                } else {
                    next = std::move(job);
                }
            }
            if (!next) --reading;
        }
        for (auto& [done, ending] : endings) give(done, std::move(ending));
        return next;
    }

    // Gives `job` its turn on a thread of its own; that thread then serves
    // the waiting jobs as long as there are any.
    static void begin(const std::shared_ptr<State>& s, Job job) {
        for (;;) {
            try {
                start_thread("vods", [s, job]() mutable {
                    std::optional<Job> now = std::move(job);
                    while (now) {
                        give(now->done, s->read(*now));
                        now = s->pass_turn();
                    }
                });
                return;
            } catch (...) {
                give(job.done, Ending{nullptr, std::current_exception()});
            }
            std::optional<Job> next = s->pass_turn();
            if (!next) return;
            job = std::move(*next);
        }
    }
};

VodLister::VodLister(std::shared_ptr<VideoSite> site, ClockFn clock, VodLimits limits)
    : state_(std::make_shared<State>()) {
    state_->site = std::move(site);
    state_->clock = std::move(clock);
    state_->limits = limits;
}

void VodLister::list_later(const Json& channel, int limit, VodDone done) {
    State& s = *state_;
    State::Job job;
    job.channel = channel;
    job.limit = limit;
    job.key = {json_value(channel, "platform", ""), json_value(channel, "name", "")};
    job.deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                       std::chrono::duration<double>(s.limits.seconds));
    job.done = std::move(done);
    std::optional<Ending> at_once;
    {
        std::lock_guard<std::mutex> g(s.lock);
        job.stop = s.stop;
        if (const Json* hit = s.cached(job.key)) {
            at_once = Ending{*hit, nullptr};
        } else if (s.reading < s.limits.reading) {
            ++s.reading;
        } else if (s.waiting.size() >= static_cast<size_t>(std::max(0, s.limits.waiting))) {
            at_once = Ending{nullptr, std::make_exception_ptr(std::runtime_error(VOD_BUSY_ERROR))};
        } else {
            s.waiting.push_back(std::move(job));
            return;
        }
    }
    if (at_once) return give(job.done, std::move(*at_once));
    State::begin(state_, std::move(job));
}

Json VodLister::list(const Json& channel, int limit) {
    struct Result {
        std::mutex lock;
        std::condition_variable ended;
        std::optional<Ending> ending;
    };
    auto result = std::make_shared<Result>();
    list_later(channel, limit, [result](Json records, std::exception_ptr error) {
        std::lock_guard<std::mutex> g(result->lock);
        result->ending = Ending{std::move(records), std::move(error)};
        result->ended.notify_all();
    });
    std::unique_lock<std::mutex> g(result->lock);
    result->ended.wait(g, [&] { return result->ending.has_value(); });
    Ending e = std::move(*result->ending);
    result->ending.reset();
    if (e.error) std::rethrow_exception(std::move(e.error));
    return std::move(e.records);
}

void VodLister::stop() {
    State& s = *state_;
    std::deque<State::Job> waiting;
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.stop->set();
        s.stop = std::make_shared<StopSignal>();
        waiting.swap(s.waiting);
    }
    for (State::Job& job : waiting) give(job.done, Ending{nullptr, std::make_exception_ptr(Stopped())});
}

namespace {

VodLister& program_lister() {
    // Never destroyed: API threads may use it until the process ends.
    static VodLister* lister = new VodLister(make_ytdlp_site());
    return *lister;
}

}  // namespace

Json list_vods(const Json& channel, int limit) { return program_lister().list(channel, limit); }

void list_vods_later(const Json& channel, VodDone done) {
    program_lister().list_later(channel, VOD_LIMIT, std::move(done));
}

void stop_vod_listings() { program_lister().stop(); }

}  // namespace varnick
