// The streaming WAV reader and the per-second loudness of a section.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tests/support/test_support.hpp"
#include "tests/support/wav_bytes.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/scanner/scoring.hpp"
#include "varnick/scanner/wav.hpp"

using namespace varnick;
using namespace varnick::test;
namespace fs = std::filesystem;

namespace {

struct WavSpec {
    uint16_t format = 1;
    uint16_t channels = 1;
    uint32_t rate = 16000;
    uint16_t bits = 16;
    std::string extra_chunk;                 // a whole chunk put before "data"
    std::optional<uint32_t> claimed_data;    // the data size the header gives
};

WavSpec with_format(uint16_t format, uint16_t bits) {
    WavSpec s;
    s.format = format;
    s.bits = bits;
    return s;
}

std::string wav_bytes(const std::vector<int16_t>& samples, const WavSpec& spec = {}) {
    std::string body = "WAVE";
    body += "fmt ";
    put32(body, 16);
    put16(body, spec.format);
    put16(body, spec.channels);
    put32(body, spec.rate);
    put32(body, spec.rate * spec.channels * spec.bits / 8);
    put16(body, static_cast<uint16_t>(spec.channels * spec.bits / 8));
    put16(body, spec.bits);
    body += spec.extra_chunk;
    body += "data";
    const auto size = static_cast<uint32_t>(samples.size() * 2);
    put32(body, spec.claimed_data.value_or(size));
    for (int16_t s : samples) put16(body, static_cast<uint16_t>(s));
    std::string out = "RIFF";
    put32(out, static_cast<uint32_t>(body.size()));
    return out + body;
}

// FFmpeg's "LIST" chunk, with an odd size so that a pad byte follows it.
std::string list_chunk() {
    std::string c = "LIST";
    const std::string info = "INFOISFT\x0e\x00\x00\x00Lavf59.27.100\x00" "x";
    put32(c, static_cast<uint32_t>(info.size()));
    c += info;
    if (info.size() % 2) c += '\0';
    return c;
}

// Loudness of whole seconds computed directly from all the samples.
Signal direct_loudness(const std::vector<int16_t>& samples) {
    Signal out;
    for (size_t s = 0; (s + 1) * 16000 <= samples.size(); ++s) {
        double sum = 0;
        for (size_t i = s * 16000; i < (s + 1) * 16000; ++i) {
            double v = static_cast<float>(samples[i]) / 32768.0f;
            sum += v * v;
        }
        out.push_back(20 * std::log10(std::sqrt(sum / 16000) + 1e-7));
    }
    return out;
}

}  // namespace

TEST(ScanWav, LoudnessOfKnownSeconds) {
    TempDir dir;
    std::vector<int16_t> samples(16000, 0);  // silence
    for (int i = 0; i < 16000; ++i)          // a 440 Hz sine with peak 0.5
        samples.push_back(static_cast<int16_t>(std::lround(16384.0 * std::sin(2 * M_PI * 440.0 * i / 16000.0))));
    samples.insert(samples.end(), 16000, 32767);  // the largest 16-bit value
    samples.insert(samples.end(), 14400, 5000);   // 0.9 s more: no whole second
    WavSpec spec;
    spec.extra_chunk = list_chunk();
    write_text(dir / "a.wav", wav_bytes(samples, spec));

    Loudness l = measure_loudness(dir / "a.wav");
    EXPECT_EQ(l.samples, samples.size());
    ASSERT_EQ(l.secs(), 3u);  // 3.9 seconds of audio give 3
    EXPECT_EQ(l.loud[0], -140.0);
    EXPECT_NEAR(l.loud[1], -9.03, 0.005);
    EXPECT_NEAR(l.loud[2], -0.0003, 0.00005);
}

TEST(ScanWav, BlocksGiveTheSameSecondsAsTheWholeFile) {
    TempDir dir;
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> amp(0, 32767);
    std::vector<int16_t> samples(16000 * 25 + 14400);  // 25.9 seconds
    for (size_t i = 0; i < samples.size(); ++i) {
        const int a = (i / 16000) % 2 ? 300 : amp(gen);  // every other second quiet
        samples[i] = static_cast<int16_t>(std::uniform_int_distribution<int>(-a, a)(gen));
    }
    write_text(dir / "b.wav", wav_bytes(samples));
    Loudness l = measure_loudness(dir / "b.wav");
    ASSERT_EQ(l.secs(), 25u);
    Signal want = direct_loudness(samples);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(l.loud[i], want[i], 1e-9) << i;
}

