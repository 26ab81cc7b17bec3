// Reading WAV files: the samples speech recognition takes (16 kHz, 16-bit PCM
// or 32-bit float, channels mixed down) and the refusals of both readers.
#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"
#include "tests/support/wav_bytes.hpp"
#include "varnick/captions/wav.hpp"
#include "varnick/scanner/wav.hpp"

using namespace varnick;
using namespace varnick::test;

// Builds WAV files in memory from chunks, writes them to a temporary folder and compares what
// speech::read_wav_16k returns with samples worked out by hand. Small files cover the accepted
// layouts, and a long one covers reading in several blocks.
TEST(Wav, SpeechSamplesAreMixedToOneChannel) {
    TempDir dir;
    // The explicit length 17 keeps the zero bytes inside the literal; without it the string would
    // end at the first one.
    const std::string list = wav_chunk("LIST", std::string("INFOISFT\x05\x00\x00\x00Lavf\x00", 17));  // odd: a pad byte
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<float> want;
    };
    // 16-bit samples are scaled by 1/32768 and the channels averaged: 16384 and 0 give (0.5 + 0) /
    // 2 = 0.25. Full negative scale gives exactly -1, while 32767 stays just below 1.
    const Case cases[] = {
        {"mono16.wav",
         wav_riff(wav_chunk("fmt ", wav_fmt(1, 1, 16000, 16)) + list +
                  wav_chunk("data", pcm16_data({0, 16384, -32768, 32767}))),
         {0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f}},
        {"stereo16.wav",
         wav_riff(wav_chunk("fmt ", wav_fmt(1, 2, 16000, 16)) + wav_chunk("data", pcm16_data({16384, 0, -32768, -32768}))),
         {0.25f, -1.0f}},
        {"float.wav", wav_riff(wav_chunk("fmt ", wav_fmt(3, 1, 16000, 32)) + wav_chunk("data", float32_data({0.25f, -0.75f}))),
         {0.25f, -0.75f}},
        {"extensible.wav",
         wav_riff(wav_chunk("fmt ", wav_fmt(0, 2, 16000, 32, 3)) +
                  wav_chunk("data", float32_data({0.5f, 0.25f, -1.0f, 0.0f}))),
         {0.375f, -0.5f}},
        // The data claims more than the file holds, and the file ends inside a
        // frame: the whole frames count.
        {"short.wav",
         wav_riff(wav_chunk("fmt ", wav_fmt(1, 2, 16000, 16)) +
                  wav_chunk("data", pcm16_data({16384, 16384, 100}), 0xFFFFFFFF)),
         {0.5f}},
        {"empty.wav", wav_riff(wav_chunk("fmt ", wav_fmt(1, 1, 16000, 16)) + wav_chunk("data", "")), {}},
    };
    for (const Case& c : cases) {
        write_text(dir / c.name, c.bytes);
        // Vectors of floats are compared exactly, without a tolerance, so the expected values have
        // to be ones a float holds exactly.
        EXPECT_EQ(speech::read_wav_16k((dir / c.name).string()), c.want) << c.name;
    }

    // Longer than one block of the reader.
    std::vector<int16_t> ramp(200000);
    // Two channels: 200000 samples make 100000 mixed ones.
    std::vector<float> want(ramp.size() / 2);
    // The values run from -30000 to 29999. The subtraction wraps in size_t, and the cast to 16
    // bits brings the negative value back: i = 0 gives -30000.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i % 60000 - 30000);
    // The first frame is -30000 and -29999, so its mix is -29999.5 / 32768. A float holds these
    // sums and halves without rounding, which is why the exact comparison below works.
    for (size_t i = 0; i < want.size(); ++i)
        want[i] = (ramp[2 * i] / 32768.0f + ramp[2 * i + 1] / 32768.0f) / 2.0f;
    write_text(dir / "long.wav", wav_riff(wav_chunk("fmt ", wav_fmt(1, 2, 16000, 16)) + wav_chunk("data", pcm16_data(ramp))));
    EXPECT_EQ(speech::read_wav_16k((dir / "long.wav").string()), want);
}

