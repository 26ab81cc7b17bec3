#include "varnick/recorder/ts_follow.hpp"

#include <algorithm>
#include <cstring>

namespace varnick {

namespace {

constexpr size_t PACKET = 188;
constexpr unsigned char SYNC = 0x47;
constexpr int64_t CLOCK = 90000;  // time stamp ticks per second
// A stream whose open PES packet began this much stream time away from the
// latest one to begin has gone quiet, or the time stamps jumped.
constexpr int64_t QUIET = 3 * CLOCK;
// So has one without a packet among this many bytes (a stream that ended
// where the time stamps go on alike).
constexpr uint64_t QUIET_BYTES = 8192 * PACKET;
constexpr int64_t WRAP = int64_t{1} << 33;
constexpr int PAT_PID = 0;
constexpr size_t MAX_MAPS = 8;  // program map tables kept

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

int64_t ticks(double seconds) { return static_cast<int64_t>(seconds * CLOCK); }

// The program map packet ids a program association section lists
// (`s`: the section from its table id, `n` bytes of it in this packet).
std::vector<int> map_pids_of(const unsigned char* s, size_t n) {
    std::vector<int> out;
    if (n < 8 || s[0] != 0x00) return out;
    const size_t length = ((s[1] & 0x0F) << 8) | s[2];  // after these 3 bytes, with the 4-byte CRC
    const size_t end = std::min(n, 3 + length) - 4;
    for (size_t i = 8; i + 4 <= end; i += 4) {
        const int program = (s[i] << 8) | s[i + 1];
        if (program != 0) out.push_back(((s[i + 2] & 0x1F) << 8) | s[i + 3]);
    }
    return out;
}

}  // namespace

uint64_t TsFollower::add(const char* data, size_t n) {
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

void TsFollower::mark(uint64_t at) {
    mark_ = at;
    part_first_.reset();
    late_at_.reset();
    takeover_.reset();
}

std::string TsFollower::tables() const {
    std::vector<const Table*> order;
    for (const Table& t : tables_) order.push_back(&t);
    std::sort(order.begin(), order.end(), [](const Table* a, const Table* b) { return a->at < b->at; });
    std::string out;
    for (const Table* t : order) out += t->packet;
    return out;
}

void TsFollower::take_packet(const unsigned char* p, uint64_t at) {
    if (p[0] != SYNC) {
        following_ = false;
        open_.clear();
        takeover_.reset();
        return;
    }
    const bool unit_start = (p[1] & 0x40) != 0;
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    const int control = (p[3] >> 4) & 3;
    auto it = std::find_if(open_.begin(), open_.end(), [&](const Open& o) { return o.pid == pid; });
    if (it != open_.end()) it->seen = at;
    if (!unit_start || !(control & 1)) return;
    size_t payload = 4;
    const bool adaptation = (control & 2) != 0;
    if (adaptation) payload += 1 + size_t{p[4]};
    if (payload >= PACKET) return;
    const bool key = adaptation && p[4] > 0 && (p[5] & 0x40);  // random access indicator

    if (pid == PAT_PID || std::find(map_pids_.begin(), map_pids_.end(), pid) != map_pids_.end()) {
        const size_t section = payload + 1 + size_t{p[payload]};  // after the pointer field
        if (section >= PACKET) return;
        if (pid == PAT_PID) {
            std::vector<int> maps = map_pids_of(p + section, PACKET - section);
            if (maps.size() > MAX_MAPS) maps.resize(MAX_MAPS);
            if (!maps.empty()) map_pids_ = std::move(maps);
        }
        auto t = std::find_if(tables_.begin(), tables_.end(), [&](const Table& x) { return x.pid == pid; });
        if (t == tables_.end()) t = tables_.insert(tables_.end(), Table{pid, 0, {}});
        t->at = at;
        t->packet.assign(reinterpret_cast<const char*>(p), PACKET);
        tables_.erase(std::remove_if(tables_.begin(), tables_.end(),
                                     [&](const Table& x) {
                                         return x.pid != PAT_PID && std::find(map_pids_.begin(), map_pids_.end(),
                                                                              x.pid) == map_pids_.end();
                                     }),
                      tables_.end());
        return;
    }

    // A PES header with its time stamp: start code, stream id, length,
    // two flag bytes, header length, then the PTS.
    if (payload + 14 > PACKET) return;
    const unsigned char* h = p + payload;
    if (h[0] != 0 || h[1] != 0 || h[2] != 1) return;  // a table, not a PES packet
    const bool picture = h[3] >= 0xE0 && h[3] <= 0xEF;
    const bool sound = (h[3] >= 0xC0 && h[3] <= 0xDF) || h[3] == 0xBD;  // 0xBD: AC-3 and the like
    if (!(picture || sound) || (h[6] & 0xC0) != 0x80 || !(h[7] & 0x80)) return;  // no time stamp: not followed
    const int64_t pts = read_pts(h + 9);
    latest_pts_ = pts;
    if (it == open_.end()) {
        open_.push_back({pid, at, at, pts});
    } else {
        it->start = at;
        it->pts = pts;
    }
    if (at >= mark_) follow_part(picture, key, pts, at);
}

void TsFollower::follow_part(bool picture, bool key, int64_t pts, uint64_t at) {
    if (!part_first_) part_first_ = pts;
    bool& had = picture ? had_picture_ : had_sound_;
    if (!had) {
        had = true;
        if (!late_at_ && !takeover_ && pts_diff(pts, *part_first_) > ticks(LATE_STREAM)) late_at_ = pts;
    }
    if (!late_at_ || takeover_ || !picture) return;
    if (key || pts_diff(pts, *late_at_) > ticks(KEY_WAIT)) takeover_ = at;
}

uint64_t TsFollower::whole_end() const {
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
