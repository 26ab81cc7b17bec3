#pragma once
// Streaming reader of RIFF/WAVE files: walks the chunks up to "data" and
// hands the data on in blocks, so memory does not grow with the file's length.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

namespace varnick {

struct WavFormat {
    uint16_t tag = 0;  // 1: integer PCM, 3: IEEE float; of the extensible form (0xFFFE), its sub-format's tag
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;  // of one sample of one channel
    bool pcm16() const { return tag == 1 && bits == 16; }
    bool float32() const { return tag == 3 && bits == 32; }
};

class WavFile {
public:
    // Looks at each "fmt " chunk as it is read; a text it gives refuses the
    // file with that reason, an empty one accepts it.
    using FormatCheck = std::function<std::string(const WavFormat&)>;

    // Opens the file and walks its chunks up to "data" (other chunks, such as
    // FFmpeg's "LIST", are stepped over). Throws std::runtime_error
    // "Cannot open the audio file <path>", or `error(reason)` when the file is
    // not a RIFF/WAVE file, a "fmt " chunk is shorter than 16 bytes, there is
    // no "fmt " before "data", no "data", or `check` refuses a format. The
    // format is what the last "fmt " gave.
    explicit WavFile(const std::filesystem::path& path, const FormatCheck& check = {});

    const WavFormat& format() const { return format_; }

    // Bytes of data that the chunk's header gives and that are not read yet.
    uint64_t left() const { return left_; }

    // Reads up to `count` whole items of `size` bytes each (samples, frames)
    // into `out`; returns how many, 0 at the end. A data chunk that claims
    // more bytes than the file holds ends where the file ends; the bytes of a
    // last incomplete item are no item.
    size_t read(void* out, size_t size, size_t count);

    // "The audio file <path> <why>".
    std::runtime_error error(const std::string& why) const;

private:
    std::ifstream in_;
    std::string path_;
    WavFormat format_;
    uint64_t left_ = 0;
};

}  // namespace varnick
