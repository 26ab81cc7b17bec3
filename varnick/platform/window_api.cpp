/*
 * Translates operation names and JSON arguments into calls on the native window. The hook from
 * window_action_hook builds a short-lived Api for a call, and Api::call checks the name and the
 * argument count before it runs the operation. Wrong names and counts are thrown to the caller,
 * while failures inside minimize, toggle_max, close and drag are only logged. The maximize flag
 * lives in the shared WindowState, so it outlasts the Api that changed it.
 */
#include "varnick/platform/window_api.hpp"

#include <cmath>
#include <stdexcept>

#include "varnick/log.hpp"
#include "varnick/version.hpp"

namespace varnick {

namespace {

// Takes an integer or a float without a fraction, so 10 and 10.0 both give 10, while 10.5, a
// string or null throws. The limit of 1000 either way is tested before the cast, which keeps the
// value within the range of int.
int hit_code(const Json& hit) {
    if (hit.is_number_integer()) {
        auto v = hit.get<long long>();
        if (v >= -1000 && v <= 1000) return static_cast<int>(v);
    } else if (hit.is_number_float()) {
        double v = hit.get<double>();
        if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) <= 1000) return static_cast<int>(v);
    }
    throw std::invalid_argument("hit-test code " + hit.dump() + " is not an integer");
}

void no_arguments(const std::string& action, const std::vector<Json>& args) {
    if (!args.empty()) throw std::invalid_argument(action + " takes no arguments");
}

}  // namespace

bool is_drag_hit(int hit) { return hit == HIT_CAPTION || (hit >= HIT_LEFT && hit <= HIT_BOTTOMRIGHT); }

Api::Api(std::shared_ptr<NativeWindow> window, std::shared_ptr<WindowState> state)
    : window_(std::move(window)), state_(std::move(state)) {}

void Api::minimize() {
    try {
        window_->minimize();
    } catch (...) {
        log_error_trace(logger("root"), "minimize");
    }
}

void Api::toggle_max() {
    try {
        bool was = state_->max.load();
        if (was)
            window_->restore();
        else
            window_->maximize();
        // Reached only when the window call did not throw. If maximize() fails while the flag is
        // false, the flag stays false and the next toggle tries maximize() again instead of
        // restore().
        state_->max.store(!was);
    } catch (...) {
        log_error_trace(logger("root"), "maximize");
    }
}

void Api::close() {
    try {
        window_->destroy();
    } catch (...) {
        log_error_trace(logger("root"), "close");
    }
}

void Api::drag(const Json& hit) {
    try {
        int code = hit_code(hit);
        if (!is_drag_hit(code))
            throw std::invalid_argument("hit-test code " + std::to_string(code) + " starts no move or resize");
        window_->begin_drag(code);
    } catch (...) {
        log_error_trace(logger("root"), "drag");
    }
}

std::optional<std::string> Api::pick_file() { return window_->pick_file(pick_file_filters()); }

// A null result does not prove success: a drag code such as 5 passes the count check, is refused
// and logged inside drag, and still returns null. Only pick_file lets its window failures through
// to the caller.
Json Api::call(const std::string& action, const std::vector<Json>& args) {
    if (action == "minimize") {
        no_arguments(action, args);
        minimize();
        return nullptr;
    }
    if (action == "toggle_max") {
        no_arguments(action, args);
        toggle_max();
        return nullptr;
    }
    if (action == "close") {
        no_arguments(action, args);
        close();
        return nullptr;
    }
    if (action == "drag") {
        if (args.size() > 1) throw std::invalid_argument("drag takes one hit-test code");
        drag(args.empty() ? Json(HIT_CAPTION) : args[0]);
        return nullptr;
    }
    if (action == "pick_file") {
        no_arguments(action, args);
        auto path = pick_file();
        return path ? Json(*path) : Json(nullptr);
    }
    throw std::invalid_argument("the window has no operation named \"" + action + "\"");
}

BridgeHandler window_action_hook(std::shared_ptr<NativeWindow> window, std::shared_ptr<WindowState> state) {
    return [window = std::move(window), state = std::move(state)](const std::string& action,
                                                                   const std::vector<Json>& args) {
        return Api(window, state).call(action, args);
    };
}

WindowOptions window_options(const std::string& url) {
    WindowOptions o;
    o.title = APP_NAME;
    o.url = url;
    return o;
}

// Letters are lowered first, so "*.TS" and "*.ts" both give "*.[tT][sS]". The input must hold no
// bracket expression of its own, because letters inside it would be bracketed again.
std::string any_case_pattern(std::string_view pattern) {
    std::string out;
    for (char c : pattern) {
        char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower >= 'a' && lower <= 'z') {
            out += '[';
            out += lower;
            out += static_cast<char>(lower - 'a' + 'A');
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

const std::vector<FileFilter>& pick_file_filters() {
    // A local static is built once even when several threads arrive together, and the returned
    // reference stays valid for later calls.
    static const std::vector<FileFilter> filters = [] {
        std::vector<FileFilter> f;
        FileFilter video{"Video files (*.mp4;*.mkv;*.mov;*.ts;*.webm;*.flv;*.m4v)", {}};
        for (const char* p : {"*.mp4", "*.mkv", "*.mov", "*.ts", "*.webm", "*.flv", "*.m4v"})
            video.patterns.push_back(any_case_pattern(p));
        f.push_back(video);
        // "*.*" means every file here, also one without a dot in its name.
        f.push_back({"All files (*.*)", {"*"}});
        return f;
    }();
    return filters;
}

}  // namespace varnick
