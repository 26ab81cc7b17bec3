// The clip list (with the caption quote filled in once), deletion, showing a
// clip in the file manager, and the download under a name made from its title.
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <fcntl.h>
#include <unistd.h>

#include "varnick/captions/quote.hpp"
#include "varnick/config/config.hpp"
#include "varnick/engine/engine.hpp"
#include "varnick/platform/fd.hpp"
#include "varnick/platform/reveal.hpp"
#include "varnick/server/create_app.hpp"
#include "varnick/server/routes_clips.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;

namespace varnick::server {

namespace {

// The quote of a clip whose captions exist; empty when it cannot be made.
std::string quote_of(const Json& clip, const fs::path& captions, double clip_before) {
    try {
        Json doc = parse_json(read_file(captions));
        const Json* words = json_member(doc, "words");
        const Json* in = json_member(clip, "in");
        const Json* out = json_member(clip, "out");
        if (!words || !in || !out || !in->is_number() || !out->is_number()) return "";
        double t_in = in->get<double>();
        return make_quote(*words, t_in, out->get<double>(), t_in + clip_before);
    } catch (const std::exception&) {
        return "";
    }
}

// The file of a clip the store holds, when it exists.
std::optional<fs::path> clip_file(Engine& e, const std::string& cid, const char* name) {
    if (!e.store().contains(cid)) return std::nullopt;
    fs::path p = clip_dir(cid) / name;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    return p;
}

}  // namespace

std::string download_name(const Json& clip, const std::string& cid) {
    std::string base = json_value(clip, "title", "");
    if (base.empty()) base = json_value(clip, "channel", "");
    base = make_utf8(base);
    std::string kept;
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
    size_t a = kept.find_first_not_of(' ');
    size_t b = kept.find_last_not_of(' ');
    kept = a == std::string::npos ? std::string() : kept.substr(a, b - a + 1);
    if (kept.empty()) kept = "clip";
    std::string tail = cid.size() >= 4 ? cid.substr(cid.size() - 4) : cid;
    return kept + "-" + tail + ".mp4";
}

void add_clip_list_route(App& app, Engine& engine) {
    Engine* e = &engine;
    // Polled by the page: the store keeps the list's JSON until a record
    // changes, so a listing copies no record; what it does each time is the
    // captions test of the clips that have no quote yet.
    app.add({.method = "GET", .path = "/api/clips", .name = "clips"}, [e](const Request&) {
        std::shared_ptr<const ClipStore::Listing> listing = e->store().listing();
        UniqueFd clips(::open(CLIP_DIR.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        std::vector<std::pair<size_t, std::string>> filled;  // position in the list, the record's new text
        for (size_t i = 0; i < listing->clips.size(); ++i) {
            const ClipStore::Listed& clip = listing->clips[i];
            if (clip.has_quote || !clip.out_set || !is_valid_id(clip.id) || !clips) continue;
            std::string captions = clip.id + "/captions.json";
            if (::faccessat(clips.get(), captions.c_str(), F_OK, 0) != 0) continue;
            auto record = e->store().get(clip.id);
            if (!record) continue;
            std::string q = quote_of(*record, clip_dir(clip.id) / "captions.json",
                                     e->settings().number("clip_before"));
            // also an empty one: never tried again
            if (auto stored = e->store().update(clip.id, Json{{"quote", q}})) record = std::move(stored);
            else (*record)["quote"] = q;
            filled.emplace_back(i, record->dump(-1, ' ', false, Json::error_handler_t::replace));
        }
        if (filled.empty()) return Reply::json_text(listing->json);
        std::string body = "[";
        for (size_t i = 0, f = 0; i < listing->clips.size(); ++i) {
            if (i) body += ',';
            if (f < filled.size() && filled[f].first == i) body += filled[f++].second;
            else body += *listing->clips[i].json;
        }
        body += ']';
        return Reply::json_text(std::move(body));
    });
}

void add_clip_routes(App& app, Engine& engine) {
    Engine* e = &engine;
    app.add({.method = "DELETE", .path = "/api/clips/{cid}", .name = "delete_clip"}, [e](const Request& rq) {
        const std::string& cid = rq.param("cid");
        if (e->store().contains(cid)) e->store().delete_clip(cid);
        return Json{{"ok", true}};
    });
    app.add({.method = "POST", .path = "/api/clips/{cid}/reveal", .name = "reveal"}, [e](const Request& rq) {
        if (auto video = clip_file(*e, rq.param("cid"), "vertical.mp4")) reveal_file(*video);
        return Json{{"ok", true}};
    });
}

void add_download_route(App& app, Engine& engine) {
    Engine* e = &engine;
    app.add({.method = "GET", .path = "/download/{cid}", .name = "download"}, [e](const Request& rq) {
        const std::string& cid = rq.param("cid");
        auto clip = e->store().get(cid);
        if (!clip) not_found();
        return Reply::file_in(CLIP_DIR, cid + "/vertical.mp4").download_as(download_name(*clip, cid));
    });
}

}  // namespace varnick::server
