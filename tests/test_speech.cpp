// Speech recognition around the engine: device choice and fall-back, the one
// retry on the CPU, the model cache, conversion of words and the lock, with a
// scripted engine at the engine boundary.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "varnick/captions/speech.hpp"
#include "varnick/log.hpp"
#include "varnick/platform/thread.hpp"

using namespace varnick;
using namespace varnick::speech;

namespace {

// Carries its name and device so that run can record which cached model it was handed.
struct ScriptedModel : Model {
    std::string name, device;
    ScriptedModel(std::string n, std::string d) : name(std::move(n)), device(std::move(d)) {}
};

// What one run does: its segments, then (optionally) a failure after
// `fail_after` segments.
struct RunScript {
    EngineInfo info{"en", 10.0};
    std::vector<EngineSegment> segments;
    // Index of the segment that the failure comes before: 0 fails before any segment, the segment
    // count fails after the last, and -1 matches neither check in run. Whenever it can match,
    // failure has to be set, as calling an empty std::function throws std::bad_function_call.
    int fail_after = -1;
    std::function<void()> failure;  // throws
};

class ScriptedEngine : public SpeechEngine {
public:
    // Guards calls, last_language and next_run, so that records made from several threads stay
    // whole. The hooks are called without it, so a hook that blocks does not hold up take_calls.
    std::mutex mu;
    std::vector<std::string> calls;  // "create NAME DEVICE TYPE", "run NAME DEVICE LANG"
    std::function<void(const std::string& device)> on_create;  // may throw
    std::vector<RunScript> runs;  // one per run in order; the last one repeats
    size_t next_run = 0;
    std::optional<std::string> last_language;
    std::function<void()> on_run_start;  // may block

    std::shared_ptr<Model> create_model(const std::string& name, const std::string& device,
                                        const std::string& compute_type) override {
        {
            std::lock_guard<std::mutex> g(mu);
            calls.push_back("create " + name + " " + device + " " + compute_type);
        }
        if (on_create) on_create(device);
        return std::make_shared<ScriptedModel>(name, device);
    }

    EngineInfo run(Model& model, const std::string&, const std::optional<std::string>& language,
                   const SegmentFn& on_segment) override {
        auto& m = dynamic_cast<ScriptedModel&>(model);
        RunScript script;
        {
            std::lock_guard<std::mutex> g(mu);
            calls.push_back("run " + m.name + " " + m.device + " " + language.value_or("<none>"));
            last_language = language;
            // Copied under the lock and then used without it. The index stops at the last entry,
            // so one script also serves a retry; with no scripts the run succeeds and yields no
            // segments.
            script = runs.empty() ? RunScript{} : runs[std::min(next_run, runs.size() - 1)];
            ++next_run;
        }
        if (on_run_start) on_run_start();
        for (size_t i = 0; i < script.segments.size(); ++i) {
            if (script.fail_after == static_cast<int>(i)) script.failure();
            on_segment(script.info, script.segments[i]);
        }
        // The loop cannot fail past the last segment, so this covers fail_after equal to the
        // count, including 0 with no segments.
        if (script.fail_after == static_cast<int>(script.segments.size())) script.failure();
        return script.info;
    }

    std::vector<std::string> take_calls() {
        std::lock_guard<std::mutex> g(mu);
        auto out = calls;
        calls.clear();
        return out;
    }
};

EngineSegment seg(double end, std::vector<EngineWord> words) { return EngineSegment{end, std::move(words)}; }

class SpeechTest : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);

    void SetUp() override {
        // The factory keeps its own reference to the engine, not to the fixture, so it stays
        // usable for as long as it is installed.
        auto e = engine_;
        set_engine_factory([e] { return e; });
        sink_->set_pattern("%v");
        logger("captions")->sinks().push_back(sink_);
    }
    void TearDown() override {
        auto& sinks = logger("captions")->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        set_engine_factory(nullptr);
    }
    std::vector<std::string> logs() {
        auto lines = sink_->last_formatted();
        for (auto& l : lines)
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        return lines;
    }
    void gpu_fails(const std::string& why) {
        // The message is captured by value because the hook runs after this call has returned.
        // Only cuda fails, so the fall-back to the CPU can succeed.
        engine_->on_create = [why](const std::string& device) {
            if (device == "cuda") throw std::runtime_error(why);
        };
    }
};

