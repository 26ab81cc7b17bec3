#include "varnick/recorder/ts_whole.hpp"

#include <algorithm>
#include <cstring>

namespace varnick {

namespace {

constexpr size_t PACKET = 188;
constexpr unsigned char SYNC = 0x47;
// A stream whose open PES packet began this much stream time (90 kHz) away
// from the latest one to begin has gone quiet, or the time stamps jumped.
constexpr int64_t QUIET = 3 * 90000;
// So has one without a packet among this many bytes (a stream that ended
// where the time stamps go on alike).
constexpr uint64_t QUIET_BYTES = 8192 * PACKET;
constexpr int64_t WRAP = int64_t{1} << 33;

// The 33-bit time stamp of a PES header's PTS field.
int64_t read_pts(const unsigned char* b) {
    return (int64_t{b[0] & 0x0E} << 29) | (int64_t{b[1]} << 22) | (int64_t{b[2] & 0xFE} << 14) |
           (int64_t{b[3]} << 7) | (int64_t{b[4]} >> 1);
}

// b - a on the 33-bit clock, in (-2^32, 2^32].
int64_t pts_diff(int64_t b, int64_t a) {
    int64_t d = (b - a) % WRAP;
    if (d < 0) d += WRAP;
    return d > WRAP / 2 ? d - WRAP : d;
}

}  // namespace

uint64_t TsWholeEnd::add(const char* data, size_t n) {
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    while (n > 0 && following_) {
        size_t take = std::min(n, PACKET - fill_);
        std::memcpy(packet_ + fill_, in, take);
        fill_ += take;
        in += take;
        n -= take;
        received_ += take;
        if (fill_ == PACKET) {
            fill_ = 0;
            take_packet(packet_, received_ - PACKET);
        }
    }
    received_ += n;  // what is left once the stream is no longer followed
    // never back: what was told whole may have been handed on
    told_ = std::max(told_, whole_end());
    return told_;
}

void TsWholeEnd::take_packet(const unsigned char* p, uint64_t at) {
    if (p[0] != SYNC) {
        following_ = false;
        open_.clear();
        return;
    }
    const bool unit_start = (p[1] & 0x40) != 0;
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    const int control = (p[3] >> 4) & 3;
    auto it = std::find_if(open_.begin(), open_.end(), [&](const Open& o) { return o.pid == pid; });
    if (it != open_.end()) it->seen = at;
    if (!unit_start || !(control & 1)) return;
    size_t payload = 4;
    if (control & 2) payload += 1 + size_t{p[4]};
    // A PES header with its time stamp: start code, stream id, length,
    // two flag bytes, header length, then the PTS.
    if (payload + 14 > PACKET) return;
    const unsigned char* h = p + payload;
    if (h[0] != 0 || h[1] != 0 || h[2] != 1) return;  // a table, not a PES packet
    const bool media = (h[3] >= 0xC0 && h[3] <= 0xEF) || h[3] == 0xBD;  // sound, picture, private
    if (!media || (h[6] & 0xC0) != 0x80 || !(h[7] & 0x80)) return;  // no time stamp: not followed
    const int64_t pts = read_pts(h + 9);
    latest_pts_ = pts;
    if (it == open_.end()) {
        open_.push_back({pid, at, at, pts});
    } else {
        it->start = at;
        it->pts = pts;
    }
}

uint64_t TsWholeEnd::whole_end() const {
    if (!following_) return received_;
    const uint64_t packets_end = received_ - fill_;
    uint64_t end = packets_end;
    for (const Open& o : open_) {
        int64_t d = pts_diff(latest_pts_, o.pts);
        if (d > QUIET || d < -QUIET || packets_end - o.seen > QUIET_BYTES) continue;
        end = std::min(end, o.start);
    }
    return end;
}

}  // namespace varnick
