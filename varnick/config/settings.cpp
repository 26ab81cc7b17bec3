/*
 * Turns the built-in table of settings into defaults, types and ranges, and keeps the user's
 * values on top of them. The table is parsed once, at the first call that needs it, and the later
 * lookups share that result. Values from the file are taken in unconverted and judged only when a
 * typed reader asks, whereas values given to update() are converted first and stored only when all
 * of them pass. Each change ends in save(), which writes the whole table. SETTINGS_FILE must be
 * set before a Settings object is built without a path.
 */
#include "varnick/config/settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>

#include "varnick/config/config.hpp"
#include "varnick/log.hpp"
#include "varnick/errors.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;

namespace varnick {

namespace {

// Quotes mark a text, so a message tells the text "5" from the number 5; any other kind is shown
// as its JSON.
std::string kind_text(const Json& v) {
    return v.is_string() ? "\"" + v.get<std::string>() + "\"" : v.dump();
}

// Cut to 60 code points, so that a huge value cannot swell the error message; the cut comes last
// and may take the closing quote with it.
std::string shown_value(const Json& value) { return cut_codepoints(make_utf8(kind_text(value)), 60); }

// Being noreturn lets the converters below end in a call to it without returning a value.
[[noreturn]] void refuse(const std::string& key, const Json& value, const std::string& what) {
    throw InputError("Setting \"" + key + "\" must be " + what + ", not " + shown_value(value));
}

// The table's text: one JSON list, also read by the page tests' stand-in.
constexpr std::string_view SETTING_KEYS_TEXT =
#include "varnick/config/setting_keys.inc"
    ;

// An unknown name is a mistake in the built-in table, not in the user's input, hence logic_error
// and not InputError.
SettingType type_named(const std::string& name) {
    static const std::pair<std::string_view, SettingType> NAMES[] = {
        {"integer", SettingType::integer}, {"real", SettingType::real}, {"text", SettingType::text},
        {"boolean", SettingType::boolean}, {"list", SettingType::list}, {"table", SettingType::table},
    };
    for (const auto& [n, t] : NAMES)
        if (n == name) return t;
    throw std::logic_error("setting type \"" + name + "\" is unknown");
}

// The default as a value of its type: a whole number stays signed, a real
// stays real even where the table writes 3 for 3.0.
Json typed_default(const std::string& key, SettingType type, const Json& v) {
    // Only a real setting takes either form of number; a default of 2.5 for an integer setting
    // stops the table from loading.
    const bool fits = type == SettingType::integer   ? v.is_number_integer()
                      : type == SettingType::real    ? v.is_number()
                      : type == SettingType::text    ? v.is_string()
                      : type == SettingType::boolean ? v.is_boolean()
                      : type == SettingType::list    ? v.is_array()
                                                     : v.is_object();
    if (!fits) throw std::logic_error("the default of setting \"" + key + "\" is not of its type");
    if (type == SettingType::integer) return Json(v.get<long long>());
    // convert_setting() chooses by the default's JSON type. Were a real default written as 3 left
    // an integer, a new value of 2.5 would go through to_integer() and be stored as 2.
    if (type == SettingType::real) return Json(v.get<double>());
    return v;
}

// "key", "type" and "default" are required, since at() throws without them; the range and the
// credential mark are optional.
std::vector<SettingKey> read_setting_keys() {
    std::vector<SettingKey> out;
    for (const Json& e : Json::parse(SETTING_KEYS_TEXT)) {
        SettingKey k;
        k.key = e.at("key").get<std::string>();
        k.type = type_named(e.at("type").get<std::string>());
        k.value = typed_default(k.key, k.type, e.at("default"));
        // The upper bound is read only along with a lower one: an entry with "most" but no "least"
        // gets no range.
        if (e.contains("least"))
            k.range = SettingRange{e["least"].get<long long>(),
                                   e.contains("most") ? std::optional(e["most"].get<long long>()) : std::nullopt};
        k.credential = e.value("credential", false);
        out.push_back(std::move(k));
    }
    return out;
}

long long to_integer(const std::string& key, const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) {
        // JSON numbers above the signed maximum are held as unsigned; without this test, get<long
        // long>() would wrap 9223372036854775808 to a negative number.
        if (v.is_number_unsigned() && v.get<unsigned long long>() > static_cast<unsigned long long>(
                                                                       std::numeric_limits<long long>::max()))
            refuse(key, v, "a whole number in range");
        return v.get<long long>();
    }
    if (v.is_number_float()) {
        // Truncation goes toward zero, so 2.9 gives 2 and -2.9 gives -2. The test below must
        // precede the cast, because casting NaN or a number out of range is undefined behaviour.
        double d = std::trunc(v.get<double>());
        // 2^63 is exactly representable; anything at or beyond it does not fit.
        if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
            refuse(key, v, "a whole number in range");
        return static_cast<long long>(d);
    }
    if (v.is_string()) {
        std::string t = trim(v.get<std::string>());
        size_t i = 0;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        // Nothing after the optional sign: an empty text, one of only spaces, "+" and "-" all end
        // here.
        if (i == t.size()) refuse(key, v, "a whole number");
        // strtoll would stop quietly at the first other character and read "12px" as 12, so each
        // character is checked first; "4.5" is refused too, not truncated as the number 4.5 is.
        for (size_t k = i; k < t.size(); ++k)
            if (t[k] < '0' || t[k] > '9') refuse(key, v, "a whole number");
        // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
        // otherwise refuse a good number.
        errno = 0;
        long long n = std::strtoll(t.c_str(), nullptr, 10);
        if (errno == ERANGE) refuse(key, v, "a whole number in range");
        return n;
    }
    refuse(key, v, "a whole number");
}

// Texts are scanned by hand before strtod sees them, because strtod also takes "inf", "nan" and
// hexadecimal numbers, which are refused here.
double to_real(const std::string& key, const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        std::string t = trim(v.get<std::string>());
        // a decimal number: sign, digits with an optional point, optional exponent
        size_t i = 0, digits = 0;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
        if (i < t.size() && t[i] == '.') {
            ++i;
            while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
        }
        // Digits on either side of the point are enough: ".5" and "5." pass, "." and "-" do not.
        if (digits == 0) refuse(key, v, "a number");
        if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
            ++i;
            if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
            size_t exp_digits = 0;
            while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
            // An exponent mark needs digits after it: "1e3" passes, "1e" and "1e+" are refused.
            if (exp_digits == 0) refuse(key, v, "a number");
        }
        if (i != t.size()) refuse(key, v, "a number");
        double d = std::strtod(t.c_str(), nullptr);
        // A well-formed text can still be too large: "1e999" becomes infinity and is refused.
        if (!std::isfinite(d)) refuse(key, v, "a number in range");
        return d;
    }
    refuse(key, v, "a number");
}

}  // namespace

