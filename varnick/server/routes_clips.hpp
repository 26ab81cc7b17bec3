#pragma once
#include <string>

#include "varnick/json.hpp"

namespace varnick::server {

// The download file name of a clip: its title (else its channel) keeping only
// letters, characters with a numeric value, "_", "-" and blanks, trimmed of
// blanks ("clip" when nothing is left), then "-", the id's last 4 characters
// and ".mp4".
std::string download_name(const Json& clip, const std::string& cid);

}  // namespace varnick::server
