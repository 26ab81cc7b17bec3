// Scans of past broadcasts and video files, clips picked in a scan, video
// uploads from the page, and the search of what was said.
#include "varnick/server/routes_scans.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "varnick/config/config.hpp"
#include "varnick/engine/engine.hpp"
#include "varnick/platform/fd.hpp"
#include "varnick/scanner/folders.hpp"
#include "varnick/scanner/search.hpp"
#include "varnick/server/create_app.hpp"
#include "varnick/util/clock.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;

namespace varnick::server {

namespace {

const Model ScanIn{"ScanIn",
                   {{.name = "url", .type = FieldType::Text, .nullable = true},
                    {.name = "path", .type = FieldType::Text, .nullable = true},
                    {.name = "start", .type = FieldType::Number, .default_value = 0},
                    {.name = "end", .type = FieldType::Number, .nullable = true},
                    {.name = "transcribe", .type = FieldType::Boolean, .default_value = true},
                    {.name = "max_clips", .type = FieldType::Integer, .nullable = true}}};
const Model TimeIn{"TimeIn", {{.name = "time", .type = FieldType::Number, .required = true}}};

constexpr size_t NAME_LENGTH = 120;

// Reads the fields with [] on a constant object, which needs each key to be present. A field read
// here must therefore also stand in ScanIn, where an optional one may be null.
ScanRequest scan_request(const Json& body) {
    ScanRequest rq;
    // A null, empty or blank url leaves rq.url unset.
    std::string url = body["url"].is_string() ? trim_unicode(body["url"].get<std::string>()) : std::string();
    if (!url.empty()) rq.url = std::move(url);
    // Unlike the url, the path is not trimmed, since blanks at its ends can belong to a file name.
    if (body["path"].is_string()) rq.path = body["path"].get<std::string>();
    rq.start = body["start"].get<double>();
    if (body["end"].is_number()) rq.end = body["end"].get<double>();
    rq.transcribe = body["transcribe"].get<bool>();
    if (body["max_clips"].is_number_integer()) rq.max_clips = body["max_clips"].get<int64_t>();
    return rq;
}

// A file of its own in the uploads folder for one upload in progress (see
// upload_part_name). Removed unless `keep_as` moved it into place.
class PartFile {
public:
    // O_EXCL makes the open fail when the name is already there, so two uploads cannot share a
    // part file. A name clash is tried again with new random numbers, ten attempts in all; another
    // error throws at once. The destructor does not run after a throw here, so a file that belongs
    // to another upload is not unlinked.
    PartFile() {
        for (int tries = 0;; ++tries) {
            path_ = UPLOAD_DIR / upload_part_name(random_u32(), random_u32());
            fd_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (fd_) return;
            if (errno != EEXIST || tries > 8)
                throw std::runtime_error("cannot store the upload in " + UPLOAD_DIR.string() + ": " +
                                         std::strerror(errno));
        }
    }
    // A copy would unlink the same path a second time, perhaps while the other owner still writes
    // to it.
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() {
        // An empty path means that keep_as has moved the file, so there is nothing left to remove.
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    int fd() const { return fd_.get(); }

    // Flushes the bytes to the disk and moves the file over `target`.
    void keep_as(const fs::path& target) {
        // fsync and close can both report a late write error, so both are checked before the
        // rename. release() gives up ownership first, so that UniqueFd does not close the
        // descriptor again. After a throw path_ is still set, and the destructor deletes the part
        // file.
        if (::fsync(fd_.get()) != 0 || ::close(fd_.release()) != 0)
            throw std::runtime_error(std::string("cannot store the upload: ") + std::strerror(errno));
        // Within one file system rename replaces the target in a single step: a reader finds the
        // old file or the new one, not a mixture.
        if (::rename(path_.c_str(), target.c_str()) != 0)
            throw std::runtime_error("cannot store the upload as " + target.string() + ": " + std::strerror(errno));
        // Cleared only after the rename has worked; until then the destructor must still clean up.
        path_.clear();
    }

private:
    fs::path path_;
    UniqueFd fd_;
};

}  // namespace

// For example "C:\Videos\my clip#1.mp4" becomes "my clip_1.mp4".
std::string upload_name(std::string_view raw) {
    std::string name = make_utf8(raw);
    // Needed for a name such as "C:movie.mp4", which has no separator for the next step to cut at;
    // the colon would otherwise turn into "_".
    if (name.size() >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        name.erase(0, 2);
    size_t cut = name.find_last_of("/\\");
    if (cut != std::string::npos) name.erase(0, cut + 1);
    std::string out;
    size_t count = 0;
    // count goes up once per character, kept or replaced, so NAME_LENGTH limits characters and not
    // bytes.
    for (int32_t i = 0, n = static_cast<int32_t>(name.size()); i < n && count < NAME_LENGTH; ++count) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(name.data()), i, n, c);
        // The category is tested as a bit against the letter and number groups. Combining marks
        // are in neither group and become "_".
        bool keep = c == '_' || c == '.' || c == '-' || c == ' ' || (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK));
        if (keep)
            out.append(name, static_cast<size_t>(start), static_cast<size_t>(i - start));
        else
            out += '_';
    }
    return out.empty() ? "video.mp4" : out;
}

