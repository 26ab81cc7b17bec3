#pragma once
// The scanning module's folders, SCAN_DIR and UPLOAD_DIR (fixed with the data
// folder, see varnick/config/config.hpp).

namespace varnick {

// Creates SCAN_DIR, then UPLOAD_DIR, each with any missing parent folders;
// an existing folder is no error. Called once at start-up, after the data
// folder is fixed. Throws std::runtime_error when a folder cannot be made.
void init_scan_folders();

}  // namespace varnick
