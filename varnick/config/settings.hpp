#pragma once
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnick/json.hpp"

namespace varnick {

// The values of a whole-number setting that the program can work with: from
// `lo`, and up to `hi` where there is a bound. The store itself bounds nothing,
// so a hand-edited file keeps working as it did; a change through the web API
// outside the range is refused, and the render checks the video's size
// against it.
struct SettingRange {
    long long lo;
    std::optional<long long> hi;
};

// The kind of value a setting holds: the type of its default, to which a
// changed value is converted.
enum class SettingType { integer, real, text, boolean, list, table };

// One known setting, as the table in setting_keys.inc gives it.
struct SettingKey {
    std::string key;
    SettingType type = SettingType::text;
    Json value;  // the default, of `type`
    std::optional<SettingRange> range;
    bool credential = false;
};

// Every known setting, in file order (DEFAULTS() is made from it).
const std::vector<SettingKey>& SETTING_KEYS();

// The known setting `key`, or null.
const SettingKey* setting_key(std::string_view key);

// The user's settings: a table over DEFAULTS, read from the settings file once
// and rewritten whole after every change. Every operation runs under one
// re-entrant lock; readers ask again at each use.
class Settings {
public:
    // Reads `file` (SETTINGS_FILE when empty) with parse_json; an unusable
    // file gives the defaults.
    explicit Settings(std::filesystem::path file = {});

    // Stored value, else the default, else null.
    Json get(const std::string& key) const;

    // The readers of known settings, by key alone. Each reads as json_as
    // does (a real number where an integer is meant is truncated, an integer
    // where a real is meant is taken); a stored value of the wrong type gives
    // the key's default. `integer` reads an integer setting, `number` an
    // integer or real one as a real (so a hand-edited 25.5 stays 25.5),
    // `text` a text and `flag` a boolean one. Asking for a key that is not
    // known, or not of that type, is a fault of the program: std::logic_error.
    long long integer(std::string_view key) const;
    double number(std::string_view key) const;
    std::string text(std::string_view key) const;
    bool flag(std::string_view key) const;

    // The same reading for any key: the key's default when the stored value
    // has the wrong type, `fallback` for a key without a usable default.
    long long get_int(const std::string& key, long long fallback = 0) const;
    double get_double(const std::string& key, double fallback = 0.0) const;
    bool get_bool(const std::string& key, bool fallback = false) const;
    std::string get_string(const std::string& key, const std::string& fallback = "") const;

    // Takes every key that has a default except "channels", converted to the
    // default's type; all or nothing (InputError), then saves. `check`, when
    // given, sees each converted value before anything is stored and may
    // refuse it by throwing InputError.
    using ValueCheck = std::function<void(const std::string& key, const Json& value)>;
    Json update(const Json& values, const ValueCheck& check = {});

    // Copies of the channel records (only objects of a stored list).
    Json channels() const;
    void set_channels(const Json& chans);
    void set_preset(const std::string& channel, const Json& preset);
    // Every key but "channels".
    Json public_settings() const;
    // Writes the table to the file. A file that was there at the start but
    // could not be used is first kept beside it under a free name
    // ("settings.json.unusable", "settings.json.unusable-2", ...), so that
    // the first save never destroys what the user had.
    void save();

    std::filesystem::path file() const { return file_; }

private:
    void load();
    void keep_unusable_file();
    template <class T>
    T typed(const std::string& key, T fallback) const;
    template <class T>
    T known(std::string_view key, std::initializer_list<SettingType> types) const;

    mutable std::recursive_mutex lock_;
    Json data_;
    std::filesystem::path file_;
    bool unusable_ = false;  // the file at the start could not be used
};

// One value converted to the type of `def` as the settings store does;
// throws InputError for a value that cannot be taken.
Json convert_setting(const std::string& key, const Json& def, const Json& value);

// The range of a whole-number setting, when it has one.
std::optional<SettingRange> setting_range(std::string_view key);

// "Setting "KEY" must be a whole number from LO to HI" (or "of at least LO").
std::string setting_range_text(std::string_view key, const SettingRange& range);

// Throws InputError naming `key` and the value when a converted `value` lies
// outside the key's range; does nothing for a key without one.
void check_setting_range(const std::string& key, const Json& value);

}  // namespace varnick
