#pragma once
// Speech recognition: a 16 kHz mono WAV file becomes a transcript of
// word-timed captions. One recognition at a time in the whole process; models
// are loaded once per name and device and kept; a GPU that fails is given up
// for the rest of the process.
#include <cstdint>
#include <filesystem>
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
// any other recognition in the process to end first. Throws on failure.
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

// ---- The real engine's files --------------------------------------------------

// The published sizes ("tiny", "tiny.en", "base", ..., "large-v3-turbo").
const std::vector<std::string>& known_models();
bool is_known_model(const std::string& name);
// SHA-1 of the published ggml file of a size, as whisper.cpp's list gives it.
std::string published_sha1(const std::string& name);

// Lower-case hexadecimal SHA-1 of a file's content.
std::string sha1_file(const std::filesystem::path& path);

// The program's model folder: $XDG_CACHE_HOME/lumaret/whisper, else
// ~/.cache/lumaret/whisper. set_model_dir() overrides it (tests).
std::filesystem::path model_dir();
void set_model_dir(const std::filesystem::path& dir);

// The published float16 file of a size in the model folder, downloaded from
// the model hub (endpoint "model_hub") the first time: to a temporary file,
// checked against `sha1` (empty: the published value), then renamed. Throws
// with a clear message; a failed download leaves nothing behind.
std::filesystem::path fetch_model(const std::string& name, const std::string& sha1 = "");

// The int8 (q8_0) form of a size, made once from the verified float16 file
// and kept in the model folder.
std::filesystem::path cpu_model(const std::string& name);

// Writes the q8_0 form of the ggml Whisper model `in` to `out`. Throws.
void quantize_model(const std::filesystem::path& in, const std::filesystem::path& out);

// Checks that a file is a complete ggml Whisper model this engine can load
// (header, sizes, tensor list up to the exact end of the file); throws a
// clear error naming the file otherwise.
void check_model_file(const std::filesystem::path& path);

// The voice-activity model (Silero, ggml form): set_vad_model() when given,
// else "ggml-silero-vad.bin" in the model folder, else in the folder
// "models" beside the program (the build makes it there). Checked before use;
// throws when none is there or it is damaged.
std::filesystem::path vad_model();
void set_vad_model(const std::filesystem::path& path);
void check_vad_file(const std::filesystem::path& path);

// Samples of a 16-bit PCM (or 32-bit float) WAV file at 16000 Hz, channels
// mixed down to one. Throws std::runtime_error for anything else.
std::vector<float> read_wav_16k(const std::string& path);

// Speech spans (seconds) that the voice-activity filter finds in a WAV file.
std::vector<std::pair<double, double>> speech_spans(const std::string& wav_path);

// The engine built on the recognition library. `threads` 0: a default.
std::shared_ptr<SpeechEngine> make_whisper_engine(int threads = 0);

// Loads a model file for the real engine (benchmarks, tests): checked first,
// then handed to the library; `gpu` asks for the CUDA back-end.
std::shared_ptr<Model> load_model_file(const std::filesystem::path& path, bool gpu);

}  // namespace speech
}  // namespace varnick
