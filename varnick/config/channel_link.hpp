#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace varnick {

// The sites' domains as their links name them.
inline constexpr const char* TWITCH_DOMAIN = "twitch.tv";
inline constexpr const char* KICK_DOMAIN = "kick.com";
inline constexpr const char* YOUTUBE_DOMAIN = "youtube.com";
inline constexpr const char* YOUTUBE_SHORT_DOMAIN = "youtu.be";

struct ChannelLink {
    std::string platform;  // "twitch", "kick" or "youtube"
    std::string name;      // the channel's unique key
    std::string url;       // canonical link
};

// Recognises a pasted Twitch, Kick or YouTube link; throws InputError
// "Paste a Twitch, Kick or YouTube channel link" for anything else.
ChannelLink detect_platform(std::string_view url);

// The channel name of a link that detect_platform takes as a Kick channel,
// else nothing.
std::optional<std::string> kick_channel_of(std::string_view url);

}  // namespace varnick
