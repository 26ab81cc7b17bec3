#pragma once
#include <filesystem>
#include <set>

#include "varnick/util/clock.hpp"

namespace varnick {

// Deletes every recording folder (REC_DIR / channel / recording) whose newest
// "seg_*.ts" file is older than `keep_hours` hours, or that holds no segment
// file, except the folders in `protected_dirs` and those of recordings in
// progress; then removes each channel folder left empty. Deletion failures
// are ignored; a failure to list a folder or to read a segment's time (other
// than a refused listing, which counts as empty) ends the pass with an error.
// Holds rec_dir_mutex() for the whole walk.
void cleanup_old(double keep_hours, const std::set<std::filesystem::path>& protected_dirs,
                 const ClockFn& clock = wall_now);

}  // namespace varnick
