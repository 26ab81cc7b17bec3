/*
 * Fetches and parses HLS media playlists and decides where a recording may begin.
 * fetch_media_playlist downloads the text under a size limit and passes it to
 * parse_media_playlist, which throws on input it cannot use. mark_of keeps the numbers and
 * addresses of one playlist, and judge_playlist compares a later playlist with that mark to tell
 * an unchanged list, a restarted numbering and a running stream apart.
 */
#include "varnick/recorder/hls_playlist.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "varnick/platform/http.hpp"
#include "varnick/util/text.hpp"

namespace varnick {

namespace {

std::string_view strip(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

[[noreturn]] void malformed(std::string_view what) {
    throw std::runtime_error("not a usable media playlist: " + std::string(what));
}

// A whole decimal integer (digits only).
long long read_integer(std::string_view s, std::string_view what) {
    s = strip(s);
    long long v = 0;
    // from_chars stops at the first character it cannot use, so the end pointer must be checked:
    // "6.0" stops at the dot and is refused. It also accepts a minus sign, hence the separate
    // test, and reports a number too large for long long through ec.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || s.front() == '-' || ec != std::errc() || p != s.data() + s.size()) malformed(what);
    return v;
}

// A decimal number of seconds, not negative.
double read_seconds(std::string_view s, std::string_view what) {
    s = strip(s);
    double v = 0;
    // The fixed format takes no exponent, so "1e3" stops at the "e" and is refused. from_chars can
    // also read "inf" and "nan", which the isfinite test turns away.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
    if (s.empty() || s.front() == '-' || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v))
        malformed(what);
    return v;
}

}  // namespace

// Three segments from sequence 100 end at 102. An empty playlist gives one less than its media
// sequence, so callers comparing real segments check for emptiness first.
long long MediaPlaylist::last_sequence() const {
    return media_sequence + static_cast<long long>(segments.size()) - 1;
}

double MediaPlaylist::duration() const {
    double d = 0;
    for (const HlsSegment& s : segments) d += s.duration;
    return d;
}

// Reads line by line and holds tag values until the address line they belong to. A discontinuity
// tag may stand before or after #EXTINF, since both wait for the next address.
MediaPlaylist parse_media_playlist(std::string_view text) {
    MediaPlaylist out;
    bool first = true;
    double pending_duration = 0;
    bool has_duration = false;  // an #EXTINF waits for its segment
    bool pending_discontinuity = false;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = strip(text.substr(0, end));
        // A last line without a newline is still read whole, and text then becomes empty, which
        // ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (first) {
            if (line != "#EXTM3U") malformed("it does not begin with #EXTM3U");
            first = false;
            continue;
        }
        if (line.empty()) continue;
        if (line.front() != '#') {
            if (!has_duration) malformed("a segment without its duration");
            // The address is copied because line only points into the caller's text. Both pending
            // marks are cleared below, so a second address without its own #EXTINF is refused.
            out.segments.push_back(HlsSegment{std::string(line), pending_duration, pending_discontinuity});
            has_duration = false;
            pending_discontinuity = false;
        } else if (starts_with(line, "#EXTINF:")) {
            std::string_view v = line.substr(8);
            // "#EXTINF:6.006,title" gives 6.006. Without a comma find returns npos and the whole
            // rest is taken as the number.
            pending_duration = read_seconds(v.substr(0, v.find(',')), "a segment duration");
            has_duration = true;
        } else if (starts_with(line, "#EXT-X-MEDIA-SEQUENCE:")) {
            out.media_sequence = read_integer(line.substr(22), "the media sequence");
        } else if (starts_with(line, "#EXT-X-TARGETDURATION:")) {
            out.target_duration = static_cast<double>(read_integer(line.substr(22), "the target duration"));
        } else if (line == "#EXT-X-DISCONTINUITY") {
            pending_discontinuity = true;
        } else if (line == "#EXT-X-ENDLIST") {
            out.ended = true;
        } else if (starts_with(line, "#EXT-X-STREAM-INF:")) {
            malformed("a master playlist");
        }
        // Any other tag or comment says nothing the recorder needs.
    }
    if (first) malformed("it is empty");
    // The numbers must leave room for the last segment's.
    if (out.media_sequence > LLONG_MAX - static_cast<long long>(out.segments.size())) malformed("the media sequence");
    return out;
}

