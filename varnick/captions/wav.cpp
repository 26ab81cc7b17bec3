#include "varnick/captions/wav.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace varnick {
namespace speech {

std::vector<float> read_wav_16k(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open the audio file " + path);
    auto fail = [&](const std::string& why) -> std::runtime_error {
        return std::runtime_error("The audio file " + path + " " + why);
    };
    char riff[12];
    if (!in.read(riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
        throw fail("is not a WAV file");
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    bool have_fmt = false;
    while (true) {
        char id[4];
        uint32_t size = 0;
        if (!in.read(id, 4) || !in.read(reinterpret_cast<char*>(&size), 4)) throw fail("has no audio data");
        if (std::memcmp(id, "fmt ", 4) == 0) {
            if (size < 16) throw fail("has a bad format block");
            std::vector<char> f(size);
            if (!in.read(f.data(), size)) throw fail("has a bad format block");
            std::memcpy(&format, f.data(), 2);
            std::memcpy(&channels, f.data() + 2, 2);
            std::memcpy(&rate, f.data() + 4, 4);
            std::memcpy(&bits, f.data() + 14, 2);
            if (format == 0xFFFE && size >= 26) std::memcpy(&format, f.data() + 24, 2);  // sub-format
            have_fmt = true;
            if (size % 2) in.ignore(1);
            continue;
        }
        if (std::memcmp(id, "data", 4) == 0) {
            if (!have_fmt) throw fail("has no format block");
            if (!((format == 1 && bits == 16) || (format == 3 && bits == 32)))
                throw fail("is not 16-bit PCM or 32-bit float audio");
            if (rate != 16000) throw fail("is not sampled at 16000 Hz");
            if (channels < 1) throw fail("has no channels");
            const size_t frame = static_cast<size_t>(channels) * (bits / 8);
            std::vector<char> data;
            data.resize(size);
            in.read(data.data(), size);
            data.resize(static_cast<size_t>(in.gcount()));  // a short last chunk is kept
            const size_t frames = data.size() / frame;
            std::vector<float> out(frames);
            for (size_t i = 0; i < frames; ++i) {
                float sum = 0;
                for (size_t c = 0; c < channels; ++c) {
                    const char* p = data.data() + i * frame + c * (bits / 8);
                    if (bits == 16) {
                        int16_t v;
                        std::memcpy(&v, p, 2);
                        sum += static_cast<float>(v) / 32768.0f;
                    } else {
                        float v;
                        std::memcpy(&v, p, 4);
                        sum += v;
                    }
                }
                out[i] = sum / static_cast<float>(channels);
            }
            return out;
        }
        in.seekg(static_cast<std::streamoff>(size + (size % 2)), std::ios::cur);
        if (!in) throw fail("has no audio data");
    }
}

}  // namespace speech
}  // namespace varnick
