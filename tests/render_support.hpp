#pragma once
// Shared pieces of the render tests and benchmark: small media made with
// FFmpeg's lavfi sources at run time, a clip folder world (data folder,
// clip store, settings, render worker with scripted hooks), and probing.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"
#include "varnick/config/config.hpp"
#include "varnick/config/settings.hpp"
#include "varnick/cutter/clip_store.hpp"
#include "varnick/cutter/renderer.hpp"
#include "varnick/json.hpp"
#include "varnick/platform/process.hpp"

namespace varnick::test {

// The program folder of this build (where the fonts folder lies).
inline std::filesystem::path program_dir() { return tools_dir().parent_path(); }

// Runs FFmpeg with `args` after "-hide_banner -loglevel error -y"; throws
// with its error output when it fails.
inline void ffmpeg_run(const std::vector<std::string>& args, const std::filesystem::path& cwd = {}) {
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv[0] = which("ffmpeg");
    RunOptions o;
    o.cwd = cwd;
    RunResult r = run_process(argv, o);
    if (r.code != 0) throw std::runtime_error("ffmpeg: " + r.err);
}

// `seconds` of a 320x180 test picture at 30 fps (B-frames, a key frame
// every `gop` frames) with a 440 Hz tone, as MPEG-TS.
inline void make_tone_ts(const std::filesystem::path& out, int seconds, int gop) {
    ffmpeg_run({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=48000", "-t", std::to_string(seconds), "-c:v", "libx264", "-preset",
                "veryfast", "-g", std::to_string(gop), "-c:a", "aac", "-f", "mpegts", out.string()});
}

// What FFprobe says of a file's streams and format (JSON).
inline Json ffprobe_json(const std::filesystem::path& file) {
    RunResult r = run_process({which("ffprobe"), "-v", "error", "-show_entries",
                               "stream=codec_type,codec_name,width,height,pix_fmt,r_frame_rate:format=duration",
                               "-of", "json", file.string()});
    return Json::parse(r.out);
}

inline Json stream_of(const Json& probe, const std::string& type) {
    for (const Json& s : probe["streams"])
        if (s["codec_type"] == type) return s;
    return nullptr;
}

// First and last packet time of each kind of stream ("video", "audio") in a
// media file.
struct Span {
    double first = 1e18, last = -1e18;
};
inline std::map<std::string, Span> packet_spans(const std::filesystem::path& file) {
    RunResult r = run_process({which("ffprobe"), "-v", "error", "-show_entries",
                               "stream=index,codec_type:packet=stream_index,pts_time", "-of", "json", file.string()});
    Json doc = Json::parse(r.out);
    std::map<int, std::string> kinds;
    for (const Json& st : doc["streams"]) kinds[st["index"].get<int>()] = st["codec_type"].get<std::string>();
    std::map<std::string, Span> out;
    for (const Json& p : doc["packets"]) {
        if (!p.contains("pts_time")) continue;
        double t = std::stod(p["pts_time"].get<std::string>());
        Span& s = out[kinds[p["stream_index"].get<int>()]];
        s.first = std::min(s.first, t);
        s.last = std::max(s.last, t);
    }
    return out;
}

inline double format_duration(const Json& probe) { return std::stod(probe["format"]["duration"].get<std::string>()); }

// A source video: `seconds` long, w x h at 30 fps with a key frame every 10
// frames, a moving test picture (or a dark plain one) and, unless `sound` is
// empty, the lavfi audio source it names.
struct SourceSpec {
    explicit SourceSpec(double seconds_ = 4, int w_ = 1920, int h_ = 1080, std::string picture_ = "testsrc2",
                        std::string sound_ = "sine=frequency=440:sample_rate=48000", std::string container_args_ = "")
        : seconds(seconds_), w(w_), h(h_), picture(std::move(picture_)), sound(std::move(sound_)),
          container_args(std::move(container_args_)) {}
    double seconds;
    int w;
    int h;
    std::string picture;         // "testsrc2" or "dark"
    std::string sound;           // a lavfi audio source, or empty for none
    std::string container_args;  // extra output arguments (e.g. "-movflags +faststart")
};

inline void make_source(const std::filesystem::path& out, const SourceSpec& s) {
    const std::string size = std::to_string(s.w) + "x" + std::to_string(s.h);
    const std::string secs = std::to_string(s.seconds);
    std::vector<std::string> args = {"-f", "lavfi", "-i",
                                     s.picture == "dark" ? "color=c=0x101418:s=" + size + ":r=30:d=" + secs
                                                         : "testsrc2=s=" + size + ":r=30:d=" + secs};
    if (!s.sound.empty()) {
        args.insert(args.end(), {"-f", "lavfi", "-i", s.sound + ":duration=" + secs});
    }
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p"});
    if (!s.sound.empty()) args.insert(args.end(), {"-c:a", "aac", "-shortest"});
    if (!s.container_args.empty()) {
        size_t at = 0;
        while (at < s.container_args.size()) {
            size_t sp = s.container_args.find(' ', at);
            if (sp == std::string::npos) sp = s.container_args.size();
            if (sp > at) args.push_back(s.container_args.substr(at, sp - at));
            at = sp + 1;
        }
    }
    args.push_back(out.string());
    ffmpeg_run(args);
}

// A data folder with a clip store, settings and a render worker whose speech
// recognition and downloader are scripted; records every status it sets.
struct RenderWorld {
    TempDir data;
    std::filesystem::path saved_base;
    std::shared_ptr<ClipStore> store;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<Renderer> renderer;