// The endings in VIDEO_TYPES must be in lower case, because only the name is lowered. The size
// test comes first, since the subtraction would wrap for a name shorter than the ending.
bool is_video_name(std::string_view name) {
    std::string lower = unicode_lower(name);
    for (const char* type : VIDEO_TYPES) {
        std::string_view t(type);
        if (lower.size() >= t.size() && lower.compare(lower.size() - t.size(), t.size(), t) == 0) return true;
    }
    return false;
}

void add_scan_routes(App& app, Engine& engine) {
    Engine* e = &engine;
    app.add({.method = "GET", .path = "/api/scans", .name = "scans"}, [e](const Request&) { return e->scanner().list(); });
    app.add({.method = "POST", .path = "/api/scans", .name = "new_scan", .body = ScanIn},
            [e](const Request& rq) { return e->scanner().create(scan_request(rq.body())); });
    app.add({.method = "DELETE", .path = "/api/scans/{sid}", .name = "delete_scan"}, [e](const Request& rq) {
        e->scanner().delete_scan(rq.param("sid"));
        return Json{{"ok", true}};
    });
    app.add({.method = "POST", .path = "/api/scans/{sid}/clip", .name = "clip_from_scan", .body = TimeIn},
            [e](const Request& rq) {
                auto clip = e->scanner().clip_from_scan(rq.param("sid"), rq.body()["time"].get<double>());
                if (!clip) not_found();
                return std::move(*clip);
            });
    app.add({.method = "PUT",
             .path = "/api/upload",
             .name = "upload",
             .query = {{.name = "name", .type = FieldType::Text, .required = true}},
             .raw_body = true},
            [](const Request& rq) {
                // The cleaned name is the one tested, so the check sees exactly what will be
                // stored.
                std::string name = upload_name(rq.query()["name"].get<std::string>());
                if (!is_video_name(name)) bad("That doesn't look like a video file");
                fs::path target = upload_path(name);
                // The body goes to a file of its own, which replaces the
                // target only once it is whole: an upload that breaks off, or
                // two of one name at once, never spoil the file of that name.
                auto part = std::make_shared<PartFile>();
                // Both callbacks share the part file. If they are dropped before the body is
                // whole, the last reference goes and the PartFile destructor removes the file.
                return Reply::taking_body(
                    [part](const char* p, size_t n) {
                        if (!write_all(part->fd(), p, n))
                            throw std::runtime_error(std::string("cannot write the upload: ") + std::strerror(errno));
                        return true;
                    },
                    [part, target](BodyRead got) -> Reply {
                        // This must throw: going on to keep_as would put a broken-off upload in
                        // place of the target.
                        if (got != BodyRead::Done) bad("The upload did not arrive whole");
                        part->keep_as(target);
                        return Json{{"path", target.string()}};
                    });
            });
    app.add({.method = "GET",
             .path = "/api/search",
             .name = "do_search",
             .query = {{.name = "q", .type = FieldType::Text, .required = true}}},
            [e](const Request& rq) { return search(rq.query()["q"].get<std::string>(), e->store()); });
}

}  // namespace varnick::server
