// Search over a large library, made at start in a temporary data folder:
// 200 scans of 10,000 transcript words each and 1,000 clips of 80 caption
// words each, written as the program writes them.
//   - worst case: a query that matches nothing, so every file is read
//     (target: under 1 s), against a plain read of the same files;
//   - early stop: a query that fills the 40 hits from the newest scan
//     (target: under 50 ms), and one that needs about ten scans for them;
//   - a query whose hits are spread thinly, so most files are read.
//
//   bench_search [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "varnick/config/config.hpp"
#include "varnick/cutter/clip_store.hpp"
#include "varnick/json.hpp"
#include "varnick/platform/files.hpp"
#include "varnick/scanner/search.hpp"
#include "varnick/util/clock.hpp"

namespace fs = std::filesystem;
using namespace varnick;

namespace {

constexpr int SCANS = 200;
constexpr int SCAN_WORDS = 10'000;
constexpr int CLIPS = 1'000;
constexpr int CLIP_WORDS = 80;

// Spoken words as a recogniser writes them: case, punctuation, some
// non-ASCII. "rareword" appears once in the oldest scan only.
const std::vector<std::string>& vocab() {
    static const std::vector<std::string> v = {
        "So",    "we",      "go",     "in",      "there,", "and",    "what",  "the",    "heck",  "is",
        "this?", "Oh",      "my",     "god!",    "No",     "way.",   "bro",   "insane", "yes",   "right",
        "okay,", "let's",   "go!",    "run",     "help",   "chat",   "look",  "at",     "that.", "I",
        "don't", "know",    "maybe",  "\"next\"", "time",  "caf\xC3\xA9", "\xC3\xA9t\xC3\xA9", "really",
        "good",  "game",    "play",   "boss",    "fight",  "again",  "wait",  "what's", "going", "on"};
    return v;
}

Json make_words(std::mt19937& gen, int n, double start) {
    const auto& v = vocab();
    std::uniform_int_distribution<size_t> pick(0, v.size() - 1);
    Json words = Json::array();
    double t = start;
    for (int i = 0; i < n; ++i) {
        words.push_back(Json{{"w", v[pick(gen)]}, {"s", std::round(t * 100) / 100}, {"e", std::round((t + 0.3) * 100) / 100}});
        t += 0.36;
    }
    return words;
}

struct Library {
    fs::path dir;
    std::unique_ptr<ClipStore> store;
    std::vector<fs::path> files;  // every transcript and captions file
    Library() {
        std::string tmpl = (fs::temp_directory_path() / "lumaret-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        set_data_dir(dir);
        fs::create_directories(SCAN_DIR);
        fs::create_directories(CLIP_DIR);
        std::mt19937 gen(42);
        const double t0 = 1'700'000'000.0;
        for (int s = 0; s < SCANS; ++s) {
            const std::string id = make_id(t0 + s * 3600.0, [s] { return static_cast<uint32_t>(s); });
            const fs::path folder = scan_dir(id);
            fs::create_directories(folder);
            write_json(folder / "job.json", Json{{"id", id}, {"created", t0 + s * 3600.0}, {"kind", "vod"},
                                                 {"title", "Stream " + std::to_string(s)}, {"channel", "someone"}});
            Json words = make_words(gen, SCAN_WORDS, 600.0);
            if (s == 0) words[SCAN_WORDS / 2]["w"] = "rareword";
            write_json(folder / "transcript.json", Json{{"language", "en"}, {"words", words}});
            files.push_back(folder / "transcript.json");
        }
        for (int c = 0; c < CLIPS; ++c) {
            const std::string id = make_id(t0 + c * 60.0, [c] { return static_cast<uint32_t>(c + 0x1000); });
            const fs::path folder = clip_dir(id);
            fs::create_directories(folder);
            write_json(folder / "meta.json", Json{{"id", id}, {"channel", "someone"}, {"created", t0 + c * 60.0},
                                                  {"status", "ready"}, {"title", ""}});
            write_json(folder / "captions.json", Json{{"language", "en"}, {"words", make_words(gen, CLIP_WORDS, 0)}});
            files.push_back(folder / "captions.json");
        }
        store = std::make_unique<ClipStore>();
    }
    ~Library() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Library& library() {
    static Library lib;
    return lib;
}

void run_search(benchmark::State& state, const char* query) {
    Library& lib = library();
    size_t hits = 0;
    for (auto _ : state) hits = search(query, *lib.store).size();
    state.counters["hits"] = static_cast<double>(hits);
}

// Every file's bytes, nothing parsed: the floor under the worst case.
void BM_PlainReadOfAllFiles(benchmark::State& state) {
    Library& lib = library();
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const fs::path& f : lib.files) bytes += read_file(f).size();
    }
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_PlainReadOfAllFiles)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SearchNoMatch(benchmark::State& state) { run_search(state, "zebra crossing"); }
BENCHMARK(BM_SearchNoMatch)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SearchOneRareWord(benchmark::State& state) { run_search(state, "rarew"); }
BENCHMARK(BM_SearchOneRareWord)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SearchEarlyStop(benchmark::State& state) { run_search(state, "go"); }
BENCHMARK(BM_SearchEarlyStop)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SearchStopAfterTenScans(benchmark::State& state) { run_search(state, "oh my"); }
BENCHMARK(BM_SearchStopAfterTenScans)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) { return varnick::bench::run_benchmarks(argc, argv); }