// Each file is broken in its own way, and the exact message shows which check refused it.
TEST(Wav, SpeechRefusesWhatItCannotRead) {
    TempDir dir;
    const std::string data = wav_chunk("data", pcm16_data({1, 2}));
    std::string cut = wav_riff(wav_chunk("fmt ", wav_fmt(1, 1, 16000, 16)) + data);
    // The data chunk is 8 header bytes and 4 sample bytes; taking 6 off leaves the name and half
    // of the size field.
    cut.resize(cut.size() - 6);  // inside the "data" header
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    // Where a file has two faults, the message pins the order of the checks: eight44.wav has both
    // a wrong sample size and a wrong rate, and the sample size is reported. In order.wav a format
    // block does exist, but it comes after the data, too late to count.
    const Case cases[] = {
        {"text.wav", "hello, this is not audio", "is not a WAV file"},
        {"eight.wav", wav_riff(wav_chunk("fmt ", wav_fmt(1, 1, 16000, 8)) + data), "is not 16-bit PCM or 32-bit float audio"},
        {"double.wav", wav_riff(wav_chunk("fmt ", wav_fmt(3, 1, 16000, 64)) + data), "is not 16-bit PCM or 32-bit float audio"},
        {"eight44.wav", wav_riff(wav_chunk("fmt ", wav_fmt(1, 1, 44100, 8)) + data), "is not 16-bit PCM or 32-bit float audio"},
        {"rate.wav", wav_riff(wav_chunk("fmt ", wav_fmt(1, 1, 44100, 16)) + data), "is not sampled at 16000 Hz"},
        {"silent.wav", wav_riff(wav_chunk("fmt ", wav_fmt(1, 0, 16000, 16)) + data), "has no channels"},
        {"order.wav", wav_riff(data + wav_chunk("fmt ", wav_fmt(1, 1, 16000, 16))), "has no format block"},
        {"small.wav", wav_riff(wav_chunk("fmt ", wav_fmt(1, 1, 16000, 16).substr(0, 14)) + data), "has a bad format block"},
        {"cut.wav", cut, "has no audio data"},
        // The format is looked at only when the data is reached.
        {"nodata.wav", wav_riff(wav_chunk("fmt ", wav_fmt(1, 1, 16000, 8))), "has no audio data"},
    };
    for (const Case& c : cases) {
        const std::string path = (dir / c.name).string();
        write_text(path, c.bytes);
        EXPECT_EQ(error_of([&] { speech::read_wav_16k(path); }), "The audio file " + path + " " + c.error);
    }
    // This file is never written, so opening it fails; that message has its own wording, with the
    // path at the end.
    const std::string missing = (dir / "missing.wav").string();
    EXPECT_EQ(error_of([&] { speech::read_wav_16k(missing); }), "Cannot open the audio file " + missing);
}

// The scan's reader refuses a format at its "fmt " chunk, before any data;
// the channel count and the rate are not its business.
TEST(Wav, ScanReaderRefusesAtTheFormatBlock) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;  // empty: read
    };
    // nodata.wav has the same bytes as in the speech test but gets the format error here, not the
    // one about missing data. In second.wav the good second format block does not make up for the
    // bad first one.
    const Case cases[] = {
        {"nodata.wav", wav_riff(wav_chunk("fmt ", wav_fmt(1, 1, 16000, 8))), "is not 16-bit PCM audio"},
        {"second.wav",
         wav_riff(wav_chunk("fmt ", wav_fmt(3, 1, 16000, 32)) + wav_chunk("fmt ", wav_fmt(1, 1, 16000, 16)) +
                  wav_chunk("data", pcm16_data({1}))),
         "is not 16-bit PCM audio"},
        {"extensible.wav", wav_riff(wav_chunk("fmt ", wav_fmt(0, 1, 16000, 16, 1)) + wav_chunk("data", pcm16_data({1}))), ""},
        {"odd.wav", wav_riff(wav_chunk("fmt ", wav_fmt(1, 0, 8000, 16)) + wav_chunk("data", pcm16_data({1}))), ""},
    };
    for (const Case& c : cases) {
        const std::string path = (dir / c.name).string();
        write_text(path, c.bytes);
        // Constructing the reader is enough to trigger the refusal; no samples are asked for. "<no
        // error>" is what error_of gives when nothing is thrown.
        EXPECT_EQ(error_of([&] { WavReader r(path); }), c.error.empty() ? "<no error>" : "The audio file " + path + " " + c.error);
    }
}
