#pragma once
// The window's script bridge: the operations the page (and, through the
// engine's window hook, the web API) may ask of the window.
//
// Threads: any thread may call any operation, and several may run at once;
// the window carries each onto its own thread. The maximize flag is shared by
// every Api of the process through one WindowState; each read and write of it
// is atomic, and no lock is held across the test, the window call and the flip.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnick/json.hpp"
#include "varnick/platform/window_loader.hpp"

namespace varnick {

struct WindowState {
    // The bridge's own memory of whether it maximized the window; never read
    // from the window, and changed only by a toggle_max whose window call
    // succeeded.
    std::atomic<bool> max{false};
};

// Hit-test codes of Api::drag.
inline constexpr int HIT_CAPTION = 2;  // move
inline constexpr int HIT_LEFT = 10;
inline constexpr int HIT_RIGHT = 11;
inline constexpr int HIT_TOP = 12;
inline constexpr int HIT_TOPLEFT = 13;
inline constexpr int HIT_TOPRIGHT = 14;
inline constexpr int HIT_BOTTOM = 15;
inline constexpr int HIT_BOTTOMLEFT = 16;
inline constexpr int HIT_BOTTOMRIGHT = 17;

// True for 2 and 10 to 17.
bool is_drag_hit(int hit);

class Api {
public:
    Api(std::shared_ptr<NativeWindow> window, std::shared_ptr<WindowState> state);

    // minimize, toggle_max, close and drag never fail to their caller: a
    // failure (no window open yet, or any more) is logged under "root" with
    // its trace and the message "minimize", "maximize", "close" or "drag".
    void minimize();
    // Restores the window when `max` is set, else maximizes it; then flips `max`.
    void toggle_max();
    // Destroys the window, which ends the window loop.
    void close();
    // Starts a move (2) or a resize from an edge or corner (10 to 17) that
    // follows the pointer while the left button stays down; returns before
    // it begins. `hit` must be one of those integers.
    void drag(const Json& hit = HIT_CAPTION);
    // The open-file dialog with the video and all-files filters; the chosen
    // path, or nothing. Failures go to the caller.
    std::optional<std::string> pick_file();

    // Calls the operation named `action` with `args` in order and returns its
    // result as JSON (null for nothing). Throws std::invalid_argument for a
    // name that is no operation or arguments the operation does not take.
    Json call(const std::string& action, const std::vector<Json>& args);

private:
    std::shared_ptr<NativeWindow> window_;
    std::shared_ptr<WindowState> state_;
};

// The engine's window hook, also the page's bridge handler: each call makes a
// new Api on `window` and `state` and calls the operation by name.
BridgeHandler window_action_hook(std::shared_ptr<NativeWindow> window, std::shared_ptr<WindowState> state);

// The window's settings for the page at `url`: titled with the application's
// name, 1440 x 900, at least 1000 x 640, background #1b1a1c.
WindowOptions window_options(const std::string& url);

// The filters of pick_file, in order: "Video files (...)" and "All files (*.*)",
// their patterns matching any letter case.
const std::vector<FileFilter>& pick_file_filters();

// A shell pattern that matches `pattern` in any letter case: each ASCII
// letter becomes a bracket pair ("*.mp4" -> "*.[mM][pP]4").
std::string any_case_pattern(std::string_view pattern);

}  // namespace varnick
