#pragma once
// The speech engine built on whisper.cpp: the real SpeechEngine, loading a
// model file, and the voice-activity filter on its own.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "varnick/captions/speech.hpp"

namespace varnick {
namespace speech {

// The engine built on the recognition library. `threads` 0: a default. Its
// models come from the model cache: "cuda" loads the float16 file, "cpu"
// the q8_0 form. A failed run throws SpeechRuntimeError.
std::shared_ptr<SpeechEngine> make_whisper_engine(int threads = 0);

// Loads a model file for the real engine (benchmarks, tests): checked first,
// then handed to the library; `gpu` asks for the CUDA back-end.
std::shared_ptr<Model> load_model_file(const std::filesystem::path& path, bool gpu);

// Speech spans (seconds) that the voice-activity filter finds in a WAV file.
std::vector<std::pair<double, double>> speech_spans(const std::string& wav_path);

}  // namespace speech
}  // namespace varnick
