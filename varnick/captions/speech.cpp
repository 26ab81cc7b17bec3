#include "varnick/captions/speech.hpp"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <ggml-backend.h>
#include <ggml.h>
#include <whisper.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "varnick/config/config.hpp"
#include "varnick/log.hpp"
#include "varnick/platform/http.hpp"
#include "varnick/util/clock.hpp"
#include "varnick/util/text.hpp"

#ifndef LUMARET_WHISPER_HAS_CUDA
#define LUMARET_WHISPER_HAS_CUDA 0
#endif

namespace fs = std::filesystem;

namespace varnick {
namespace speech {
namespace {

// ---- Process-wide recognition state -------------------------------------------------

struct State {
    std::mutex lock;  // _lock: held for a whole transcription
    // Everything below is touched only while `lock` is held.
    std::map<std::pair<std::string, bool>, std::shared_ptr<Model>> models;  // _models
    bool gpu_broken = false;  // kept beside the cache, never a key of it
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

// _load: the cached model for (name, cpu), created when needed.
std::shared_ptr<Model> load(State& st, const std::string& name, bool cpu) {
    auto it = st.models.find({name, cpu});
    if (it != st.models.end()) return it->second;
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
            st.models[{name, false}] = model;
            return model;
        }
    }
    model = st.engine->create_model(name, "cpu", "int8");
    st.models[{name, true}] = model;
    st.models[{name, cpu}] = model;
    return model;
}

// _run: one recognition run with a loaded model.
Transcript run(State& st, Model& model, const std::string& wav_path, const std::string& language,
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
    std::lock_guard<std::mutex> g(st.lock);
    st.factory = std::move(factory);
    st.engine.reset();
    st.models.clear();
    st.gpu_broken = false;
}

bool gpu_broken() {
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    return st.gpu_broken;
}

}  // namespace speech

Transcript transcribe(const std::string& wav_path, const std::string& model_name, const std::string& language,
                      const ProgressFn& progress) {
    using namespace speech;
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    try {
        std::shared_ptr<Model> model = load(st, model_name, false);
        return run(st, *model, wav_path, language, progress);
    } catch (const SpeechRuntimeError& e) {
        log()->info("GPU run failed ({}), retrying on CPU", e.what());
        st.gpu_broken = true;
        st.models.erase({model_name, false});
    }
    std::shared_ptr<Model> model = load(st, model_name, true);
    return run(st, *model, wav_path, language, progress);
}

namespace speech {
namespace {

// ---- Model files ----------------------------------------------------------------------

struct Published {
    const char* name;
    const char* sha1;
};
// The sizes and SHA-1 values of whisper.cpp's model list.
constexpr std::array<Published, 10> PUBLISHED{{
    {"tiny", "bd577a113a864445d4c299885e0cb97d4ba92b5f"},
    {"tiny.en", "c78c86eb1a8faa21b369bcd33207cc90d64ae9df"},
    {"base", "465707469ff3a37a2b9b8d8f89f2f99de7299dac"},
    {"base.en", "137c40403d78fd54d454da0f9bd998f78703390c"},
    {"small", "55356645c2b361a969dfd0ef2c5a50d530afd8d5"},
    {"small.en", "db8a495a91d927739e50b3fc1cc4c6b8f6c2d022"},
    {"medium", "fd9727b6e1217c2f614f9b698455c4ffd82463b4"},
    {"medium.en", "8c30f0e44ce9560643ebd10bbe50cd20eafd3723"},
    {"large-v3", "ad82bf6a9043ceed055076d0fd39f5f186ff8062"},
    {"large-v3-turbo", "4af2b29d7ec73d781377bfd1758ca957a807e941"},
}};

constexpr const char* HUB = "https://huggingface.co";
constexpr const char* VAD_FILE = "ggml-silero-vad.bin";

std::mutex g_paths_mu;
fs::path g_model_dir;
fs::path g_vad_model;

std::string unknown_model_message(const std::string& name) {
    std::string known;
    for (const auto& p : PUBLISHED) known += std::string(known.empty() ? "" : ", ") + p.name;
    return "Unknown speech model \"" + make_utf8(name) + "\" (known: " + known + ")";
}

std::string random_suffix() {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", random_u32());
    return buf;
}

std::string sha1_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) throw std::runtime_error("SHA-1 unavailable");
    std::vector<char> buf(1 << 20);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
    }
    if (in.bad()) throw std::runtime_error("cannot read " + p.string());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    return hex;
}