std::optional<PlaylistMark> mark_of(const MediaPlaylist& p) {
    if (p.segments.empty()) return std::nullopt;
    PlaylistMark m;
    m.first_sequence = p.media_sequence;
    m.uris.reserve(p.segments.size());
    for (const HlsSegment& s : p.segments) m.uris.push_back(s.uri);
    return m;
}

bool nothing_added(const PlaylistMark& before, const MediaPlaylist& now) {
    // Segments dropped from the front do not matter: 100 to 102 followed by 101 to 102 with the
    // same last address counts as nothing added.
    return !now.segments.empty() && !before.uris.empty() && now.last_sequence() == before.last_sequence() &&
           now.segments.back().uri == before.uris.back();
}

// A lower last number alone does not prove a restart, as an older copy of the same list looks like
// that too. After 100 to 105, a list of 100 to 103 with the same addresses is such a copy and
// gives false, while 0 to 2 shares no number and gives true.
bool numbering_restarted(const PlaylistMark& before, const MediaPlaylist& now) {
    if (now.segments.empty() || before.uris.empty() || now.last_sequence() >= before.last_sequence()) return false;
    bool shared = false;
    for (size_t i = 0; i < now.segments.size(); ++i) {
        long long n = now.media_sequence + static_cast<long long>(i);
        if (n < before.first_sequence) continue;
        // The same number with another address means the numbering began again. The index is the
        // distance from the mark's first number: 101 against a first of 100 looks at entry 1. The
        // test at the top keeps n below the mark's last number.
        if (before.uris[static_cast<size_t>(n - before.first_sequence)] != now.segments[i].uri) return true;
        shared = true;
    }
    return !shared;
}

PlaylistVerdict judge_playlist(const MediaPlaylist& now, const std::optional<PlaylistMark>& at_last_end,
                               bool restart_seen) {
    // The order of the tests matters: an ended playlist is reported as such whatever the mark
    // says. Once restart_seen is set, the mark is no longer compared, so the answer can then not
    // be unchanged.
    if (now.ended) return PlaylistVerdict::ended;
    bool restarted = restart_seen;
    if (!restarted && at_last_end) {
        if (nothing_added(*at_last_end, now)) return PlaylistVerdict::unchanged;
        restarted = numbering_restarted(*at_last_end, now);
    }
    // Only a start the playlist still holds, and a recent one: a long window
    // (hours kept for rewinding) is never recorded from its beginning.
    bool from_start_held = restarted || now.media_sequence == 0;
    // An empty playlist has a duration of zero, so it is excluded by name and is judged live.
    if (from_start_held && !now.segments.empty() && now.duration() <= RECENT_START_SECONDS)
        return PlaylistVerdict::live_from_start;
    return PlaylistVerdict::live;
}

MediaPlaylist fetch_media_playlist(const std::string& url, double timeout, const std::atomic<bool>* cancel) {
    if (!starts_with(url, "http://") && !starts_with(url, "https://"))
        throw std::runtime_error("not a playlist address: " + make_utf8(url));
    HttpOptions opts;
    opts.timeout = timeout;
    opts.connect_timeout = timeout;
    opts.cancel = cancel;
    // Tests both the bytes received so far and the announced total, so an oversized answer can be
    // noticed before its body is complete. The size of the finished body is tested again below.
    opts.progress = [](uint64_t now, uint64_t total) { return now <= MAX_PLAYLIST_BYTES && total <= MAX_PLAYLIST_BYTES; };
    HttpResponse r = http_get(url, opts);
    if (r.status != 200) throw std::runtime_error("the playlist answered HTTP " + std::to_string(r.status));
    if (r.body.size() > MAX_PLAYLIST_BYTES) throw std::runtime_error("the playlist is too large");
    return parse_media_playlist(r.body);
}

}  // namespace varnick