using Calls = std::vector<std::string>;

TEST_F(SpeechTest, WithoutUsableGpuLogsOnceAndLoadsEveryModelOnCpu) {
    gpu_fails("no CUDA device");
    transcribe("a.wav", "small", "en");
    EXPECT_EQ(engine_->take_calls(), (Calls{"create small cuda float16", "create small cpu int8", "run small cpu en"}));
    EXPECT_EQ(logs(), (std::vector<std::string>{"GPU captions unavailable (no CUDA device), using CPU"}));
    EXPECT_TRUE(gpu_broken());

    // The CPU model was filed for requests that allow the GPU too.
    transcribe("a.wav", "small", "en");
    EXPECT_EQ(engine_->take_calls(), (Calls{"run small cpu en"}));
    // Another size goes straight to the CPU without a second message.
    transcribe("a.wav", "base", "en");
    EXPECT_EQ(engine_->take_calls(), (Calls{"create base cpu int8", "run base cpu en"}));
    EXPECT_EQ(logs().size(), 1u);
}

TEST_F(SpeechTest, GpuModelIsKeptAndReused) {
    transcribe("a.wav", "small");
    transcribe("a.wav", "small");
    EXPECT_EQ(engine_->take_calls(),
              (Calls{"create small cuda float16", "run small cuda <none>", "run small cuda <none>"}));
    EXPECT_TRUE(logs().empty());
    EXPECT_FALSE(gpu_broken());
}

TEST_F(SpeechTest, RunTimeFailureRetriesOnceOnCpuAndProgressStartsOver) {
    RunScript failing;
    failing.segments = {seg(2, {{" one", 0, 1}}), seg(5, {{" two", 3, 4}})};
    // Delivers the segment ending at 2 s and then throws, so words and progress from the GPU are
    // already there when the retry begins.
    failing.fail_after = 1;
    failing.failure = [] { throw SpeechRuntimeError("CUDA error: out of memory"); };
    RunScript good;
    good.segments = {seg(2, {{" uno", 0, 1}}), seg(5, {{" dos", 3, 4}})};
    engine_->runs = {failing, good};

    std::vector<double> seen;
    Transcript t = transcribe("a.wav", "small", "auto", [&](double p) { seen.push_back(p); });
    EXPECT_EQ(engine_->take_calls(), (Calls{"create small cuda float16", "run small cuda <none>",
                                           "create small cpu int8", "run small cpu <none>"}));
    EXPECT_EQ(logs(), (std::vector<std::string>{"GPU run failed (CUDA error: out of memory), retrying on CPU"}));
    // Measured against the default duration of 10 s: 2/10 from the failed run, then 2/10 and 5/10
    // from the retry. A callback must therefore expect progress to repeat or fall back. The
    // transcript below holds the words of the second run alone.
    EXPECT_EQ(seen, (std::vector<double>{0.2, 0.2, 0.5}));
    EXPECT_EQ(t.dump(), R"({"language":"en","words":[{"w":"uno","s":0.0,"e":1.0},{"w":"dos","s":3.0,"e":4.0}]})");
    EXPECT_TRUE(gpu_broken());

    // The entry for requests that allow the GPU was removed: the next call
    // makes the CPU model once more and files it under both keys.
    transcribe("a.wav", "small");
    transcribe("a.wav", "small");
    // One creation for two calls: the first files the CPU model, the second finds it, and the GPU
    // is not tried again once gpu_broken is set.
    EXPECT_EQ(engine_->take_calls(),
              (Calls{"create small cpu int8", "run small cpu <none>", "run small cpu <none>"}));
}

