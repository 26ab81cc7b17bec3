#pragma once
// What the recorder reads of a live stream's HLS media playlist (the list of
// its latest segments): enough to tell a broadcast that goes on from one
// whose playlist only stays served after it stopped, one that ended, and one
// that started again with its numbering from the beginning.
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnick {

struct HlsSegment {
    std::string uri;
    double duration = 0;         // seconds, as its #EXTINF gives it
    bool discontinuity = false;  // an #EXT-X-DISCONTINUITY comes before it
};

struct MediaPlaylist {
    long long media_sequence = 0;  // number of the first segment listed
    double target_duration = 0;    // 0 when the playlist gives none
    bool ended = false;            // #EXT-X-ENDLIST: the broadcast is over
    std::vector<HlsSegment> segments;

    // Number of the last segment listed (media_sequence - 1 when none is).
    long long last_sequence() const;
    // Sum of the listed segments' durations.
    double duration() const;
};

// Reads a media playlist. Throws std::runtime_error when the text is not
// one: no "#EXTM3U" first line, a master playlist (it lists variants, not
// segments), a segment without its duration, or a number that does not read.
MediaPlaylist parse_media_playlist(std::string_view text);

// Where a playlist stood: the numbers and addresses of the segments it
// listed.
struct PlaylistMark {
    long long first_sequence = 0;
    std::vector<std::string> uris;  // first to last, never empty
    long long last_sequence() const { return first_sequence + static_cast<long long>(uris.size()) - 1; }
    bool operator==(const PlaylistMark&) const = default;
};

// The mark of `p`, or nothing when it lists no segment.
std::optional<PlaylistMark> mark_of(const MediaPlaylist& p);

// True when `now` has no segment added since `before`: its last segment is
// the one `before` ended with.
bool nothing_added(const PlaylistMark& before, const MediaPlaylist& now);

// True when the broadcast started again, its numbering with it, since the
// playlist stood at `before`: `now` ends on a lower number, and the numbers
// both list name other segments in `now`, or none is listed by both. A copy
// of the playlist that lags behind (the same segments under the same
// numbers, fewer of them) is no new start.
bool numbering_restarted(const PlaylistMark& before, const MediaPlaylist& now);

// A broadcast whose listed segments span at most this many seconds from its
// start (or from its numbering's restart) is recorded from the first listed
// segment; any other from the live edge.
inline constexpr double RECENT_START_SECONDS = 300.0;

enum class PlaylistVerdict {
    ended,            // the playlist has its end mark: nothing is live
    unchanged,        // no segment added since the last recording ended
    live,             // record from the live edge
    live_from_start,  // the broadcast (re)started recently: record from the first listed segment
};

// What a channel check makes of the playlist `now` of the variant it would
// record. `at_last_end`: the mark of the playlist when the channel's last
// recording ended (nothing before the first); `restart_seen`: that
// recording ended because the numbering restarted.
PlaylistVerdict judge_playlist(const MediaPlaylist& now, const std::optional<PlaylistMark>& at_last_end,
                               bool restart_seen);

// Largest playlist the recorder reads, in bytes (hours of a long window fit).
inline constexpr size_t MAX_PLAYLIST_BYTES = 8u << 20;

// Fetches and reads the media playlist at `url` (http or https only), within
// MAX_PLAYLIST_BYTES and `timeout` seconds; `cancel` (if given) ends the
// fetch early. Throws std::runtime_error when it cannot be fetched, answers
// other than 200, or is no media playlist.
MediaPlaylist fetch_media_playlist(const std::string& url, double timeout, const std::atomic<bool>* cancel = nullptr);

}  // namespace varnick
