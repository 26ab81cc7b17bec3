#include "varnick/scanner/vods.hpp"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "varnick/platform/http.hpp"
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

VodLister::VodLister(std::shared_ptr<VideoSite> site, ClockFn clock, VodLimits limits)
    : site_(std::move(site)), clock_(std::move(clock)), limits_(limits), stop_(std::make_shared<StopSignal>()) {}

Json VodLister::list(const Json& channel, int limit) {
    using Steady = std::chrono::steady_clock;
    const auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                              std::chrono::duration<double>(limits_.seconds));
    const auto key = std::make_pair(json_value(channel, "platform", ""), json_value(channel, "name", ""));
    std::shared_ptr<StopSignal> stop;
    {
        std::unique_lock<std::mutex> g(lock_);
        auto cached = [&]() -> const Json* {
            auto it = vod_cache_.find(key);
            return it != vod_cache_.end() && clock_() - it->second.first < VOD_CACHE_SECONDS ? &it->second.second
                                                                                             : nullptr;
        };
        if (const Json* hit = cached()) return *hit;
        if (reading_ + waiting_ >= limits_.reading + limits_.waiting) throw std::runtime_error(VOD_BUSY_ERROR);
        stop = stop_;
        ++waiting_;
        const bool turn = turn_.wait_until(g, deadline, [&] { return reading_ < limits_.reading || stop->is_set(); });
        --waiting_;
        if (stop->is_set()) throw Stopped();
        if (!turn) throw std::runtime_error(vod_time_error(limits_.seconds));
        // A listing of the same channel may have come in while this one waited.
        if (const Json* hit = cached()) return *hit;
        ++reading_;
    }
    struct Turn {
        VodLister& l;
        ~Turn() {
            {
                std::lock_guard<std::mutex> g(l.lock_);
                --l.reading_;
            }
            l.turn_.notify_one();
        }
    } turn{*this};
    const double left = std::chrono::duration<double>(deadline - Steady::now()).count();
    if (left <= 0) throw std::runtime_error(vod_time_error(limits_.seconds));
    Json listing;
    try {
        listing = site_->listing(listing_page(channel), limit, left, stop.get());
    } catch (const Stopped&) {
        throw;
    } catch (const std::exception&) {
        if (Steady::now() >= deadline) throw std::runtime_error(vod_time_error(limits_.seconds));
        throw;
    }
    Json records = vod_records(listing);
    // The site may give more than asked for: the list ends at `limit`.
    while (records.size() > static_cast<size_t>(limit < 0 ? 0 : limit)) records.erase(records.size() - 1);
    std::lock_guard<std::mutex> g(lock_);
    vod_cache_[key] = {clock_(), records};
    return records;
}

void VodLister::stop() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_->set();
        stop_ = std::make_shared<StopSignal>();
    }
    turn_.notify_all();
}

namespace {

VodLister& program_lister() {
    // Never destroyed: API threads may use it until the process ends.
    static VodLister* lister = new VodLister(make_ytdlp_site());
    return *lister;
}

}  // namespace

Json list_vods(const Json& channel, int limit) { return program_lister().list(channel, limit); }

void stop_vod_listings() { program_lister().stop(); }

}  // namespace varnick
