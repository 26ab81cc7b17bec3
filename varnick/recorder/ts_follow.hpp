#pragma once
// What the recorder follows of a live MPEG-TS byte stream on its way to the
// segmenter: where it can end whole, and where a picture or sound that came
// late begins.
//
// Whole ends. A PES packet (one picture, or a few sound frames) spans many
// 188-byte transport packets, interleaved with those of the other streams;
// cut at an arbitrary byte, the last of them is torn and a decoder reports it
// broken. A PES packet is known whole once the next one of its stream has
// begun, so the stream is whole up to the earliest start among the PES
// packets still open. A stream that has gone quiet (its open PES packet
// began more than a few seconds of stream time away from the one that began
// last, or none of its packets came for a long stretch) holds nothing back:
// sound that drops out does not keep the picture waiting.
//
// Late streams. The segmenter takes the picture and the sound it finds in
// its first seconds; one that first comes later would be left out for good.
// From a mark (the segmenter's start), the follower tells when a picture or
// sound that had not come in the first LATE_STREAM seconds of stream time
// comes, and then where the next key picture begins: there a new segmenter
// can take over, given the latest program tables first.
//
// Bytes that are no transport stream (no sync byte where one belongs) are
// followed no further: they are whole as they come, and nothing is late.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnick {

class TsFollower {
public:
    // Stream seconds from the mark within which a picture or sound must come
    // to count as there from the start.
    static constexpr double LATE_STREAM = 5.0;
    // Without a key picture marked as one this long after the late stream
    // came, the next picture's start is taken.
    static constexpr double KEY_WAIT = 10.0;

    // Takes the stream's next `n` bytes, split anywhere. Returns how many
    // bytes from the stream's start end whole (never fewer than it returned
    // before).
    uint64_t add(const char* data, size_t n);

    // The offset (from the stream's start) where a new segmenter should take
    // over, once a stream came late after the mark: the start of the first
    // key picture since. Nothing before.
    std::optional<uint64_t> takeover() const { return takeover_; }
    // A new part starts at the takeover (or at `at`): what comes from there
    // is looked at afresh.
    void mark(uint64_t at);
    // Whether a picture, a sound has come so far.
    bool had_picture() const { return had_picture_; }
    bool had_sound() const { return had_sound_; }
    // The latest program association and program map packets, in stream
    // order: a decoder given them first knows the streams at once.
    std::string tables() const;

private:
    struct Open {
        int pid = 0;
        uint64_t start = 0;  // offset of the packet that began its PES packet
        uint64_t seen = 0;   // offset of its latest packet
        int64_t pts = 0;     // its PES packet's time stamp (90 kHz)
    };
    struct Table {
        int pid = 0;
        uint64_t at = 0;
        std::string packet;
    };
    void take_packet(const unsigned char* p, uint64_t at);
    void follow_part(bool picture, bool key, int64_t pts, uint64_t at);
    uint64_t whole_end() const;

    uint64_t received_ = 0;
    uint64_t told_ = 0;  // the largest end returned
    unsigned char packet_[188] = {};
    size_t fill_ = 0;
    bool following_ = true;
    std::vector<Open> open_;  // one per stream with time stamps
    int64_t latest_pts_ = 0;  // of the PES packet that began last
    std::vector<int> map_pids_;  // program map packet ids, from the association table
    std::vector<Table> tables_;

    // The part since the mark.
    uint64_t mark_ = 0;
    std::optional<int64_t> part_first_;  // time stamp of its first PES packet
    bool had_picture_ = false, had_sound_ = false;
    std::optional<int64_t> late_at_;  // when a late stream came
    std::optional<uint64_t> takeover_;
};

}  // namespace varnick
