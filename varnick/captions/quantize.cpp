/*
 * Copies a Whisper model tensor by tensor, converting suitable weight matrices to Q8_0 on the way.
 * One tensor is held in memory at a time: raw bytes, then floats, then blocks. Order and names
 * stay the same, so only the header's type field, tensor types and data differ. `in` and `out`
 * must be different files, because `out` is emptied before the header is read.
 */
#include "varnick/captions/quantize.hpp"

#include <ggml.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "varnick/captions/ggml_setup.hpp"
#include "varnick/captions/model_file.hpp"

namespace fs = std::filesystem;

namespace varnick {
namespace speech {

void quantize_model(const fs::path& in, const fs::path& out) {
    init_ggml_once();
    ModelReader r(in);
    std::ofstream fout(out, std::ios::binary | std::ios::trunc);
    if (!fout) throw std::runtime_error("cannot write " + out.string());

    ModelHeader header = read_header(r);
    // Version and type share one number, 2 * 1000 + 7 = 2007; read_header() takes the remainder
    // and so accepts the result.
    header.ftype() = GGML_QNT_VERSION * GGML_QNT_VERSION_FACTOR + GGML_FTYPE_MOSTLY_Q8_0;
    write_header(fout, header);

    // Two-dimensional tensors that stay in float: the library loads them so.
    static const std::vector<std::string> keep = {"encoder.conv1.bias", "encoder.conv2.bias",
                                                  "encoder.positional_embedding", "decoder.positional_embedding"};
    // Declared outside the loop so that their memory is reused from tensor to tensor.
    std::vector<char> raw;
    std::vector<float> f32;
    std::vector<char> q;
    while (!r.at_end()) {
        TensorHead t = read_tensor_head(r);
        raw.resize(t.nbytes);
        r.read(raw.data(), raw.size());
        // Rows must fill whole blocks of 32: 384 does, 100 does not. Tensors already in Q8_0 are
        // copied unchanged.
        const bool quantize = t.n_dims == 2 && std::find(keep.begin(), keep.end(), t.name) == keep.end() &&
                              (t.ttype == GGML_TYPE_F32 || t.ttype == GGML_TYPE_F16) &&
                              t.ne[0] % ggml_blck_size(GGML_TYPE_Q8_0) == 0;
        if (!quantize) {
            write_tensor_head(fout, t);
            fout.write(raw.data(), static_cast<std::streamsize>(raw.size()));
            continue;
        }
        f32.resize(static_cast<size_t>(t.nelements));
        if (t.ttype == GGML_TYPE_F16) {
            const auto* h = reinterpret_cast<const ggml_fp16_t*>(raw.data());
            for (int64_t i = 0; i < t.nelements; ++i) f32[static_cast<size_t>(i)] = ggml_fp16_to_fp32(h[i]);
        } else {
            std::memcpy(f32.data(), raw.data(), raw.size());
        }
        const int64_t rows = t.nelements / t.ne[0];
        q.resize(ggml_row_size(GGML_TYPE_Q8_0, t.ne[0]) * static_cast<size_t>(rows));
        const size_t n = ggml_quantize_chunk(GGML_TYPE_Q8_0, f32.data(), q.data(), 0, rows, t.ne[0], nullptr);
        // Changed before the head is written, since a reader derives the data size from this type.
        t.ttype = GGML_TYPE_Q8_0;
        write_tensor_head(fout, t);
        fout.write(q.data(), static_cast<std::streamsize>(n));
    }
    // Closing flushes the buffer, so a full disk may show only now; earlier write errors are still
    // set in the stream.
    fout.close();
    if (!fout) throw std::runtime_error("cannot write " + out.string());
}

}  // namespace speech
}  // namespace varnick
