#pragma once
// The speech models on disk: the published sizes, the program's model folder,
// the verified download of a size, its CPU (q8_0) form made once, and where
// the voice-activity model is found.
#include <filesystem>
#include <string>
#include <vector>

namespace varnick {
namespace speech {

// The published sizes ("tiny", "tiny.en", "base", ..., "large-v3-turbo").
const std::vector<std::string>& known_models();
bool is_known_model(const std::string& name);
// Throws `Unknown speech model "NAME" (known: ...)` unless `name` is a
// published size. A name that passes is safe in a file name and an address.
void check_model_name(const std::string& name);
// SHA-1 of the published ggml file of a size, as whisper.cpp's model list
// gives it.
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

// The voice-activity model (Silero, ggml form): set_vad_model() when given,
// else "ggml-silero-vad.bin" in the model folder, else in the folder
// "models" beside the program (the build makes it there). Checked before use;
// throws when none is there or it is damaged.
std::filesystem::path vad_model();
void set_vad_model(const std::filesystem::path& path);

}  // namespace speech
}  // namespace varnick
