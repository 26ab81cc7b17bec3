#include "varnick/scanner/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "varnick/config/config.hpp"
#include "varnick/json.hpp"
#include "varnick/platform/files.hpp"
#include "varnick/scanner/scan_job.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;

namespace varnick {

std::string upload_part_name(uint32_t a, uint32_t b) { return tagged_name(".upload-", a, b, ".part"); }

bool is_upload_part(std::string_view name) { return is_tagged_name(name, ".upload-", ".part"); }

namespace {

// The audio files of each scan whose "job.json" says it has not finished: a
// scan never goes on after the program ends, and they can be large.
void remove_unfinished_scan_audio() {
    for (const std::string& name : list_names(SCAN_DIR)) {
        const fs::path folder = SCAN_DIR / name;
        struct stat st{};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // a link is not followed
        try {
            const Json rec = parse_json(read_file(folder / "job.json"));
            if (!rec.is_object() || !rec.contains("status") || scan_finished(rec)) continue;
            for (const std::string& file : list_names(folder))
                if (file == "audio.wav" || file.starts_with("audio_src.")) ::unlink((folder / file).c_str());
        } catch (const std::exception&) {
            // no readable job, or a folder that cannot be read: left as it is
        }
    }
}

}  // namespace

void init_scan_folders() {
    make_folders({SCAN_DIR, UPLOAD_DIR});
    // Unlinking never follows a link, and a folder of that name stays.
    for (const std::string& name : list_names(UPLOAD_DIR))
        if (is_upload_part(name)) ::unlink((UPLOAD_DIR / name).c_str());
    remove_unfinished_scan_audio();
}

}  // namespace varnick