// Reads a model file piece by piece, every read checked against its size.
class ModelReader {
public:
    explicit ModelReader(const fs::path& p) : path_(p), in_(p, std::ios::binary) {
        std::error_code ec;
        size_ = fs::file_size(p, ec);
        if (!in_ || ec) throw std::runtime_error("Speech model file " + p.string() + " cannot be read");
    }
    uint64_t left() const { return size_ - pos_; }
    bool at_end() const { return pos_ == size_; }
    void read(void* out, uint64_t n) {
        need(n);
        in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
        if (!in_) fail("cannot be read");
        pos_ += n;
    }
    int32_t i32() {
        int32_t v;
        read(&v, sizeof v);
        return v;
    }
    void skip(uint64_t n) {
        need(n);
        in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
        if (!in_) fail("cannot be read");
        pos_ += n;
    }
    [[noreturn]] void fail(const std::string& why) const {
        throw std::runtime_error("Speech model file " + path_.string() + " " + why);
    }
    void need(uint64_t n) const {
        if (n > left()) fail("is incomplete or not a Whisper model");
    }

private:
    fs::path path_;
    std::ifstream in_;
    uint64_t size_ = 0;
    uint64_t pos_ = 0;
};

struct Hparams {
    int32_t v[11];  // n_vocab .. ftype, in file order
};

void check_range(const ModelReader& r, int64_t v, int64_t lo, int64_t hi) {
    if (v < lo || v > hi) r.fail("is not a Whisper model (bad header)");
}

// Reads and checks the header up to the first tensor.
Hparams read_header(ModelReader& r, bool copy_to = false, std::ofstream* out = nullptr) {
    auto put = [&](const void* p, size_t n) {
        if (copy_to) out->write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
    };
    uint32_t magic = 0;
    r.read(&magic, sizeof magic);
    if (magic != GGML_FILE_MAGIC) r.fail("is not a Whisper model (bad magic)");
    put(&magic, sizeof magic);
    Hparams h{};
    for (auto& x : h.v) x = r.i32();
    const int32_t n_vocab = h.v[0], audio_ctx = h.v[1], audio_state = h.v[2], audio_head = h.v[3],
                  audio_layer = h.v[4], text_ctx = h.v[5], text_state = h.v[6], text_head = h.v[7],
                  text_layer = h.v[8], n_mels = h.v[9];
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
    if (text_state != audio_state || audio_state % audio_head != 0 || text_state % text_head != 0)
        r.fail("is not a Whisper model (bad header)");
    const int32_t ftype = h.v[10] % GGML_QNT_VERSION_FACTOR;
    if (ftype != GGML_FTYPE_MOSTLY_F16 && ftype != GGML_FTYPE_MOSTLY_Q8_0)
        r.fail("has a weight type this program does not use");
    put(h.v, sizeof h.v);
    // Mel filters.
    int32_t n_mel = r.i32(), n_fft = r.i32();
    check_range(r, n_mel, 1, 1024);
    check_range(r, n_fft, 1, 1 << 16);
    put(&n_mel, 4);
    put(&n_fft, 4);
    std::vector<char> buf(static_cast<size_t>(n_mel) * static_cast<size_t>(n_fft) * sizeof(float));
    r.read(buf.data(), buf.size());
    put(buf.data(), buf.size());
    // Vocabulary.
    int32_t n_words = r.i32();
    check_range(r, n_words, 0, n_vocab);
    put(&n_words, 4);
    bool has_blank = false;  // the decoder looks the lone blank up by its text
    for (int32_t i = 0; i < n_words; ++i) {
        uint32_t len = 0;
        r.read(&len, sizeof len);
        if (len > 1024) r.fail("is not a Whisper model (bad vocabulary)");
        buf.resize(len);
        r.read(buf.data(), len);
        if (len == 1 && buf[0] == ' ') has_blank = true;
        put(&len, 4);
        put(buf.data(), len);
    }
    if (!has_blank) r.fail("is not a Whisper model (bad vocabulary)");
    return h;
}

