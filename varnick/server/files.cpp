/*
 * Turns a decoded request path into an open file and that file into an HTTP answer.
 * safe_components splits the path, and open_beneath opens the result without leaving the root.
 * SmallFiles::open puts a memory cache in front of open_beneath, sharing its map and byte count
 * between threads under one mutex. Both routes yield an OpenedFile, holding either a descriptor or
 * the whole bytes, and file_answer picks the status, headers and byte range from its saved status.
 */
#include "varnick/server/files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "varnick/json.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;

namespace varnick::server {

namespace {

// O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_CLOEXEC keeps child
// processes from inheriting the descriptor.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// On failure errno is left as the system call set it, because open_beneath reads it to decide on
// the fallback.
int openat2_beneath(int dirfd, const char* path) {
    struct open_how how {};
    how.flags = kOpenFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
        if (fd < 0 && errno == EINTR) continue;
        return static_cast<int>(fd);
    }
}

// Comparing whole components matters: "/data/ui2" is not inside "/data/ui", though a plain string
// prefix test would say so. The root itself counts as inside.
bool inside(const fs::path& root, const fs::path& p) {
    auto r = root.begin(), q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (q == p.end() || *r != *q) return false;
    }
    return true;
}

// Folders pass here too, so a caller that needs a regular file must check st_mode itself.
std::optional<OpenedFile> finish(UniqueFd fd) {
    if (!fd) return std::nullopt;
    OpenedFile f;
    if (::fstat(fd.get(), &f.st) != 0) return std::nullopt;
    f.fd = std::move(fd);
    return f;
}

}  // namespace

std::optional<std::vector<std::string>> safe_components(std::string_view decoded) {
    if (decoded.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> out;
    size_t start = 0;
    // "a//./b" gives {"a", "b"}, while "a/../b" is refused although it would stay inside. With no
    // slash left, start becomes size + 1 and ends the loop; an empty path gives an empty list, not
    // a refusal.
    while (start <= decoded.size()) {
        size_t slash = decoded.find('/', start);
        if (slash == std::string_view::npos) slash = decoded.size();
        std::string_view c = decoded.substr(start, slash - start);
        if (c == "..") return std::nullopt;
        if (!c.empty() && c != ".") out.emplace_back(c);
        start = slash + 1;
    }
    return out;
}

std::optional<OpenedFile> open_beneath(const fs::path& root, const std::vector<std::string>& components) {
    UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::nullopt;
    return open_beneath(dir.get(), root, components);
}

std::optional<OpenedFile> open_beneath(int root_fd, const fs::path& root, const std::vector<std::string>& components) {
    fs::path rel;
    for (const std::string& c : components) {
        // Checked again for callers that did not use safe_components: a slash would add
        // components, and a NUL would cut the string short at c_str().
        if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos ||
            c.find('\0') != std::string::npos)
            return std::nullopt;
        rel /= c;
    }
    // No components means the root itself, which needs "." because an empty path fails to open.
    std::string relative = rel.empty() ? std::string(".") : rel.string();
    int fd = openat2_beneath(root_fd, relative.c_str());
    // Only these two errors lead to the fallback. Others, such as EXDEV for a path that leads out
    // or ENOENT for a missing one, remain refusals.
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
        // a kernel (or sandbox) without openat2: the canonical path must lie
        // inside the canonical root, and as it has no link left in it, no
        // component may be a link now either
        std::error_code ec;
        fs::path croot = fs::canonical(root, ec);
        if (ec) return std::nullopt;
        fs::path target = fs::canonical(croot / rel, ec);
        if (ec || !inside(croot, target)) return std::nullopt;
        fd = ::open(target.c_str(), kOpenFlags | O_NOFOLLOW);
    }
    return finish(UniqueFd(fd));
}

namespace {

// The mode is compared as well, so a change of permissions also sends the next check through a
// real open.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_mode == b.st_mode;
}

}  // namespace

