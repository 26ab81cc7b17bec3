// Writes a Whisper model with random weights in the ggml file format
// (float16 weights), for tests and benchmarks: real loading and compute, the
// words it recognises are gibberish by design.
//
//   make_whisper_model OUT [SIZE] [SEED]
//   SIZE: "mini" (default; very small and fast), "tiny", "base" or "small"
//         (the real dimensions of those sizes).
#include <ggml.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// Writes a complete model file in one forward pass: magic number, dimensions, mel filters,
// vocabulary, then the encoder and decoder tensors. Writer owns the output stream and the one
// random generator, so the draws depend on the seed and on the order of the writes. The size
// argument picks a Dims, which shapes the tensors of both halves. The header goes first because it
// gives the dimensions that the later tensors have to agree with.
struct Dims {
    int32_t state, heads, layers;
};

class Writer {
public:
    Writer(const std::string& path, uint32_t seed) : out_(path, std::ios::binary), rng_(seed) {}
    bool ok() const { return static_cast<bool>(out_); }
    void i32(int32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
    void bytes(const void* p, size_t n) { out_.write(static_cast<const char*>(p), static_cast<std::streamsize>(n)); }

    // A tensor: ne in ggml order (ne[0] fastest); f16 or f32 data.
    void tensor(const std::string& name, std::vector<int32_t> ne, bool f16, float scale, float bias = 0) {
        // Each tensor is preceded by its number of dimensions, name length and type, then the
        // dimensions, then the name without a terminator. The data follows directly, with no byte
        // count, so its length is known only from the type and dimensions.
        i32(static_cast<int32_t>(ne.size()));
        i32(static_cast<int32_t>(name.size()));
        i32(f16 ? GGML_TYPE_F16 : GGML_TYPE_F32);
        int64_t n = 1;
        for (int32_t d : ne) {
            i32(d);
            n *= d;
        }
        bytes(name.data(), name.size());
        // With scale 0 each draw is zero and the data is exactly bias. The layer norms use this:
        // weight 1 and bias 0 leave the normalised values as they are.
        std::uniform_real_distribution<float> dist(-scale, scale);
        if (f16) {
            std::vector<ggml_fp16_t> v(static_cast<size_t>(n));
            for (auto& x : v) x = ggml_fp32_to_fp16(bias + dist(rng_));
            bytes(v.data(), v.size() * sizeof(ggml_fp16_t));
        } else {
            std::vector<float> v(static_cast<size_t>(n));
            for (auto& x : v) x = bias + dist(rng_);
            bytes(v.data(), v.size() * sizeof(float));
        }
    }
    std::mt19937& rng() { return rng_; }

private:
    std::ofstream out_;
    std::mt19937 rng_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT [mini|tiny|base|small] [SEED]\n", argv[0]);
        return 2;
    }
    const std::string size = argc > 2 ? argv[2] : "mini";
    const uint32_t seed = argc > 3 ? static_cast<uint32_t>(std::stoul(argv[3])) : 1234;
    Dims d;
    if (size == "mini")
        d = {64, 2, 1};
    else if (size == "tiny")
        d = {384, 6, 4};
    else if (size == "base")
        d = {512, 8, 6};
    else if (size == "small")
        d = {768, 12, 12};
    else {
        std::fprintf(stderr, "unknown size %s\n", size.c_str());
        return 2;
    }
    const int32_t n_vocab = 51865, n_audio_ctx = 1500, n_text_ctx = 448, n_mels = 80, n_fft = 201;
    // ggml_init sets up the half-float tables.
    ggml_init_params ip = {0, nullptr, false};
    // The context itself is not needed and is freed at once, but the call has to come before the
    // first f16 tensor is converted.
    if (ggml_context* c = ggml_init(ip)) ggml_free(c);

