#pragma once
#include <cmath>
#include <concepts>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace varnick {

// Records that cross modules keep their key order: it is part of files and answers.
using Json = nlohmann::ordered_json;

// JSON text with two blanks of indentation, no final line break. When
// `ascii_only` is set, every character outside ASCII becomes a \uXXXX escape.
// Integers are written in decimal; a real number in the shortest form that
// reads back to the same double, always with a point or an exponent: fixed
// notation while its decimal point falls within 15 digits of the start and no
// more than 4 places before the first digit ("3.0", "0.4", "0.0001",
// "100000000000000.0", "-0.0"), else one digit, the rest after a point and a
// signed exponent of at least two digits ("1e-05", "1e+23",
// "1.2345678901234568e+20").
// Throws before anything is written when the value cannot be serialised:
// std::runtime_error naming the place for a NaN or infinite number, the
// library's error for text that is not UTF-8.
std::string dump_json(const Json& value, bool ascii_only = false);

// Atomic record writer: builds the whole text, writes it to the target's full
// name + ".tmp" in the same folder, then renames it over the target.
// Creates no folder; every failure goes to the caller.
void write_json(const std::filesystem::path& path, const Json& value);

// Reads the text of a stored record (the settings file, a clip's
// "meta.json"), forgiving what other JSON writers leave in such files: bytes
// that are not UTF-8 become U+FFFD as make_utf8 makes them, and an escaped
// surrogate without its partner ("\ud800" alone) reads as U+FFFD, while a
// proper pair still gives its character. Everything else is strict: a
// leading byte-order mark, anything but exactly one JSON value, or a number
// too large for a double throws std::runtime_error.
Json parse_json(std::string_view text);

// Writes `text` to `path` in place (created or truncated), as it is. Throws
// std::runtime_error naming the file when it cannot be written.
void write_text_file(const std::filesystem::path& path, const std::string& text);

// Writes `text` to `tmp` and renames it onto `target`, leaving the target
// whole when anything fails.
void replace_file_with_text(const std::filesystem::path& tmp, const std::filesystem::path& target,
                            const std::string& text);

// Reads a whole file; throws std::runtime_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Typed reading of a JSON value, `fallback` when it is not of the asked kind:
//  - bool: only true and false (no number or text counts);
//  - std::string: only text;
//  - an integer type: a whole number that fits the type, or a real number
//    whose value truncated toward zero fits it (12.9 gives 12, -2.5 gives -2);
//    true and false are not numbers;
//  - a floating type: any number, a whole number converted.
template <class T>
T json_as(const Json& value, T fallback);

// json_as on the member `key` of `obj`; `fallback` when `obj` is not an object
// or has no such member.
template <class T>
T json_value(const Json& obj, std::string_view key, T fallback);

// The text form for a text fallback: json_value(rec, "title", "").
inline std::string json_value(const Json& obj, std::string_view key, const char* fallback) {
    return json_value<std::string>(obj, key, std::string(fallback));
}

// The member `key` of `obj`, or null when `obj` is not an object or lacks it.
const Json* json_member(const Json& obj, std::string_view key);

// Whether a value counts as set: false for null, false, a zero number and an
// empty text, list or table; true for anything else.
bool json_truthy(const Json& v);

template <class T>
T json_as(const Json& v, T fallback) {
    if constexpr (std::same_as<T, bool>) {
        return v.is_boolean() ? v.get<bool>() : fallback;
    } else if constexpr (std::same_as<T, std::string>) {
        return v.is_string() ? v.get<std::string>() : fallback;
    } else if constexpr (std::integral<T>) {
        if (v.is_number_unsigned()) {
            auto u = v.get<unsigned long long>();
            return std::in_range<T>(u) ? static_cast<T>(u) : fallback;
        }
        if (v.is_number_integer()) {
            auto n = v.get<long long>();
            return std::in_range<T>(n) ? static_cast<T>(n) : fallback;
        }
        if (v.is_number_float()) {
            double d = std::trunc(v.get<double>());
            // 2^digits is exact in a double and the first value past the type's
            // largest; -2^digits is a signed type's smallest.
            const double past = std::ldexp(1.0, std::numeric_limits<T>::digits);
            const double least = std::numeric_limits<T>::is_signed ? -past : 0.0;
            if (!(d >= least && d < past)) return fallback;  // also refuses NaN
            return static_cast<T>(d);
        }
        return fallback;
    } else {
        static_assert(std::floating_point<T>, "json_as reads bool, std::string, integers and reals");
        return v.is_number() ? v.get<T>() : fallback;
    }
}

template <class T>
T json_value(const Json& obj, std::string_view key, T fallback) {
    const Json* v = json_member(obj, key);
    return v ? json_as<T>(*v, std::move(fallback)) : fallback;
}

}  // namespace varnick