std::optional<OpenedFile> SmallFiles::open(int root_fd, const fs::path& root,
                                           const std::vector<std::string>& components) const {
    std::string key;
    for (const std::string& c : components) key += (key.empty() ? "" : "/") + c;
    // What a path names now is checked by its status alone: only the file
    // read through the safe open has the status kept for it, so a path that
    // now leads elsewhere (out of the folder included) takes the open below.
    const int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    if (!key.empty()) {
        // Copying the entry shares its bytes, so they stay alive if another thread drops it, and
        // the lock is not held during the status call.
        Kept kept;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = kept_.find(key);
            if (it != kept_.end()) kept = it->second;
        }
        // An entry checked at 5000 ms is served unchecked at 5999 ms; at 6000 ms its status is
        // read again.
        bool fresh = kept.bytes && now_ms - kept.checked_ms < kRecheckMs;
        if (kept.bytes && !fresh) {
            struct stat now {};
            fresh = ::fstatat(root_fd, key.c_str(), &now, 0) == 0 && same_file(now, kept.st);
            if (fresh) {
                std::lock_guard<std::mutex> lock(mutex_);
                auto it = kept_.find(key);
                // Another thread may have replaced the entry since the copy; the new time belongs
                // only to the bytes that were checked.
                if (it != kept_.end() && it->second.bytes == kept.bytes) it->second.checked_ms = now_ms;
            }
        }
        if (fresh) {
            OpenedFile f;
            f.st = kept.st;
            f.bytes = std::move(kept.bytes);
            f.tags = std::move(kept.tags);
            return f;
        }
    }
    auto f = open_beneath(root_fd, root, components);
    if (key.empty()) return f;
    // Keeps bytes_ equal to the total size of the kept entries. It takes mutex_ itself, so calling
    // it with the lock held would deadlock.
    auto forget = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = kept_.find(key);
        if (it == kept_.end()) return;
        bytes_ -= it->second.bytes->size();
        kept_.erase(it);
    };
    if (!f || !S_ISREG(f->st.st_mode) || f->st.st_size > static_cast<off_t>(kMaxFile)) {
        forget();  // gone, or no longer a small file
        return f;
    }
    auto text = std::make_shared<std::string>(static_cast<size_t>(f->st.st_size), '\0');
    size_t got = 0;
    while (got < text->size()) {
        ssize_t n = ::pread(f->fd.get(), text->data() + got, text->size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return f;  // changed while read: served from the file
        got += static_cast<size_t>(n);
    }
    // A write during the read could mix old and new bytes under the old tag, so a changed status
    // means the bytes are not kept.
    struct stat after {};
    if (::fstat(f->fd.get(), &after) != 0 || !same_file(after, f->st)) return f;
    auto tags = std::make_shared<const FileTags>(FileTags::of(f->st));
    // The outdated entry goes first; otherwise its size would still count and its key would block
    // the new one.
    forget();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Another thread may have stored this path since forget(), and adding its size twice would
        // spoil bytes_. Nothing is evicted when the budget is full: this answer still uses the
        // bytes, but they are not kept.
        if (bytes_ + text->size() <= kMaxBytes && kept_.find(key) == kept_.end()) {
            kept_.emplace(key, Kept{f->st, text, tags, now_ms});
            bytes_ += text->size();
        }
    }
    f->bytes = std::move(text);
    f->tags = std::move(tags);
    f->fd = UniqueFd();
    return f;
}

std::optional<OpenedFile> open_no_follow(const fs::path& path) {
    return finish(UniqueFd(::open(path.c_str(), kOpenFlags | O_NOFOLLOW)));
}

FileTags FileTags::of(const struct stat& st) {
    // Widened before multiplying: 1700000000 seconds becomes 1.7e18 nanoseconds, within the 64-bit
    // limit of about 9.2e18.
    const int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return FileTags{make_etag(static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size), mtime_ns),
                    http_date(st.st_mtim.tv_sec)};
}

Outgoing file_answer(OpenedFile file, const Headers& request_headers, const std::string& content_type,
                     const Headers& extra) {
    Outgoing out;
    const uint64_t size = static_cast<uint64_t>(file.st.st_size);
    const std::time_t mtime = file.st.st_mtim.tv_sec;
    const FileTags tags = file.tags ? *file.tags : FileTags::of(file.st);
    const std::string& etag = tags.etag;
    const std::string& last_modified = tags.last_modified;

    bool not_modified = false;
    // When If-None-Match is present, the date is not consulted, even if no tag matches.
    if (auto inm = find_header(request_headers, "If-None-Match")) {
        not_modified = etag_listed(*inm, etag);
    } else if (auto ims = find_header(request_headers, "If-Modified-Since")) {
        auto t = parse_http_date(*ims);
        not_modified = t && mtime <= *t;
    }
    if (not_modified) {
        out.status = 304;
        // This length is the file's although no body follows; the transport passes it on for a
        // 304.
        out.headers = {{"ETag", etag}, {"Last-Modified", last_modified}, {"Content-Length", std::to_string(size)}};
        for (const auto& h : extra) out.headers.push_back(h);
        return out;
    }

    ByteRange range;
    if (auto r = find_header(request_headers, "Range")) {
        bool fresh = true;
        if (auto ir = find_header(request_headers, "If-Range")) {
            std::string v = trim(*ir);
            // If-Range holds either an entity tag or a date, told apart by how it starts. The date
            // must equal the file's exactly; an unreadable one makes the range ignored.
            if (!v.empty() && (v.front() == '"' || v.rfind("W/", 0) == 0)) {
                fresh = v == etag;  // strong comparison
            } else {
                auto t = parse_http_date(v);
                fresh = t && *t == mtime;
            }
        }
        if (fresh) range = parse_range(*r, size);
    }

    if (range.kind == ByteRange::Unsatisfiable) {
        out.status = 416;
        out.headers = {{"Content-Type", "application/json"}, {"Content-Range", "bytes */" + std::to_string(size)}};
        out.body = Json{{"detail", "Range Not Satisfiable"}}.dump();
        return out;
    }
    out.headers = {{"Content-Type", content_type},
                   {"Accept-Ranges", "bytes"},
                   {"ETag", etag},
                   {"Last-Modified", last_modified}};
    for (const auto& h : extra) out.headers.push_back(h);
    uint64_t first = 0, length = size;
    out.status = 200;
    if (range.kind == ByteRange::Part) {
        out.status = 206;
        out.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                      std::to_string(range.last) + "/" + std::to_string(size));
        first = range.first;
        // Both ends are inclusive: bytes 0 to 499 of a 1000-byte file give length 500 and "bytes
        // 0-499/1000".
        length = range.last - range.first + 1;
    }
    // Bytes from memory are copied into the body. Otherwise the descriptor moves into shared
    // ownership and stays open until the last copy of the answer is gone.
    if (file.bytes) out.body = file.bytes->substr(static_cast<size_t>(first), static_cast<size_t>(length));
    else out.file = FileBody{std::make_shared<UniqueFd>(std::move(file.fd)), first, length};
    return out;
}

}  // namespace varnick::server
