#include "varnick/captions/speech.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "varnick/captions/model_cache.hpp"
#include "varnick/captions/whisper_engine.hpp"
#include "varnick/log.hpp"
#include "varnick/util/text.hpp"

namespace varnick {
namespace speech {
namespace {

// The process-wide recognition state.
struct State {
    std::mutex _lock;  // held for a whole transcription
    // Everything below is touched only while `_lock` is held.
    std::map<std::pair<std::string, bool>, std::shared_ptr<Model>> _models;  // (name, cpu) -> model
    bool gpu_broken = false;  // kept beside `_models`, never a key of it
    std::shared_ptr<SpeechEngine> engine;  // created at the first load that misses
    std::function<std::shared_ptr<SpeechEngine>()> factory;
};

State& state() {
    static State* s = new State;  // never destroyed: threads may still use it at exit
    return *s;
}

std::shared_ptr<spdlog::logger> log() { return logger("captions"); }

// White space at both ends removed, white space being what Unicode calls so.
std::string strip_word(const std::string& raw) {
    std::string s = make_utf8(raw);
    auto is_space = [](UChar32 c) { return u_isUWhiteSpace(c) || (c >= 0x1c && c <= 0x1f); };
    int32_t n = static_cast<int32_t>(s.size());
    int32_t begin = 0;
    while (begin < n) {
        int32_t i = begin;
        UChar32 c;
        U8_NEXT(s.data(), i, n, c);
        if (!is_space(c)) break;
        begin = i;
    }
    int32_t end = n;
    while (end > begin) {
        int32_t i = end;
        UChar32 c;
        U8_PREV(s.data(), begin, i, c);
        if (!is_space(c)) break;
        end = i;
    }
    return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

// The cached model for (name, cpu), created when needed.
std::shared_ptr<Model> _load(State& st, const std::string& name, bool cpu) {
    auto it = st._models.find({name, cpu});
    if (it != st._models.end()) return it->second;
    if (!st.engine) st.engine = st.factory ? st.factory() : make_whisper_engine();
    std::shared_ptr<Model> model;
    if (!cpu && !st.gpu_broken) {
        try {
            model = st.engine->create_model(name, "cuda", "float16");
        } catch (...) {
            log()->info("GPU captions unavailable ({}), using CPU", error_text(std::current_exception()));
            st.gpu_broken = true;
            model.reset();
        }
        if (model) {
            st._models[{name, false}] = model;
            return model;
        }
    }
    model = st.engine->create_model(name, "cpu", "int8");
    st._models[{name, true}] = model;
    st._models[{name, cpu}] = model;
    return model;
}

// One recognition run with a loaded model.
Transcript _run(State& st, Model& model, const std::string& wav_path, const std::string& language,
                const ProgressFn& progress) {
    std::optional<std::string> lang;
    if (language != "auto") lang = language;
    Json words = Json::array();
    EngineInfo info = st.engine->run(model, wav_path, lang, [&](const EngineInfo& now, const EngineSegment& seg) {
        if (progress && now.duration != 0) progress(std::min(1.0, seg.end / now.duration));
        if (!seg.words) return;
        for (const auto& w : *seg.words) {
            std::string text = strip_word(w.text);
            if (text.empty()) continue;
            Json word = Json::object();
            word["w"] = text;
            word["s"] = round_to(w.start, 2);
            word["e"] = round_to(w.end, 2);
            words.push_back(std::move(word));
        }
    });
    Transcript t = Json::object();
    t["language"] = make_utf8(info.language);
    t["words"] = std::move(words);
    return t;
}

}  // namespace

void set_engine_factory(std::function<std::shared_ptr<SpeechEngine>()> factory) {
    State& st = state();
    std::lock_guard<std::mutex> g(st._lock);
    st.factory = std::move(factory);
    st.engine.reset();
    st._models.clear();
    st.gpu_broken = false;
}

bool gpu_broken() {
    State& st = state();
    std::lock_guard<std::mutex> g(st._lock);
    return st.gpu_broken;
}

}  // namespace speech

Transcript transcribe(const std::string& wav_path, const std::string& model_name, const std::string& language,
                      const ProgressFn& progress) {
    using namespace speech;
    // A bad name is the caller's mistake, not a device's: it must not be
    // taken for a GPU failure below.
    check_model_name(model_name);
    State& st = state();
    std::lock_guard<std::mutex> g(st._lock);
    try {
        std::shared_ptr<Model> model = _load(st, model_name, false);
        return _run(st, *model, wav_path, language, progress);
    } catch (const SpeechRuntimeError& e) {
        log()->info("GPU run failed ({}), retrying on CPU", e.what());
        st.gpu_broken = true;
        st._models.erase({model_name, false});
    }
    std::shared_ptr<Model> model = _load(st, model_name, true);
    return _run(st, *model, wav_path, language, progress);
}

}  // namespace varnick
