/*
 * Gets information, listings, audio and chat replays of videos by running yt-dlp as a child
 * process. Each request builds its argument list through _ydl; short requests collect the whole
 * output with run_ytdlp, while the audio download is followed line by line in follow_output.
 * Marked lines in that output carry JSON arrays, which become the size estimate and the progress
 * reports. The remaining functions judge a URL, a format list or an error output without starting
 * a process.
 */
#include "varnick/scanner/video_site.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "varnick/config/channel_link.hpp"
#include "varnick/config/config.hpp"
#include "varnick/cutter/downloader.hpp"
#include "varnick/platform/files.hpp"
#include "varnick/platform/process.hpp"
#include "varnick/util/site_error.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;

namespace varnick {

namespace {

// The markers of the download's progress lines and of its format line, and
// what each one carries.
constexpr const char* PROGRESS_MARK = "lumaret-progress ";
// The text after "download:" must begin with PROGRESS_MARK, and parse_progress_line reads the four
// values by position; a change in number or order has to be made there too.
constexpr const char* PROGRESS_TEMPLATE =
    "download:lumaret-progress [%(progress.status)j,%(progress.downloaded_bytes)j,"
    "%(progress.total_bytes)j,%(progress.total_bytes_estimate)j]";
constexpr const char* SIZE_MARK = "lumaret-size ";
// Printed before the download begins, so the expected size can be known before the first bytes
// arrive. parse_size_line relies on the three values and their order.
constexpr const char* SIZE_TEMPLATE = "before_dl:lumaret-size [%(filesize)j,%(filesize_approx)j,%(tbr)j]";

// yt-dlp takes the first alternative that exists, from left to right; the last one accepts a
// stream with picture when no audio-only format is offered.
constexpr const char* AUDIO_FORMAT = "bestaudio/Audio_Only/audio_only/worst";
constexpr const char* CHAT_NAME = "chat";
// Must stay the beginning of the output name in ytdlp_audio_args, since arrived_bytes finds the
// download by it.
constexpr const char* AUDIO_NAME = "audio_src.";

// How often the bytes of a download that tells nothing are looked at.
constexpr double SIZE_LOOK_SECONDS = 0.5;

// The leading * tells yt-dlp that a time range follows, not a chapter pattern. An end of 0 or less
// means open and is replaced by OPEN_END_SECONDS; 90 to 120.5 gives "*90.00-120.50".
std::string range_text(const TimeRange& r) {
    std::string out = "*";
    out += fixed(r.start, 2);
    out += '-';
    out += fixed(r.end > 0 ? r.end : OPEN_END_SECONDS, 2);
    return out;
}

// A null or a quoted "NA" is no number, so both spellings of a missing field end up as an empty
// value.
std::optional<double> number_of(const Json& v) {
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
}

// `text` with every bare NA (outside strings) as null: yt-dlp writes a
// missing field as "NA" in older releases and as a bare NA in newer ones.
std::string bare_na_as_null(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            out += c;
            // Copies an escaped character together with its backslash; otherwise \" would seem to
            // end the string, and an NA after it would be replaced inside the text.
            if (c == '\\' && i + 1 < text.size()) out += text[++i];
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
            out += c;
        } else if (text.substr(i, 2) == "NA") {
            out += "null";
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

// The JSON array after `mark` in `line`, of `size` elements; nothing for a
// line without one.
std::optional<Json> marked_array(const std::string& line, std::string_view mark, size_t size) {
    const size_t at = line.find(mark);
    if (at == std::string::npos) return std::nullopt;
    // Parses without exceptions: broken JSON, or other text behind the array, gives a discarded
    // value and the line counts as unmarked.
    Json v = Json::parse(bare_na_as_null(std::string_view(line).substr(at + mark.size())), nullptr, false);
    if (v.is_discarded() || !v.is_array() || v.size() != size) return std::nullopt;
    return v;
}

// Runs the tool to its end and returns its standard output; a failed run
// throws with its error text, a stopped one with Stopped.
std::string run_ytdlp(const std::vector<std::string>& args, const StopSignal* stop, const fs::path& cwd = {},
                      double timeout = -1) {
    std::vector<std::string> argv = {find_program("yt-dlp")};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opts;
    opts.cwd = cwd;
    opts.stop = stop;
    opts.timeout = timeout;
    RunResult r = run_process(argv, opts);
    // A stop and a time-out are tested before the exit code, so that they are reported as what
    // they are and not as an error of the tool.
    if (r.stopped) throw Stopped();
    if (r.timed_out) throw std::runtime_error("yt-dlp gave no answer in time");
    if (r.code != 0) throw std::runtime_error(ytdlp_error_text(r.err, r.code));
    return std::move(r.out);
}

Json parse_tool_json(const std::string& out) {
    // Stray bytes are repaired first, as a single invalid one would make the parser reject the
    // whole answer. Empty output fails to parse and throws as well.
    Json j = Json::parse(make_utf8(out), nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw std::runtime_error("yt-dlp gave no readable information");
    return j;
}

// Reads both output pipes of `child` until they end, handing every whole line
// of standard output to `line` and calling `tick` every `tick_seconds` while
// the child runs; returns the end of the error output. A throw from `line` or
// `tick` stops the child (its destructor kills and reaps it with its group),
// and so does `stop`, which then throws Stopped.
std::string follow_output(Child& child, const StopSignal* stop, const std::function<void(const std::string&)>& line,
                          const std::function<void()>& tick, double tick_seconds) {
    using Clock = std::chrono::steady_clock;
    std::string out_buf, err;
    int fds[2] = {child.stdout_fd(), child.stderr_fd()};
    bool open[2] = {fds[0] >= 0, fds[1] >= 0};
    char buf[16384];
    const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(tick_seconds));
    auto next_tick = Clock::now() + step;
    while (open[0] || open[1]) {
        throw_if_stopped(stop);
        // Room for both pipes and the stop signal. The list is rebuilt each round without closed
        // pipes, so an index in `p` is not fixed to a source; `which` leads back to it: 0 output,
        // 1 error output, 2 stop.
        pollfd p[3];
        nfds_t n = 0;
        int which[3];
        for (int i = 0; i < 2; ++i) {
            if (!open[i]) continue;
            p[n] = {fds[i], POLLIN, 0};
            which[n++] = i;
        }
        if (stop) {
            p[n] = {stop->fd(), POLLIN, 0};
            which[n++] = 2;
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now()).count();
        // Without a `tick` the wait has no end of its own; output, the end of a pipe or the stop
        // signal wakes it.
        int r = ::poll(p, n, tick ? static_cast<int>(std::max<long long>(0, wait)) : -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("cannot read from yt-dlp");
        }
        // Tested after every wake-up, not just after a quiet wait, so steady output cannot hold
        // the tick back. The next one counts from now, so a late tick is not followed by a burst.
        if (tick && Clock::now() >= next_tick) {
            tick();
            next_tick = Clock::now() + step;
        }
        for (nfds_t k = 0; k < n; ++k) {
            // A hang-up also leads to a read: the pipe may still hold data, and only a read of 0
            // bytes shows that it is drained.
            if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const int i = which[k];
            // The stop entry is last in the list, so output that arrived in the same round is
            // handed on before the throw.
            if (i == 2) throw Stopped();
            ssize_t got = ::read(fds[i], buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                open[i] = false;
                continue;
            }
            if (i == 1) {
                // Only the end of the error output is ever shown.
                err.append(buf, static_cast<size_t>(got));
                // Past 1 MiB the text is cut to its last 512 KiB, which bounds the memory and
                // avoids moving the buffer at every read.
                if (err.size() > (1u << 20)) err.erase(0, err.size() - (1u << 19));
                continue;
            }
            out_buf.append(buf, static_cast<size_t>(got));
            size_t nl;
            // A read can end in the middle of a line: "ab\ncd" hands on "ab" and keeps "cd" until
            // its line break arrives.
            while ((nl = out_buf.find('\n')) != std::string::npos) {
                std::string l = out_buf.substr(0, nl);
                out_buf.erase(0, nl + 1);
                line(l);
            }
            if (out_buf.size() > (1u << 20)) out_buf.clear();  // no line is that long
        }
    }
    // The last line may come without a line break.
    if (!out_buf.empty()) line(out_buf);
    return err;
}

// The bytes of the audio download on the disk so far: its largest file (the
// part file while it is written).
std::optional<double> arrived_bytes(const fs::path& folder) {
    std::optional<double> most;
    for (const std::string& name : list_names(folder)) {
        if (name.rfind(AUDIO_NAME, 0) != 0) continue;
        std::error_code ec;
        // The tool may rename or remove a file between the listing and this call; the error code
        // makes such a file be skipped instead of ending the download.
        const auto size = fs::file_size(folder / name, ec);
        if (!ec && (!most || static_cast<double>(size) > *most)) most = static_cast<double>(size);
    }
    return most;
}

// Holds no state: every call starts its own process, and the results travel in return values,
// reports and files in the caller's folder.
class YtDlpSite : public VideoSite {
public:
    Json info(const std::string& url, const StopSignal* stop) override {
        return parse_tool_json(run_ytdlp(ytdlp_info_args(url), stop));
    }

    Json listing(const std::string& page, int limit, double timeout, const StopSignal* stop) override {
        return parse_tool_json(run_ytdlp(ytdlp_listing_args(page, limit), stop, {}, timeout));
    }

    void download_audio(const AudioRequest& rq, const std::function<void(const DownloadReport&)>& report) override {
        throw_if_stopped(rq.stop);
        std::vector<std::string> argv = {find_program("yt-dlp")};
        std::vector<std::string> args = ytdlp_audio_args(rq.url, rq.folder, rq.range, rq.ffmpeg);
        argv.insert(argv.end(), args.begin(), args.end());
        SpawnOptions so;
        so.cwd = rq.folder;
        Child child(argv, so);
        // While the tool reports nothing of its own (it cuts a range with
        // FFmpeg silently), the bytes on the disk tell how far it is.
        std::optional<double> expected;
        // Once a progress line has brought a total or an estimate above 0, this stays true and the
        // reports from the file size end, so the two sources do not alternate.
        bool tool_reports = false;
        // Both callbacks run on this thread, inside follow_output, so the captured variables need
        // no lock.
        std::string err = follow_output(
            child, rq.stop,
            [&](const std::string& l) {
                if (auto f = parse_size_line(l)) {
                    expected = expected_bytes(*f, rq.range, rq.duration);
                } else if (auto d = parse_progress_line(l)) {
                    tool_reports = tool_reports || d->total.value_or(0) > 0 || d->estimate.value_or(0) > 0;
                    if (report) report(*d);
                }
            },
            [&] {
                // `expected` is filled by the size line; until then, or when no size can be worked
                // out, there is nothing to measure the bytes against.
                if (tool_reports || !expected || !report) return;
                if (auto got = arrived_bytes(rq.folder)) report(DownloadReport{"downloading", got, std::nullopt, expected});
            },
            SIZE_LOOK_SECONDS);
        // Reached only after both pipes have ended; the exit code then decides, whatever the
        // progress lines said.
        int code = child.wait();
        if (code != 0) throw std::runtime_error(ytdlp_error_text(err, code));
    }

    fs::path live_chat(const std::string& url, const fs::path& folder, const StopSignal* stop) override {
        run_ytdlp(ytdlp_live_chat_args(url, folder), stop, folder);
        // A successful exit does not prove that a chat was written, so the file itself is looked
        // for. "chat.live_chat.json" passes both tests, its first dot serving each of them.
        for (const std::string& name : list_names(folder)) {
            if (name.rfind(std::string(CHAT_NAME) + ".", 0) == 0 && name.ends_with(".live_chat.json"))
                return folder / name;
        }
        throw std::runtime_error("This broadcast has no chat replay");
    }
};

}  // namespace

// Each domain is looked for anywhere in the text, and the first hit in this order decides.
std::string platform_of(const std::string& url) {
    if (url.find(TWITCH_DOMAIN) != std::string::npos) return "twitch";
    if (url.find(KICK_DOMAIN) != std::string::npos) return "kick";
    if (url.find(YOUTUBE_DOMAIN) != std::string::npos || url.find(YOUTUBE_SHORT_DOMAIN) != std::string::npos)
        return "youtube";
    return "other";
}

// --ignore-config keeps a user's own settings from changing the output that is parsed here.
// Options must come before the "--", after which yt-dlp reads even a text starting with a dash as
// a URL.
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

// --flat-playlist lists the entries without opening each video, and --playlist-end stops after
// `limit` of them.
std::vector<std::string> ytdlp_listing_args(const std::string& page, int limit) {
    return _ydl({"--skip-download", "--dump-single-json", "--flat-playlist", "--playlist-end", std::to_string(limit)},
                page);
}

std::vector<std::string> ytdlp_audio_args(const std::string& url, const fs::path& folder,
                                          const std::optional<TimeRange>& range, const std::string& ffmpeg) {
    // _ydl makes the tool quiet, so --progress is needed to get progress lines at all, and
    // --newline ends each with the line break follow_output splits at. --no-simulate makes sure
    // that --print does not turn the run into a dry one.
    std::vector<std::string> opts = {"--no-playlist",
                                     "--newline",
                                     "--progress",
                                     "--progress-template",
                                     PROGRESS_TEMPLATE,
                                     "--print",
                                     SIZE_TEMPLATE,
                                     "--no-simulate",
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

// yt-dlp offers the chat replay as a subtitle language named live_chat, which therefore appears in
// the file name that live_chat searches for.
std::vector<std::string> ytdlp_live_chat_args(const std::string& url, const fs::path& folder) {
    return _ydl({"--no-playlist", "--skip-download", "--write-subs", "--sub-langs", "live_chat", "-o",
                 output_template(folder, std::string(CHAT_NAME) + ".%(ext)s")},
                url);
}

std::optional<DownloadReport> parse_progress_line(const std::string& line) {
    const std::optional<Json> v = marked_array(line, PROGRESS_MARK, 4);
    if (!v) return std::nullopt;
    DownloadReport d;
    // Missing fields do not reject the line: a status that is no text becomes empty, and each
    // number is left out on its own.
    d.status = (*v)[0].is_string() ? (*v)[0].get<std::string>() : std::string();
    d.downloaded = number_of((*v)[1]);
    d.total = number_of((*v)[2]);
    d.estimate = number_of((*v)[3]);
    return d;
}

std::optional<FormatSize> parse_size_line(const std::string& line) {
    const std::optional<Json> v = marked_array(line, SIZE_MARK, 3);
    if (!v) return std::nullopt;
    return FormatSize{number_of((*v)[0]), number_of((*v)[1]), number_of((*v)[2])};
}

std::optional<double> expected_bytes(const FormatSize& f, const std::optional<TimeRange>& range, double duration) {
    // Zero, negative and non-finite values all count as unknown.
    auto positive = [](std::optional<double> v) { return v && std::isfinite(*v) && *v > 0 ? v : std::nullopt; };
    const std::optional<double> size = positive(f.filesize) ? f.filesize : positive(f.filesize_approx);
    const std::optional<double> whole = positive(duration);
    // The length of what is downloaded: the range, cut at a known end.
    std::optional<double> length = whole;
    if (range) {
        // An open range ends at the known duration; with neither, the end is 0 and the length of a
        // range starting at 0 or later stays unknown. A range from 3000 to 4000 in a video of 3600
        // seconds has length 600.
        const double end = range->end > 0 ? (whole ? std::min(range->end, *whole) : range->end) : whole.value_or(0);
        length = positive(end - range->start);
    }
    // Takes the range's share of the whole size: 36,000,000 bytes over 3600 seconds give 6,000,000
    // for 600 seconds. A range without a known duration has no such share and falls through to the
    // bit rate.
    if (size && (!range || (length && whole))) return range ? *size * *length / *whole : *size;
    // At 160 kilobits a second, 600 seconds give 160 * 125 * 600 = 12,000,000 bytes.
    if (positive(f.tbr) && length) return *f.tbr * 125.0 * *length;  // kilobits a second to bytes
    return std::nullopt;
}

std::optional<bool> picture_of_info(const Json& info) {
    auto picture = [](const Json& format) -> std::optional<bool> {
        const Json* codec = json_member(format, "vcodec");
        if (!codec || !codec->is_string()) return std::nullopt;
        return *codec != "none";
    };
    const Json* formats = json_member(info, "formats");
    // Without a list of formats, the information object is itself judged as the single format.
    if (!formats || !formats->is_array() || formats->empty()) return picture(info);
    bool unknown = false;
    for (const Json& f : *formats) {
        const std::optional<bool> p = picture(f);
        // One format with a picture settles it, whatever the others leave open. An empty value
        // does not equal true, so an unknown format goes on to the next line.
        if (p == true) return true;
        unknown = unknown || !p;
    }
    // False needs every format to say "none"; "none" beside a format without a codec gives no
    // answer.
    return unknown ? std::nullopt : std::optional<bool>(false);
}

std::string ytdlp_error_text(const std::string& err, int code) {
    const std::string text = make_utf8(trim(err));
    std::string last;
    size_t pos = 0;
    // Each round moves past one line break. The last line sets pos to size + 1, which ends the
    // loop, and empty text takes one harmless round.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = trim(std::string_view(text).substr(pos, nl - pos));
        // A later ERROR line replaces an earlier one. If there is none, the whole text is used,
        // and with no text at all the exit code is named.
        if (line.rfind("ERROR: ", 0) == 0) last = trim(line.substr(7));
        pos = nl + 1;
    }
    if (!last.empty()) return site_error_text(last);
    if (!text.empty()) return site_error_text(text);
    return "yt-dlp failed (exit " + std::to_string(code) + ")";
}

std::shared_ptr<VideoSite> make_ytdlp_site() { return std::make_shared<YtDlpSite>(); }

}  // namespace varnick
