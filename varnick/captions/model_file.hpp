#pragma once
// The ggml model files the speech engine loads, read in one place: checked
// before they reach the library (which may end the process on a damaged
// file), and read and written again when a model is quantised.
//
// A Whisper model file: the magic "ggml"; eleven 32-bit header values; the
// mel filters (n_mel, n_fft, then n_mel * n_fft floats); the vocabulary (a
// count, then texts each after its byte length); then tensors up to the end
// of the file, each a tensor head followed by its data. Little-endian.
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace varnick {
namespace speech {

// Checks that a file is a complete ggml Whisper model this engine can load
// (header, sizes, tensor list up to the exact end of the file); throws a
// clear error naming the file otherwise.
void check_model_file(const std::filesystem::path& path);

// The same for the voice-activity model (Silero, ggml form).
void check_vad_file(const std::filesystem::path& path);

// ---- The reader, shared with quantising ------------------------------------------------

// Reads a model file piece by piece, every read checked against the file's
// size. Failures throw "Speech model file PATH ...".
class ModelReader {
public:
    explicit ModelReader(const std::filesystem::path& path);
    bool at_end() const { return pos_ == size_; }
    void read(void* out, uint64_t n);
    int32_t i32();
    void skip(uint64_t n);
    [[noreturn]] void fail(const std::string& why) const;

private:
    void need(uint64_t n) const;

    std::filesystem::path path_;
    std::ifstream in_;
    uint64_t size_ = 0;
    uint64_t pos_ = 0;
};

// Everything of a Whisper model file before its first tensor.
struct ModelHeader {
    // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
    // n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype
    std::array<int32_t, 11> hparams{};
    int32_t n_mel = 0;
    int32_t n_fft = 0;
    std::vector<float> mel_filters;  // n_mel * n_fft
    std::vector<std::string> vocabulary;

    int32_t audio_layers() const { return hparams[4]; }
    int32_t text_layers() const { return hparams[8]; }
    int32_t& ftype() { return hparams[10]; }
};

// Reads the header and checks it: sizes in range, a weight type this program
// uses (float16 or q8_0), a vocabulary that holds the lone blank. Leaves `r`
// at the first tensor.
ModelHeader read_header(ModelReader& r);
void write_header(std::ostream& out, const ModelHeader& h);

// What comes before a tensor's data.
struct TensorHead {
    int32_t n_dims = 0;
    int32_t ttype = 0;                 // ggml_type: F32, F16 or Q8_0
    int32_t ne[4] = {1, 1, 1, 1};      // ne[0] varies fastest
    std::string name;
    int64_t nelements = 1;             // not in the file: the product of ne
    uint64_t nbytes = 0;               // not in the file: the size of the data
};

// Reads and checks one tensor head; `r` is then at the tensor's data.
TensorHead read_tensor_head(ModelReader& r);
// Writes the fields that are in the file.
void write_tensor_head(std::ostream& out, const TensorHead& t);

}  // namespace speech
}  // namespace varnick
