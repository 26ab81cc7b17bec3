#pragma once
// Files sent by the web API: opening them without leaving their folder, and
// the file answer itself (entity tags, conditional requests, byte ranges).
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnick/platform/fd.hpp"
#include "varnick/server/rules.hpp"

namespace varnick::server {

// The components of a decoded request path below a folder: empty and "."
// components are dropped; nothing (refused) when any component is ".." or the
// path holds a NUL byte.
std::optional<std::vector<std::string>> safe_components(std::string_view decoded);

// An open file or folder with its status; a small file may come from memory
// instead, its bytes whole and no descriptor.
struct OpenedFile {
    UniqueFd fd;
    struct stat st {};
    std::shared_ptr<const std::string> bytes;
    std::shared_ptr<const struct FileTags> tags;  // written once for a file kept in memory
};

// A file's entity tag and "Last-Modified" date, from its status.
struct FileTags {
    std::string etag, last_modified;
    static FileTags of(const struct stat& st);
};

// Opens root/components... for reading without leaving `root`: the open
// resolves beneath the root's descriptor, so a link pointing out of the folder
// (or swapped in meanwhile) is not followed; without openat2 the canonical path
// must lie inside the canonical root (compared by components) and is opened
// without following a link. A FIFO or device never
// blocks the open. Nothing when the path does not exist, leads out, or cannot
// be opened.
std::optional<OpenedFile> open_beneath(const std::filesystem::path& root, const std::vector<std::string>& components);
// The same below a folder already open (`root_fd`, a descriptor of `root`).
std::optional<OpenedFile> open_beneath(int root_fd, const std::filesystem::path& root,
                                       const std::vector<std::string>& components);

// Opens a file by its path without following a link in its last component.
std::optional<OpenedFile> open_no_follow(const std::filesystem::path& path);

// The small files of one folder (a static folder of the page) kept in memory:
// a file is served from memory while its status (device, inode, size and
// modification time, the parts of its entity tag) is the one it had when read.
// The status is looked at again at most every kRecheckMs, so a file changed on
// disk is served new within that time. Only files of up to kMaxFile bytes are
// kept, kMaxBytes in all; a file found changed is read again. Safe from any
// thread.
class SmallFiles {
public:
    static constexpr size_t kMaxFile = 64 << 10;
    static constexpr size_t kMaxBytes = 8 << 20;
    static constexpr int64_t kRecheckMs = 1000;

    // As open_beneath(root_fd, root, components).
    std::optional<OpenedFile> open(int root_fd, const std::filesystem::path& root,
                                   const std::vector<std::string>& components) const;

private:
    struct Kept {
        struct stat st {};
        std::shared_ptr<const std::string> bytes;
        std::shared_ptr<const FileTags> tags;
        int64_t checked_ms = 0;  // when the status was last found unchanged
    };
    mutable std::mutex mutex_;
    mutable std::map<std::string, Kept> kept_;  // by relative path
    mutable size_t bytes_ = 0;
};

// A file (or a part of one) that an answer sends.
struct FileBody {
    std::shared_ptr<UniqueFd> fd;
    uint64_t offset = 0;
    uint64_t length = 0;
};

// Feeds a body piece by piece; returning false stops the reading.
using BodySink = std::function<bool(const char*, size_t)>;
enum class BodyRead {
    Done,     // the whole body went to the sink
    Stopped,  // the sink returned false
    Failed,   // the connection failed or the body did not arrive whole
};

struct Outgoing;

// Sends an answer that comes later (Outgoing::later).
using SendAnswer = std::function<void(Outgoing)>;

// A request whose route takes its body as it arrives: the transport feeds the
// body to take() on its event loop (which must never wait on anything slow),
// then sends what finish() answers, called once on a worker.
class BodyIntake {
public:
    virtual ~BodyIntake() = default;
    virtual bool take(const char* data, size_t size) = 0;
    virtual Outgoing finish(BodyRead how) = 0;
};

// One answer of the frame to the transport.
struct Outgoing {
    int status = 200;
    Headers headers;
    std::string body;
    std::optional<FileBody> file;  // sent after the headers instead of `body`
    bool close = false;            // close the connection after this answer
    // Set when the route takes the body as it arrives: the answer is then
    // finish()'s, and this one is not sent.
    std::shared_ptr<BodyIntake> intake;
    // Set when the answer comes later, from a thread of the route's own: the
    // transport calls it once, on the worker, with the sender of that answer,
    // and this one is not sent. The sender may be called from any thread,
    // once; dropped uncalled, it closes the connection. `close` set here
    // closes the connection after the later answer.
    std::function<void(SendAnswer)> later;
};

// The answer for an opened regular file: 200 with the whole file, 206 with the
// asked range ("Content-Range"), 416 for a range that cannot be met, or 304
// when If-None-Match lists the file's entity tag (or, without If-None-Match,
// If-Modified-Since is not older than the file). If-Range that does not match
// makes the range ignored. Carries Content-Type, ETag, Last-Modified and
// Accept-Ranges; `extra` headers are added.
Outgoing file_answer(OpenedFile file, const Headers& request_headers, const std::string& content_type,
                     const Headers& extra = {});

}  // namespace varnick::server