// Built at the first call and not changed afterwards, so the pointers setting_key() gives into it
// stay valid while the program runs. If building throws, the next call tries again.
const std::vector<SettingKey>& SETTING_KEYS() {
    static const std::vector<SettingKey> keys = read_setting_keys();
    return keys;
}

const SettingKey* setting_key(std::string_view key) {
    for (const SettingKey& k : SETTING_KEYS())
        if (k.key == key) return &k;
    return nullptr;
}

const Json& DEFAULTS() {
    static const Json defaults = [] {
        Json d = Json::object();
        for (const SettingKey& k : SETTING_KEYS()) d[k.key] = k.value;
        return d;
    }();
    return defaults;
}

bool is_credential_key(std::string_view key) {
    const SettingKey* k = setting_key(key);
    return k && k->credential;
}

// Only the type of `def` matters, not its value. Integer and real are told apart by how the
// default is held, which typed_default() takes care of.
Json convert_setting(const std::string& key, const Json& def, const Json& v) {
    if (def.is_number_integer()) return Json(to_integer(key, v));
    if (def.is_number_float()) return Json(to_real(key, v));
    if (def.is_string()) {
        if (v.is_string()) return v;
        // Any other kind is stored as its JSON text: 5 becomes "5", true becomes "true" and null
        // becomes "null".
        return Json(v.dump());
    }
    if (def.is_boolean()) {
        if (v.is_boolean()) return v;
        if (v.is_number()) return Json(v.get<double>() != 0.0);
        // Only "true", in any letter case, counts as true; "1" and "yes" give false, although the
        // number 1 gives true.
        if (v.is_string()) return Json(ascii_lower(v.get<std::string>()) == "true");
        if (v.is_null()) return Json(false);
        // What is left is a list or a table, which is true when it holds anything.
        return Json(!v.empty());
    }
    if (def.is_object()) {
        if (v.is_object()) return v;
        refuse(key, v, "a table");
    }
    // Reached for a default of any remaining kind, a list included, whatever the value is.
    refuse(key, v, "of its own type");
}

