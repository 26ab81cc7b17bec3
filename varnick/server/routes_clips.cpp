// The clip list (with the caption quote filled in once), deletion, showing a
// clip in the file manager, and the download under a name made from its title.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "varnick/config/config.hpp"
#include "varnick/engine/engine.hpp"
#include "varnick/server/create_app.hpp"
#include "varnick/server/routes_clips.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;

namespace varnick::server {

// The title "Wow! 2½ kills" of clip "ab12cd34" gives "Wow 2½ kills-cd34.mp4". The channel steps in
// only for an empty title; a title made up wholly of refused characters ends as "clip".
std::string download_name(const Json& clip, const std::string& cid) {
    std::string base = json_value(clip, "title", "");
    if (base.empty()) base = json_value(clip, "channel", "");
    base = make_utf8(base);
    std::string kept;
    // U8_NEXT moves i past one whole character, so start to i is its byte span and the bytes are
    // copied unchanged.
    for (int32_t i = 0, n = static_cast<int32_t>(base.size()); i < n;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(base.data()), i, n, c);
        bool keep = c == '_' || c == '-' || c == ' ' || u_isalpha(c) ||
                    u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
        // Combining marks are letters' companions, not letters: never kept.
        int8_t type = u_charType(c);
        if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK) keep = false;
        if (keep) kept.append(base, static_cast<size_t>(start), static_cast<size_t>(i - start));
    }
    // When nothing but blanks is left, a is npos, and substr(npos) would throw; hence the test
    // below.
    size_t a = kept.find_first_not_of(' ');
    size_t b = kept.find_last_not_of(' ');
    kept = a == std::string::npos ? std::string() : kept.substr(a, b - a + 1);
    if (kept.empty()) kept = "clip";
    // An id shorter than four characters is used whole, as size() - 4 would wrap around.
    std::string tail = cid.size() >= 4 ? cid.substr(cid.size() - 4) : cid;
    return kept + "-" + tail + ".mp4";
}

void add_clip_list_route(App& app, Engine& engine) {
    // The handlers keep a copy of this pointer after the function returns, so the engine must
    // outlive the app's routes.
    Engine* e = &engine;
    // Polled by the page.
    app.add({.method = "GET", .path = "/api/clips", .name = "clips"},
            [e](const Request&) { return Reply::json_text(e->clip_list_json()); });
}

void add_clip_routes(App& app, Engine& engine) {
    Engine* e = &engine;
    app.add({.method = "DELETE", .path = "/api/clips/{cid}", .name = "delete_clip"}, [e](const Request& rq) {
        const std::string& cid = rq.param("cid");
        // An unknown id is answered with ok as well, so repeating a deletion gives the same reply.
        if (e->store().contains(cid)) e->store().delete_clip(cid);
        return Json{{"ok", true}};
    });
    app.add({.method = "POST", .path = "/api/clips/{cid}/reveal", .name = "reveal"}, [e](const Request& rq) {
        e->reveal_clip(rq.param("cid"));
        return Json{{"ok", true}};
    });
}

void add_download_route(App& app, Engine& engine) {
    Engine* e = &engine;
    app.add({.method = "GET", .path = "/download/{cid}", .name = "download"}, [e](const Request& rq) {
        const std::string& cid = rq.param("cid");
        auto clip = e->store().get(cid);
        // This has to leave the handler by throwing, because the next line dereferences clip.
        if (!clip) not_found();
        return Reply::file_in(CLIP_DIR, cid + "/vertical.mp4").download_as(download_name(*clip, cid));
    });
}

}  // namespace varnick::server
