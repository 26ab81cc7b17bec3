/*
 * Maps the name of a model size to a file on disk and creates that file on first use. cpu_model()
 * gets the float16 file from fetch_model(), has check_model_file() walk through it and hands it to
 * quantize_model(). Downloading and converting both write to a temporary name and rename at the
 * end, so an interrupted run leaves no half-written file under the final name. The two path
 * overrides are shared between threads behind one mutex; lookups read them afresh on each call, so
 * a setter affects later calls only.
 */
#include "varnick/captions/model_cache.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "varnick/captions/model_file.hpp"
#include "varnick/captions/quantize.hpp"
#include "varnick/config/config.hpp"
#include "varnick/log.hpp"
#include "varnick/platform/http.hpp"
#include "varnick/util/clock.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;

namespace varnick {
namespace speech {
namespace {

// Both pointers refer to string literals, so an entry owns nothing. The digest is in lower-case
// hexadecimal, the form sha1_file() returns.
struct Published {
    const char* name;
    const char* sha1;
};
// The sizes and SHA-1 values of whisper.cpp's model list (models/README.md
// in its source tree).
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

// Guards the two paths below. It is not recursive, so code that holds it must not call
// model_dir().
std::mutex g_paths_mu;
// Empty means no override, here and for the path below; setting an empty path brings the default
// lookup back.
fs::path g_model_dir;
fs::path g_vad_model;

std::string unknown_model_message(const std::string& name) {
    std::string known;
    for (const auto& p : PUBLISHED) known += std::string(known.empty() ? "" : ", ") + p.name;
    return "Unknown speech model \"" + make_utf8(name) + "\" (known: " + known + ")";
}

// Eight digits with leading zeros (42 gives "0000002a"), so that two runs making the same file
// write to different temporary names.
std::string random_suffix() {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", random_u32());
    return buf;
}

}  // namespace

std::string sha1_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) throw std::runtime_error("SHA-1 unavailable");
    std::vector<char> buf(1 << 20);
    // The last, short read sets the fail bit too, so its gcount() bytes are hashed before the loop
    // tests the stream again. A file of 2.5 MiB takes three reads: 1 MiB, 1 MiB and 0.5 MiB.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
    }
    // A normal end of file also leaves the fail bit set; bad() singles out a real read error.
    if (in.bad()) throw std::runtime_error("cannot read " + p.string());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    std::string hex;
    // Leading zeros are kept (10 gives "0a"), so the 20 bytes of a SHA-1 become 40 characters that
    // compare directly with the table.
    for (unsigned int i = 0; i < len; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    return hex;
}

const std::vector<std::string>& known_models() {
    // Filled on the first call, in table order. Initialising a local static is thread-safe, and
    // the reference stays valid while the program runs.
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

void check_model_name(const std::string& name) {
    if (!is_known_model(name)) throw std::runtime_error(unknown_model_message(name));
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
    // A relative XDG_CACHE_HOME is passed over like an empty one; it would tie the folder to the
    // working directory.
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
    // With an explicit sha1 the table lookup below is skipped, so this check is what keeps an
    // unknown name out of the path and the URL.
    check_model_name(name);
    const std::string expected = sha1.empty() ? published_sha1(name) : ascii_lower(sha1);
    const fs::path dir = model_dir();
    const fs::path target = dir / ("ggml-" + name + ".bin");
    if (fs::is_regular_file(target)) return target;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw std::runtime_error("Cannot create the speech model folder " + dir.string() + ": " + ec.message());

    const std::string url = endpoint("model_hub", HUB) + "/ggerganov/whisper.cpp/resolve/main/ggml-" + name + ".bin";
    // Placed beside the target, so the rename stays within one folder.
    const fs::path tmp = dir / ("ggml-" + name + ".bin." + random_suffix() + ".part");
    logger("captions")->info("downloading speech model {}", name);
    try {
        HttpOptions opts;
        opts.timeout = 0;  // large files: no limit on the whole transfer, but on stalls
        // Held by shared pointers so that copies of the callback work on the same state from one
        // call to the next.
        auto last_bytes = std::make_shared<uint64_t>(0);
        auto last_change = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
        opts.progress = [last_bytes, last_change](uint64_t now, uint64_t) {
            auto t = std::chrono::steady_clock::now();
            if (now != *last_bytes) {
                *last_bytes = now;
                *last_change = t;
                return true;
            }
            // False once the byte count has stood still for 120 seconds. Each change restarts the
            // clock, so a slow transfer that still moves goes on.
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
        // Hashed before the rename, so a truncated or altered download does not get the target's
        // name.
        if (sha1_file(tmp) != expected)
            throw std::runtime_error("The downloaded speech model \"" + name +
                                     "\" does not match its published checksum; it was deleted");
        fs::rename(tmp, target);
    } catch (...) {
        // The error_code form does not throw, so a failed removal cannot replace the error being
        // passed on.
        fs::remove(tmp, ec);
        throw;
    }
    logger("captions")->info("speech model {} downloaded", name);
    return target;
}

fs::path cpu_model(const std::string& name) {
    check_model_name(name);
    const fs::path target = model_dir() / ("ggml-" + name + "-q8_0.bin");
    if (fs::is_regular_file(target)) return target;
    const fs::path source = fetch_model(name);
    // Compares the tensor count with the header, which quantize_model() does not do: it would
    // convert a file that stops exactly between two tensors.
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

fs::path vad_model() {
    fs::path chosen;
    {
        // Copied in a scope of its own, because model_dir() below locks the same mutex.
        std::lock_guard<std::mutex> g(g_paths_mu);
        chosen = g_vad_model;
    }
    if (chosen.empty()) {
        const fs::path cached = model_dir() / VAD_FILE;
        // With an empty BASE_DIR this would be relative to the working directory, hence the extra
        // test before it is used.
        const fs::path shipped = BASE_DIR / "models" / VAD_FILE;
        if (fs::is_regular_file(cached))
            chosen = cached;
        else if (!BASE_DIR.empty() && fs::is_regular_file(shipped))
            chosen = shipped;
        else
            throw std::runtime_error("The voice-activity model is missing: put " + std::string(VAD_FILE) + " into " +
                                     model_dir().string());
    }
    // An override comes through here too: if it is missing or malformed the call throws and does
    // not fall back to the other places.
    check_vad_file(chosen);
    return chosen;
}

void set_vad_model(const fs::path& path) {
    std::lock_guard<std::mutex> g(g_paths_mu);
    g_vad_model = path;
}

}  // namespace speech
}  // namespace varnick
