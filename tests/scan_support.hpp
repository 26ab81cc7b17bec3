#pragma once
// Shared pieces of the scan tests: a data folder with settings, a clip store
// and a scan manager whose outside parts are scripted (video site, speech,
// render queue), and media made at run time with FFmpeg and espeak-ng.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.hpp"
#include "varnick/config/config.hpp"
#include "varnick/config/settings.hpp"
#include "varnick/cutter/clip_store.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/scanner/scan_manager.hpp"
#include "varnick/scanner/video_site.hpp"

namespace varnick::test {

// Runs FFmpeg with `args` after "-hide_banner -loglevel error -y"; throws
// with its error output when it fails. Returns its standard output.
inline std::string scan_ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {which("ffmpeg"), "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run_process(argv);
    if (r.code != 0) throw std::runtime_error("ffmpeg: " + r.err);
    return r.out;
}

// A 16 kHz mono WAV of `seconds` of quiet pink noise with loud bursts at the
// given [from, to) seconds.
inline void make_noise_wav(const std::filesystem::path& out, double seconds,
                           const std::vector<std::pair<double, double>>& bursts = {}) {
    std::string vol = "1";
    for (auto [a, b] : bursts) vol += "+24*between(t," + std::to_string(a) + "," + std::to_string(b) + ")";
    scan_ffmpeg({"-f", "lavfi", "-i", "anoisesrc=c=pink:r=16000:a=0.03:d=" + std::to_string(seconds), "-af",
                 "volume='" + vol + "':eval=frame", "-ac", "1", "-ar", "16000", out.string()});
}

// The video site as a script: information, a prepared audio file copied as
// the download, a live-chat file, and a record of every call.
struct FakeSite : VideoSite {
    std::mutex mu;
    std::vector<std::string> calls;          // "info URL", "audio URL S-E", "chat URL"
    Json info_answer = Json{{"title", "Stream"}, {"uploader", "Streamer"}, {"duration", 120}};
    std::string info_error;                  // set: info() throws it
    std::filesystem::path audio;             // copied to "audio_src" + its extension
    std::vector<DownloadReport> reports;     // handed to the report before the copy
    std::string chat_text;                   // written as the live-chat file
    std::string chat_error;                  // set: live_chat() throws it
    std::function<void()> on_download;       // runs inside download_audio