struct TensorHead {
    int32_t n_dims = 0, ttype = 0;
    int32_t ne[4] = {1, 1, 1, 1};
    std::string name;
    int64_t nelements = 1;
    uint64_t nbytes = 0;
};

TensorHead read_tensor_head(ModelReader& r) {
    TensorHead t;
    t.n_dims = r.i32();
    int32_t length = r.i32();
    t.ttype = r.i32();
    if (t.n_dims < 0 || t.n_dims > 4 || length < 1 || length > 512)
        r.fail("is not a Whisper model (bad tensor)");
    if (t.ttype != GGML_TYPE_F32 && t.ttype != GGML_TYPE_F16 && t.ttype != GGML_TYPE_Q8_0)
        r.fail("is not a Whisper model (bad tensor type)");
    for (int i = 0; i < t.n_dims; ++i) {
        t.ne[i] = r.i32();
        if (t.ne[i] < 1 || t.ne[i] > (1 << 24)) r.fail("is not a Whisper model (bad tensor shape)");
        t.nelements *= t.ne[i];
        if (t.nelements > INT32_MAX) r.fail("is not a Whisper model (bad tensor shape)");
    }
    t.name.resize(static_cast<size_t>(length));
    r.read(t.name.data(), t.name.size());
    const auto type = static_cast<ggml_type>(t.ttype);
    if (t.ne[0] % ggml_blck_size(type) != 0) r.fail("is not a Whisper model (bad tensor shape)");
    t.nbytes = ggml_row_size(type, t.ne[0]) * static_cast<uint64_t>(t.nelements / t.ne[0]);
    return t;
}

void init_ggml_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // An internal assertion of the library ends the process; at least
        // keep it from trying to attach a debugger first.
        setenv("GGML_NO_BACKTRACE", "1", 0);
        auto sink = [](enum ggml_log_level level, const char* text, void*) {
            std::string line = trim(text ? text : "");
            if (line.empty()) return;
            if (level == GGML_LOG_LEVEL_ERROR)
                logger("captions")->debug("engine error: {}", make_utf8(line));
            else
                logger("captions")->trace("engine: {}", make_utf8(line));
        };
        whisper_log_set(sink, nullptr);
        ggml_log_set(sink, nullptr);
        ggml_init_params params = {0, nullptr, false};
        ggml_context* ctx = ggml_init(params);  // sets up the half-float tables
        if (ctx) ggml_free(ctx);
    });
}

}  // namespace

std::string sha1_file(const fs::path& path) { return sha1_of(path); }

const std::vector<std::string>& known_models() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const auto& p : PUBLISHED) v.emplace_back(p.name);
        return v;
    }();
    return names;
}

bool is_known_model(const std::string& name) {
    return std::any_of(PUBLISHED.begin(), PUBLISHED.end(), [&](const Published& p) { return name == p.name; });
}

std::string published_sha1(const std::string& name) {
    for (const auto& p : PUBLISHED)
        if (name == p.name) return p.sha1;
    throw std::runtime_error(unknown_model_message(name));
}

fs::path model_dir() {
    {
        std::lock_guard<std::mutex> g(g_paths_mu);
        if (!g_model_dir.empty()) return g_model_dir;
    }
    fs::path base;
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x && fs::path(x).is_absolute())
        base = x;
    else
        base = home_folder() / ".cache";
    return base / "lumaret" / "whisper";
}

void set_model_dir(const fs::path& dir) {
    std::lock_guard<std::mutex> g(g_paths_mu);
    g_model_dir = dir;
}

