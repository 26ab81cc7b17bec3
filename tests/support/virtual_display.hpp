#pragma once
// A virtual X display (Xvfb, 1920 x 1080) with a small window manager
// (openbox) for tests of the program's window, and the X tools that drive and
// inspect it (xdotool, xprop, ImageMagick).
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/test_support.hpp"
#include "varnick/platform/process.hpp"

namespace varnick::test {

// Processes of process group `pgid` that have not ended (zombies count as ended).
std::vector<std::string> live_members(pid_t pgid);

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Geometry& g);

class VirtualDisplay {
public:
    // Starts Xvfb on the first free display and openbox on it, with its
    // settings under `home`. Throws std::runtime_error when either fails.
    explicit VirtualDisplay(const std::filesystem::path& home);
    ~VirtualDisplay();  // ends both
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    const std::string& name() const { return name_; }  // ":N"

    // Runs an X tool on this display (30-second time-out).
    RunResult x(const std::vector<std::string>& argv) const;

    // Visible windows whose title matches the regular expression `title`.
    std::vector<std::string> windows(const std::string& title) const;
    Geometry geometry(const std::string& window) const;
    // xprop's text for one property of `window`.
    std::string prop(const std::string& window, const std::string& name) const;

    void pointer(int x, int y) const;
    void click(int x, int y) const;
    // With the button held: moves the pointer to (x, y) until `done` holds;
    // the pointer steps aside by one pixel and back, so that a move or resize
    // that began late still sees motion.
    bool drag_to(int x, int y, const std::function<bool()>& done) const;

    // A screenshot of the whole screen, and the colour "#RRGGBB" of one of its pixels.
    void screenshot(const std::filesystem::path& png) const;
    std::string pixel(const std::filesystem::path& png, int x, int y) const;

    // The environment for a program that opens its window here, as
    // SpawnOptions::env entries: the display, `home` as its home and data
    // folders, in-memory desktop settings, software drawing, and the
    // sanitizer suppressions that the window's toolkit needs.
    std::vector<std::string> program_env(const std::filesystem::path& home) const;

private:
    std::string name_;
    std::unique_ptr<Child> xvfb_;
    std::unique_ptr<Child> openbox_;
};

}  // namespace varnick::test

// Skips (outside CI) or fails (in CI) when a tool of the window tests is missing.
#define REQUIRE_WINDOW_TOOLS()                                                                        \
    do {                                                                                              \
        for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop", "xwininfo", "import", "convert"}) \
            REQUIRE_TOOL(tool);                                                                       \
    } while (0)
