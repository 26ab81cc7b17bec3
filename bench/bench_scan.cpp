// Costs of a scan's signal work on one hour of audio:
//   - reading the 16 kHz mono WAV and measuring each second's loudness, made
//     at start with FFmpeg, against a plain read of the same file; its peak
//     memory in a child process, against reading every sample into memory;
//   - every stage after it on 3,600 seconds of per-second signals (loudness
//     score, speech score from a transcript, chat score, combination and
//     picking), and the chat counting of a busy replay.
//
//   bench_scan [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "varnick/config/config.hpp"
#include "varnick/json.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/scanner/chat_replay.hpp"
#include "varnick/scanner/scoring.hpp"
#include "varnick/scanner/wav.hpp"

namespace fs = std::filesystem;
using namespace varnick;

namespace {

constexpr size_t HOUR = 3600;

// One hour of pink noise with a loud burst every ten minutes, converted the
// way a scan converts its source.
using HourWav = varnick::bench::MadeMedia;

HourWav& hour_wav() {
    static HourWav w("audio.wav",
                     {"-f", "lavfi", "-i", "anoisesrc=c=pink:r=16000:a=0.03:d=3600", "-af",
                      "volume='if(lt(mod(t,600),3),25,1)':eval=frame", "-vn", "-ac", "1", "-ar", "16000"},
                     600);
    return w;
}

// The file's bytes read in the same blocks, nothing computed: the baseline.
size_t plain_read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buf(1 << 17);
    size_t total = 0;
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
        total += static_cast<size_t>(in.gcount());
    return total;
}

