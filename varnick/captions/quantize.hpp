#pragma once
// Quantising: the int8 (q8_0) form of a float16 Whisper model, which the CPU
// runs.
#include <filesystem>

namespace varnick {
namespace speech {

// Writes the q8_0 form of the ggml Whisper model `in` to `out`: the header
// with its weight type changed, every two-dimensional tensor in q8_0 but the
// convolution biases and positional embeddings, everything else as it was.
// Throws a clear error when `in` is not a model this program
// loads or `out` cannot be written; `out` may then hold a partial file.
void quantize_model(const std::filesystem::path& in, const std::filesystem::path& out);

}  // namespace speech
}  // namespace varnick
