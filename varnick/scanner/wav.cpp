/*
 * Turns a 16-bit WAV into one loudness figure per second in a single pass. The reader delivers
 * samples in the machine's byte order; the measuring loop carries its sum and count across blocks,
 * so block edges never shift a second's bounds.
 */
#include "varnick/scanner/wav.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>
#include <vector>

#include "varnick/scanner/scoring.hpp"

namespace fs = std::filesystem;

namespace varnick {

WavReader::WavReader(const fs::path& path)
    : wav_(path, [](const WavFormat& f) { return f.pcm16() ? std::string() : "is not 16-bit PCM audio"; }) {}

size_t WavReader::read(int16_t* out, size_t max) {
    const size_t n = wav_.read(out, 2, max);
    // WAV samples are stored low byte first: on a big-endian machine the bytes 34 12 load as
    // 0x3412 and are swapped to 0x1234.
    if constexpr (std::endian::native != std::endian::little) {
        for (size_t i = 0; i < n; ++i) {
            auto u = static_cast<uint16_t>(out[i]);
            out[i] = static_cast<int16_t>((u >> 8) | (u << 8));
        }
    }
    return n;
}

Loudness measure_loudness(const fs::path& wav, int rate, const StopSignal* stop) {
    // With a rate of 0 every run would be empty and the inner loop would never advance.
    if (rate <= 0) throw std::invalid_argument("a sample rate must be above 0");
    throw_if_stopped(stop);
    WavReader reader(wav);
    Loudness result;
    constexpr size_t BLOCK = 1 << 16;
    std::vector<int16_t> block(BLOCK);
    const auto per_second = static_cast<uint64_t>(rate);
    double sum = 0.0;       // squares of the current second so far
    uint64_t in_second = 0; // samples of the current second so far
    while (size_t n = reader.read(block.data(), BLOCK)) {
        throw_if_stopped(stop);
        result.samples += n;
        size_t i = 0;
        // At rate 16000 a full block of 65536 gives four seconds and leaves 1536 samples, so the
        // next block's first run is at most 14464.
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
            // A run never crosses a second's end, so equality is enough.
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
