#pragma once
// Bytes of RIFF/WAVE files for tests of the WAV readers, built chunk by chunk
// so that a test can leave one out, reorder them or lie about a size.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace varnick::test {

inline void put16(std::string& b, uint16_t v) {
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>(v >> 8);
}

inline void put32(std::string& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A chunk: its id, the size (the body's length unless `claimed` is given),
// the body and a pad byte after an odd body.
inline std::string wav_chunk(const char* id, const std::string& body, int64_t claimed = -1) {
    std::string c(id, 4);
    put32(c, claimed >= 0 ? static_cast<uint32_t>(claimed) : static_cast<uint32_t>(body.size()));
    c += body;
    if (body.size() % 2) c += '\0';
    return c;
}

// The body of a "fmt " chunk; `sub_format` above 0 writes the 40-byte
// extensible form (tag 0xFFFE) with that tag as its sub-format.
inline std::string wav_fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t sub_format = 0) {
    std::string f;
    put16(f, sub_format ? 0xFFFE : format);
    put16(f, channels);
    put32(f, rate);
    put32(f, rate * channels * bits / 8);
    put16(f, static_cast<uint16_t>(channels * bits / 8));
    put16(f, bits);
    if (sub_format) {
        put16(f, 22);    // size of the extension
        put16(f, bits);  // valid bits
        put32(f, 0);     // channel mask
        put16(f, sub_format);
        f += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);  // rest of the GUID
    }
    return f;
}

// A whole file around the chunks.
inline std::string wav_riff(const std::string& chunks) {
    std::string out = "RIFF";
    put32(out, static_cast<uint32_t>(4 + chunks.size()));
    return out + "WAVE" + chunks;
}

inline std::string pcm16_data(const std::vector<int16_t>& samples) {
    std::string d;
    for (int16_t s : samples) put16(d, static_cast<uint16_t>(s));
    return d;
}

inline std::string float32_data(const std::vector<float>& samples) {
    std::string d;
    for (float s : samples) {
        uint32_t u = 0;
        std::memcpy(&u, &s, 4);
        put32(d, u);
    }
    return d;
}

}  // namespace varnick::test