    Json info(const std::string& url, const StopSignal*) override {
        {
            std::lock_guard<std::mutex> g(mu);
            calls.push_back("info " + url);
        }
        if (!info_error.empty()) throw std::runtime_error(info_error);
        return info_answer;
    }
    Json listing(const std::string& page, int limit, double, const StopSignal*) override {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back("listing " + page + " " + std::to_string(limit));
        return Json::object();
    }
    void download_audio(const AudioRequest& rq, const std::function<void(const DownloadReport&)>& report) override {
        {
            std::lock_guard<std::mutex> g(mu);
            calls.push_back("audio " + rq.url + " " +
                            (rq.range ? std::to_string(rq.range->start) + "-" + std::to_string(rq.range->end)
                                      : "all"));
        }
        for (const DownloadReport& d : reports) report(d);
        if (on_download) on_download();
        std::filesystem::copy_file(audio, rq.folder / ("audio_src" + audio.extension().string()),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::path live_chat(const std::string& url, const std::filesystem::path& folder,
                                    const StopSignal*) override {
        {
            std::lock_guard<std::mutex> g(mu);
            calls.push_back("chat " + url);
        }
        if (!chat_error.empty()) throw std::runtime_error(chat_error);
        auto file = folder / "chat.live_chat.json";
        write_text(file, chat_text);
        return file;
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> g(mu);
        return calls;
    }
};

// A render job handed to the queue.
struct Submitted {
    std::string kind, cid;
    Json args;
};

// A data folder with settings, a clip store and a scan manager.
struct ScanWorld {
    TempDir data;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<ClipStore> store;
    std::shared_ptr<FakeSite> site = std::make_shared<FakeSite>();
    std::shared_ptr<ScanManager> manager;

    std::mutex mu;
    std::vector<Submitted> submitted;
    std::vector<Json> saves;  // every record written, in order
    Transcript speech = Json::parse(R"({"language": "en", "words": []})");
    std::vector<std::string> speech_calls;  // "model|language"
    std::function<void(const ProgressFn&)> speech_run;  // runs inside the recognition

    ScanWorld() {
        set_data_dir(data.path());
        std::filesystem::create_directories(SCAN_DIR);
        std::filesystem::create_directories(UPLOAD_DIR);
        std::filesystem::create_directories(CLIP_DIR);
        settings = std::make_shared<Settings>(data / "settings.json");
        store = std::make_shared<ClipStore>();
    }

    // The manager, made now (it loads the stored jobs) with these hooks on
    // top of the scripted ones.
    ScanManager& make(ScanHooks hooks = {}) {
        if (!hooks.site) hooks.site = site;
        if (!hooks.transcribe) {
            hooks.transcribe = [this](const std::string& wav, const std::string& model, const std::string& lang,
                                      const ProgressFn& progress) {
                {
                    std::lock_guard<std::mutex> g(mu);
                    speech_calls.push_back(model + "|" + lang);
                }
                if (!std::filesystem::exists(wav)) throw std::runtime_error("no audio file");
                if (speech_run) speech_run(progress);
                return speech;
            };
        }
        auto outer = hooks.on_save;
        hooks.on_save = [this, outer](const Json& job) {
            {
                std::lock_guard<std::mutex> g(mu);
                saves.push_back(job);
            }
            if (outer) outer(job);
        };
        manager = std::make_shared<ScanManager>(settings, store,
                                                [this](const std::string& kind, const std::string& cid,
                                                       const Json& args) {
                                                    std::lock_guard<std::mutex> g(mu);
                                                    submitted.push_back({kind, cid, args});
                                                },
                                                std::move(hooks));
        return *manager;
    }

    std::vector<Submitted> jobs() {
        std::lock_guard<std::mutex> g(mu);
        return submitted;
    }
    // The "step" values written for a scan, each once, in order.
    std::vector<std::string> steps(const std::string& sid) {
        std::lock_guard<std::mutex> g(mu);
        std::vector<std::string> out;
        for (const Json& j : saves) {
            if (j["id"] != sid) continue;
            std::string st = j["step"].get<std::string>();
            if (out.empty() || out.back() != st) out.push_back(st);
        }
        return out;
    }
    std::vector<double> progresses(const std::string& sid) {
        std::lock_guard<std::mutex> g(mu);
        std::vector<double> out;
        for (const Json& j : saves)
            if (j["id"] == sid && (out.empty() || out.back() != j["progress"].get<double>()))
                out.push_back(j["progress"].get<double>());
        return out;
    }

    Json job(const std::string& sid) { return manager->get(sid).value(); }
    std::filesystem::path folder(const std::string& sid) { return SCAN_DIR / sid; }

    // Waits (polling) until the scan is "done" or "failed"; its record.
    Json wait_finished(const std::string& sid, double seconds = 300) {
        std::optional<Json> j;
        if (eventually([&] {
                j = manager->get(sid);
                return j && ((*j)["status"] == "done" || (*j)["status"] == "failed");
            }, seconds))
            return *j;
        throw std::runtime_error("scan " + sid + " did not finish");
    }
};

// A scan request for a file, or for a link.
inline ScanRequest file_scan(const std::filesystem::path& p, bool transcribe = false) {
    ScanRequest rq;
    rq.path = p.string();
    rq.transcribe = transcribe;
    return rq;
}
inline ScanRequest link_scan(const std::string& url, bool transcribe = false) {
    ScanRequest rq;
    rq.url = url;
    rq.transcribe = transcribe;
    return rq;
}

}  // namespace varnick::test