std::optional<SettingRange> setting_range(std::string_view key) {
    const SettingKey* k = setting_key(key);
    return k ? k->range : std::nullopt;
}

std::string setting_range_text(std::string_view key, const SettingRange& range) {
    std::string text = "Setting \"" + std::string(key) + "\" must be a whole number ";
    if (range.hi) return text + "from " + std::to_string(range.lo) + " to " + std::to_string(*range.hi);
    return text + "of at least " + std::to_string(range.lo);
}

// Has the form of a ValueCheck, so it can be handed to update() as it is. Both bounds are allowed
// values: with a range from 1 to 10, 1 and 10 pass while 0 and 11 are refused.
void check_setting_range(const std::string& key, const Json& value) {
    const std::optional<SettingRange> range = setting_range(key);
    if (!range || !value.is_number_integer()) return;
    const long long v = value.get<long long>();
    if (v < range->lo || (range->hi && v > *range->hi))
        throw InputError(setting_range_text(key, *range) + ", not " + shown_value(value));
}

Settings::Settings(fs::path file) : file_(file.empty() ? SETTINGS_FILE : std::move(file)) {
    // The defaults go in first, because load() returns without touching the table when there is no
    // file.
    data_ = DEFAULTS();
    load();
}

void Settings::load() {
    std::error_code ec;
    if (!fs::exists(file_, ec)) return;
    try {
        Json parsed = parse_json(read_file(file_));
        if (!parsed.is_object()) throw std::runtime_error("not a JSON object");
        Json merged = DEFAULTS();
        // Stored values replace defaults whole, without a look at their type. Keys that are not in
        // the table are kept as well, so the next save() writes them back.
        for (auto it = parsed.begin(); it != parsed.end(); ++it) merged[it.key()] = it.value();
        data_ = std::move(merged);
    } catch (...) {
        data_ = DEFAULTS();
        // Marks the file for keeping by the first save(). An empty file holds nothing to lose and
        // is not marked.
        unusable_ = fs::file_size(file_, ec) > 0 && !ec;
        return;
    }
}

// Returns a copy, since a reference into the table could change under the caller once the lock is
// released.
Json Settings::get(const std::string& key) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (const Json* v = json_member(data_, key)) return *v;
    if (const Json* d = json_member(DEFAULTS(), key)) return *d;
    return nullptr;
}

// The stored value when it has the asked type, else the key's default when
// that has it, else `fallback`. The table always holds every default key, so
// looking at the stored table first and the defaults second matches get().
template <class T>
T Settings::typed(const std::string& key, T fallback) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return json_value<T>(data_, key, json_value<T>(DEFAULTS(), key, std::move(fallback)));
}

// A known key of one of `types`, read as typed() reads it.
template <class T>
T Settings::known(std::string_view key, std::initializer_list<SettingType> types) const {
    const SettingKey* k = setting_key(key);
    // The null test has to come first, as the search reads k->type.
    if (!k || std::find(types.begin(), types.end(), k->type) == types.end())
        throw std::logic_error("no setting \"" + std::string(key) + "\" of the type asked for");
    return typed(k->key, T{});
}

long long Settings::integer(std::string_view key) const { return known<long long>(key, {SettingType::integer}); }

double Settings::number(std::string_view key) const {
    return known<double>(key, {SettingType::integer, SettingType::real});
}

std::string Settings::text(std::string_view key) const { return known<std::string>(key, {SettingType::text}); }

bool Settings::flag(std::string_view key) const { return known<bool>(key, {SettingType::boolean}); }

