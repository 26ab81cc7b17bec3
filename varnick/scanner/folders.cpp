#include "varnick/scanner/folders.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "varnick/config/config.hpp"

namespace fs = std::filesystem;

namespace varnick {

void init_scan_folders() {
    for (const fs::path& p : {SCAN_DIR, UPLOAD_DIR}) {
        std::error_code ec;
        fs::create_directories(p, ec);
        if (ec || !fs::is_directory(p)) {
            throw std::runtime_error("cannot create folder " + p.string() + ": " +
                                     (ec ? ec.message() : std::string("a file is in the way")));
        }
    }
}

}  // namespace varnick
