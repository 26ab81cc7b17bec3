#include "varnick/scanner/folders.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "varnick/config/config.hpp"
#include "varnick/platform/files.hpp"

namespace fs = std::filesystem;

namespace varnick {

std::string upload_part_name(uint32_t a, uint32_t b) {
    char name[40];
    std::snprintf(name, sizeof name, ".upload-%08x%08x.part", a, b);
    return name;
}

bool is_upload_part(std::string_view name) {
    constexpr std::string_view head = ".upload-", tail = ".part";
    if (name.size() != head.size() + 16 + tail.size()) return false;
    if (name.substr(0, head.size()) != head || name.substr(name.size() - tail.size()) != tail) return false;
    for (char c : name.substr(head.size(), 16))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void init_scan_folders() {
    make_folders({SCAN_DIR, UPLOAD_DIR});
    // Unlinking never follows a link, and a folder of that name stays.
    for (const std::string& name : list_names(UPLOAD_DIR))
        if (is_upload_part(name)) ::unlink((UPLOAD_DIR / name).c_str());
}

}  // namespace varnick
