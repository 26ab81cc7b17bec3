/*
 * Fetches a time range of an online video by running yt-dlp as a child process. The downloader
 * joins the found program to the arguments from ytdlp_args, runs it inside the target folder, and
 * turns the outcome into a plain return, Stopped or a runtime_error. It keeps no state between
 * calls.
 */
#include "varnick/cutter/downloader.hpp"

#include <stdexcept>

#include "varnick/config/config.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/util/site_error.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;

namespace varnick {

namespace {

class YtDlpDownloader : public SectionDownloader {
public:
    void download_section(const std::string& url, double start, double end, long long max_height, const fs::path& dir,
                          const std::string& ffmpeg, const StopSignal* stop) override {
        std::vector<std::string> argv = {find_program("yt-dlp")};
        std::vector<std::string> args = ytdlp_args(url, start, end, max_height, dir, ffmpeg);
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions opts;
        opts.cwd = dir;
        opts.stop = stop;
        RunResult r = run_process(argv, opts);
        // Tested before the exit code, so that a run ended on request is not reported as a failed
        // download.
        if (r.stopped) throw Stopped();
        if (r.code != 0) {
            std::string text = make_utf8(trim(r.err));
            if (text.empty()) text = "yt-dlp failed (exit " + std::to_string(r.code) + ")";
            throw std::runtime_error(last_codepoints(site_error_text(text), 600));
        }
    }
};

}  // namespace

std::shared_ptr<SectionDownloader> make_ytdlp_downloader() { return std::make_shared<YtDlpDownloader>(); }

bool is_web_link(const std::string& url) {
    // The longer scheme has eight characters, and substr gives back less for a shorter link
    // instead of throwing.
    std::string low = ascii_lower(url.substr(0, 8));
    if (low.rfind("http://", 0) == 0) return url.size() > 7;
    if (low.rfind("https://", 0) == 0) return url.size() > 8;
    return false;
}

std::string output_template(const fs::path& folder, const std::string& name) {
    std::string out;
    // "/tmp/50%" becomes "/tmp/50%%". `name` is added unchanged, so a field such as "%(ext)s" in
    // it still expands.
    for (char c : fs::absolute(folder).string()) {
        out += c;
        if (c == '%') out += '%';
    }
    return out + "/" + name;
}

std::vector<std::string> ytdlp_args(const std::string& url, double start, double end, long long max_height,
                                    const fs::path& dir, const std::string& ffmpeg) {
    const std::string h = std::to_string(max_height);
    std::string format = "bv[height<=" + h + "]+ba/b[height<=" + h + "]/b";
    // The star tells yt-dlp that a time range follows and not a chapter name: 5 to 12.5 gives
    // "*5.00-12.50".
    std::string section = "*";
    section += fixed(start, 2);
    section += '-';
    section += fixed(end, 2);
    return {"--ignore-config",
            "--no-playlist",
            "--quiet",
            "--no-warnings",
            "--no-progress",
            "-f",
            format,
            "--download-sections",
            section,
            "--no-force-keyframes-at-cuts",
            "--merge-output-format",
            "mp4",
            "--ffmpeg-location",
            ffmpeg,
            "-o",
            output_template(dir, "fetched.%(ext)s"),
            "--",
            url};
}

}  // namespace varnick