// In these four readers the type of `fallback` selects the T of typed(), and so how the stored
// value is read.
long long Settings::get_int(const std::string& key, long long fallback) const { return typed(key, fallback); }

double Settings::get_double(const std::string& key, double fallback) const { return typed(key, fallback); }

bool Settings::get_bool(const std::string& key, bool fallback) const { return typed(key, fallback); }

std::string Settings::get_string(const std::string& key, const std::string& fallback) const {
    return typed(key, fallback);
}

// Keys without a default are passed over silently, while one value that cannot be converted
// refuses the whole change.
Json Settings::update(const Json& values, const ValueCheck& check) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!values.is_object()) throw InputError("Settings must be a JSON object");
    std::vector<std::pair<std::string, Json>> taken;
    for (auto it = values.begin(); it != values.end(); ++it) {
        const std::string& key = it.key();
        if (key == "channels") continue;
        auto d = DEFAULTS().find(key);
        if (d == DEFAULTS().end()) continue;
        taken.emplace_back(key, convert_setting(key, *d, it.value()));
        // Runs with the lock held. It may read the settings on the same thread, and then still
        // sees the old values.
        if (check) check(key, taken.back().second);
    }
    // Storing starts only after the loop above has taken every value, so a refusal there leaves
    // the table as it was.
    for (auto& [k, v] : taken) data_[k] = std::move(v);
    save();
    return public_settings();
}

Json Settings::channels() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    Json out = Json::array();
    auto it = data_.find("channels");
    if (it != data_.end() && it->is_array()) {
        for (const auto& c : *it)
            if (c.is_object()) out.push_back(c);
    }
    return out;
}

void Settings::set_channels(const Json& chans) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    data_["channels"] = chans;
    save();
}

void Settings::set_preset(const std::string& channel, const Json& preset) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    Json table = Json::object();
    auto it = data_.find("layout_presets");
    // Starts from the stored table so that the other channels keep their presets; a stored value
    // that is not a table is replaced by a new one.
    if (it != data_.end() && it->is_object()) table = *it;
    table[channel] = preset;
    data_["layout_presets"] = std::move(table);
    save();
}

Json Settings::public_settings() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    Json out = Json::object();
    for (auto it = data_.begin(); it != data_.end(); ++it) {
        if (it.key() == "channels" || is_credential_key(it.key())) continue;
        out[it.key()] = it.value();
    }
    return out;
}

// Tries ".unusable", then ".unusable-2", ".unusable-3" and so on until a name is free. Any failure
// other than a taken name throws, which stops save() before it replaces the file.
void Settings::keep_unusable_file() {
    for (int n = 1;; ++n) {
        fs::path kept = file_;
        kept += n == 1 ? std::string(".unusable") : ".unusable-" + std::to_string(n);
        std::error_code ec;
        // symlink_status looks at the name itself, so a link that points nowhere also counts as
        // taken.
        if (fs::exists(fs::symlink_status(kept, ec))) continue;
        // A second name for the same bytes (a copy where the file system
        // has no hard links); neither ever takes the place of another file.
        bool kept_it = ::link(file_.c_str(), kept.c_str()) == 0;
        // The name was taken between the test and the link; errno must be read before another call
        // can change it.
        if (!kept_it && errno == EEXIST) continue;
        if (!kept_it) {
            fs::copy_file(file_, kept, fs::copy_options::none, ec);
            if (ec == std::errc::file_exists) continue;
            if (ec)
                throw std::runtime_error("cannot keep the unusable settings file " + file_.string() + ": " +
                                         ec.message());
        }
        logger("root")->warn("settings file {} could not be read; it is kept as {}", file_.string(), kept.string());
        return;
    }
}

void Settings::save() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::string text = dump_json(data_, true);
    // The file is kept before it is replaced, and the mark is cleared only once that worked, so
    // after a failure the next save tries again.
    if (unusable_) {
        keep_unusable_file();
        unusable_ = false;
    }
    fs::path tmp = file_;
    // "settings.json" gives "settings.tmp" in the same folder. The name is the same at every save,
    // so the lock must be held until the replacement is done.
    tmp.replace_extension(".tmp");
    replace_file_with_text(tmp, file_, text);
}

}  // namespace varnick
