#pragma once
// The failures of the site tools (streamlink, yt-dlp) in the program's own
// words. Their messages carry the inner exception of the language they are
// written in ("HTTPSConnectionPool(host=…): Max retries exceeded … (Caused
// by NewConnectionError('<urllib3.connection…"), which tells a user nothing
// and, cut to fit a record, ends in the middle of a word.
#include <string>
#include <string_view>

namespace varnick {

// For a failure of the network: what went wrong, in our words ("The site
// could not be reached", "The site did not answer in time", "The site's
// secure connection could not be verified"). Any other text is given back
// as it is.
std::string site_error_text(std::string_view tool_text);

}  // namespace varnick