TEST_F(SpeechTest, FailureOfTheCpuRetryReachesTheCaller) {
    RunScript failing;
    // With no segments, 0 equals the segment count and the run fails right at its end. The single
    // script repeats, so the CPU retry fails in the same way.
    failing.fail_after = 0;
    failing.failure = [] { throw SpeechRuntimeError("compute failed"); };
    engine_->runs = {failing};
    EXPECT_THROW(transcribe("a.wav", "base"), SpeechRuntimeError);
    EXPECT_EQ(engine_->take_calls(), (Calls{"create base cuda float16", "run base cuda <none>",
                                           "create base cpu int8", "run base cpu <none>"}));
    EXPECT_EQ(logs().size(), 1u);  // no third attempt, no second message

    // First attempt already on the CPU: the same message, and the retry uses
    // the cached CPU model.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
    sink_->set_pattern("%v");
    logger("captions")->sinks().push_back(sink_);
    EXPECT_THROW(transcribe("a.wav", "base"), SpeechRuntimeError);
    EXPECT_EQ(engine_->take_calls(), (Calls{"create base cpu int8", "run base cpu <none>", "run base cpu <none>"}));
    EXPECT_EQ(logs(), (std::vector<std::string>{"GPU run failed (compute failed), retrying on CPU"}));
}

TEST_F(SpeechTest, OtherFailuresAreNotRetried) {
    RunScript failing;
    failing.segments = {seg(1, {{" a", 0, 1}})};
    failing.fail_after = 1;
    failing.failure = [] { throw std::runtime_error("The audio file is not a WAV file"); };
    engine_->runs = {failing};
    // The class that leads to a retry is caught first and counted as wrong. A plain
    // std::runtime_error has to come out with its text unchanged, after a single run.
    try {
        transcribe("a.wav", "small");
        FAIL() << "no failure";
    } catch (const SpeechRuntimeError&) {
        FAIL() << "wrong class";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The audio file is not a WAV file");
    }
    EXPECT_EQ(engine_->take_calls(), (Calls{"create small cuda float16", "run small cuda <none>"}));
    EXPECT_TRUE(logs().empty());
    EXPECT_FALSE(gpu_broken());

    // A CPU model that cannot be created: the error reaches the caller.
    set_engine_factory([e = engine_] { return e; });
    engine_->on_create = [](const std::string& device) {
        if (device == "cuda") throw std::runtime_error("no GPU");
        throw std::runtime_error("Downloading the speech model \"small\" failed: HTTP status 404");
    };
    EXPECT_THROW(transcribe("a.wav", "small"), std::runtime_error);
    // Creation on cuda is tried again although that model was made above, now that the factory has
    // been installed anew. The GPU error is swallowed by the fall-back, and the CPU error is the
    // one thrown.
    EXPECT_EQ(engine_->take_calls(), (Calls{"create small cuda float16", "create small cpu int8"}));
    EXPECT_TRUE(gpu_broken());
}

TEST_F(SpeechTest, UnknownModelNameFailsAtOnceAndLeavesTheGpuAlone) {
    // The engine refuses such a name on every device, as the real one does.
    engine_->on_create = [](const std::string&) { throw std::runtime_error("Unknown speech model"); };
    // Near misses count as unknown: the empty name, a path, other case and a trailing space. The
    // list of known sizes is in the expected text but not in the hook's, so the refusal has to
    // come before the engine is asked.
    for (const std::string name : {"huge", "", "../small", "SMALL", "small ", "large-v1"}) {
        try {
            transcribe("a.wav", name);
            ADD_FAILURE() << name;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("Unknown speech model \"" + name + "\" (known: tiny, "),
                      std::string::npos)
                << e.what();
        }
    }
    EXPECT_TRUE(engine_->take_calls().empty());
    EXPECT_TRUE(logs().empty());
    EXPECT_FALSE(gpu_broken());

    // A published size still tries the GPU first.
    engine_->on_create = nullptr;
    transcribe("a.wav", "small");
    EXPECT_EQ(engine_->take_calls(), (Calls{"create small cuda float16", "run small cuda <none>"}));
}

TEST_F(SpeechTest, LanguageAutoMeansDetectionAndAnythingElseIsPassedOn) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"auto", std::nullopt}, {"Auto", "Auto"}, {"", ""}, {"de", "de"}};
    // Of these cases just the exact lower-case auto becomes no language. An empty string is passed
    // on as an empty string, which is not the same as nullopt.
    for (const auto& [given, expected] : cases) {
        transcribe("a.wav", "small", given);
        EXPECT_EQ(engine_->last_language, expected) << given;
    }
}

