/*
 * Runs whisper.cpp behind the SpeechEngine boundary. create_model turns a size name into a checked
 * file and a WhisperModel that owns the library's context, and run decodes a whole WAV file with
 * it in one whisper_full call. During that call the library reports words through on_new_segments,
 * and a RunContext on run's stack is what the callbacks and run share. An exception from the
 * caller's function is kept there, ends the run early and is rethrown once the library has
 * returned. speech_spans uses the voice-activity model alone, without a recognition context.
 */
#include "varnick/captions/whisper_engine.hpp"

#include <ggml-backend.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>

#include "varnick/captions/ggml_setup.hpp"
#include "varnick/captions/model_cache.hpp"
#include "varnick/captions/model_file.hpp"
#include "varnick/captions/wav.hpp"
#include "varnick/log.hpp"
#include "varnick/util/text.hpp"

#ifndef LUMARET_WHISPER_HAS_CUDA
#define LUMARET_WHISPER_HAS_CUDA 0
#endif

namespace fs = std::filesystem;

namespace varnick {
namespace speech {
namespace {

// Sole owner of the library's context, which is freed with the last shared pointer to the model.
// The GPU flag only words the error message of a failed run.
class WhisperModel : public Model {
public:
    WhisperModel(whisper_context* ctx, bool gpu) : ctx_(ctx), gpu_(gpu) {}
    ~WhisperModel() override { whisper_free(ctx_); }
    whisper_context* ctx() const { return ctx_; }
    bool gpu() const { return gpu_; }

private:
    whisper_context* ctx_;
    bool gpu_;
};

// The back-ends have to be loaded first, since the device lookup sees only what is registered.
bool have_gpu_device() {
    ggml_backend_load_all();
    return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU) != nullptr;
}

// What one run shares with the library's callbacks.
struct RunContext {
    const SegmentFn* on_segment = nullptr;
    EngineInfo info;
    // First exception thrown inside on_new_segments. Once it is set, later segments are dropped.
    std::exception_ptr error;
    // Atomic because the library may poll the abort callbacks from a thread other than the one
    // that reports segments.
    std::atomic<bool> abort{false};
    double duration = 0;
};

// Called by the library from inside whisper_full. No exception may leave it, because it would have
// to unwind through the library's own frames.
void on_new_segments(whisper_context* ctx, whisper_state* state, int n_new, void* user) {
    auto* rc = static_cast<RunContext*>(user);
    if (rc->error) return;
    try {
        const int n = whisper_full_n_segments_from_state(state);
        const int lang = whisper_full_lang_id_from_state(state);
        if (lang >= 0) {
            if (const char* code = whisper_lang_str(lang)) rc->info.language = code;
        }
        // The new segments are the last n_new of the list: with 12 segments and n_new 2, indexes
        // 10 and 11 are handed on.
        for (int i = std::max(0, n - n_new); i < n; ++i) {
            // The library counts time in hundredths of a second, so 250 is 2.5 s.
            const double t0 = static_cast<double>(whisper_full_get_segment_t0_from_state(state, i)) / 100.0;
            const double t1 = static_cast<double>(whisper_full_get_segment_t1_from_state(state, i)) / 100.0;
            // Times are kept inside the audio and in order. With 10 s of audio, a segment from 9.8
            // to 10.4 ends at 10.0, and an end before the start is raised to the start.
            const double s = std::clamp(t0, 0.0, rc->duration);
            const double e = std::clamp(t1, s, rc->duration);
            EngineSegment seg;
            seg.end = e;
            const char* text = whisper_full_get_segment_text_from_state(state, i);
            seg.words = std::vector<EngineWord>{EngineWord{text ? text : "", s, e}};
            (*rc->on_segment)(rc->info, seg);
        }
    } catch (...) {
        rc->error = std::current_exception();
        rc->abort = true;
    }
    (void)ctx;
}

class WhisperEngine : public SpeechEngine {
public:
    explicit WhisperEngine(int threads) : threads_(threads) {
        init_ggml_once();
        // hardware_concurrency may return 0 when the count is unknown, which becomes 1 thread; a
        // machine with 16 gets 8.
        if (threads_ <= 0) threads_ = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    }

    std::shared_ptr<Model> create_model(const std::string& name, const std::string& device,
                                        const std::string& compute_type) override {
        check_model_name(name);
        const bool gpu = device == "cuda";
        if (gpu && !LUMARET_WHISPER_HAS_CUDA) throw std::runtime_error("this build has no CUDA support");
        const fs::path file = compute_type == "int8" ? cpu_model(name) : fetch_model(name);
        return load_model_file(file, gpu);
    }