// A scan's stop signal ends the measure with Stopped; one not set changes nothing.
TEST(ScanWav, AStopSignalEndsTheMeasure) {
    TempDir dir;
    write_text(dir / "c.wav", wav_bytes(std::vector<int16_t>(16000 * 3, 1000)));
    StopSignal stop;
    EXPECT_EQ(measure_loudness(dir / "c.wav", 16000, &stop).secs(), 3u);
    stop.set();
    EXPECT_THROW(measure_loudness(dir / "c.wav", 16000, &stop), Stopped);
}

TEST(ScanWav, ReaderEdgeCases) {
    TempDir dir;
    std::vector<int16_t> samples = {1, -2, 3, -4, 5};

    // A header that claims more data than the file holds: the file's end counts.
    WavSpec lying;
    lying.claimed_data = 0xFFFFFFFFu;
    write_text(dir / "long.wav", wav_bytes(samples, lying));
    WavReader r(dir / "long.wav");
    std::vector<int16_t> got(16);
    ASSERT_EQ(r.read(got.data(), got.size()), 5u);
    EXPECT_EQ(std::vector<int16_t>(got.begin(), got.begin() + 5), samples);
    EXPECT_EQ(r.read(got.data(), got.size()), 0u);

    // Reads in pieces smaller than the data; the channel count is not looked at.
    WavSpec stereo;
    stereo.channels = 2;
    stereo.rate = 44100;
    write_text(dir / "stereo.wav", wav_bytes(samples, stereo));
    WavReader s(dir / "stereo.wav");
    EXPECT_EQ(s.channels(), 2);
    EXPECT_EQ(s.rate(), 44100u);
    std::vector<int16_t> all;
    int16_t two[2];
    while (size_t n = s.read(two, 2)) all.insert(all.end(), two, two + n);
    EXPECT_EQ(all, samples);
}

TEST(ScanWav, FilesThatAreNotSixteenBitWavAreRefused) {
    TempDir dir;
    struct Case {
        std::string name, bytes, error;
    };
    std::string no_data = wav_bytes({1, 2});
    no_data.resize(no_data.size() - 12);  // cut inside the "data" header
    const Case cases[] = {
        {"text.wav", "hello, this is not audio", "is not a WAV file"},
        {"float.wav", wav_bytes({1, 2}, with_format(3, 32)), "is not 16-bit PCM audio"},
        {"eight.wav", wav_bytes({1, 2}, with_format(1, 8)), "is not 16-bit PCM audio"},
        {"cut.wav", no_data, "has no audio data"},
    };
    for (const Case& c : cases) {
        write_text(dir / c.name, c.bytes);
        try {
            measure_loudness(dir / c.name);
            ADD_FAILURE() << c.name << " was read";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(measure_loudness(dir / "missing.wav"), std::runtime_error);
}

// The file the scan reads is made by FFmpeg: a silent second, then a sine of
// peak 0.5, converted the way the scan converts its source.
TEST(ScanWav, ReadsWhatFfmpegWrites) {
    REQUIRE_TOOL("ffmpeg");
    TempDir dir;
    const fs::path wav = dir / "audio.wav";
    RunOptions o;
    o.timeout = 60;
    RunResult r = run_process({which("ffmpeg"), "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "aevalsrc=if(lt(t\\,1)\\,0\\,0.5*sin(2*PI*440*t)):s=16000:d=2.5", "-vn", "-ac",
                               "1", "-ar", "16000", wav.string()},
                              o);
    ASSERT_EQ(r.code, 0) << r.err;
    Loudness l = measure_loudness(wav);
    EXPECT_EQ(l.samples, 40000u);
    ASSERT_EQ(l.secs(), 2u);
    EXPECT_EQ(l.loud[0], -140.0);
    EXPECT_NEAR(l.loud[1], -9.03, 0.02);
}
