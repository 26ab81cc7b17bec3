/*
 * Reads a WAV file as a stream. The constructor walks the chunks, keeps the format it meets and
 * stops with the stream on the first byte of the audio data; from then on read() takes whole items
 * and counts down left_. Both rely on the stream's position, so nothing else may move it in
 * between.
 */
#include "varnick/util/wav.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace varnick {

namespace {

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

WavFile::WavFile(const std::filesystem::path& path, const FormatCheck& check) : path_(path.string()) {
    in_.open(path, std::ios::binary);
    if (!in_) throw std::runtime_error("Cannot open the audio file " + path_);
    unsigned char riff[12];
    if (!in_.read(reinterpret_cast<char*>(riff), 12) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0)
        throw error("is not a WAV file");
    bool have_fmt = false;
    while (true) {
        unsigned char head[8];
        if (!in_.read(reinterpret_cast<char*>(head), 8)) throw error("has no audio data");
        const uint32_t size = le32(head + 4);
        if (std::memcmp(head, "fmt ", 4) == 0) {
            if (size < 16) throw error("has a bad format block");
            std::vector<unsigned char> f(size);
            if (!in_.read(reinterpret_cast<char*>(f.data()), size)) throw error("has a bad format block");
            format_.tag = le16(f.data());
            format_.channels = le16(f.data() + 2);
            format_.rate = le32(f.data() + 4);
            format_.bits = le16(f.data() + 14);
            // The extensible form keeps the real tag in the first two bytes of its sub-format, at
            // offset 24, hence the need for 26 bytes.
            if (format_.tag == 0xFFFE && size >= 26) format_.tag = le16(f.data() + 24);  // the sub-format's tag
            if (check) {
                const std::string why = check(format_);
                if (!why.empty()) throw error(why);
            }
            have_fmt = true;
            // Chunks start at even offsets, so an odd size is followed by one pad byte that the
            // size does not count.
            if (size % 2) in_.ignore(1);
            continue;
        }
        if (std::memcmp(head, "data", 4) == 0) {
            if (!have_fmt) throw error("has no format block");
            left_ = size;
            return;
        }
        // The size is widened before the pad byte is added, so the largest 32-bit size cannot wrap
        // to 0.
        in_.seekg(static_cast<std::streamoff>(size) + (size % 2), std::ios::cur);
        if (!in_) throw error("has no audio data");
    }
}

size_t WavFile::read(void* out, size_t size, size_t count) {
    if (size == 0) return 0;
    // Dividing first rounds down to whole items: with 10 bytes left, size 4 and count 100 it asks
    // for 8, and the next call, with 2 left, gives 0.
    const uint64_t want = std::min<uint64_t>(left_ / size, count) * size;
    if (want == 0) return 0;
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(want));
    const auto got = static_cast<uint64_t>(in_.gcount());
    if (got < want) {
        left_ = 0;  // the file ended before the size its header gives
    } else {
        left_ -= got;
    }
    return static_cast<size_t>(got / size);
}

std::runtime_error WavFile::error(const std::string& why) const {
    return std::runtime_error("The audio file " + path_ + " " + why);
}

}  // namespace varnick
