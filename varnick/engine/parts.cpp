#include "varnick/engine/engine.hpp"

#include "varnick/chat/reader.hpp"
#include "varnick/cutter/renderer.hpp"

namespace varnick {

namespace {

// Until past-broadcast scanning is part of the program, there are no scans.
class NoScans : public ScanList {
public:
    void start() override {}
    Json list() const override { return Json::array(); }
};

// The render worker, as the engine's queue; its "rendered" times come from
// the engine's clock, like the clip records' "created".
class RenderWorker : public RenderQueue {
public:
    RenderWorker(ClipStore& store, Settings& settings, ClockFn clock)
        // The engine owns the store and the settings for the whole process.
        : renderer_(std::make_shared<Renderer>(std::shared_ptr<ClipStore>(std::shared_ptr<void>(), &store),
                                               std::shared_ptr<Settings>(std::shared_ptr<void>(), &settings),
                                               hooks(std::move(clock)))) {}
    void start() override { renderer_->start(); }
    void submit(const std::string& kind, const std::string& clip_id, const Json& args) override {
        renderer_->submit(kind, clip_id, args);
    }
    size_t waiting() const override { return renderer_->waiting(); }
    std::set<std::filesystem::path> cut_folders() const override { return renderer_->cut_folders(); }

private:
    static RendererHooks hooks(ClockFn clock) {
        RendererHooks h;
        h.clock = std::move(clock);
        return h;
    }
    std::shared_ptr<Renderer> renderer_;
};

// A channel's chat reader, as the runtime drives it. Its messages are timed
// by the engine's clock, the one the recordings map to stream time.
class ChatLink : public LiveChat {
public:
    ChatLink(const Json& channel, ChatMessageFn on_message, Settings& settings, ClockFn clock)
        : reader_(std::make_shared<ChatReader>(channel, std::move(on_message), settings, hooks(std::move(clock)))) {}
    void start() override { reader_->start(); }
    void stop() override { reader_->stop(); }
    bool connected() const override { return reader_->connected(); }

private:
    static ChatReaderHooks hooks(ClockFn clock) {
        ChatReaderHooks h;
        h.clock = std::move(clock);
        return h;
    }
    std::shared_ptr<ChatReader> reader_;
};

}  // namespace

EngineParts complete_parts(EngineParts parts) {
    if (!parts.clock) parts.clock = wall_now;
    if (!parts.chat) {
        parts.chat = [clock = parts.clock](const Json& channel, ChatMessageFn on_message, Settings& settings) {
            return std::make_shared<ChatLink>(channel, std::move(on_message), settings, clock);
        };
    }
    if (!parts.renderer) {
        parts.renderer = [clock = parts.clock](ClipStore& store, Settings& settings) {
            return std::make_shared<RenderWorker>(store, settings, clock);
        };
    }
    if (!parts.scanner) parts.scanner = [](Engine&) { return std::make_shared<NoScans>(); };
    return parts;
}

}  // namespace varnick