fs::path fetch_model(const std::string& name, const std::string& sha1) {
    if (!is_known_model(name)) throw std::runtime_error(unknown_model_message(name));
    const std::string expected = sha1.empty() ? published_sha1(name) : ascii_lower(sha1);
    const fs::path dir = model_dir();
    const fs::path target = dir / ("ggml-" + name + ".bin");
    if (fs::is_regular_file(target)) return target;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw std::runtime_error("Cannot create the speech model folder " + dir.string() + ": " + ec.message());

    const std::string url = endpoint("model_hub", HUB) + "/ggerganov/whisper.cpp/resolve/main/ggml-" + name + ".bin";
    const fs::path tmp = dir / ("ggml-" + name + ".bin." + random_suffix() + ".part");
    log()->info("downloading speech model {}", name);
    try {
        HttpOptions opts;
        opts.timeout = 0;  // large files: no limit on the whole transfer, but on stalls
        auto last_bytes = std::make_shared<uint64_t>(0);
        auto last_change = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
        opts.progress = [last_bytes, last_change](uint64_t now, uint64_t) {
            auto t = std::chrono::steady_clock::now();
            if (now != *last_bytes) {
                *last_bytes = now;
                *last_change = t;
                return true;
            }
            return t - *last_change < std::chrono::seconds(120);
        };
        long status = 0;
        try {
            status = http_download(url, tmp, opts);
        } catch (const std::exception& e) {
            throw std::runtime_error("Downloading the speech model \"" + name + "\" failed: " + e.what());
        }
        if (status != 200)
            throw std::runtime_error("Downloading the speech model \"" + name + "\" failed: HTTP status " +
                                     std::to_string(status));
        if (sha1_of(tmp) != expected)
            throw std::runtime_error("The downloaded speech model \"" + name +
                                     "\" does not match its published checksum; it was deleted");
        fs::rename(tmp, target);
    } catch (...) {
        fs::remove(tmp, ec);
        throw;
    }
    log()->info("speech model {} downloaded", name);
    return target;
}

