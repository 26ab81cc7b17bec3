/*
 * Runs each outside program once with its version flag and turns the answer into one line of text.
 * Failures become lines too, so one tool that is absent or cannot run does not keep the others
 * from being listed. The runs are made one after another, and each may take up to its time-out.
 */
#include "varnick/startup/tool_versions.hpp"

#include <filesystem>

#include "varnick/config/config.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/util/text.hpp"

namespace varnick {

namespace {

// The first line of `exe version_flag`, without the program's own name
// ("ffmpeg version 5.1.6-0+deb12u1 Copyright ..." gives "5.1.6-0+deb12u1").
std::string version_of(const std::string& exe, const char* flag) {
    RunOptions ro;
    ro.timeout = 20;
    ro.creation_flags = NO_WINDOW;
    RunResult r = run_process({exe, flag}, ro);
    if (r.timed_out) return "(no answer)";
    // Standard error is read only when standard output is empty.
    std::string text = r.out.empty() ? r.err : r.out;
    std::string line = trim(std::string_view(text).substr(0, text.find('\n')));
    if (line.empty()) return "(version unknown)";
    // Keep the first token that starts with a digit, else the whole line.
    size_t pos = 0;
    while (pos < line.size()) {
        size_t end = line.find(' ', pos);
        if (end == std::string::npos) end = line.size();
        // Only the start of a token counts: "streamlink 5.2.1" gives "5.2.1", but a token such as
        // "v5.2" is passed over.
        if (line[pos] >= '0' && line[pos] <= '9') return make_utf8(line.substr(pos, end - pos));
        pos = end + 1;
    }
    return cut_codepoints(make_utf8(line), 80);
}

}  // namespace

std::vector<std::string> tool_versions() {
    std::vector<std::string> out;
    auto one = [&](const std::string& name, const std::string& exe, const char* flag) {
        try {
            out.push_back(name + " " + version_of(exe, flag) + " at " + exe);
        } catch (const std::exception& e) {
            out.push_back(name + " could not be run: " + make_utf8(e.what()));
        }
    };
    std::string ffmpeg;
    try {
        ffmpeg = find_ffmpeg();
    } catch (const std::exception&) {
        out.push_back("ffmpeg not found");
    }
    // ffprobe is looked for only in ffmpeg's own folder, so without ffmpeg it gets no line.
    if (!ffmpeg.empty()) {
        one("ffmpeg", ffmpeg, "-version");
        std::filesystem::path probe = std::filesystem::path(ffmpeg).parent_path() / "ffprobe";
        if (std::filesystem::exists(probe)) {
            one("ffprobe", probe.string(), "-version");
        } else {
            out.push_back("ffprobe not found beside " + ffmpeg);
        }
    }
    for (const char* name : {"streamlink", "yt-dlp"}) {
        try {
            // The outer catch serves find_program, whose failure means "not found"; a program that
            // is found but fails to run is reported inside the lambda.
            one(name, find_program(name), "--version");
        } catch (const std::exception&) {
            out.push_back(std::string(name) + " not found");
        }
    }
    return out;
}

}  // namespace varnick
