#pragma once
// The program's native window: a frameless web-view window from the window
// module (liblumaret_window.so), loaded with dlopen only when the program
// opens its window. The program never links the toolkit itself, so it runs
// headless where the toolkit is absent.
//
// Threads: load_window, create and run belong to the main thread. The window
// operations may be called from any thread: each is carried onto the window's
// thread (the main thread while run() runs) and waits for it, except
// begin_drag, which is posted without waiting, and pick_file, which must not
// be called on the window's thread. Each fails with std::runtime_error while
// no window is open (before create, after it has closed).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varnick/json.hpp"

namespace varnick {

// File name of the window module, which lies beside the executable.
inline constexpr const char* WINDOW_MODULE = "liblumaret_window.so";

struct WindowOptions {
    std::string title;
    std::string url;
    int width = 1440;
    int height = 900;
    int min_width = 1000;
    int min_height = 640;
    std::string background = "#1b1a1c";
};

struct FileFilter {
    std::string name;                   // shown in the dialog
    std::vector<std::string> patterns;  // shell patterns, matched as given
};

// Handles one call of the page's script: the operation's name and its
// arguments; the result goes back to the page (a failure rejects the page's
// promise with its text). Runs on a short-lived thread of its own.
using BridgeHandler = std::function<Json(const std::string& name, const std::vector<Json>& args)>;

class NativeWindow {
public:
    virtual ~NativeWindow() = default;

    // Main thread, once: creates and shows the window and loads options.url.
    // The page sees the script bridge as window.api: promise-returning
    // functions whose calls reach `on_call` by name.
    virtual void create(const WindowOptions& options, BridgeHandler on_call) = 0;
    // Main thread: the window loop; returns once the window has closed.
    virtual void run() = 0;

    virtual void minimize() = 0;
    virtual void maximize() = 0;
    virtual void restore() = 0;
    virtual void destroy() = 0;
    // A move (hit-test code 2) or resize (10 left, 11 right, 12 top,
    // 13 top-left, 14 top-right, 15 bottom, 16 bottom-left, 17 bottom-right)
    // by the pointer from where it is now, as if the left button had been
    // pressed on that part of a window frame. Posted; returns at once.
    virtual void begin_drag(int hit) = 0;
    // The open-file dialog; the chosen path, or nothing when cancelled.
    virtual std::optional<std::string> pick_file(const std::vector<FileFilter>& filters) = 0;
};

// Loads the window module at `module` (normally BASE_DIR / WINDOW_MODULE) and
// connects to the display. Main thread. The module stays loaded for the rest
// of the process, so a second call returns the same window. Throws
// std::runtime_error with a message for the user when the module cannot be
// loaded or no display can be opened; nothing is left running then.
std::shared_ptr<NativeWindow> load_window(const std::filesystem::path& module);

}  // namespace varnick
