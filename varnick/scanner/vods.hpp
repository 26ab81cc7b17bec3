#pragma once
// The listing of a watched channel's past broadcasts, so the user can choose
// one to scan. A listing is kept for 600 seconds per channel (platform and
// name), so the page can ask again without the site being read again.
//
// Threads: list() runs on the web API's worker threads, several at once; one
// lock covers the cache table only, and the site is read outside it. A
// stored list is never changed afterwards.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "varnick/json.hpp"
#include "varnick/util/clock.hpp"

namespace varnick {

class VideoSite;

inline constexpr double VOD_CACHE_SECONDS = 600;
inline constexpr int VOD_LIMIT = 12;

// The listing page of a channel record: for "twitch" the channel's videos
// page (archives, newest first) and for "kick" its "/videos" page, on the
// site's web host (the endpoints "twitch_web" and "kick_web"); for any other
// platform the channel's "url" with every "/live" made "/streams". The
// name goes in as stored, nothing escaped.
std::string listing_page(const Json& channel);

// The past broadcast record of one listing entry:
// {"url", "title", "duration", "timestamp", "thumbnail"}. A value counts as
// missing when it is absent, null, empty or zero.
Json vod_record(const Json& entry);

// The records of a listing's "entries", in order, null entries left out; an
// empty list when there are none.
Json vod_records(const Json& listing);

class VodLister {
public:
    VodLister(std::shared_ptr<VideoSite> site, ClockFn clock = wall_now);

    // The channel's past broadcasts, at most `limit`: from the cache when a
    // listing of the same platform and name is less than 600 seconds old,
    // else read from the site and stored. A failed read throws and leaves
    // the cache as it was.
    Json list(const Json& channel, int limit = VOD_LIMIT);

private:
    std::shared_ptr<VideoSite> site_;
    ClockFn clock_;
    std::mutex lock_;
    std::map<std::pair<std::string, std::string>, std::pair<double, Json>> vod_cache_;
};

// The program's listing: the yt-dlp site and the wall clock, one cache for
// the whole process.
Json list_vods(const Json& channel, int limit = VOD_LIMIT);

}  // namespace varnick
