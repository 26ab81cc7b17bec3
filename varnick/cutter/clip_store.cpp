/*
 * Keeps clip records in a list that holds their order and a map from id to list position, and
 * mirrors them to disk. The constructor fills both from the folders found; after that, new_clip
 * and save go through put_locked, while update changes the held record in place. Both ways drop
 * the record's cached text and the joined listing before the file is written, and delete_clip
 * drops them too. listing() rebuilds what is missing from those caches, whereas list() copies and
 * sorts the records on each call.
 */
#include "varnick/cutter/clip_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

#include "varnick/config/config.hpp"
#include "varnick/platform/files.hpp"

namespace fs = std::filesystem;

namespace varnick {

// A status that is not a string, null included, counts as not working, so get_ref is reached only
// for strings.
bool is_working_status(const Json& status) {
    if (!status.is_string()) return false;
    const std::string& s = status.get_ref<const std::string&>();
    for (const char* w : WORKING_STATUSES)
        if (s == w) return true;
    return false;
}

// An empty function object falls back to the real clock or random source, so later calls need no
// check.
ClipStore::ClipStore(ClockFn clock, RandomFn random)
    : clock_(clock ? std::move(clock) : ClockFn(wall_now)),
      random_(random ? std::move(random) : RandomFn(random_u32)) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::error_code ec;
    fs::directory_iterator it(CLIP_DIR, ec);
    // Errors go to `ec` instead of being thrown: a clip folder that cannot be opened gives an
    // empty store, and a failed step ends the scan with the records loaded so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        try {
            const fs::path folder = it->path();
            if (folder.filename().string().starts_with(".")) continue;
            const fs::path meta = folder / "meta.json";
            std::error_code fec;
            if (!fs::is_regular_file(meta, fec)) continue;
            Json rec = parse_json(read_file(meta));
            if (!rec.is_object()) continue;
            // Only an id of the exact clip id form can ever name a folder.
            const std::string id = json_value(rec, "id", "");
            if (!is_valid_id(id)) continue;
            auto st = rec.find("status");
            if (st != rec.end() && is_working_status(*st)) {
                rec["status"] = "failed";
                rec["error"] = CLOSED_WHILE_MAKING;
            }
            put_locked(id, std::move(rec));
        } catch (...) {
            // an unreadable record is skipped and left on disk
        }
    }
}

// The caller holds lock_, except that the constructor takes it itself. A known id keeps its place
// in the list, which decides the order among equal "created" values. index_ can keep list
// iterators because std::list leaves them valid when other elements come or go.
void ClipStore::put_locked(const std::string& id, Json record) {
    written_.erase(id);
    listing_.reset();
    auto it = index_.find(id);
    if (it != index_.end()) {
        it->second->second = std::move(record);
        return;
    }
    clips_.emplace_back(id, std::move(record));
    index_.emplace(id, std::prev(clips_.end()));
}

// Claims an id by creating its folder: mkdir either makes the folder or reports EEXIST in one
// step, so two callers cannot both get the same one. The contains() test is still needed for a
// record whose folder is gone.
std::string ClipStore::fresh_id(fs::path& folder) {
    std::error_code ec;
    fs::create_directories(CLIP_DIR, ec);
    if (ec) throw std::runtime_error("cannot create folder " + CLIP_DIR.string() + ": " + ec.message());
    // A drawn id that is taken, in the store or as a folder, is drawn again.
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::string id = make_id(clock_(), random_);
        if (contains(id)) continue;
        fs::path dir = clip_dir(id);
        if (::mkdir(dir.c_str(), 0777) == 0) {
            folder = dir;
            return id;
        }
        if (errno == EEXIST) continue;
        throw std::runtime_error("cannot create folder " + dir.string() + ": " + std::strerror(errno));
    }
    throw std::runtime_error("no free clip id");
}

Json ClipStore::new_clip(const std::string& channel, const Json& moment, const Json& preset) {
    // Tested before fresh_id, so a moment that is refused leaves no empty folder behind.
    if (!moment.is_object() || !moment.contains("time"))
        throw std::invalid_argument("a moment needs a \"time\"");
    fs::path folder;
    const std::string id = fresh_id(folder);
    const double created = clock_();
    // A key that is present wins even when its value is null; the fallback is only for a missing
    // key.
    auto moment_value = [&](const char* key, Json fallback) {
        auto it = moment.find(key);
        return it != moment.end() ? *it : fallback;
    };
    Json rec = Json::object();
    rec["id"] = id;
    rec["channel"] = channel;
    rec["created"] = created;
    rec["moment_time"] = moment.at("time");
    rec["score"] = moment_value("score", 0);
    rec["source"] = moment_value("source", "manual");
    rec["detail"] = moment_value("detail", "");
    rec["words"] = moment_value("words", Json::array());
    rec["status"] = "waiting";
    rec["error"] = "";
    rec["in"] = PAD;
    rec["out"] = nullptr;
    rec["layout"] = nullptr;
    rec["crop_box"] = nullptr;
    rec["face_box"] = nullptr;
    rec["game_box"] = nullptr;
    rec["split_ratio"] = 0.4;
    rec["title"] = "";
    rec["remove_silence"] = nullptr;
    rec["favorite"] = false;
    rec["duration"] = 0;
    rec["origin"] = nullptr;
    // Null preset members leave the default: {"layout": "x", "split_ratio": null} sets the layout
    // and keeps 0.4.
    if (preset.is_object() && !preset.empty()) {
        for (const char* key : LAYOUT_KEYS) {
            auto it = preset.find(key);
            if (it != preset.end() && !it->is_null()) rec[key] = *it;
        }
    }
    std::lock_guard<std::recursive_mutex> g(lock_);
    save(rec);
    return rec;
}