    Writer w(argv[1], seed);
    if (!w.ok()) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    w.i32(0x67676d6c);  // "ggml"
    // The state, heads and layers appear twice because the encoder's and the decoder's are
    // separate header fields; here both get the same values.
    for (int32_t v : {n_vocab, n_audio_ctx, d.state, d.heads, d.layers, n_text_ctx, d.state, d.heads, d.layers, n_mels,
                      static_cast<int32_t>(GGML_FTYPE_MOSTLY_F16)})
        w.i32(v);
    // Mel filters: small positive values.
    w.i32(n_mels);
    w.i32(n_fft);
    {
        std::uniform_real_distribution<float> dist(0.0f, 0.02f);
        // 80 * 201 = 16080 floats, whose count the reader gets from the two numbers just written.
        std::vector<float> f(static_cast<size_t>(n_mels * n_fft));
        for (auto& x : f) x = dist(w.rng());
        w.bytes(f.data(), f.size() * sizeof(float));
    }
    // Vocabulary: the byte-level tokens of a multilingual model (50257), as
    // short letter strings, every third with a leading blank; token 220 is the
    // lone blank, as in the real vocabulary.
    const int32_t n_words = 50257;
    // Fewer than n_vocab: the remaining 1608 ids get no text here, though the token embedding has
    // a row for them too.
    w.i32(n_words);
    for (int32_t i = 0; i < n_words; ++i) {
        std::string t = (i % 3 == 0) ? " " : "";
        int32_t v = i;
        // Writes i in base 26, lowest digit first, so no two ids share the same letters. For 27
        // the blank comes first, then 27 % 26 = 1 gives 'b' and the remaining 1 gives 'b' again: "
        // bb". The body runs at least once, so 0 becomes " a".
        do {
            t += static_cast<char>('a' + v % 26);
            v /= 26;
        } while (v > 0);
        // Replaces "mi", which the loop makes from 220 = 8 * 26 + 12.
        if (i == 220) t = " ";
        w.i32(static_cast<int32_t>(t.size()));
        w.bytes(t.data(), t.size());
    }
    const int32_t s = d.state;
    const float ws = 0.05f;
    // Encoder.
    w.tensor("encoder.positional_embedding", {s, n_audio_ctx}, false, ws);
    // Convolution weights are kernel width, input channels, output channels: conv1 takes the mel
    // bands to the state size and conv2 keeps it.
    w.tensor("encoder.conv1.weight", {3, n_mels, s}, true, ws);
    w.tensor("encoder.conv1.bias", {1, s}, false, ws);
    w.tensor("encoder.conv2.weight", {3, s, s}, true, ws);
    w.tensor("encoder.conv2.bias", {1, s}, false, ws);
    w.tensor("encoder.ln_post.weight", {s}, false, 0.0f, 1.0f);
    w.tensor("encoder.ln_post.bias", {s}, false, 0.0f);
    // Writes one transformer block under the prefix p, for example
    // "encoder.blocks.0.attn.query.weight". A block has 15 tensors, and cross adds 9 more for the
    // attention from the decoder to the encoder's output.
    auto block = [&](const std::string& p, bool cross) {
        w.tensor(p + "mlp_ln.weight", {s}, false, 0.0f, 1.0f);
        w.tensor(p + "mlp_ln.bias", {s}, false, 0.0f);
        // The feed-forward part widens the state four times and then narrows it back: 64 to 256 to
        // 64 for "mini".
        w.tensor(p + "mlp.0.weight", {s, 4 * s}, true, ws);
        w.tensor(p + "mlp.0.bias", {4 * s}, false, ws);
        w.tensor(p + "mlp.2.weight", {4 * s, s}, true, ws);
        w.tensor(p + "mlp.2.bias", {s}, false, ws);
        for (const std::string a : {"attn", "cross_attn"}) {
            if (a == "cross_attn" && !cross) continue;
            w.tensor(p + a + "_ln.weight", {s}, false, 0.0f, 1.0f);
            w.tensor(p + a + "_ln.bias", {s}, false, 0.0f);
            w.tensor(p + a + ".query.weight", {s, s}, true, ws);
            w.tensor(p + a + ".query.bias", {s}, false, ws);
            // Whisper's key projection has no bias, unlike query, value and out.
            w.tensor(p + a + ".key.weight", {s, s}, true, ws);
            w.tensor(p + a + ".value.weight", {s, s}, true, ws);
            w.tensor(p + a + ".value.bias", {s}, false, ws);
            w.tensor(p + a + ".out.weight", {s, s}, true, ws);
            w.tensor(p + a + ".out.bias", {s}, false, ws);
        }
    };
    for (int i = 0; i < d.layers; ++i) block("encoder.blocks." + std::to_string(i) + ".", false);
    // Decoder.
    w.tensor("decoder.positional_embedding", {s, n_text_ctx}, false, ws);
    // One row of s values per id, 64 * 51865 = 3319360 for "mini", which makes up most of that
    // file. Whisper also uses this matrix to turn the decoder's output into token scores, so there
    // is no separate output tensor.
    w.tensor("decoder.token_embedding.weight", {s, n_vocab}, true, ws);
    w.tensor("decoder.ln.weight", {s}, false, 0.0f, 1.0f);
    w.tensor("decoder.ln.bias", {s}, false, 0.0f);
    for (int i = 0; i < d.layers; ++i) block("decoder.blocks." + std::to_string(i) + ".", true);
    return w.ok() ? 0 : 1;
}
