#pragma once
#include <string>
#include <string_view>

namespace varnick {

struct ChannelLink {
    std::string platform;  // "twitch", "kick" or "youtube"
    std::string name;      // the channel's unique key
    std::string url;       // canonical link
};

// Recognises a pasted Twitch, Kick or YouTube link; throws InputError
// "Paste a Twitch, Kick or YouTube channel link" for anything else.
ChannelLink detect_platform(std::string_view url);

}  // namespace varnick
