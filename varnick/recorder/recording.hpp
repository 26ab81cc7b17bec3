#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varnick/util/clock.hpp"

namespace varnick {

// One finished segment of a recording: its file and its place on the stream's
// own time line (seconds, as the segment list gives them).
struct Segment {
    std::string path;
    double start = 0;
    double end = 0;
};

// One broadcast of one channel, recorded into a folder of its own. It follows
// the segmenter's list "index.csv" as it grows and keeps a smoothed offset
// between wall-clock time and stream time (offset = wall - stream).
class Recording {
public:
    explicit Recording(std::filesystem::path folder, ClockFn clock = wall_now);
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // Takes the rows added to "index.csv" since the previous call. Only one
    // thread at a time calls it (the poll thread, later the watcher thread).
    // A failure to read the list (other than its absence) throws before
    // anything has changed.
    void poll_index();

    // Stream time of the wall-clock instant `wall`; nothing until the first row.
    std::optional<double> stream_time(double wall) const;
    // Stream end of the last row taken; nothing before the first row.
    std::optional<double> covered_until() const;
    // Files of the segments overlapping (t0, t1) that still exist, in list
    // order, and the stream start of the first of them; ({}, 0.0) when none.
    std::pair<std::vector<std::string>, double> slice(double t0, double t1) const;
    // Whether a segment taken so far holds the stream time `t` (its start
    // and end included).
    bool holds(double t) const;

    // Current smoothed offset (wall - stream), nothing before the first row.
    std::optional<double> offset() const;
    // For a recording opened at the start of a broadcast whose first
    // `seconds` had been broadcast already at the wall-clock time `wall`:
    // those seconds arrive faster than they were broadcast, so their rows
    // say nothing of the offset. The offset is then wall - seconds from the
    // first row on, and only rows ending after `seconds` move it. Call it
    // before the first poll_index().
    void caught_up_at(double seconds, double wall);
    // Copy of the segment list (taken under the lock).
    std::vector<Segment> segments() const;
    // Copy of the entries from position `from` on.
    std::vector<Segment> segments_from(size_t from) const;
    size_t segment_count() const;

    // When the recording ended (wall-clock), or nothing while it runs.
    std::optional<double> ended_at() const;
    bool is_ended() const { return ended_set.load(); }
    void set_ended(double wall);

    const std::filesystem::path folder;
    const double started;
    // Set by the watcher after the segmenter has exited, before the last read
    // of the list.
    std::atomic<double> ended{0.0};
    std::atomic<bool> ended_set{false};
    // Set by the watcher once its last read of the list and its last
    // announcements are done: from then on the segment list is final. Whoever
    // waits for "everything this recording will ever hold" waits on this.
    std::atomic<bool> finalized{false};

    // How many entries of the list the watcher has announced; used only by
    // the announcing thread.
    size_t announced = 0;
    // Bytes of "index.csv" already taken; used only by the polling thread.
    uint64_t csv_pos = 0;

private:
    ClockFn clock_;
    mutable std::mutex lock_;  // guards segments_ and offset_
    std::vector<Segment> segments_;
    std::optional<double> offset_;
    double backlog_ = 0;                  // stream seconds that came as a backlog
    std::optional<double> backlog_offset_;  // the offset they stand for
};

// One line of the segment list split into its fields (RFC 4180 quoting).
std::vector<std::string> split_csv_line(std::string_view line);

// One row of a segment list: the segment's file name and its start and end
// in stream seconds; nullopt for a line that does not read as one.
struct ListRow {
    std::string file;
    double start = 0, end = 0;
};
std::optional<ListRow> read_list_row(std::string_view line);

// The lines of a growing list file that have ended since byte `from`: its
// text from there up to and including the last line end ("" while no line
// has ended); nullopt when the file does not exist. Throws
// std::runtime_error("cannot read <path>: <reason>") when it cannot be read.
std::optional<std::string> ended_lines(const std::filesystem::path& path, uint64_t from);

}  // namespace varnick
