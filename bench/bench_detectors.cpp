// Costs of the moment detectors' hot paths:
//   chat add throughput (target: 500,000 messages a second on one core),
//   tick and top_words, and the audio detector's segment feed against the
//   plain FFmpeg decode of the same segment (target ratio close to 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/bench_support.hpp"
#include "varnick/config/config.hpp"
#include "varnick/detector/audio_peaks.hpp"
#include "varnick/detector/chat_spikes.hpp"
#include "varnick/platform/process.hpp"

using namespace varnick;
namespace fs = std::filesystem;

namespace {

constexpr double T0 = 1'700'000'000.0;

// A mix like a busy chat: short plain lines, hype lines, some non-ASCII.
const std::vector<std::string>& sample_texts() {
    static const std::vector<std::string> texts = {
        "LUL",
        "that was actually insane",
        "gg wp",
        "no way he hit that",
        "what is this build lol",
        "POGGERS POGGERS",
        "can someone clip that",
        "hi chat",
        "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xB2\xD1\x81\xD0\xB5\xD0\xBC",  // привет всем
        "@streamer how long have you been live today?",
        "KEKW KEKW KEKW",
        "first time here, love the stream \xE2\x9D\xA4\xEF\xB8\x8F",
        "???",
        "w",
        "this song is so good",
        "\xC3\xA7" "a va tr\xC3\xA8s bien",
    };
    return texts;
}

ChatSpikes make_chat() {
    return ChatSpikes([] { return 3.0; }, [](const Json&) {}, [] { return T0 + 600.5; });
}

// A detector with ten minutes of chat: 600 seconds, 4000 retained messages.
void fill(ChatSpikes& chat, int per_second) {
    const auto& texts = sample_texts();
    size_t k = 0;
    for (int s = 0; s < 600; ++s)
        for (int i = 0; i < per_second; ++i)
            chat.add(T0 + s + i / static_cast<double>(per_second), "u", texts[k++ % texts.size()]);
}

void BM_ChatAdd(benchmark::State& state) {
    ChatSpikes chat = make_chat();
    const auto& texts = sample_texts();
    size_t k = 0;
    double t = T0;
    for (auto _ : state) {
        chat.add(t, "user", texts[k % texts.size()]);
        ++k;
        t += 0.0001;  // 10,000 messages a second of chat time
    }
    state.SetItemsProcessed(static_cast<int64_t>(k));
}
BENCHMARK(BM_ChatAdd);

void BM_HypeTest(benchmark::State& state) {
    const auto& texts = sample_texts();
    size_t k = 0, hits = 0;
    for (auto _ : state) hits += is_hype(texts[k++ % texts.size()]);
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(static_cast<int64_t>(k));
}
BENCHMARK(BM_HypeTest);

void BM_ChatTick(benchmark::State& state) {
    ChatSpikes chat = make_chat();
    fill(chat, static_cast<int>(state.range(0)));
    for (auto _ : state) chat.tick(T0 + 601.5);
}
BENCHMARK(BM_ChatTick)->Arg(1)->Arg(20);

void BM_RateNow(benchmark::State& state) {
    ChatSpikes chat = make_chat();
    fill(chat, 20);
    for (auto _ : state) benchmark::DoNotOptimize(chat.rate_now());
}
BENCHMARK(BM_RateNow);

// Words of a spike's window: the longest spike (41 s) at the given messages a second.
void BM_TopWords(benchmark::State& state) {
    ChatSpikes chat = make_chat();
    fill(chat, static_cast<int>(state.range(0)));
    const int64_t b = static_cast<int64_t>(T0) + 600;
    size_t words = 0;
    for (auto _ : state) words += chat.top_words(b - 41, b).size();
    benchmark::DoNotOptimize(words);
}
BENCHMARK(BM_TopWords)->Arg(5)->Arg(97)->Unit(benchmark::kMicrosecond);

// A 10-second live segment (720p video and stereo AAC in MPEG-TS), made once.
using Segment = varnick::bench::MadeMedia;

Segment& segment() {
    static Segment s("seg_000000.ts",
                     {"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=10", "-f", "lavfi", "-i",
                      "sine=f=440:r=48000:d=10", "-ac", "2", "-c:v", "libx264", "-preset", "veryfast", "-g", "60",
                      "-c:a", "aac", "-f", "mpegts"},
                     120);
    return s;
}

// The decode that feed_segment runs, started plainly: the baseline.
size_t plain_decode(const Segment& seg) {
    std::vector<std::string> argv = AudioPeaks::decode_command(seg.ffmpeg, seg.file);
    RunOptions o;
    o.timeout = 30;
    o.capture_err = false;
    return run_process(argv, o).out.size();
}

void BM_PlainDecode(benchmark::State& state) {
    Segment& seg = segment();
    if (!seg.ok) {
        state.SkipWithError("ffmpeg not available");
        return;
    }
    size_t bytes = 0;
    for (auto _ : state) bytes = plain_decode(seg);
    state.counters["pcm_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PlainDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

void BM_FeedSegment(benchmark::State& state) {
    Segment& seg = segment();
    if (!seg.ok) {
        state.SkipWithError("ffmpeg not available");
        return;
    }
    AudioPeaks peaks([] { return 9.0; }, [](const Json&) {});
    double t = T0;
    for (auto _ : state) {
        peaks.feed_segment(seg.file, t);
        t += 10.0;
    }
    state.counters["levels"] = static_cast<double>(peaks.levels().size());
}
BENCHMARK(BM_FeedSegment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

// Both in turns within one run, so load on the machine hits them alike; the
// "ratio" counter is the feed's total time over the plain decode's.
void BM_FeedVsPlainDecode(benchmark::State& state) {
    Segment& seg = segment();
    if (!seg.ok) {
        state.SkipWithError("ffmpeg not available");
        return;
    }
    AudioPeaks peaks([] { return 9.0; }, [](const Json&) {});
    using clock = std::chrono::steady_clock;
    double plain = 0, feed = 0, t = T0;
    for (auto _ : state) {
        auto a = clock::now();
        benchmark::DoNotOptimize(plain_decode(seg));
        auto b = clock::now();
        peaks.feed_segment(seg.file, t);
        auto c = clock::now();
        t += 10.0;
        plain += std::chrono::duration<double>(b - a).count();
        feed += std::chrono::duration<double>(c - b).count();
    }
    state.counters["plain_ms"] = plain * 1000.0 / static_cast<double>(state.iterations());
    state.counters["feed_ms"] = feed * 1000.0 / static_cast<double>(state.iterations());
    state.counters["ratio"] = plain > 0 ? feed / plain : 0.0;
}
BENCHMARK(BM_FeedVsPlainDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The measuring and evaluation step alone, on one segment's samples.
void BM_FeedPcm(benchmark::State& state) {
    AudioPeaks peaks([] { return 9.0; }, [](const Json&) {});
    std::string pcm(160'000, '\0');
    std::mt19937 gen(1);
    for (auto& c : pcm) c = static_cast<char>(gen() & 0x3F);
    double t = T0;
    for (auto _ : state) {
        peaks.feed_pcm(pcm, t);
        t += 10.0;
    }
}
BENCHMARK(BM_FeedPcm)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return varnick::bench::run_benchmarks(argc, argv); }
