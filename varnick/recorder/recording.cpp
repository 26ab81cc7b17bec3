/*
 * Follows a growing segment list on disk and answers questions about which stream times a
 * recording covers. poll_index takes the newly finished lines, turns them into segments and
 * updates the offset between wall clock and stream time; the query methods read that state under
 * the same lock, so other threads can call them meanwhile. caught_up_at has to come before the
 * first poll to affect all rows. The end time is kept apart from the lock, in two atomics.
 */
#include "varnick/recorder/recording.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "varnick/platform/fd.hpp"

namespace fs = std::filesystem;

namespace varnick {

namespace {

// A decimal number filling the whole field (blanks around it allowed).
std::optional<double> parse_number(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    // std::from_chars does not accept a leading '+', so it is removed here.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The number must use up the field: "12x" stops at the 'x' and is refused.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

// Inside quotes a comma is text and a doubled quote stands for one: "a,""b""",0 gives a,"b" and 0.
// An empty line has no fields, while "a," has two, the second empty.
std::vector<std::string> split_csv_line(std::string_view line) {
    std::vector<std::string> fields;
    if (line.empty()) return fields;
    std::string cur;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    cur += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                cur += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    fields.push_back(std::move(cur));
    return fields;
}

std::optional<ListRow> read_list_row(std::string_view line) {
    std::vector<std::string> fields = split_csv_line(line);
    // Further columns are ignored.
    if (fields.size() < 3) return std::nullopt;
    std::optional<double> start = parse_number(fields[1]), end = parse_number(fields[2]);
    if (!start || !end) return std::nullopt;
    return ListRow{std::move(fields[0]), *start, *end};
}

Recording::Recording(fs::path folder_, ClockFn clock)
    : folder(std::move(folder_)), started(clock()), clock_(std::move(clock)) {}

std::optional<std::string> ended_lines(const fs::path& path, uint64_t from) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
    }
    std::string text;
    char buf[65536];
    off_t pos = static_cast<off_t>(from);
    for (;;) {
        ssize_t k = ::pread(fd.get(), buf, sizeof buf, pos);
        if (k < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
        }
        if (k == 0) break;
        text.append(buf, static_cast<size_t>(k));
        pos += k;
    }
    // The segmenter may be in the middle of a line. From "a.ts,0,10\nb.ts,1" only the first 10
    // bytes are returned, and the caller reads the rest again next time.
    size_t last_lf = text.rfind('\n');
    text.resize(last_lf == std::string::npos ? 0 : last_lf + 1);
    return text;
}

void Recording::poll_index() {
    std::optional<std::string> ended = ended_lines(folder / "index.csv", csv_pos);
    if (!ended || ended->empty()) return;  // nothing finished yet
    const std::string& text = *ended;
    // Counts skipped lines too, so an unreadable row is not tried again.
    csv_pos += text.size();

    double now = clock_();
    size_t start = 0;
    while (start < text.size()) {
        // A line end is always found, since ended_lines cuts the text after its last one.
        size_t end = text.find('\n', start);
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        std::optional<ListRow> row = read_list_row(line);
        if (!row) continue;
        std::lock_guard<std::mutex> g(lock_);
        segments_.push_back(Segment{(folder / row->file).string(), row->start, row->end});
        // Backlog rows are listed as segments, but the offset stays at the value caught_up_at
        // computed.
        if (backlog_offset_ && row->end <= backlog_) {
            if (!offset_) offset_ = backlog_offset_;
            continue;
        }
        double estimate = now - row->end;
        // A new row moves the offset by a fifth of the difference: 1000 with an estimate of 1005
        // becomes 1001. The first estimate is taken whole.
        offset_ = offset_ ? 0.8 * *offset_ + 0.2 * estimate : estimate;
    }
}

void Recording::caught_up_at(double seconds, double wall) {
    std::lock_guard<std::mutex> g(lock_);
    backlog_ = seconds;
    // With 30 seconds already broadcast at wall time 1000, the offset is 970.
    backlog_offset_ = wall - seconds;
}

std::optional<double> Recording::stream_time(double wall) const {
    std::lock_guard<std::mutex> g(lock_);
    if (!offset_) return std::nullopt;
    return wall - *offset_;
}

std::optional<double> Recording::covered_until() const {
    std::lock_guard<std::mutex> g(lock_);
    if (segments_.empty()) return std::nullopt;
    return segments_.back().end;
}

std::pair<std::vector<std::string>, double> Recording::slice(double t0, double t1) const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> files;
    double first = 0.0;
    for (const Segment& s : segments_) {
        // Touching is not overlapping: with segments 0-10 and 10-20, slice(10, 20) gives only the
        // second.
        if (!(s.end > t0 && s.start < t1)) continue;
        struct stat st{};
        if (::stat(s.path.c_str(), &st) != 0) continue;
        // Set from the first file that still exists, so the returned start matches the returned
        // files even when earlier ones were deleted.
        if (files.empty()) first = s.start;
        files.push_back(s.path);
    }
    if (files.empty()) return {{}, 0.0};
    return {files, first};
}

// Goes by the list alone; unlike slice it does not check that the file still exists.
bool Recording::holds(double t) const {
    std::lock_guard<std::mutex> g(lock_);
    for (const Segment& s : segments_)
        if (s.start <= t && t <= s.end) return true;
    return false;
}

std::optional<double> Recording::offset() const {
    std::lock_guard<std::mutex> g(lock_);
    return offset_;
}

std::vector<Segment> Recording::segments() const {
    std::lock_guard<std::mutex> g(lock_);
    return segments_;
}

std::vector<Segment> Recording::segments_from(size_t from) const {
    std::lock_guard<std::mutex> g(lock_);
    // Entries are only appended, so a position stays valid between calls; one at or past the end
    // gives an empty list.
    if (from >= segments_.size()) return {};
    return std::vector<Segment>(segments_.begin() + static_cast<std::ptrdiff_t>(from), segments_.end());
}

size_t Recording::segment_count() const {
    std::lock_guard<std::mutex> g(lock_);
    return segments_.size();
}

std::optional<double> Recording::ended_at() const {
    if (!ended_set.load()) return std::nullopt;
    return ended.load();
}

void Recording::set_ended(double wall) {
    // The time is stored before the flag, and ended_at reads them the other way round; otherwise a
    // reader could see the flag with the time still 0.
    ended.store(wall);
    ended_set.store(true);
}

}  // namespace varnick
