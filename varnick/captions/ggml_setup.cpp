#include "varnick/captions/ggml_setup.hpp"

#include <ggml.h>
#include <whisper.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "varnick/log.hpp"
#include "varnick/util/text.hpp"

namespace varnick {
namespace speech {

void init_ggml_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // An internal assertion of the library ends the process; at least
        // keep it from trying to attach a debugger first.
        setenv("GGML_NO_BACKTRACE", "1", 0);
        auto sink = [](enum ggml_log_level level, const char* text, void*) {
            std::string line = trim(text ? text : "");
            if (line.empty()) return;
            if (level == GGML_LOG_LEVEL_ERROR)
                logger("captions")->debug("engine error: {}", make_utf8(line));
            else
                logger("captions")->trace("engine: {}", make_utf8(line));
        };
        whisper_log_set(sink, nullptr);
        ggml_log_set(sink, nullptr);
        ggml_init_params params = {0, nullptr, false};
        ggml_context* ctx = ggml_init(params);  // sets up the half-float tables
        if (ctx) ggml_free(ctx);
    });
}

}  // namespace speech
}  // namespace varnick
