/*
 * Recognises pasted links by trying five forms in a fixed order, each with a fresh Cursor at the
 * text after the scheme; the first that matches wins. The canonical link is built from the matched
 * parts alone, so whatever follows them in the pasted text is dropped. kick_channel_of uses the
 * same recognition and turns its InputError into an empty result.
 */
#include "varnick/config/channel_link.hpp"

#include <optional>

#include "varnick/errors.hpp"
#include "varnick/util/text.hpp"

namespace varnick {

namespace {

bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A cursor over the text after the scheme; every match is case-sensitive.
struct Cursor {
    std::string_view s;
    size_t pos = 0;
    // Moves on only when the whole word matches, so after a failure the caller can try another
    // word at the same place. pos never passes the end of s, which substr needs in order not to
    // throw.
    bool lit(std::string_view w) {
        if (s.substr(pos).starts_with(w)) {
            pos += w.size();
            return true;
        }
        return false;
    }
    // One or more characters of a set; the longest run.
    std::optional<std::string> run(bool (*in_set)(char)) {
        // Stops at the first character outside the set: with twitch_char, "name?x=1" gives "name".
        // An empty run is a failure and not an empty name.
        size_t start = pos;
        while (pos < s.size() && in_set(s[pos])) ++pos;
        if (pos == start) return std::nullopt;
        return std::string(s.substr(start, pos - start));
    }
};

bool twitch_char(char c) { return alnum(c) || c == '_'; }
bool kick_char(char c) { return alnum(c) || c == '_' || c == '-'; }
bool handle_char(char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; }

// Takes the next 11 characters and does not look at what follows them. The cursor moves only on
// success.
std::optional<std::string> exactly_11(Cursor& c) {
    if (c.s.size() - c.pos < 11) return std::nullopt;
    for (size_t i = 0; i < 11; ++i)
        if (!kick_char(c.s[c.pos + i])) return std::nullopt;
    std::string id(c.s.substr(c.pos, 11));
    c.pos += 11;
    return id;
}

// Optional "www." or "m." (only "www." when `mobile` is false), then domain + "/".
bool host(Cursor& c, std::string_view domain, bool mobile) {
    // Works on a copy, so that a prefix taken before the domain fails to match does not move the
    // caller's cursor. The "/" straight after the domain refuses longer hosts such as
    // "twitch.tv.example/x".
    Cursor t = c;
    if (!t.lit("www.") && mobile) t.lit("m.");
    if (!t.lit(domain) || !t.lit("/")) return false;
    c = t;
    return true;
}

}  // namespace

ChannelLink detect_platform(std::string_view pasted) {
    std::string text = trim_unicode(pasted);  // a pasted link may carry U+00A0 or U+3000
    if (!text.starts_with("http://") && !text.starts_with("https://")) text = "https://" + text;
    std::string_view rest = std::string_view(text).substr(text.starts_with("http://") ? 7 : 8);
    const std::string yt = std::string("https://www.") + YOUTUBE_DOMAIN + "/";

    {  // 1: Twitch channel
        Cursor c{rest};
        if (host(c, TWITCH_DOMAIN, true))
            if (auto name = c.run(twitch_char)) {
                // Lower case makes "Name" and "name" one channel, in the key as well as in the
                // link.
                std::string n = ascii_lower(*name);
                return {"twitch", n, std::string("https://www.") + TWITCH_DOMAIN + "/" + n};
            }
    }
    {  // 2: Kick channel (no mobile host)
        Cursor c{rest};
        if (host(c, KICK_DOMAIN, false))
            if (auto name = c.run(kick_char)) {
                std::string n = ascii_lower(*name);
                return {"kick", n, std::string("https://") + KICK_DOMAIN + "/" + n};
            }
    }
    {  // 3: YouTube handle
        Cursor c{rest};
        // The handle keeps its case, and the "@" is part of the key: "youtube.com/@Abc/videos"
        // gives "@Abc" and a link ending in "/@Abc/live".
        if (host(c, YOUTUBE_DOMAIN, true) && c.lit("@"))
            if (auto h = c.run(handle_char)) return {"youtube", "@" + *h, yt + "@" + *h + "/live"};
    }
    {  // 4: YouTube channel id, or a custom "c/" name (which keeps its kind)
        Cursor c{rest};
        if (host(c, YOUTUBE_DOMAIN, true)) {
            std::string kind = c.lit("channel/") ? "channel/" : (c.lit("c/") ? "c/" : "");
            if (!kind.empty())
                if (auto id = c.run(kick_char)) return {"youtube", *id, yt + kind + *id + "/live"};
        }
    }
    {  // 5: one video
        Cursor c{rest};
        // host() moves y past the domain even when no video path follows, so the short domain is
        // tried from c, which is still at the start.
        Cursor y = c;
        bool ok = false;
        if (host(y, YOUTUBE_DOMAIN, true) && (y.lit("watch?v=") || y.lit("live/"))) {
            c = y;
            ok = true;
        } else {
            Cursor s = c;
            if (host(s, YOUTUBE_SHORT_DOMAIN, true)) {
                c = s;
                ok = true;
            }
        }
        // c now stands right before the id, and all three video forms end in the same "watch?v="
        // link.
        if (ok)
            if (auto id = exactly_11(c)) return {"youtube", *id, yt + "watch?v=" + *id};
    }
    throw InputError("Paste a Twitch, Kick or YouTube channel link");
}

std::optional<std::string> kick_channel_of(std::string_view url) {
    try {
        ChannelLink link = detect_platform(url);
        if (link.platform == "kick") return link.name;
    } catch (const InputError&) {
    }
    return std::nullopt;
}

}  // namespace varnick