void quantize_model(const fs::path& in, const fs::path& out) {
    init_ggml_once();
    ModelReader r(in);
    std::ofstream fout(out, std::ios::binary | std::ios::trunc);
    if (!fout) throw std::runtime_error("cannot write " + out.string());
    // Header with the weight type changed to q8_0.
    {
        ModelReader hr(in);
        Hparams h = read_header(hr);
        (void)h;
    }
    {
        uint32_t magic;
        r.read(&magic, sizeof magic);
        fout.write(reinterpret_cast<const char*>(&magic), sizeof magic);
        int32_t hp[11];
        r.read(hp, sizeof hp);
        hp[10] = GGML_QNT_VERSION * GGML_QNT_VERSION_FACTOR + GGML_FTYPE_MOSTLY_Q8_0;
        fout.write(reinterpret_cast<const char*>(hp), sizeof hp);
        int32_t n_mel = r.i32(), n_fft = r.i32();
        fout.write(reinterpret_cast<const char*>(&n_mel), 4);
        fout.write(reinterpret_cast<const char*>(&n_fft), 4);
        std::vector<char> buf(static_cast<size_t>(n_mel) * static_cast<size_t>(n_fft) * sizeof(float));
        r.read(buf.data(), buf.size());
        fout.write(buf.data(), static_cast<std::streamsize>(buf.size()));
        int32_t n_words = r.i32();
        fout.write(reinterpret_cast<const char*>(&n_words), 4);
        for (int32_t i = 0; i < n_words; ++i) {
            uint32_t len;
            r.read(&len, 4);
            buf.resize(len);
            r.read(buf.data(), len);
            fout.write(reinterpret_cast<const char*>(&len), 4);
            fout.write(buf.data(), len);
        }
    }
    static const std::vector<std::string> keep = {"encoder.conv1.bias", "encoder.conv2.bias",
                                                  "encoder.positional_embedding", "decoder.positional_embedding"};
    std::vector<char> raw;
    std::vector<float> f32;
    std::vector<char> q;
    while (!r.at_end()) {
        TensorHead t = read_tensor_head(r);
        raw.resize(t.nbytes);
        r.read(raw.data(), raw.size());
        bool quantize = t.n_dims == 2 && std::find(keep.begin(), keep.end(), t.name) == keep.end() &&
                        (t.ttype == GGML_TYPE_F32 || t.ttype == GGML_TYPE_F16) &&
                        t.ne[0] % ggml_blck_size(GGML_TYPE_Q8_0) == 0;
        int32_t ttype = quantize ? static_cast<int32_t>(GGML_TYPE_Q8_0) : t.ttype;
        int32_t length = static_cast<int32_t>(t.name.size());
        fout.write(reinterpret_cast<const char*>(&t.n_dims), 4);
        fout.write(reinterpret_cast<const char*>(&length), 4);
        fout.write(reinterpret_cast<const char*>(&ttype), 4);
        fout.write(reinterpret_cast<const char*>(t.ne), static_cast<std::streamsize>(4 * t.n_dims));
        fout.write(t.name.data(), length);
        if (!quantize) {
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
        size_t n = ggml_quantize_chunk(GGML_TYPE_Q8_0, f32.data(), q.data(), 0, rows, t.ne[0], nullptr);
        fout.write(q.data(), static_cast<std::streamsize>(n));
    }
    fout.close();
    if (!fout) throw std::runtime_error("cannot write " + out.string());
}

fs::path cpu_model(const std::string& name) {
    if (!is_known_model(name)) throw std::runtime_error(unknown_model_message(name));
    const fs::path target = model_dir() / ("ggml-" + name + "-q8_0.bin");
    if (fs::is_regular_file(target)) return target;
    const fs::path source = fetch_model(name);
    check_model_file(source);
    const fs::path tmp = target.string() + "." + random_suffix() + ".part";
    std::error_code ec;
    try {
        quantize_model(source, tmp);
        fs::rename(tmp, target);
    } catch (...) {
        fs::remove(tmp, ec);
        throw;
    }
    return target;
}

void check_model_file(const fs::path& path) {
    init_ggml_once();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw std::runtime_error("Speech model file " + path.string() + " is missing");
    ModelReader r(path);
    Hparams h = read_header(r);
    const int64_t expected = 11 + 15LL * h.v[4] + 24LL * h.v[8];
    int64_t count = 0;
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
    if (kind.rfind("silero", 0) != 0) bad();
    for (int i = 0; i < 5; ++i) r.i32();  // version, window, context
    const int32_t layers = r.i32();
    if (layers < 1 || layers > 16) bad();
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
    if (count == 0) bad();
}

fs::path vad_model() {
    fs::path chosen;
    {
        std::lock_guard<std::mutex> g(g_paths_mu);
        chosen = g_vad_model;
    }
    if (chosen.empty()) {
        const fs::path cached = model_dir() / VAD_FILE;
        const fs::path shipped = BASE_DIR / "models" / VAD_FILE;
        if (fs::is_regular_file(cached))
            chosen = cached;
        else if (!BASE_DIR.empty() && fs::is_regular_file(shipped))
            chosen = shipped;
        else
            throw std::runtime_error("The voice-activity model is missing: put " + std::string(VAD_FILE) + " into " +
                                     model_dir().string());
    }
    check_vad_file(chosen);
    return chosen;
}

void set_vad_model(const fs::path& path) {
    std::lock_guard<std::mutex> g(g_paths_mu);
    g_vad_model = path;
}

std::vector<float> read_wav_16k(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open the audio file " + path);
    auto fail = [&](const std::string& why) -> std::runtime_error {
        return std::runtime_error("The audio file " + path + " " + why);
    };
    char riff[12];
    if (!in.read(riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
        throw fail("is not a WAV file");
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    bool have_fmt = false;
    while (true) {
        char id[4];
        uint32_t size = 0;
        if (!in.read(id, 4) || !in.read(reinterpret_cast<char*>(&size), 4)) throw fail("has no audio data");
        if (std::memcmp(id, "fmt ", 4) == 0) {
            if (size < 16) throw fail("has a bad format block");
            std::vector<char> f(size);
            if (!in.read(f.data(), size)) throw fail("has a bad format block");
            std::memcpy(&format, f.data(), 2);
            std::memcpy(&channels, f.data() + 2, 2);
            std::memcpy(&rate, f.data() + 4, 4);
            std::memcpy(&bits, f.data() + 14, 2);
            if (format == 0xFFFE && size >= 26) std::memcpy(&format, f.data() + 24, 2);  // sub-format
            have_fmt = true;
            if (size % 2) in.ignore(1);
            continue;
        }
        if (std::memcmp(id, "data", 4) == 0) {
            if (!have_fmt) throw fail("has no format block");
            if (!((format == 1 && bits == 16) || (format == 3 && bits == 32)))
                throw fail("is not 16-bit PCM or 32-bit float audio");
            if (rate != 16000) throw fail("is not sampled at 16000 Hz");
            if (channels < 1) throw fail("has no channels");
            const size_t frame = static_cast<size_t>(channels) * (bits / 8);
            std::vector<char> data;
            data.resize(size);
            in.read(data.data(), size);
            data.resize(static_cast<size_t>(in.gcount()));  // a short last chunk is kept
            const size_t frames = data.size() / frame;
            std::vector<float> out(frames);
            for (size_t i = 0; i < frames; ++i) {
                float sum = 0;
                for (size_t c = 0; c < channels; ++c) {
                    const char* p = data.data() + i * frame + c * (bits / 8);
                    if (bits == 16) {
                        int16_t v;
                        std::memcpy(&v, p, 2);
                        sum += static_cast<float>(v) / 32768.0f;
                    } else {
                        float v;
                        std::memcpy(&v, p, 4);
                        sum += v;
                    }
                }
                out[i] = sum / static_cast<float>(channels);
            }
            return out;
        }
        in.seekg(static_cast<std::streamoff>(size + (size % 2)), std::ios::cur);
        if (!in) throw fail("has no audio data");
    }
}

namespace {

// ---- The engine on the recognition library ------------------------------------------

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

bool have_gpu_device() {
    ggml_backend_load_all();
    return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU) != nullptr;
}

struct RunContext {
    const SegmentFn* on_segment = nullptr;
    EngineInfo info;
    std::exception_ptr error;
    std::atomic<bool> abort{false};
    double duration = 0;
};

void on_new_segments(whisper_context* ctx, whisper_state* state, int n_new, void* user) {
    auto* rc = static_cast<RunContext*>(user);
    if (rc->error) return;
    try {
        const int n = whisper_full_n_segments_from_state(state);
        const int lang = whisper_full_lang_id_from_state(state);
        if (lang >= 0) {
            if (const char* code = whisper_lang_str(lang)) rc->info.language = code;
        }
        for (int i = std::max(0, n - n_new); i < n; ++i) {
            const double t0 = static_cast<double>(whisper_full_get_segment_t0_from_state(state, i)) / 100.0;
            const double t1 = static_cast<double>(whisper_full_get_segment_t1_from_state(state, i)) / 100.0;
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
        if (threads_ <= 0) threads_ = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    }

    std::shared_ptr<Model> create_model(const std::string& name, const std::string& device,
                                        const std::string& compute_type) override {
        if (!is_known_model(name)) throw std::runtime_error(unknown_model_message(name));
        const bool gpu = device == "cuda";
        if (gpu && !LUMARET_WHISPER_HAS_CUDA) throw std::runtime_error("this build has no CUDA support");
        const fs::path file = compute_type == "int8" ? cpu_model(name) : fetch_model(name);
        return load_model_file(file, gpu);
    }

    EngineInfo run(Model& model, const std::string& wav_path, const std::optional<std::string>& language,
                   const SegmentFn& on_segment) override {
        auto* wm = dynamic_cast<WhisperModel*>(&model);
        if (!wm) throw std::runtime_error("not a model of this engine");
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
        p.language = language ? language->c_str() : "auto";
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
        if (log()->should_log(spdlog::level::trace)) whisper_print_timings(wm->ctx());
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
    if (!segs) throw std::runtime_error("The voice-activity filter failed on " + wav_path);
    return spans;
}

}  // namespace speech
}  // namespace varnick
