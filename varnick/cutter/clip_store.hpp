#pragma once
#include <array>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "varnick/json.hpp"
#include "varnick/util/clock.hpp"

namespace varnick {

// Seconds of source kept on each side of a clip's window; a new clip's "in".
inline constexpr int PAD = 8;

// The record fields that together make a clip's layout (a layout preset).
inline constexpr std::array<const char*, 5> LAYOUT_KEYS = {"layout", "crop_box", "face_box", "game_box",
                                                          "split_ratio"};

// Statuses of a clip that is still being made or waits to be.
inline constexpr std::array<const char*, 6> WORKING_STATUSES = {"waiting", "cutting", "captions",
                                                               "rendering", "downloading", "queued"};
bool is_working_status(const Json& status);

inline constexpr const char* CLOSED_WHILE_MAKING = "App was closed while this clip was being made";

// Every clip record, held in memory and kept as "meta.json" in the clip's own
// folder under CLIP_DIR. One re-entrant lock covers the records and every
// write of a "meta.json". Records handed out are copies taken under the lock.
class ClipStore {
public:
    // Loads every readable "meta.json" directly under CLIP_DIR (read with
    // parse_json); a record without an "id" of the clip id form is skipped.
    // A clip left in a working status is marked failed in memory only.
    explicit ClipStore(ClockFn clock = wall_now, RandomFn random = random_u32);

    // Creates, stores and saves a record for `moment` (which must hold "time"),
    // with the layout fields of `preset` that are set; returns a copy.
    Json new_clip(const std::string& channel, const Json& moment, const Json& preset = nullptr);

    // Stores `clip` under its "id" (in place when held) and writes its "meta.json".
    void save(const Json& clip);

    // Merges the members of `fields` into the record (new keys at the end),
    // saves it and returns a copy; nothing for an id the store does not hold.
    std::optional<Json> update(const std::string& cid, const Json& fields = Json::object());

    // Removes the record and, when there was one, its folder (errors ignored).
    void delete_clip(const std::string& cid);

    // Copies of all records, newest "created" first (equal ones in store order).
    Json list() const;

    // One record as the clip list sends it: its compact JSON text (as the web
    // API writes JSON) and two facts about it.
    struct Listed {
        std::string id;
        std::shared_ptr<const std::string> json;
        bool has_quote = false;  // it has the key "quote"
        bool out_set = false;    // its "out" is there and not null
    };
    // Every record so, in the order of list(), and the JSON array of them
    // all ("[" + the texts joined by "," + "]").
    struct Listing {
        std::vector<Listed> clips;
        std::string json;
    };
    // The listing of the records as they are now. Made again only after a
    // change (and then each record's text only when that record changed), so
    // that a list polled while nothing changes costs no copy of any record.
    std::shared_ptr<const Listing> listing() const;

    // A copy of one record.
    std::optional<Json> get(const std::string& cid) const;
    bool contains(const std::string& cid) const;
    size_t size() const;

    // One read-and-change of a record that no other change of the store
    // comes between: runs `fn` with a copy of the record under the store's
    // lock and returns what it returns; nothing, without calling `fn`, for
    // an id the store does not hold. `fn` changes records only through this
    // store's own operations (the lock is re-entrant) and takes no other
    // lock (it may throw; what it stored before stays stored).
    std::optional<Json> edit(const std::string& cid, const std::function<Json(const Json& clip)>& fn);

private:
    void put_locked(const std::string& id, Json record);
    std::string fresh_id(std::filesystem::path& folder);

    // What listing() keeps of a record until it changes.
    struct Written {
        std::shared_ptr<const std::string> json;
        double created = 0;
        bool has_quote = false;
        bool out_set = false;
    };

    ClockFn clock_;
    RandomFn random_;
    mutable std::recursive_mutex lock_;
    std::list<std::pair<std::string, Json>> clips_;  // in insertion order
    std::unordered_map<std::string, std::list<std::pair<std::string, Json>>::iterator> index_;
    mutable std::unordered_map<std::string, Written> written_;  // dropped at every change of the record
    mutable std::shared_ptr<const Listing> listing_;             // dropped at every change
};

}  // namespace varnick