TEST_F(SpeechTest, WordsAreStrippedRoundedAndProgressIsReportedPerSegment) {
    RunScript script;
    script.info = {"fr", 8.0};
    // Progress is the segment end over 8 s: 2/8, 4/8 and 6/8, also for segments without words, and
    // 9/8 is held at 1.0. The blank word vanishes, and the no-break and ideographic spaces around
    // "le" are stripped. Exact ties go to the even digit, 0.125 to 0.12 and 0.375 to 0.38, while
    // 2.675 is stored just below the tie and gives 2.67.
    script.segments = {
        seg(2.0, {{" Bonjour,", 0.125, 0.375}, {"   ", 0.4, 0.5}, {"\xC2\xA0" "le\xE3\x80\x80", 2.675, 2.6751}}),
        EngineSegment{4.0, std::nullopt},
        seg(6.0, {}),
        seg(9.0, {{"monde.\n", 7.005, 7.015}}),
    };
    engine_->runs = {script};
    std::vector<double> seen;
    std::thread::id cb_thread;
    Transcript t = transcribe("a.wav", "small", "fr", [&](double p) {
        seen.push_back(p);
        cb_thread = std::this_thread::get_id();
    });
    EXPECT_EQ(seen, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
    EXPECT_EQ(cb_thread, std::this_thread::get_id());
    EXPECT_EQ(t.dump(), "{\"language\":\"fr\",\"words\":["
                        "{\"w\":\"Bonjour,\",\"s\":0.12,\"e\":0.38},"
                        "{\"w\":\"le\",\"s\":2.67,\"e\":2.68},"
                        "{\"w\":\"monde.\",\"s\":7.0,\"e\":7.01}]}");

    // Without a callback, or with a duration of 0, there are no progress calls.
    EXPECT_EQ(transcribe("a.wav", "small", "fr")["words"].size(), 3u);
    script.info.duration = 0;
    engine_->runs = {script};
    seen.clear();
    transcribe("a.wav", "small", "fr", [&](double p) { seen.push_back(p); });
    EXPECT_TRUE(seen.empty());
}

TEST_F(SpeechTest, ASecondCallerWaitsForTheWholeFirstCall) {
    std::mutex m;
    std::condition_variable cv;
    bool started = false, release = false;
    std::vector<std::string> order;
    auto note = [&](const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        order.push_back(s);
    };
    // The first run stops here, still inside transcribe, until the test sets release. Waiting
    // gives up m, so the test and note can lock it meanwhile; a later run just leaves its mark.
    engine_->on_run_start = [&] {
        std::unique_lock<std::mutex> lk(m);
        if (!started) {
            started = true;
            order.push_back("first run started");
            cv.notify_all();
            cv.wait(lk, [&] { return release; });
            order.push_back("first run released");
        } else {
            order.push_back("second run");
        }
    };
    engine_->on_create = [&](const std::string& device) { note("create " + device); };

    std::promise<void> first_done, second_done;
    // Both threads use this test's locals by reference, so the test has to wait for both promises
    // before it returns.
    start_thread("speech-1", [&] {
        transcribe("a.wav", "small");
        note("first returned");
        first_done.set_value();
    });
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return started; });
    }
    start_thread("speech-2", [&] {
        transcribe("a.wav", "base");  // a model load of its own
        note("second returned");
        second_done.set_value();
    });
    // Time for the second call to run ahead, were it not held back.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard<std::mutex> g(m);
        // The second caller asks for another model size, so its load would have added a create
        // entry by now if loading ran outside the lock.
        EXPECT_EQ(order, (std::vector<std::string>{"create cuda", "first run started"}));
        // Set under m, so the waiting run cannot check it and then miss the notification.
        release = true;
    }
    cv.notify_all();
    first_done.get_future().wait();
    second_done.get_future().wait();
    std::lock_guard<std::mutex> g(m);
    // Seven entries: two creations, start and release of the first run, the second run and two
    // returns. The return of the first call is noted after transcribe has ended, so it may fall
    // among the entries of the second call and its place is not checked.
    ASSERT_EQ(order.size(), 7u);
    EXPECT_EQ(order[2], "first run released");
    // Nothing of the second call (its load included) ran before the first
    // call's run had ended.
    const auto second_create = std::find(order.begin() + 3, order.end(), "create cuda");
    const auto second_run = std::find(order.begin(), order.end(), "second run");
    // The search starts at index 3, past the first call's own create entry at index 0, which has
    // the same text.
    EXPECT_NE(second_create, order.end());
    EXPECT_LT(second_create, second_run);
}

}  // namespace
