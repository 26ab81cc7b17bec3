#include "varnick/scanner/wav.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

#include "varnick/scanner/scoring.hpp"

namespace fs = std::filesystem;

namespace varnick {

namespace {

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

WavReader::WavReader(const fs::path& path) : path_(path) {
    in_.open(path, std::ios::binary);
    if (!in_) throw std::runtime_error("Cannot open the audio file " + path.string());
    auto fail = [&](const std::string& why) { return std::runtime_error("The audio file " + path.string() + " " + why); };
    unsigned char riff[12];
    if (!in_.read(reinterpret_cast<char*>(riff), 12) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0)
        throw fail("is not a WAV file");
    bool have_fmt = false;
    while (true) {
        unsigned char head[8];
        if (!in_.read(reinterpret_cast<char*>(head), 8)) throw fail("has no audio data");
        const uint32_t size = le32(head + 4);
        if (std::memcmp(head, "fmt ", 4) == 0) {
            if (size < 16) throw fail("has a bad format block");
            std::vector<unsigned char> f(size);
            if (!in_.read(reinterpret_cast<char*>(f.data()), size)) throw fail("has a bad format block");
            uint16_t format = le16(f.data());
            channels_ = le16(f.data() + 2);
            rate_ = le32(f.data() + 4);
            const uint16_t bits = le16(f.data() + 14);
            if (format == 0xFFFE && size >= 26) format = le16(f.data() + 24);  // the sub-format's tag
            if (format != 1 || bits != 16) throw fail("is not 16-bit PCM audio");
            have_fmt = true;
            if (size % 2) in_.ignore(1);
            continue;
        }
        if (std::memcmp(head, "data", 4) == 0) {
            if (!have_fmt) throw fail("has no format block");
            left_ = size;
            return;
        }
        in_.seekg(static_cast<std::streamoff>(size) + (size % 2), std::ios::cur);
        if (!in_) throw fail("has no audio data");
    }
}

size_t WavReader::read(int16_t* out, size_t max) {
    uint64_t want = std::min<uint64_t>(left_ / 2, max) * 2;
    if (want == 0) return 0;
    in_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(want));
    const auto got = static_cast<uint64_t>(in_.gcount());
    const size_t n = static_cast<size_t>(got / 2);
    if (got < want) {
        left_ = 0;  // the file ended before the size its header gives
    } else {
        left_ -= got;
    }
    if constexpr (std::endian::native != std::endian::little) {
        for (size_t i = 0; i < n; ++i) {
            auto u = static_cast<uint16_t>(out[i]);
            out[i] = static_cast<int16_t>((u >> 8) | (u << 8));
        }
    }
    return n;
}

Loudness measure_loudness(const fs::path& wav, int rate) {
    if (rate <= 0) throw std::invalid_argument("a sample rate must be above 0");
    WavReader reader(wav);
    Loudness result;
    constexpr size_t BLOCK = 1 << 16;
    std::vector<int16_t> block(BLOCK);
    const auto per_second = static_cast<uint64_t>(rate);
    double sum = 0.0;       // squares of the current second so far
    uint64_t in_second = 0; // samples of the current second so far
    while (size_t n = reader.read(block.data(), BLOCK)) {
        result.samples += n;
        size_t i = 0;
        while (i < n) {
            // The samples of this block that belong to the current second.
            const size_t run = static_cast<size_t>(std::min<uint64_t>(n - i, per_second - in_second));
            double part = 0.0;
            for (size_t j = i; j < i + run; ++j) {
                const double v = static_cast<double>(static_cast<float>(block[j]) / 32768.0f);
                part += v * v;
            }
            sum += part;
            in_second += run;
            i += run;
            if (in_second == per_second) {
                result.loud.push_back(loudness_db(sum / static_cast<double>(per_second)));
                sum = 0.0;
                in_second = 0;
            }
        }
    }
    return result;
}

}  // namespace varnick
