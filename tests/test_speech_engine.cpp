// The real recognition engine: a Whisper model with random weights written
// by our tool (real loading, quantisation, encoder, beam search, timestamps;
// its words are gibberish), the real voice-activity weights converted from
// their published ONNX form, and speech made with espeak-ng.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "tests/support/test_support.hpp"
#include "varnick/captions/model_cache.hpp"
#include "varnick/captions/model_file.hpp"
#include "varnick/captions/speech.hpp"
#include "varnick/captions/wav.hpp"
#include "varnick/captions/whisper_engine.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/util/text.hpp"

using namespace varnick;
using namespace varnick::speech;
using varnick::test::TempDir;
namespace fs = std::filesystem;

namespace {

std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : varnick::test::which("python3"); }

// Files shared by the tests of this program, made once.
struct Fixtures {
    TempDir dir;
    fs::path model;   // random-weight float16 model
    fs::path vad;     // Silero in ggml form
    fs::path speech;  // espeak-ng speech padded with silence, 16 kHz mono
    double speech_start = 0, speech_end = 0, length = 0;  // measured from the samples
    // Collects failures as text, because the files are made outside the test bodies; SetUp turns
    // it into a failure or a skip. Later steps still run after a failed one, so the text can name
    // several.
    std::string problem;
};

Fixtures& fixtures() {
    static Fixtures shared;  // its folder goes when the test program ends
    // The lambda runs once, on the first call, so one test pays for making the files and the
    // others share them. The pointer refers to the static object above and owns nothing.
    static Fixtures* f = [] {
        Fixtures* fx = &shared;
        fx->model = fx->dir / "mini.bin";
        RunResult r = run_process({(varnick::test::tools_dir() / "make_whisper_model").string(), fx->model.string()});
        if (r.code != 0) fx->problem += "model writer failed: " + r.err;
        const fs::path onnx =
            varnick::test::source_dir() / "deps/whisper/node_modules/.silero-vad/silero_vad_16k_op15.onnx";
        fx->vad = fx->dir / "vad.bin";
        if (!fs::exists(onnx)) {
            fx->problem += "voice-activity weights missing (run scripts/deps): " + onnx.string();
        } else {
            r = run_process({python(), (varnick::test::source_dir() / "scripts/tools/silero_onnx_to_ggml.py").string(),
                             onnx.string(), fx->vad.string()});
            if (r.code != 0) fx->problem += "converter failed: " + r.err;
        }
        const fs::path raw = fx->dir / "raw.wav";
        fx->speech = fx->dir / "speech.wav";
        r = run_process({"espeak-ng", "-w", raw.string(), "The quick brown fox jumps over the lazy dog. Hello world."});
        if (r.code != 0) fx->problem += "espeak-ng failed: " + r.err;
        // Two seconds of silence go before the speech and two after it, which gives the
        // voice-activity test real edges to find. The output is 16 kHz mono, the form read_wav_16k
        // is named for.
        r = run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", raw.string(), "-af",
                         "adelay=2000:all=1,apad=pad_dur=2", "-ac", "1", "-ar", "16000", fx->speech.string()});
        if (r.code != 0) fx->problem += "ffmpeg failed: " + r.err;
        // Measured only when each step worked, since the file may otherwise not exist.
        if (fx->problem.empty()) {
            std::vector<float> s = read_wav_16k(fx->speech.string());
            fx->length = static_cast<double>(s.size()) / 16000.0;
            // Speech bounds from 10 ms frames well above silence.
            const size_t frame = 160;
            bool seen = false;
            for (size_t i = 0; i + frame <= s.size(); i += frame) {
                double e = 0;
                for (size_t k = 0; k < frame; ++k) e += s[i + k] * s[i + k];
                // Root mean square of the frame. The first loud frame fixes the start and each
                // loud frame moves the end, so pauses between words do not matter: loud frames at
                // samples 32000 and 48000 alone would give 2.0 and 3.01 s.
                if (std::sqrt(e / frame) > 0.02) {
                    if (!seen) fx->speech_start = static_cast<double>(i) / 16000.0;
                    seen = true;
                    fx->speech_end = static_cast<double>(i + frame) / 16000.0;
                }
            }
        }
        return fx;
    }();
    return *f;
}

