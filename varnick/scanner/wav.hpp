#pragma once
// Streaming reader of the scan's "audio.wav" (16-bit PCM, as FFmpeg writes
// it for "-ac 1 -ar 16000") and the per-second loudness measured from it.
// Memory does not grow with the file's length: the samples pass through one
// block at a time.
#include <cstdint>
#include <filesystem>

#include "varnick/platform/stop_signal.hpp"
#include "varnick/scanner/signals.hpp"
#include "varnick/util/wav.hpp"

namespace varnick {

class WavReader {
public:
    // Opens the file and walks its chunks up to "data". Throws
    // std::runtime_error with a readable text when the file cannot be opened,
    // is not a RIFF/WAVE file, has no "fmt " before its "data", or is not
    // 16-bit PCM (looked at in each "fmt " chunk, before any data). The
    // channel count and the rate are not looked at: every 16-bit value of the
    // data is one sample.
    explicit WavReader(const std::filesystem::path& path);

    // Reads up to `max` samples into `out`; 0 at the end of the data. A data
    // chunk that claims more bytes than the file holds ends where the file
    // ends; a last odd byte is no sample.
    size_t read(int16_t* out, size_t max);

    uint16_t channels() const { return wav_.format().channels; }
    uint32_t rate() const { return wav_.format().rate; }

private:
    WavFile wav_;
};

// Per-second loudness of a section's audio.
struct Loudness {
    Signal loud;          // dBFS of each whole second; a last partial second is left out
    uint64_t samples = 0; // every sample read
    size_t secs() const { return loud.size(); }
};

// Reads the WAV in blocks; each whole second of `rate` samples (each the
// 16-bit value / 32768) gives 20 * log10(RMS + 1e-7). Throws Stopped, before
// a block, once `stop` is set.
Loudness measure_loudness(const std::filesystem::path& wav, int rate = 16000, const StopSignal* stop = nullptr);

}  // namespace varnick