    // (cid, status) in order. Shared with the worker's hook, which may still be
    // finishing its last call (the store is updated first) when a test ends.
    struct StatusLog {
        std::mutex lock;
        std::vector<std::pair<std::string, std::string>> statuses;
    };
    std::shared_ptr<StatusLog> status_log = std::make_shared<StatusLog>();
    std::mutex lock;  // guards the scripted recogniser's fields
    // What the scripted recogniser answers (or throws, when `speech_error` is set).
    Transcript speech = Json::parse(R"({"language": "en", "words": []})");
    std::string speech_error;
    std::vector<std::string> speech_calls;  // "wav|model|language"

    explicit RenderWorld(RendererHooks hooks = {}) {
        set_data_dir(data.path());
        std::filesystem::create_directories(CLIP_DIR);
        saved_base = BASE_DIR;
        BASE_DIR = program_dir();
        store = std::make_shared<ClipStore>();
        settings = std::make_shared<Settings>(data / "settings.json");
        if (!hooks.transcribe)
            hooks.transcribe = [this](const std::string& wav, const std::string& model, const std::string& lang) {
                std::lock_guard<std::mutex> g(lock);
                speech_calls.push_back(wav + "|" + model + "|" + lang);
                if (!std::filesystem::exists(wav)) throw std::runtime_error("no audio file");
                if (!speech_error.empty()) throw std::runtime_error(speech_error);
                return speech;
            };
        if (!hooks.clock) hooks.clock = [] { return 1'700'000'123.5; };
        auto outer = hooks.on_update;
        hooks.on_update = [log = status_log, outer](const std::string& cid, const Json& fields) {
            if (fields.contains("status")) {
                std::lock_guard<std::mutex> g(log->lock);
                log->statuses.emplace_back(cid, fields["status"].get<std::string>());
            }
            if (outer) outer(cid, fields);
        };
        renderer = std::make_shared<Renderer>(store, settings, std::move(hooks));
    }
    ~RenderWorld() { BASE_DIR = saved_base; }

    // A new clip with `fields` set on top of the store's defaults.
    std::string clip(const Json& fields = Json::object()) {
        Json rec = store->new_clip("chan", Json{{"time", 1'700'000'000.0}, {"source", "chat"}});
        std::string id = rec["id"].get<std::string>();
        if (!fields.empty()) store->update(id, fields);
        return id;
    }
    std::filesystem::path dir(const std::string& cid) const { return clip_dir(cid); }
    Json rec(const std::string& cid) const { return *store->get(cid); }
    std::vector<std::string> statuses_of(const std::string& cid) {
        std::lock_guard<std::mutex> g(status_log->lock);
        std::vector<std::string> out;
        for (const auto& [id, st] : status_log->statuses)
            if (id == cid) out.push_back(st);
        return out;
    }
};

}  // namespace varnick::test
