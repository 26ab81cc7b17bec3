/*
 * Parses ggml model files front to back and rejects those whose structure does not add up.
 * ModelReader tracks its position against the file size, and the header and tensor functions build
 * on its read() and skip(). Callers must keep the file's order: read_header() first, then for each
 * tensor read_tensor_head() followed by exactly nbytes of data, until at_end(). The two write
 * functions emit the same fields in the same order, so their output can be read back. The
 * whole-file checks skip over the weights and judge only the layout.
 */
#include "varnick/captions/model_file.hpp"

#include <ggml.h>

#include <stdexcept>

#include "varnick/captions/ggml_setup.hpp"

namespace fs = std::filesystem;

namespace varnick {
namespace speech {

// ---- ModelReader -----------------------------------------------------------------------

ModelReader::ModelReader(const fs::path& path) : path_(path), in_(path, std::ios::binary) {
    // The size is taken once, here; later bounds checks rely on it and do not notice a file that
    // grows or shrinks meanwhile.
    std::error_code ec;
    size_ = fs::file_size(path, ec);
    if (!in_ || ec) throw std::runtime_error("Speech model file " + path.string() + " cannot be read");
}

void ModelReader::read(void* out, uint64_t n) {
    need(n);
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    if (!in_) fail("cannot be read");
    pos_ += n;
}

// Takes the bytes in the machine's own order, which fits these little-endian files on a
// little-endian host.
int32_t ModelReader::i32() {
    int32_t v;
    read(&v, sizeof v);
    return v;
}

void ModelReader::skip(uint64_t n) {
    // Seeking a file stream past its end does not fail by itself, so this test is what catches
    // data that is cut short.
    need(n);
    in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    if (!in_) fail("cannot be read");
    pos_ += n;
}

void ModelReader::fail(const std::string& why) const {
    throw std::runtime_error("Speech model file " + path_.string() + " " + why);
}

void ModelReader::need(uint64_t n) const {
    // Since pos_ never passes size_, the subtraction cannot wrap, whereas pos_ + n could for a
    // huge n. With size 100 and position 90, a request for 20 fails because 20 > 10.
    if (n > size_ - pos_) fail("is incomplete or not a Whisper model");
}

// ---- Header and tensor heads -----------------------------------------------------------

namespace {

// Both bounds are included.
void check_range(const ModelReader& r, int64_t v, int64_t lo, int64_t hi) {
    if (v < lo || v > hi) r.fail("is not a Whisper model (bad header)");
}

void put(std::ostream& out, const void* p, size_t n) {
    out.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
}

void put_i32(std::ostream& out, int32_t v) { put(out, &v, sizeof v); }

}  // namespace

ModelHeader read_header(ModelReader& r) {
    uint32_t magic = 0;
    r.read(&magic, sizeof magic);
    if (magic != GGML_FILE_MAGIC) r.fail("is not a Whisper model (bad magic)");
    ModelHeader h;
    for (auto& x : h.hparams) x = r.i32();
    const int32_t n_vocab = h.hparams[0], audio_ctx = h.hparams[1], audio_state = h.hparams[2],
                  audio_head = h.hparams[3], audio_layer = h.hparams[4], text_ctx = h.hparams[5],
                  text_state = h.hparams[6], text_head = h.hparams[7], text_layer = h.hparams[8],
                  n_mels = h.hparams[9];
    check_range(r, n_vocab, 1, 1 << 20);
    check_range(r, audio_ctx, 1, 1 << 16);
    check_range(r, audio_state, 1, 1 << 16);
    check_range(r, audio_head, 1, 1024);
    check_range(r, audio_layer, 1, 1024);
    check_range(r, text_ctx, 1, 1 << 16);
    check_range(r, text_state, 1, 1 << 16);
    check_range(r, text_head, 1, 1024);
    check_range(r, text_layer, 1, 1024);
    check_range(r, n_mels, 1, 1024);
    // The decoder attends to the encoder's output, so both use one width, and each width must
    // split evenly among its heads. The range checks above have already ruled out a zero divisor.
    if (text_state != audio_state || audio_state % audio_head != 0 || text_state % text_head != 0)
        r.fail("is not a Whisper model (bad header)");
    // A quantised file stores version * factor + type here, so the remainder is the bare type:
    // 2007 % 1000 gives 7.
    const int32_t ftype = h.ftype() % GGML_QNT_VERSION_FACTOR;
    if (ftype != GGML_FTYPE_MOSTLY_F16 && ftype != GGML_FTYPE_MOSTLY_Q8_0)
        r.fail("has a weight type this program does not use");
    // Mel filters.
    h.n_mel = r.i32();
    h.n_fft = r.i32();
    // These limits also bound the allocation below: at most 1024 * 65536 = 67108864 floats, even
    // from a damaged header.
    check_range(r, h.n_mel, 1, 1024);
    check_range(r, h.n_fft, 1, 1 << 16);
    h.mel_filters.resize(static_cast<size_t>(h.n_mel) * static_cast<size_t>(h.n_fft));
    r.read(h.mel_filters.data(), h.mel_filters.size() * sizeof(float));
    // Vocabulary.
    const int32_t n_words = r.i32();
    // Fewer words than n_vocab are accepted, more are not.
    check_range(r, n_words, 0, n_vocab);
    h.vocabulary.reserve(static_cast<size_t>(n_words));
    bool has_blank = false;  // the decoder looks the lone blank up by its text
    for (int32_t i = 0; i < n_words; ++i) {
        uint32_t len = 0;
        r.read(&len, sizeof len);
        // Read as unsigned, so a negative length shows up as a huge one and fails here, before the
        // string is allocated. Length 0 is allowed.
        if (len > 1024) r.fail("is not a Whisper model (bad vocabulary)");
        std::string word(len, '\0');
        r.read(word.data(), len);
        if (word == " ") has_blank = true;
        h.vocabulary.push_back(std::move(word));
    }
    if (!has_blank) r.fail("is not a Whisper model (bad vocabulary)");
    return h;
}

// Must mirror read_header() field by field. Stream errors are not tested here; they stay set in
// `out` for the caller to check.
void write_header(std::ostream& out, const ModelHeader& h) {
    const uint32_t magic = GGML_FILE_MAGIC;
    put(out, &magic, sizeof magic);
    put(out, h.hparams.data(), sizeof h.hparams);
    put_i32(out, h.n_mel);
    put_i32(out, h.n_fft);
    put(out, h.mel_filters.data(), h.mel_filters.size() * sizeof(float));
    put_i32(out, static_cast<int32_t>(h.vocabulary.size()));
    for (const auto& word : h.vocabulary) {
        put_i32(out, static_cast<int32_t>(word.size()));
        put(out, word.data(), word.size());
    }
}

TensorHead read_tensor_head(ModelReader& r) {
    TensorHead t;
    t.n_dims = r.i32();
    const int32_t length = r.i32();
    t.ttype = r.i32();
    if (t.n_dims < 0 || t.n_dims > 4 || length < 1 || length > 512) r.fail("is not a Whisper model (bad tensor)");
    // Tested before the type goes to ggml's size functions below, which look it up in a table.
    if (t.ttype != GGML_TYPE_F32 && t.ttype != GGML_TYPE_F16 && t.ttype != GGML_TYPE_Q8_0)
        r.fail("is not a Whisper model (bad tensor type)");
    for (int i = 0; i < t.n_dims; ++i) {
        t.ne[i] = r.i32();
        if (t.ne[i] < 1 || t.ne[i] > (1 << 24)) r.fail("is not a Whisper model (bad tensor shape)");
        t.nelements *= t.ne[i];
        // Tested after each factor, so the 64-bit product cannot overflow: it is below 2^31 before
        // a multiplication by at most 2^24, giving less than 2^55.
        if (t.nelements > INT32_MAX) r.fail("is not a Whisper model (bad tensor shape)");
    }
    t.name.resize(static_cast<size_t>(length));
    r.read(t.name.data(), t.name.size());
    const auto type = static_cast<ggml_type>(t.ttype);
    // A row must consist of whole blocks: one element for the float types, 32 for Q8_0.
    if (t.ne[0] % ggml_blck_size(type) != 0) r.fail("is not a Whisper model (bad tensor shape)");
    // Row size times number of rows. For 384 x 1500, F16 gives 768 * 1500 = 1152000 bytes; Q8_0
    // packs 32 values into 34 bytes, so 12 * 34 * 1500 = 612000.
    t.nbytes = ggml_row_size(type, t.ne[0]) * static_cast<uint64_t>(t.nelements / t.ne[0]);
    return t;
}

void write_tensor_head(std::ostream& out, const TensorHead& t) {
    put_i32(out, t.n_dims);
    put_i32(out, static_cast<int32_t>(t.name.size()));
    put_i32(out, t.ttype);
    put(out, t.ne, sizeof(int32_t) * static_cast<size_t>(t.n_dims));
    put(out, t.name.data(), t.name.size());
}

// ---- Whole-file checks -----------------------------------------------------------------

void check_model_file(const fs::path& path) {
    init_ggml_once();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw std::runtime_error("Speech model file " + path.string() + " is missing");
    ModelReader r(path);
    const ModelHeader h = read_header(r);
    // A Whisper model's tensors: 11 outside the blocks, 15 in each encoder
    // block, 24 in each decoder block.
    const int64_t expected = 11 + 15LL * h.audio_layers() + 24LL * h.text_layers();
    int64_t count = 0;
    // Ends only at the exact end of the file: stray bytes after the last tensor are parsed as
    // another head and fail there or in the count.
    while (!r.at_end()) {
        TensorHead t = read_tensor_head(r);
        r.skip(t.nbytes);
        ++count;
    }
    if (count != expected) r.fail("is incomplete or not a Whisper model (wrong number of tensors)");
}

void check_vad_file(const fs::path& path) {
    init_ggml_once();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        throw std::runtime_error("Voice-activity model file " + path.string() + " is missing");
    ModelReader r(path);
    auto bad = [&] { r.fail("is not a voice-activity model"); };
    uint32_t magic = 0;
    r.read(&magic, sizeof magic);
    if (magic != GGML_FILE_MAGIC) bad();
    int32_t len = r.i32();
    if (len < 1 || len > 64) bad();
    std::string kind(static_cast<size_t>(len), '\0');
    r.read(kind.data(), kind.size());
    // A prefix test: rfind() from position 0 can match only at the start, so text after "silero"
    // is accepted.
    if (kind.rfind("silero", 0) != 0) bad();
    for (int i = 0; i < 5; ++i) r.i32();  // version, window, context
    const int32_t layers = r.i32();
    if (layers < 1 || layers > 16) bad();
    // The number of values depends on the layer count just read: 4 layers give 3 * 4 + 4 = 16.
    for (int i = 0; i < 3 * layers + 4; ++i) {
        const int32_t v = r.i32();
        if (v < 1 || v > 4096) bad();
    }
    int count = 0;
    while (!r.at_end()) {
        TensorHead t = read_tensor_head(r);
        r.skip(t.nbytes);
        ++count;
    }
    // Here the header yields no expected tensor count, so only an empty list is refused.
    if (count == 0) bad();
}

}  // namespace speech
}  // namespace varnick
