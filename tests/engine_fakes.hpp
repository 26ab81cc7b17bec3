#pragma once
// Fakes of the services the engine drives, and a fixture that builds an
// engine on a temporary data folder with a scripted live-stream library.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tests/recorder_fake.hpp"
#include "tests/support/test_support.hpp"
#include "varnick/config/config.hpp"
#include "varnick/engine/engine.hpp"
#include "varnick/scanner/scan_manager.hpp"

namespace varnick::test {

struct FakeRenderer : RenderQueue {
    struct Job {
        std::string kind, clip;
        Json args;
    };
    void start() override { started = true; }
    void submit(const std::string& kind, const std::string& clip, const Json& args) override {
        std::lock_guard<std::mutex> g(mu);
        jobs.push_back({kind, clip, args});
    }
    size_t waiting() const override {
        std::lock_guard<std::mutex> g(mu);
        return jobs.size();
    }
    std::set<std::filesystem::path> cut_folders() const override {
        std::lock_guard<std::mutex> g(mu);
        return folders;
    }
    std::vector<Job> taken() {
        std::lock_guard<std::mutex> g(mu);
        return jobs;
    }
    mutable std::mutex mu;
    std::vector<Job> jobs;
    std::set<std::filesystem::path> folders;
    std::atomic<bool> started{false};
};

struct FakeScans : ScanList {
    void start() override { started = true; }
    Json list() const override { return jobs; }
    Json create(const ScanRequest&) override { return nullptr; }
    void delete_scan(const std::string&) override {}
    std::optional<Json> clip_from_scan(const std::string&, double) override { return std::nullopt; }
    Json jobs = Json::array();
    std::atomic<bool> started{false};
};

struct FakeChat : LiveChat {
    explicit FakeChat(MessageFn fn) : on_message(std::move(fn)) {}
    void start() override { starts++; }
    void stop() override { stops++; }
    bool connected() const override { return is_connected; }
    MessageFn on_message;
    std::atomic<int> starts{0}, stops{0};
    std::atomic<bool> is_connected{false};
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_data_dir(dir.path());
        std::filesystem::create_directories(REC_DIR);
        std::filesystem::create_directories(CLIP_DIR);
    }
    void TearDown() override {
        if (!engine) return;
        track();
        engine->shutdown();
        for (auto& rt : made) rt->stop();
        // Watcher threads read the engine's settings: let them end first.
        for (auto& rt : made) {
            if (!rt->worker->started()) continue;
            eventually([&] { return rt->worker->finished(); }, 20);
        }
    }

    // An engine with every channel offline (unless `live` is set) and checks
    // an hour apart.
    Engine& make(Json settings_file = nullptr) {
        if (!settings_file.is_null()) write_text(dir / "settings.json", settings_file.dump());
        EngineParts p;
        p.settings_file = dir / "settings.json";
        p.clock = [this] { return clock.load(); };
        p.live = live ? live : std::make_shared<FakeLibrary>([](const std::string&) { return StreamMap{}; });
        p.chat = [this](const Json&, MessageFn fn, Settings&) {
            auto c = std::make_shared<FakeChat>(std::move(fn));
            std::lock_guard<std::mutex> g(chats_mu);
            chats.push_back(c);
            return c;
        };
        p.renderer = [this](std::shared_ptr<ClipStore>, std::shared_ptr<Settings>) { return renderer; };
        p.scanner = [this](std::shared_ptr<Settings> settings, std::shared_ptr<ClipStore> store,
                           std::shared_ptr<RenderQueue> queue) -> std::shared_ptr<ScanList> {
            if (!real_scans) return scans;
            ScanHooks hooks;
            hooks.clock = [this] { return clock.load(); };
            hooks.random = [this] { return ++scan_draws; };
            return scan_service(std::move(settings), std::move(store), std::move(queue), std::move(hooks));
        };
        engine = std::make_unique<Engine>(std::move(p));
        if (settings_file.is_null() || !settings_file.contains("check_interval"))
            engine->settings().update(Json{{"check_interval", 3600}});
        return *engine;
    }

    // Remembers every runtime the engine holds now, so TearDown can wait for it.
    void track() {
        for (auto& rt : engine->runtimes())
            if (std::find(made.begin(), made.end(), rt) == made.end()) made.push_back(rt);
    }

    // A runtime that is not started, with a recording of `rows`.
    std::shared_ptr<ChannelRuntime> recording_runtime(const std::string& name,
                                                      const std::vector<std::pair<double, double>>& rows,
                                                      std::shared_ptr<Recording>* rec_out = nullptr) {
        Json ch = {{"url", "https://www.twitch.tv/" + name}, {"name", name}, {"platform", "twitch"},
                   {"enabled", true}};
        auto rt = ChannelRuntime::make(*engine, ch);
        made.push_back(rt);
        auto rec = attach_recording(*rt, rows);
        if (rec_out) *rec_out = rec;
        return rt;
    }
    // Hands `rt` a new recording of `rows` (stream start, end) whose files
    // exist, read with wall clock = stream time (offset 0).
    std::shared_ptr<Recording> attach_recording(ChannelRuntime& rt, const std::vector<std::pair<double, double>>& rows) {
        auto folder = REC_DIR / rt.name() / ("rec" + std::to_string(++recordings));
        std::filesystem::create_directories(folder);
        auto rec = std::make_shared<Recording>(folder, [this] { return row_clock.load(); });
        append_rows(*rec, rows);
        rt._on_live(*rt.worker, rec);
        return rec;
    }
    // Adds rows to the recording's list, each read at the wall time equal to
    // its end, so the offset stays 0 (wall time = stream time).
    void append_rows(Recording& rec, const std::vector<std::pair<double, double>>& rows) {
        auto list = rec.folder / "index.csv";
        for (auto [s, e] : rows) {
            char name[32];
            std::snprintf(name, sizeof name, "seg_%06d.ts", static_cast<int>(s / 10));
            write_text(rec.folder / name, "x");
            std::string text = std::filesystem::exists(list) ? read_text(list) : "";
            write_text(list, text + name + "," + std::to_string(s) + "," + std::to_string(e) + "\n");
            row_clock = e;
            rec.poll_index();
        }
    }

    TempDir dir;
    std::shared_ptr<LiveLibrary> live;  // make(): the live-stream library; empty: every channel offline
    std::atomic<double> clock{1000.0};
    std::atomic<double> row_clock{0.0};
    std::shared_ptr<FakeRenderer> renderer = std::make_shared<FakeRenderer>();
    std::shared_ptr<FakeScans> scans = std::make_shared<FakeScans>();
    // make(): the program's scan manager on the test clock (its render jobs go
    // to `renderer`, and nothing starts it unless the engine is started)
    // instead of `scans`.
    bool real_scans = false;
    std::atomic<uint32_t> scan_draws{0};  // the scan manager's "random" numbers
    std::mutex chats_mu;
    std::vector<std::shared_ptr<FakeChat>> chats;
    std::unique_ptr<Engine> engine;
    std::vector<std::shared_ptr<ChannelRuntime>> made;
    int recordings = 0;

};

}  // namespace varnick::test
