#include "varnick/engine/engine.hpp"

#include "varnick/chat/reader.hpp"
#include "varnick/cutter/renderer.hpp"
#include "varnick/scanner/scan_manager.hpp"

namespace varnick {

namespace {

// The scan manager, as the engine's scan list. It reaches the engine's
// settings, clip store and render worker, which live as long as the process.
class ScanService : public ScanList {
public:
    ScanService(Engine& engine, ScanHooks hooks)
        : manager_(std::make_shared<ScanManager>(
              std::shared_ptr<Settings>(std::shared_ptr<void>(), &engine.settings),
              std::shared_ptr<ClipStore>(std::shared_ptr<void>(), &engine.store),
              [&engine](const std::string& kind, const std::string& cid, const Json& args) {
                  engine.renderer->submit(kind, cid, args);
              },
              std::move(hooks))) {}
    void start() override { manager_->start(); }
    Json list() const override { return manager_->list(); }
    Json create(const ScanRequest& request) override { return manager_->create(request); }
    void delete_scan(const std::string& sid) override { manager_->delete_scan(sid); }
    std::optional<Json> clip_from_scan(const std::string& sid, double time) override {
        return manager_->clip_from_scan(sid, time);
    }

private:
    std::shared_ptr<ScanManager> manager_;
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
    if (!parts.scanner) parts.scanner = [](Engine& engine) { return scan_service(engine, ScanHooks{}); };
    return parts;
}

std::shared_ptr<ScanList> scan_service(Engine& engine, ScanHooks hooks) {
    return std::make_shared<ScanService>(engine, std::move(hooks));
}

}  // namespace varnick
