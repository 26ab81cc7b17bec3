#pragma once
// Reading the audio that speech recognition takes.
#include <string>
#include <vector>

namespace varnick {
namespace speech {

// Samples of a 16-bit PCM (or 32-bit float) WAV file at 16000 Hz, channels
// mixed down to one. Throws std::runtime_error for anything else.
std::vector<float> read_wav_16k(const std::string& path);

}  // namespace speech
}  // namespace varnick
