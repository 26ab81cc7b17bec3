#pragma once
#include <string>
#include <string_view>

namespace varnick::server {

// The file name an upload called `name` is stored under: the part after the
// last "/" or "\" (and after a leading drive such as "C:"), with every
// character that is not a letter or number of any script, "_", ".", "-" or
// a blank replaced by "_", cut to its first 120 characters; "video.mp4"
// when nothing is left. Never "/" and never a path of more than one part.
std::string upload_name(std::string_view name);

// True when the name, lower-cased, ends with one of the video file endings.
bool is_video_name(std::string_view name);

}  // namespace varnick::server