// Every sample as a float in memory, then the loudness: the whole-file way.
Signal whole_file_loudness(const fs::path& file) {
    WavReader r(file);
    std::vector<int16_t> block(1 << 16);
    std::vector<float> pcm;
    while (size_t n = r.read(block.data(), block.size()))
        for (size_t i = 0; i < n; ++i) pcm.push_back(static_cast<float>(block[i]) / 32768.0f);
    Signal loud;
    for (size_t s = 0; (s + 1) * 16000 <= pcm.size(); ++s) {
        double sum = 0;
        for (size_t i = s * 16000; i < (s + 1) * 16000; ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
        loud.push_back(loudness_db(sum / 16000));
    }
    return loud;
}

// Peak resident memory (MB) of a child process that runs `work`.
template <class F>
double child_peak_mb(F work) {
    pid_t pid = ::fork();
    if (pid == 0) {
        work();
        std::_Exit(0);
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_WavPlainRead(benchmark::State& state) {
    HourWav& w = hour_wav();
    if (!w.ok) return state.SkipWithError(("no WAV: " + w.why).c_str());
    size_t bytes = 0;
    for (auto _ : state) bytes = plain_read(w.file);
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_WavPlainRead)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_WavLoudness(benchmark::State& state) {
    HourWav& w = hour_wav();
    if (!w.ok) return state.SkipWithError(("no WAV: " + w.why).c_str());
    size_t secs = 0;
    for (auto _ : state) secs = measure_loudness(w.file).secs();
    state.counters["secs"] = static_cast<double>(secs);
}
BENCHMARK(BM_WavLoudness)->Unit(benchmark::kMillisecond)->Iterations(5);

// Both in turns, so load on the machine hits them alike; "ratio" is the
// loudness pass's time over the plain read's.
void BM_WavLoudnessVsPlainRead(benchmark::State& state) {
    HourWav& w = hour_wav();
    if (!w.ok) return state.SkipWithError(("no WAV: " + w.why).c_str());
    using clock = std::chrono::steady_clock;
    double plain = 0, loud = 0;
    for (auto _ : state) {
        auto a = clock::now();
        benchmark::DoNotOptimize(plain_read(w.file));
        auto b = clock::now();
        benchmark::DoNotOptimize(measure_loudness(w.file).secs());
        auto c = clock::now();
        plain += std::chrono::duration<double>(b - a).count();
        loud += std::chrono::duration<double>(c - b).count();
    }
    state.counters["plain_ms"] = plain * 1000.0 / static_cast<double>(state.iterations());
    state.counters["loudness_ms"] = loud * 1000.0 / static_cast<double>(state.iterations());
    state.counters["ratio"] = plain > 0 ? loud / plain : 0.0;
}
BENCHMARK(BM_WavLoudnessVsPlainRead)->Unit(benchmark::kMillisecond)->Iterations(5);

// Peak memory of a fresh process: streamed loudness against every sample held.
void BM_WavPeakMemory(benchmark::State& state) {
    HourWav& w = hour_wav();
    if (!w.ok) return state.SkipWithError(("no WAV: " + w.why).c_str());
    double idle = 0, streamed = 0, whole = 0;
    for (auto _ : state) {
        idle = child_peak_mb([] {});
        streamed = child_peak_mb([&] { benchmark::DoNotOptimize(measure_loudness(w.file).secs()); });
        whole = child_peak_mb([&] { benchmark::DoNotOptimize(whole_file_loudness(w.file).size()); });
    }
    state.counters["idle_peak_mb"] = idle;
    state.counters["streamed_peak_mb"] = streamed;
    state.counters["whole_file_peak_mb"] = whole;
}
BENCHMARK(BM_WavPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- Stages on per-second signals ------------------------------------------------

Signal hour_loudness() {
    std::mt19937 gen(1);
    std::normal_distribution<double> floor(-42, 0.8);
    Signal loud(HOUR);
    for (size_t i = 0; i < HOUR; ++i) loud[i] = i % 600 < 3 ? -17 : floor(gen);
    return loud;
}

// About two and a half words a second, with some excited phrases.
Json hour_transcript() {
    static const char* vocab[] = {"so",   "we",     "go",   "in",     "there", "and", "what", "the",   "heck",
                                  "is",   "this",   "oh",   "my",     "god",   "no",  "way",  "bro",   "insane",
                                  "yes",  "right",  "okay", "let's",  "go",    "run", "help", "chat",  "look"};
    std::mt19937 gen(2);
    std::uniform_int_distribution<size_t> pick(0, std::size(vocab) - 1);
    std::uniform_real_distribution<double> gap(0.1, 0.7);
    Json words = Json::array();
    for (double t = 0; t < HOUR; t += gap(gen))
        words.push_back(Json{{"w", vocab[pick(gen)]}, {"s", t}, {"e", t + 0.1}});
    return words;
}

Signal hour_chat() {
    std::mt19937 gen(3);
    std::poisson_distribution<int> rate(4);
    Signal chat(HOUR);
    for (size_t i = 0; i < HOUR; ++i) chat[i] = rate(gen) * (i % 600 < 10 ? 5 : 1);
    return chat;
}

void BM_AudioScore(benchmark::State& state) {
    const Signal loud = hour_loudness();
    for (auto _ : state) benchmark::DoNotOptimize(audio_score(loud).data());
}
BENCHMARK(BM_AudioScore)->Unit(benchmark::kMicrosecond);

void BM_SpeechScore(benchmark::State& state) {
    const Json words = hour_transcript();
    for (auto _ : state) benchmark::DoNotOptimize(speech_score(words, 0.0, HOUR).data());
    state.counters["words"] = static_cast<double>(words.size());
}
BENCHMARK(BM_SpeechScore)->Unit(benchmark::kMicrosecond);

void BM_ChatScore(benchmark::State& state) {
    const Signal chat = hour_chat();
    for (auto _ : state) benchmark::DoNotOptimize(chat_score(chat).z.data());
}
BENCHMARK(BM_ChatScore)->Unit(benchmark::kMicrosecond);

void BM_CombineAndPick(benchmark::State& state) {
    const Signal audio_z = audio_score(hour_loudness());
    const Signal speech = speech_score(hour_transcript(), 0.0, HOUR);
    const ChatScore chat = chat_score(hour_chat());
    size_t picks = 0;
    for (auto _ : state) {
        Signal score = combined_score(audio_z, speech, chat.z, chat.weight);
        picks = pick_moments(score, audio_z, speech, chat.z, 0.0, {}, 8).size();
    }
    state.counters["picks"] = static_cast<double>(picks);
}
BENCHMARK(BM_CombineAndPick)->Unit(benchmark::kMicrosecond);

// Every stage after the loudness pass, one after the other.
void BM_AllStagesAfterLoudness(benchmark::State& state) {
    const Signal loud = hour_loudness();
    const Json words = hour_transcript();
    const Signal chat = hour_chat();
    for (auto _ : state) {
        Signal audio_z = audio_score(loud);
        Signal speech = speech_score(words, 0.0, HOUR);
        ChatScore c = chat_score(chat);
        Signal score = combined_score(audio_z, speech, c.z, c.weight);
        benchmark::DoNotOptimize(pick_moments(score, audio_z, speech, c.z, 0.0, {}, 8).size());
    }
}
BENCHMARK(BM_AllStagesAfterLoudness)->Unit(benchmark::kMillisecond);

// A busy replay: 20 messages a second for an hour.
void BM_ChatCounting(benchmark::State& state) {
    static const char* texts[] = {"LUL",  "that was actually insane", "gg wp", "no way he hit that",
                                  "what is this build lol", "POGGERS POGGERS", "\xC3\xA7" "a va tr\xC3\xA8s bien",
                                  "first time here, love the stream"};
    std::vector<ChatMessage> messages;
    for (size_t i = 0; i < HOUR * 20; ++i)
        messages.push_back(ChatMessage{static_cast<double>(i) / 20.0, std::string(texts[i % std::size(texts)])});
    for (auto _ : state) {
        ChatCounter c(0.0, HOUR);
        for (const ChatMessage& m : messages) c.add(m);
        benchmark::DoNotOptimize(c.result().top.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(messages.size() * state.iterations()));
}
BENCHMARK(BM_ChatCounting)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return varnick::bench::run_benchmarks(argc, argv); }