// Runs the real engine with a fresh cache folder for each test, while the costly files come from
// fixtures().
class SpeechEngineTest : public ::testing::Test {
protected:
    TempDir cache_;
    void SetUp() override {
        REQUIRE_TOOL("espeak-ng");
        REQUIRE_TOOL("ffmpeg");
        Fixtures& fx = fixtures();
        if (!fx.problem.empty()) {
            // In CI a broken setup must not pass unnoticed; elsewhere it is a skip. GoogleTest
            // leaves out the test body after either but still runs TearDown.
            if (varnick::test::in_ci()) FAIL() << fx.problem;
            GTEST_SKIP() << fx.problem;
        }
        set_model_dir(cache_.path());
        set_vad_model(fx.vad);
        set_engine_factory(nullptr);
    }
    void TearDown() override {
        set_engine_factory(nullptr);
        set_model_dir({});
        set_vad_model({});
    }
};

// Checks what holds for whatever words the random weights produce: the key order, three fields per
// word, trimmed text, and times in order within the file. The ASSERT lines leave just this helper,
// and the calling test goes on.
void expect_shape(const Transcript& t, double length) {
    ASSERT_TRUE(t.is_object());
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t.begin().key(), "language");
    ASSERT_TRUE(t["words"].is_array());
    for (const auto& w : t["words"]) {
        ASSERT_EQ(w.size(), 3u);
        const std::string text = w["w"];
        const double s = w["s"], e = w["e"];
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text, trim(text));
        EXPECT_LE(0.0, s);
        EXPECT_LE(s, e);
        // The limit is rounded like the times: with a length of 6.128 s a word may end at 6.13,
        // past the unrounded value.
        EXPECT_LE(e, round_to(length, 2));
        EXPECT_EQ(s, round_to(s, 2));
        EXPECT_EQ(e, round_to(e, 2));
    }
}

TEST_F(SpeechEngineTest, TranscribesWithCpuModelMadeFromTheCachedFile) {
    Fixtures& fx = fixtures();
    // The float16 file as the download would have left it in the cache.
    fs::copy_file(fx.model, cache_ / "ggml-tiny.bin");
    std::vector<double> seen;
    // The file is found in the cache under its usual name, so no download is needed; the CPU form
    // is then made next to it.
    Transcript t = transcribe(fx.speech.string(), "tiny", "en", [&](double p) { seen.push_back(p); });
    EXPECT_EQ(t["language"], "en");
    EXPECT_FALSE(t["words"].empty());  // gibberish, but words
    expect_shape(t, fx.length);
    for (double p : seen) {
        EXPECT_GE(p, 0.0);
        EXPECT_LE(p, 1.0);
    }
    // This build has no GPU: the CPU form was made once and kept.
    if (!LUMARET_WHISPER_HAS_CUDA) {
        EXPECT_TRUE(gpu_broken());
    }
    EXPECT_TRUE(fs::exists(cache_ / "ggml-tiny-q8_0.bin"));
    EXPECT_NO_THROW(check_model_file(cache_ / "ggml-tiny-q8_0.bin"));

    // Automatic detection reports some language code.
    t = transcribe(fx.speech.string(), "tiny", "auto");
    expect_shape(t, fx.length);
    EXPECT_FALSE(t["language"].get<std::string>().empty());

    // Silence gives no words, and no language left over from an earlier run.
    const fs::path quiet = cache_ / "quiet.wav";
    RunResult r = run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "anullsrc=r=16000:cl=mono", "-t", "3", quiet.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    // With nothing said there is nothing to detect, so auto reports an empty language although the
    // run before had found one. A language given by the caller is returned as given.
    EXPECT_EQ(transcribe(quiet.string(), "tiny", "auto").dump(), R"({"language":"","words":[]})");
    EXPECT_EQ(transcribe(quiet.string(), "tiny", "de").dump(), R"({"language":"de","words":[]})");
}

