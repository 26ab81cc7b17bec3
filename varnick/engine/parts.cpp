#include "varnick/engine/engine.hpp"

#include <stdexcept>

namespace varnick {

namespace {

// Until past-broadcast scanning is part of the program, there are no scans.
class NoScans : public ScanList {
public:
    void start() override {}
    Json list() const override { return Json::array(); }
};

}  // namespace

EngineParts complete_parts(EngineParts parts) {
    if (!parts.clock) parts.clock = wall_now;
    if (!parts.renderer) {
        parts.renderer = [](ClipStore&, Settings&) -> std::shared_ptr<RenderQueue> {
            throw std::logic_error("no render worker was given to the engine");
        };
    }
    if (!parts.scanner) parts.scanner = [](Engine&) { return std::make_shared<NoScans>(); };
    return parts;
}

}  // namespace varnick
