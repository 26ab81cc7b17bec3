#pragma once
// The listing of a watched channel's past broadcasts, so the user can choose
// one to scan. A listing is kept for 600 seconds per channel (platform and
// name), so the page can ask again without the site being read again.
//
// A listing is given 60 seconds, its wait for a turn included, and then
// fails with a clear error. The site is read by a few listings at a time,
// each on a thread of the lister's own; the others wait their turn in a
// queue, in the order they came, holding no thread. So listings of a site
// that hangs hold none of the web API's workers, however many there are.
//
// Threads: list_later() and list() may be called from any thread, several at
// once; one lock covers the cache table and the queue, and the site is read
// outside it. A stored list is never changed afterwards.
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "varnick/json.hpp"
#include "varnick/platform/stop_signal.hpp"
#include "varnick/util/clock.hpp"

namespace varnick {

class VideoSite;

inline constexpr double VOD_CACHE_SECONDS = 600;
inline constexpr int VOD_LIMIT = 12;

// How long a listing may take, how many listings read the site at once, and
// how many more may wait their turn (a guard against a flood of requests:
// any beyond them fail at once).
struct VodLimits {
    double seconds = 60;
    int reading = 4;
    int waiting = 256;
};

// The error of a listing that took longer than `seconds`.
std::string vod_time_error(double seconds);
// The error of a listing refused because the queue is full.
inline constexpr const char* VOD_BUSY_ERROR = "too many listings at once, try again in a moment";

// How a listing ends: its records, or (when `error` is set) its failure.
using VodDone = std::function<void(Json records, std::exception_ptr error)>;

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
    VodLister(std::shared_ptr<VideoSite> site, ClockFn clock = wall_now, VodLimits limits = {});

    // The channel's past broadcasts, at most `limit`: from the cache when a
    // listing of the same platform and name is less than 600 seconds old,
    // else read from the site when its turn comes, and stored. `done` is
    // called once: at once on this thread for a cache hit or a refusal, on
    // the thread of stop() for a waiting listing it stops, else on a reading
    // thread (which serves the next listing after it, so `done` must not
    // wait on anything slow). A failed read gives its error and leaves the
    // cache as it was; so does a listing past its time (vod_time_error), one
    // refused (VOD_BUSY_ERROR) and one stopped (Stopped).
    void list_later(const Json& channel, int limit, VodDone done);

    // The same, waiting for the records (or throwing the error).
    Json list(const Json& channel, int limit = VOD_LIMIT);

    // Stops every listing under way or waiting at once; later ones run.
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;  // shared with the reading threads
};

// The program's listing: the yt-dlp site and the wall clock, one cache for
// the whole process.
Json list_vods(const Json& channel, int limit = VOD_LIMIT);
void list_vods_later(const Json& channel, VodDone done);

// Stops the program's listings under way and waiting (the program is ending).
void stop_vod_listings();

}  // namespace varnick