TEST_F(SpeechEngineTest, BadInputGivesClearErrors) {
    Fixtures& fx = fixtures();
    // Sizes that are not published never become a path or an address,
    // and are not taken for a failing GPU.
    for (const std::string name : {"huge", "../tiny", "tiny/../../x", "", "large-v1"}) {
        try {
            transcribe(fx.speech.string(), name, "en");
            ADD_FAILURE() << name;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("Unknown speech model"), std::string::npos) << e.what();
        }
    }
    // Has to stand before the first transcribe that loads a model, because on a build with no GPU
    // that load itself sets gpu_broken.
    EXPECT_FALSE(gpu_broken());
    fs::copy_file(fx.model, cache_ / "ggml-tiny.bin");
    const std::string junk_wav = (cache_ / "junk.wav").string();
    varnick::test::write_text(junk_wav, "not a wav file at all");
    // The inner handler checks the message and throws again, so that EXPECT_THROW still sees the
    // exception and checks its class.
    EXPECT_THROW(
        {
            try {
                transcribe(junk_wav, "tiny", "en");
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("is not a WAV file"), std::string::npos) << e.what();
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(transcribe(fx.speech.string(), "tiny", "xx-unknown"), std::runtime_error);
    // A damaged voice-activity model is refused before it reaches the library.
    const fs::path junk_vad = cache_ / "vad.bin";
    varnick::test::write_text(junk_vad, std::string("lmgg") + std::string(400, '\x7f'));
    set_vad_model(junk_vad);
    // Round 0 reaches the file through transcribe and round 1 directly through speech_spans; both
    // have to refuse it with the same message.
    for (int i = 0; i < 2; ++i) {
        try {
            if (i == 0)
                transcribe(fx.speech.string(), "tiny", "en");
            else
                speech_spans(fx.speech.string());
            ADD_FAILURE() << i;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("is not a voice-activity model"), std::string::npos) << e.what();
        }
    }
    set_vad_model(fx.vad);
}

TEST_F(SpeechEngineTest, MissingTruncatedOrForeignModelFilesAreRefused) {
    Fixtures& fx = fixtures();
    std::string bytes;
    {
        std::ifstream in(fx.model, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto write = [&](const std::string& name, const std::string& content) {
        fs::path p = cache_ / name;
        // The temporary stream is closed at the end of this statement, so the content is written
        // out before the path is returned.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    };
    // The write calls run while this list is built, so the files exist before the loop. The length
    // must match exactly: one byte less is refused, and so are five bytes more.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {cache_ / "missing.bin", "is missing"},
        {write("empty.bin", ""), "is incomplete or not a Whisper model"},
        {write("half.bin", bytes.substr(0, bytes.size() / 2)), "is incomplete"},
        {write("short.bin", bytes.substr(0, bytes.size() - 1)), "is incomplete"},
        {write("junk.bin", std::string(4096, '\x5a')), "bad magic"},
        {write("longer.bin", bytes + "extra"), "not a Whisper model"},
    };
    for (const auto& [path, expected] : cases) {
        try {
            load_model_file(path, false);
            ADD_FAILURE() << path;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << path << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
        }
    }
    // A damaged file in the cache reaches the caller of transcribe as such.
    write("ggml-base.bin", bytes.substr(0, 1000));
    EXPECT_THROW(transcribe(fx.speech.string(), "base", "en"), std::runtime_error);
    // A damaged source must not leave a CPU form behind, as a later call could find it and load
    // it.
    EXPECT_FALSE(fs::exists(cache_ / "ggml-base-q8_0.bin"));
}

TEST_F(SpeechEngineTest, VoiceActivityFilterFindsTheSpeech) {
    Fixtures& fx = fixtures();
    auto spans = speech_spans(fx.speech.string());
    ASSERT_FALSE(spans.empty());
    // The speech has two sentences, so there may be several spans. The first start and the last
    // end are compared with the bounds measured from the samples, give or take 0.15 s.
    EXPECT_NEAR(spans.front().first, fx.speech_start, 0.15);
    EXPECT_NEAR(spans.back().second, fx.speech_end, 0.15);
    for (const auto& [s, e] : spans) {
        EXPECT_LT(s, e);
        EXPECT_GE(s, fx.speech_start - 0.15);
        EXPECT_LE(e, fx.speech_end + 0.15);
    }
}

}  // namespace
