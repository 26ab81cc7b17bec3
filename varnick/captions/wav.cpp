/*
 * Turns a WAV file into the mono float samples the recognizer takes. The format is checked before
 * any audio is read, then the data is read block by block and each frame's channels are averaged
 * into one sample.
 */
#include "varnick/captions/wav.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "varnick/util/wav.hpp"

namespace varnick {
namespace speech {

std::vector<float> read_wav_16k(const std::string& path) {
    WavFile wav(path);
    const WavFormat& f = wav.format();
    if (!f.pcm16() && !f.float32()) throw wav.error("is not 16-bit PCM or 32-bit float audio");
    if (f.rate != 16000) throw wav.error("is not sampled at 16000 Hz");
    if (f.channels < 1) throw wav.error("has no channels");
    const size_t channels = f.channels, width = f.bits / 8u, frame = channels * width;
    std::vector<float> out;
    std::error_code ec;
    const uint64_t file_size = std::filesystem::file_size(path, ec);
    // The header's count is capped by the size on disk, so a wrong length cannot reserve more than
    // the file could hold. If the size cannot be read, nothing is reserved and the vector grows as
    // needed.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(wav.left(), ec ? 0 : file_size) / frame));
    const size_t frames_per_block = std::max<size_t>(1, (size_t{1} << 18) / frame);
    std::vector<char> block(frames_per_block * frame);
    while (size_t frames = wav.read(block.data(), frame, frames_per_block)) {
        for (size_t i = 0; i < frames; ++i) {
            float sum = 0;
            for (size_t c = 0; c < channels; ++c) {
                const char* p = block.data() + i * frame + c * width;
                if (width == 2) {
                    int16_t v;
                    std::memcpy(&v, p, 2);
                    // Scales to -1 up to just under 1: -32768 gives -1.0 and 16384 gives 0.5.
                    sum += static_cast<float>(v) / 32768.0f;
                } else {
                    float v;
                    std::memcpy(&v, p, 4);
                    sum += v;
                }
            }
            out.push_back(sum / static_cast<float>(channels));
        }
    }
    return out;
}

}  // namespace speech
}  // namespace varnick
