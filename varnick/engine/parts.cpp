/*
 * Completes the set of parts an engine is built from and wires the scan manager to the render
 * queue. Empty factories get lambdas that make the program's own chat reader, renderer and scan
 * manager when called, so nothing is made or started here. Parts the caller gave are kept, and
 * `settings_file` and `live` pass through even when empty.
 */
#include "varnick/engine/engine.hpp"

#include "varnick/chat/reader.hpp"
#include "varnick/cutter/renderer.hpp"
#include "varnick/scanner/scan_manager.hpp"

namespace varnick {

// The chat readers' message times and the render worker's "rendered" times
// come from the engine's clock: the one the recordings map to stream time
// and the clip records' "created" are read from.
EngineParts complete_parts(EngineParts parts) {
    // The clock comes first because the chat and renderer lambdas below copy it; set any later, it
    // would reach them empty.
    if (!parts.clock) parts.clock = wall_now;
    if (!parts.chat) {
        parts.chat = [clock = parts.clock](const Json& channel, MessageFn on_message, Settings& settings) {
            ChatReaderHooks hooks;
            hooks.clock = clock;
            return std::make_shared<ChatReader>(channel, std::move(on_message), settings, std::move(hooks));
        };
    }
    if (!parts.renderer) {
        parts.renderer = [clock = parts.clock](std::shared_ptr<ClipStore> store, std::shared_ptr<Settings> settings) {
            RendererHooks hooks;
            hooks.clock = clock;
            return std::make_shared<Renderer>(std::move(store), std::move(settings), std::move(hooks));
        };
    }
    if (!parts.scanner) {
        parts.scanner = [](std::shared_ptr<Settings> settings, std::shared_ptr<ClipStore> store,
                           std::shared_ptr<RenderQueue> renderer) {
            return scan_service(std::move(settings), std::move(store), std::move(renderer), ScanHooks{});
        };
    }
    return parts;
}

std::shared_ptr<ScanManager> scan_service(std::shared_ptr<Settings> settings, std::shared_ptr<ClipStore> store,
                                          std::shared_ptr<RenderQueue> renderer, ScanHooks hooks) {
    // The callback holds its own share of the queue, so the queue lives at least as long as the
    // callback.
    return std::make_shared<ScanManager>(
        std::move(settings), std::move(store),
        [renderer = std::move(renderer)](const std::string& kind, const std::string& cid, const Json& args) {
            renderer->submit(kind, cid, args);
        },
        std::move(hooks));
}

}  // namespace varnick
