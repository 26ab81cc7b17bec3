#pragma once
// Speech recognition: a 16 kHz mono WAV file becomes a transcript of
// word-timed captions. One recognition at a time in the whole process; models
// are loaded once per name and device and kept; a GPU that fails is given up
// for the rest of the process.
//
// This header holds the recognition around an engine and the engine's
// boundary. The real engine is in whisper_engine.hpp, its model files in
// model_cache.hpp (download, CPU form, voice-activity model), model_file.hpp
// (checks), quantize.hpp, and its audio input in wav.hpp.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "varnick/json.hpp"

namespace varnick {

// {"w": text, "s": start, "e": end}: seconds from the start of the audio,
// rounded to two decimals (half to even).
using CaptionWord = Json;
// {"language": code, "words": [CaptionWord, ...]}
using Transcript = Json;
// Share of the audio done, 0 to 1; called on the caller's thread.
using ProgressFn = std::function<void(double)>;

// Transcribes `wav_path` with the Whisper model of size `model_name`
// ("tiny", "base", "small", ...), in `language` ("auto": detected). Waits for
// any other recognition in the process to end first. Throws on failure; a
// name that is not a published size fails at once, before any device is
// tried.
Transcript transcribe(const std::string& wav_path, const std::string& model_name = "small",
                      const std::string& language = "auto", const ProgressFn& progress = {});

namespace speech {

// The engine's run-time failure: running a model failed (its compute back
// end, the GPU). The one class of failure that is retried on the CPU.
struct SpeechRuntimeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the engine reports of a run.
struct EngineInfo {
    std::string language;  // language of the run (the detected one with auto)
    double duration = 0;   // seconds of audio
};
struct EngineWord {
    std::string text;  // as a rule with a leading blank
    double start = 0;
    double end = 0;
};
struct EngineSegment {
    double end = 0;
    std::optional<std::vector<EngineWord>> words;  // may be missing or empty
};
// Receives each segment as soon as the engine has it, with the run's
// information so far (the duration is known from the start).
using SegmentFn = std::function<void(const EngineInfo&, const EngineSegment&)>;

// A loaded model; what it holds is the engine's business.
class Model {
public:
    virtual ~Model() = default;
};

// The boundary with the recognition library.
class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;
    // Creates a model from a size name on `device` ("cuda" or "cpu") with
    // `compute_type` ("float16" or "int8"); fetches it the first time.
    virtual std::shared_ptr<Model> create_model(const std::string& name, const std::string& device,
                                                const std::string& compute_type) = 0;
    // Runs recognition with word times, the voice-activity filter and beam
    // size 3; `language` none means automatic detection. Segments are handed
    // to `on_segment` in order while the run goes on; a failure can come at
    // any of them. Returns the run's final information.
    virtual EngineInfo run(Model& model, const std::string& wav_path, const std::optional<std::string>& language,
                           const SegmentFn& on_segment) = 0;
};

// The engine the next first load creates (tests pass a scripted one); an
// empty pointer brings back the real engine. Also clears the model cache and
// the GPU flag. Not for use while a recognition runs.
void set_engine_factory(std::function<std::shared_ptr<SpeechEngine>()> factory);
// The GPU flag (tests).
bool gpu_broken();

}  // namespace speech
}  // namespace varnick