void ClipStore::save(const Json& clip) {
    // The order of the tests matters, since operator[] on a const object must not be given a
    // missing key.
    if (!clip.is_object() || !clip.contains("id") || !clip["id"].is_string())
        throw std::invalid_argument("a clip record needs an \"id\"");
    const std::string id = clip["id"].get<std::string>();
    const fs::path dir = clip_dir(id);  // refuses anything but the exact id form
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Memory is changed first, so the new record is already held if the write throws.
    put_locked(id, clip);
    write_json(dir / "meta.json", clip);
}

// The merge is shallow: a nested object replaces the old one whole, and a null value is stored as
// null rather than removing the key.
std::optional<Json> ClipStore::update(const std::string& cid, const Json& fields) {
    if (!fields.is_object()) throw std::invalid_argument("clip fields must be an object");
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = index_.find(cid);
    if (it == index_.end()) return std::nullopt;
    Json& rec = it->second->second;
    auto fid = fields.find("id");
    // Checked before the loop, so a refused call leaves the record untouched. Passing the same id
    // is allowed.
    if (fid != fields.end() && *fid != rec["id"]) throw std::invalid_argument("a clip's id cannot change");
    for (const auto& [key, value] : fields.items()) rec[key] = value;
    // `rec` refers to the held record and put_locked is not used here, so both caches have to be
    // dropped by hand.
    written_.erase(cid);
    listing_.reset();
    write_json(clip_dir(cid) / "meta.json", rec);
    return rec;
}

std::optional<Json> ClipStore::edit(const std::string& cid, const std::function<Json(const Json& clip)>& fn) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = index_.find(cid);
    if (it == index_.end()) return std::nullopt;
    // A copy, because `fn` may update or delete this very record, which would change or destroy
    // what a reference points to.
    const Json clip = it->second->second;
    return fn(clip);
}

void ClipStore::delete_clip(const std::string& cid) {
    bool removed = false;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        auto it = index_.find(cid);
        if (it != index_.end()) {
            // The list element goes first, as its iterator is read from the index entry erased
            // next.
            clips_.erase(it->second);
            index_.erase(it);
            written_.erase(cid);
            listing_.reset();
            removed = true;
        }
    }
    // Done after the lock is released, so removing a large folder does not hold up other callers.
    // Of two calls for one id, only the one that erased the record gets here.
    if (removed && is_valid_id(cid)) remove_tree(clip_dir(cid));
}

namespace {
// A record without a numeric "created" sorts as the oldest.
double created_of(const Json& r) { return json_value(r, "created", -std::numeric_limits<double>::infinity()); }
}  // namespace

// A listing handed out stays valid and unchanged after a later edit: the edit only drops the
// store's own pointer, and the next call builds a new object.
std::shared_ptr<const ClipStore::Listing> ClipStore::listing() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (listing_) return listing_;
    std::vector<Listed> in_order;
    std::vector<std::pair<double, size_t>> keys;
    in_order.reserve(clips_.size());
    keys.reserve(clips_.size());
    // Two brackets, plus each text and a comma. Texts of 10 and 20 bytes reserve 2 + 11 + 21 = 34
    // for the 33 needed, so the joined string grows without reallocating.
    size_t size = 2;
    for (const auto& [id, rec] : clips_) {
        auto w = written_.find(id);
        if (w == written_.end()) {
            Written made;
            // as the web API writes JSON (record text is valid UTF-8;
            // replace is the last guard)
            made.json = std::make_shared<const std::string>(rec.dump(-1, ' ', false, Json::error_handler_t::replace));
            made.created = created_of(rec);
            made.has_quote = rec.contains("quote");
            const Json* o = json_member(rec, "out");
            made.out_set = o && !o->is_null();
            w = written_.emplace(id, std::move(made)).first;
        }
        keys.emplace_back(w->second.created, in_order.size());
        in_order.push_back(Listed{id, w->second.json, w->second.has_quote, w->second.out_set});
        size += w->second.json->size() + 1;
    }
    // Sorts small pairs of time and position instead of the entries. "created" values 5, 9, 5 give
    // positions 1, 0, 2: newest first, equal ones in store order.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    auto made = std::make_shared<Listing>();
    made->clips.reserve(in_order.size());
    made->json.reserve(size);
    made->json += '[';
    for (const auto& k : keys) {
        if (made->clips.size()) made->json += ',';
        // The text is appended before the entry is moved from, since the move empties its `json`
        // pointer.
        made->json += *in_order[k.second].json;
        made->clips.push_back(std::move(in_order[k.second]));
    }
    made->json += ']';
    listing_ = std::move(made);
    return listing_;
}

Json ClipStore::list() const {
    std::vector<Json> copies;
    {
        // The lock covers only the copying; sorting works on the copies and needs none.
        std::lock_guard<std::recursive_mutex> g(lock_);
        copies.reserve(clips_.size());
        for (const auto& [id, rec] : clips_) copies.push_back(rec);
    }
    auto created = created_of;
    std::vector<std::pair<double, size_t>> keys;
    keys.reserve(copies.size());
    for (size_t i = 0; i < copies.size(); ++i) keys.emplace_back(created(copies[i]), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    Json out = Json::array();
    // Each position occurs once in `keys`, so moving the copy out is fine.
    for (const auto& k : keys) out.push_back(std::move(copies[k.second]));
    return out;
}

std::optional<Json> ClipStore::get(const std::string& cid) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = index_.find(cid);
    if (it == index_.end()) return std::nullopt;
    // The copy is made before the guard is released, so no other thread can change the record
    // midway.
    return it->second->second;
}

bool ClipStore::contains(const std::string& cid) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return index_.count(cid) > 0;
}

size_t ClipStore::size() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return clips_.size();
}

}  // namespace varnick
