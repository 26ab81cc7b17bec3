#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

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

// Writes `text` to `tmp` and renames it onto `target`, leaving the target
// whole when anything fails.
void replace_file_with_text(const std::filesystem::path& tmp, const std::filesystem::path& target,
                            const std::string& text);

// Reads a whole file; throws std::runtime_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace varnick