    EngineInfo run(Model& model, const std::string& wav_path, const std::optional<std::string>& language,
                   const SegmentFn& on_segment) override {
        // The engine boundary accepts any Model, so one made by another engine is turned away here
        // before its context is used.
        auto* wm = dynamic_cast<WhisperModel*>(&model);
        if (!wm) throw std::runtime_error("not a model of this engine");
        // Checked before the audio is read, and thrown as a plain runtime_error: a
        // SpeechRuntimeError would make transcribe repeat the run on the CPU with the same bad
        // code.
        if (language && !language->empty() && whisper_lang_id(language->c_str()) < 0)
            throw std::runtime_error("Unknown language code \"" + make_utf8(*language) + "\"");
        const std::string vad = vad_model().string();
        std::vector<float> samples = read_wav_16k(wav_path);

        RunContext rc;
        rc.on_segment = &on_segment;
        rc.duration = static_cast<double>(samples.size()) / 16000.0;
        rc.info.duration = rc.duration;
        if (language) rc.info.language = *language;

        whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
        p.n_threads = threads_;
        p.beam_search.beam_size = 3;
        p.greedy.best_of = 5;  // candidates when a window is retried at a higher temperature
        // The parameters hold bare pointers to this text, to `vad` and to `rc`, so all three must
        // live until whisper_full returns.
        p.language = language ? language->c_str() : "auto";
        // True would make the library stop once it has detected the language; "auto" above detects
        // it and goes on to transcribe.
        p.detect_language = false;
        p.token_timestamps = true;
        p.max_len = 1;  // one segment per word, its times from the token timestamps
        p.split_on_word = true;
        p.print_progress = false;
        p.print_realtime = false;
        p.print_timestamps = false;
        p.print_special = false;
        p.vad = true;
        p.vad_model_path = vad.c_str();
        p.new_segment_callback = on_new_segments;
        p.new_segment_callback_user_data = &rc;
        p.abort_callback = [](void* user) { return static_cast<RunContext*>(user)->abort.load(); };
        p.abort_callback_user_data = &rc;
        p.encoder_begin_callback = [](whisper_context*, whisper_state*, void* user) {
            return !static_cast<RunContext*>(user)->abort.load();
        };
        p.encoder_begin_callback_user_data = &rc;

        const int rv = whisper_full(wm->ctx(), p, samples.data(), static_cast<int>(samples.size()));
        if (logger("captions")->should_log(spdlog::level::trace)) whisper_print_timings(wm->ctx());
        // Must come before the test of rv. An aborted run also returns a failure code, and the
        // caller's own exception would then be reported as a SpeechRuntimeError and retried on the
        // CPU.
        if (rc.error) std::rethrow_exception(rc.error);
        if (rv != 0)
            throw SpeechRuntimeError("speech recognition failed on the " + std::string(wm->gpu() ? "GPU" : "CPU") +
                                     " (code " + std::to_string(rv) + ")");
        // With detection, the library's language is that of this run only when
        // it decoded something: audio without speech is passed over whole,
        // and the context would still hold the previous run's language.
        if (!language) {
            rc.info.language.clear();
            const int lang = whisper_full_lang_id(wm->ctx());
            if (whisper_full_n_segments(wm->ctx()) > 0 && lang >= 0) {
                if (const char* code = whisper_lang_str(lang)) rc.info.language = code;
            }
        }
        return rc.info;
    }

private:
    int threads_;
};

}  // namespace

// The file is checked before the GPU is looked for, so a bad file is reported as such even on a
// machine without one. A missing GPU is an error here, not a silent fall back to the CPU.
std::shared_ptr<Model> load_model_file(const fs::path& path, bool gpu) {
    init_ggml_once();
    check_model_file(path);
    if (gpu && !have_gpu_device()) throw std::runtime_error("no CUDA device found");
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = gpu;
    whisper_context* ctx = whisper_init_from_file_with_params(path.c_str(), cp);
    if (!ctx) throw std::runtime_error("Speech model file " + path.string() + " could not be loaded");
    return std::make_shared<WhisperModel>(ctx, gpu);
}

std::shared_ptr<SpeechEngine> make_whisper_engine(int threads) { return std::make_shared<WhisperEngine>(threads); }

// Needs no Whisper model and runs on the CPU. The library reports the spans in hundredths of a
// second, hence the division by 100.
std::vector<std::pair<double, double>> speech_spans(const std::string& wav_path) {
    init_ggml_once();
    const fs::path vad = vad_model();
    std::vector<float> samples = read_wav_16k(wav_path);
    whisper_vad_context_params cp = whisper_vad_default_context_params();
    cp.use_gpu = false;
    whisper_vad_context* vctx = whisper_vad_init_from_file_with_params(vad.c_str(), cp);
    if (!vctx) throw std::runtime_error("Voice-activity model " + vad.string() + " could not be loaded");
    std::vector<std::pair<double, double>> spans;
    whisper_vad_segments* segs = whisper_vad_segments_from_samples(vctx, whisper_vad_default_params(), samples.data(),
                                                                   static_cast<int>(samples.size()));
    if (segs) {
        const int n = whisper_vad_segments_n_segments(segs);
        for (int i = 0; i < n; ++i)
            spans.emplace_back(whisper_vad_segments_get_segment_t0(segs, i) / 100.0,
                               whisper_vad_segments_get_segment_t1(segs, i) / 100.0);
        whisper_vad_free_segments(segs);
    }
    whisper_vad_free(vctx);
    // `segs` is only compared with null here, after the context has been freed, so the failure
    // path leaks nothing.
    if (!segs) throw std::runtime_error("The voice-activity filter failed on " + wav_path);
    return spans;
}

}  // namespace speech
}  // namespace varnick
