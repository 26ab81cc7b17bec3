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

// The render worker, as the engine's queue.
class RenderWorker : public RenderQueue {
public:
    RenderWorker(ClipStore& store, Settings& settings)
        // The engine owns the store and the settings for the whole process.
        : renderer_(std::make_shared<Renderer>(std::shared_ptr<ClipStore>(std::shared_ptr<void>(), &store),
                                               std::shared_ptr<Settings>(std::shared_ptr<void>(), &settings))) {}
    void start() override { renderer_->start(); }
    void submit(const std::string& kind, const std::string& clip_id, const Json& args) override {
        renderer_->submit(kind, clip_id, args);
    }
    size_t waiting() const override { return renderer_->waiting(); }
    std::set<std::filesystem::path> cut_folders() const override { return renderer_->cut_folders(); }

private:
    std::shared_ptr<Renderer> renderer_;
};

// A channel's chat reader, as the runtime drives it.
class ChatLink : public LiveChat {
public:
    ChatLink(const Json& channel, ChatMessageFn on_message, Settings& settings)
        : reader_(std::make_shared<ChatReader>(channel, std::move(on_message), settings)) {}
    void start() override { reader_->start(); }
    void stop() override { reader_->stop(); }
    bool connected() const override { return reader_->connected(); }

private:
    std::shared_ptr<ChatReader> reader_;
};

}  // namespace

EngineParts complete_parts(EngineParts parts) {
    if (!parts.clock) parts.clock = wall_now;
    if (!parts.chat) {
        parts.chat = [](const Json& channel, ChatMessageFn on_message, Settings& settings) {
            return std::make_shared<ChatLink>(channel, std::move(on_message), settings);
        };
    }
    if (!parts.renderer) {
        parts.renderer = [](ClipStore& store, Settings& settings) {
            return std::make_shared<RenderWorker>(store, settings);
        };
    }
    if (!parts.scanner) parts.scanner = [](Engine&) { return std::make_shared<NoScans>(); };
    return parts;
}

}  // namespace varnick
