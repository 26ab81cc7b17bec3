#include "varnick/scanner/video_site.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "varnick/config/channel_link.hpp"
#include "varnick/config/config.hpp"
#include "varnick/cutter/downloader.hpp"
#include "varnick/platform/files.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;

namespace varnick {

namespace {

// The marker of the download's progress lines, and what each one carries.
constexpr const char* PROGRESS_MARK = "lumaret-progress ";
constexpr const char* PROGRESS_TEMPLATE =
    "download:lumaret-progress [%(progress.status)j,%(progress.downloaded_bytes)j,"
    "%(progress.total_bytes)j,%(progress.total_bytes_estimate)j]";

constexpr const char* AUDIO_FORMAT = "bestaudio/Audio_Only/audio_only/worst";
constexpr const char* CHAT_NAME = "chat";

std::string range_text(const TimeRange& r) {
    std::string out = "*";
    out += fixed(r.start, 2);
    out += '-';
    out += r.end > 0 ? fixed(r.end, 2) : std::string("inf");
    return out;
}

std::optional<double> number_of(const Json& v) {
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
}

// Runs the tool to its end and returns its standard output; a failed run
// throws with its error text.
std::string run_ytdlp(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    std::vector<std::string> argv = {find_program("yt-dlp")};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opts;
    opts.cwd = cwd;
    RunResult r = run_process(argv, opts);
    if (r.code != 0) throw std::runtime_error(ytdlp_error_text(r.err, r.code));
    return std::move(r.out);
}

Json parse_tool_json(const std::string& out) {
    Json j = Json::parse(make_utf8(out), nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw std::runtime_error("yt-dlp gave no readable information");
    return j;
}

// Reads both output pipes of `child` until they end, handing every whole line
// of standard output to `line`; returns the error output. A throw from
// `line` stops the child (its destructor kills and reaps it).
std::string follow_output(Child& child, const std::function<void(const std::string&)>& line) {
    std::string out_buf, err;
    int fds[2] = {child.stdout_fd(), child.stderr_fd()};
    bool open[2] = {fds[0] >= 0, fds[1] >= 0};
    char buf[16384];
    while (open[0] || open[1]) {
        pollfd p[2];
        nfds_t n = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (!open[i]) continue;
            p[n] = {fds[i], POLLIN, 0};
            which[n++] = i;
        }
        int r = ::poll(p, n, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("cannot read from yt-dlp");
        }
        for (nfds_t k = 0; k < n; ++k) {
            if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const int i = which[k];
            ssize_t got = ::read(fds[i], buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                open[i] = false;
                continue;
            }
            if (i == 1) {
                // Only the end of the error output is ever shown.
                err.append(buf, static_cast<size_t>(got));
                if (err.size() > (1u << 20)) err.erase(0, err.size() - (1u << 19));
                continue;
            }
            out_buf.append(buf, static_cast<size_t>(got));
            size_t nl;
            while ((nl = out_buf.find('\n')) != std::string::npos) {
                std::string l = out_buf.substr(0, nl);
                out_buf.erase(0, nl + 1);
                line(l);
            }
            if (out_buf.size() > (1u << 20)) out_buf.clear();  // no line is that long
        }
    }
    if (!out_buf.empty()) line(out_buf);
    return err;
}

class YtDlpSite : public VideoSite {
public:
    Json info(const std::string& url) override { return parse_tool_json(run_ytdlp(ytdlp_info_args(url))); }

    Json listing(const std::string& page, int limit) override {
        return parse_tool_json(run_ytdlp(ytdlp_listing_args(page, limit)));
    }

    void download_audio(const std::string& url, const fs::path& folder, const std::optional<TimeRange>& range,
                        const std::string& ffmpeg, const std::function<void(const DownloadReport&)>& report) override {
        std::vector<std::string> argv = {find_program("yt-dlp")};
        std::vector<std::string> args = ytdlp_audio_args(url, folder, range, ffmpeg);
        argv.insert(argv.end(), args.begin(), args.end());
        SpawnOptions so;
        so.cwd = folder;
        Child child(argv, so);
        std::string err = follow_output(child, [&](const std::string& l) {
            if (auto d = parse_progress_line(l); d && report) report(*d);
        });
        int code = child.wait();
        if (code != 0) throw std::runtime_error(ytdlp_error_text(err, code));
    }

