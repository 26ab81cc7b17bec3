#pragma once
// Where a live MPEG-TS byte stream can end with every picture and every run
// of sound frames whole. A PES packet (one picture, or a few sound frames)
// spans many 188-byte transport packets, interleaved with those of the other
// streams; cut at an arbitrary byte, the last of them is torn and a decoder
// reports it broken. A PES packet is known whole once the next one of its
// stream has begun, so the stream is whole up to the earliest start among
// the PES packets still open.
//
// A stream that has gone quiet (its open PES packet began more than a few
// seconds of stream time away from the one that began last, or none of its
// packets came for a long stretch) holds nothing back: sound that
// drops out does not keep the picture waiting. Bytes that are no transport
// stream (no sync byte where one belongs) are followed no further: they are
// whole as they come.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnick {

class TsWholeEnd {
public:
    // Takes the stream's next `n` bytes, split anywhere. Returns how many
    // bytes from the stream's start end whole (never fewer than it returned
    // before).
    uint64_t add(const char* data, size_t n);

private:
    struct Open {
        int pid = 0;
        uint64_t start = 0;  // offset of the packet that began its PES packet
        uint64_t seen = 0;   // offset of its latest packet
        int64_t pts = 0;     // its PES packet's time stamp (90 kHz)
    };
    void take_packet(const unsigned char* p, uint64_t at);
    uint64_t whole_end() const;

    uint64_t received_ = 0;
    uint64_t told_ = 0;  // the largest end returned
    unsigned char packet_[188] = {};
    size_t fill_ = 0;
    bool following_ = true;
    std::vector<Open> open_;  // one per stream with time stamps
    int64_t latest_pts_ = 0;  // of the PES packet that began last
};

}  // namespace varnick