    fs::path live_chat(const std::string& url, const fs::path& folder) override {
        run_ytdlp(ytdlp_live_chat_args(url, folder), folder);
        for (const std::string& name : list_names(folder)) {
            if (name.rfind(std::string(CHAT_NAME) + ".", 0) == 0 && name.ends_with(".live_chat.json"))
                return folder / name;
        }
        throw std::runtime_error("This broadcast has no chat replay");
    }
};

}  // namespace

std::string platform_of(const std::string& url) {
    if (url.find(TWITCH_DOMAIN) != std::string::npos) return "twitch";
    if (url.find(KICK_DOMAIN) != std::string::npos) return "kick";
    if (url.find(YOUTUBE_DOMAIN) != std::string::npos || url.find(YOUTUBE_SHORT_DOMAIN) != std::string::npos)
        return "youtube";
    return "other";
}

std::vector<std::string> _ydl(const std::vector<std::string>& opts, const std::string& url) {
    std::vector<std::string> args = {"--ignore-config", "--quiet", "--no-warnings"};
    args.insert(args.end(), opts.begin(), opts.end());
    args.push_back("--");
    args.push_back(url);
    return args;
}

std::vector<std::string> ytdlp_info_args(const std::string& url) {
    return _ydl({"--no-playlist", "--skip-download", "--dump-single-json"}, url);
}

std::vector<std::string> ytdlp_listing_args(const std::string& page, int limit) {
    return _ydl({"--skip-download", "--dump-single-json", "--flat-playlist", "--playlist-end", std::to_string(limit)},
                page);
}

std::vector<std::string> ytdlp_audio_args(const std::string& url, const fs::path& folder,
                                          const std::optional<TimeRange>& range, const std::string& ffmpeg) {
    std::vector<std::string> opts = {"--no-playlist",
                                     "--newline",
                                     "--progress",
                                     "--progress-template",
                                     PROGRESS_TEMPLATE,
                                     "-f",
                                     AUDIO_FORMAT,
                                     "-o",
                                     output_template(folder, "audio_src.%(ext)s"),
                                     "--ffmpeg-location",
                                     ffmpeg};
    if (range) {
        opts.push_back("--download-sections");
        opts.push_back(range_text(*range));
    }
    return _ydl(opts, url);
}

std::vector<std::string> ytdlp_live_chat_args(const std::string& url, const fs::path& folder) {
    return _ydl({"--no-playlist", "--skip-download", "--write-subs", "--sub-langs", "live_chat", "-o",
                 output_template(folder, std::string(CHAT_NAME) + ".%(ext)s")},
                url);
}

std::optional<DownloadReport> parse_progress_line(const std::string& line) {
    const size_t at = line.find(PROGRESS_MARK);
    if (at == std::string::npos) return std::nullopt;
    Json v = Json::parse(std::string_view(line).substr(at + std::string_view(PROGRESS_MARK).size()), nullptr, false);
    if (v.is_discarded() || !v.is_array() || v.size() != 4) return std::nullopt;
    DownloadReport d;
    d.status = v[0].is_string() ? v[0].get<std::string>() : std::string();
    d.downloaded = number_of(v[1]);
    d.total = number_of(v[2]);
    d.estimate = number_of(v[3]);
    return d;
}

std::string ytdlp_error_text(const std::string& err, int code) {
    const std::string text = make_utf8(trim(err));
    std::string last;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = trim(std::string_view(text).substr(pos, nl - pos));
        if (line.rfind("ERROR: ", 0) == 0) last = trim(line.substr(7));
        pos = nl + 1;
    }
    if (!last.empty()) return last;
    if (!text.empty()) return text;
    return "yt-dlp failed (exit " + std::to_string(code) + ")";
}

std::shared_ptr<VideoSite> make_ytdlp_site() { return std::make_shared<YtDlpSite>(); }

}  // namespace varnick
