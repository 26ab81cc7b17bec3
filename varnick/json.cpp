/*
 * Turns JSON values into text and files, and text back into values. Writing walks the value with
 * `Writer`, which lays out real numbers itself and reports a NaN or infinity together with its
 * place in the value. `write_json` finishes the text before it touches the disk, then writes a
 * temporary file and renames it over the target. Reading refuses a byte-order mark and repairs the
 * text before the library parses it.
 */
#include "varnick/json.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

#include "varnick/util/fd.hpp"
#include "varnick/util/text.hpp"

namespace varnick {

namespace {

// A number that JSON cannot hold, found while writing; `where` collects the
// keys and indexes on the way back up, innermost first.
struct NotFinite {
    double value;
    std::vector<std::string> where;
};

// The shortest text that reads back to `d` (finite), in the notation the
// header of this module describes.
void put_real(std::string& out, double d) {
    // The sign bit is tested instead of `d < 0` so that negative zero keeps its sign and comes out
    // as "-0.0".
    if (std::signbit(d)) {
        out += '-';
        d = -d;
    }
    if (d == 0.0) {
        out += "0.0";
        return;
    }
    // Scientific form gives the shortest round-trip digits: "d.ddde+XX" or "de-XX".
    char buf[64];
    // The shortest form has at most 17 digits plus point and exponent, so it fits the buffer and
    // the error code needs no check.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    size_t e = sci.find('e');
    std::string digits(1, sci[0]);
    // Drops the point: "1.25e+02" leaves the digits "125" and the exponent 2. When `e` is 1 there
    // is a single digit and no point to skip.
    if (e > 1) digits.append(sci.substr(2, e - 2));
    std::string_view exp_text = sci.substr(e + 1);
    // `from_chars` does not accept a leading plus sign.
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    int exp = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

    const int k = static_cast<int>(digits.size());  // number of digits
    const int n = exp + 1;                           // place of the point after the first digit
    // For 1500 the digits are "15", so k is 2 and n is 4: two zeros are added and the text is
    // "1500.0". The ".0" keeps the number a real one when it is read back.
    if (k <= n && n <= 15) {  // a whole number: digits, zeros, ".0"
        out += digits;
        out.append(static_cast<size_t>(n - k), '0');
        out += ".0";
    } else if (0 < n && n <= 15) {  // point inside the digits
        // For 12.5 the digits are "125" and n is 2, which splits them into "12" and "5".
        out.append(digits, 0, static_cast<size_t>(n));
        out += '.';
        out.append(digits, static_cast<size_t>(n));
    } else if (-4 < n && n <= 0) {  // 0.000ddd
        // For 0.00125 the exponent is -3 and n is -2, so two zeros go between the point and "125".
        out += "0.";
        out.append(static_cast<size_t>(-n), '0');
        out += digits;
    } else {
        // Everything else keeps an exponent of at least two digits: 1e15 has n = 16 and becomes
        // "1e+15", and 0.00001 has n = -4 and becomes "1e-05".
        out += digits[0];
        if (k > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += exp < 0 ? '-' : '+';
        int a = std::abs(exp);
        if (a < 10) out += '0';
        out += std::to_string(a);
    }
}

// Writes values the way nlohmann's dump(2, ' ', ascii_only, strict) lays
// them out, with its own form for real numbers.
class Writer {
public:
    explicit Writer(bool ascii_only) : ascii_only_(ascii_only) {}

    void put(const Json& v, int depth) {
        switch (v.type()) {
            case Json::value_t::object: {
                if (v.empty()) {
                    out_ += "{}";
                    return;
                }
                out_ += "{\n";
                // Object iterators carry no index, so a countdown tells when the last member is
                // reached and no comma may follow.
                size_t left = v.size();
                for (auto it = v.begin(); it != v.end(); ++it) {
                    indent(depth + 1);
                    put_text(Json(it.key()));
                    out_ += ": ";
                    try {
                        put(it.value(), depth + 1);
                    } catch (NotFinite& e) {
                        // Each level adds its own key while the exception travels outwards. It is
                        // caught by reference and rethrown with a bare `throw`, so the additions
                        // stay on the same object.
                        e.where.push_back(it.key());
                        throw;
                    }
                    out_ += --left ? ",\n" : "\n";
                }
                indent(depth);
                out_ += '}';
                return;
            }
            case Json::value_t::array: {
                if (v.empty()) {
                    out_ += "[]";
                    return;
                }
                out_ += "[\n";
                for (size_t i = 0; i < v.size(); ++i) {
                    indent(depth + 1);
                    try {
                        put(v[i], depth + 1);
                    } catch (NotFinite& e) {
                        e.where.push_back(std::to_string(i));
                        throw;
                    }
                    out_ += i + 1 < v.size() ? ",\n" : "\n";
                }
                indent(depth);
                out_ += ']';
                return;
            }
            case Json::value_t::number_float: {
                double d = v.get<double>();
                if (!std::isfinite(d)) throw NotFinite{d, {}};
                put_real(out_, d);
                return;
            }
            case Json::value_t::string:
                put_text(v);
                return;
            default:  // integers, booleans, null: the library's own text
                out_ += v.dump(-1, ' ', ascii_only_, Json::error_handler_t::strict);
                return;
        }
    }

    // Moves the text out, so a writer serves for one value only.
    std::string take() { return std::move(out_); }

private:
    void indent(int depth) { out_.append(static_cast<size_t>(depth) * 2, ' '); }
    // Quoted and escaped by the library; text that is not UTF-8 throws.
    void put_text(const Json& s) { out_ += s.dump(-1, ' ', ascii_only_, Json::error_handler_t::strict); }

    bool ascii_only_;
    std::string out_;
};

std::string not_finite_text(const NotFinite& e) {
    Json::json_pointer at;
    // The path was collected from the inside out and is read backwards here: "1", "a" becomes
    // "/a/1".
    for (auto it = e.where.rbegin(); it != e.where.rend(); ++it) at /= *it;
    std::string what = std::isnan(e.value) ? "NaN" : (e.value > 0 ? "infinity" : "-infinity");
    std::string place = e.where.empty() ? "the value" : "the value at \"" + at.to_string() + "\"";
    return "cannot write JSON: " + place + " is " + what + ", which JSON cannot hold";
}

// Rewrites every escaped surrogate that has no partner as "\ufffd" (same
// length, so in place). Only escapes inside strings are looked at.
void replace_lone_surrogates(std::string& s) {
    auto unit = [&](size_t at, unsigned& u) {  // \uXXXX at `at`
        // The length test comes first, so callers may ask about a position past the end; `u` is
        // set only on success.
        if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return false;
        unsigned v = 0;
        for (size_t i = at + 2; i < at + 6; ++i) {
            char c = s[i];
            unsigned h;
            if (c >= '0' && c <= '9') h = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') h = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') h = static_cast<unsigned>(c - 'A' + 10);
            else return false;
            v = v * 16 + h;
        }
        u = v;
        return true;
    };
    auto is_high = [](unsigned u) { return u >= 0xD800 && u <= 0xDBFF; };
    auto is_low = [](unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; };
    bool in_string = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (!in_string) {
            in_string = c == '"';
            continue;
        }
        if (c == '"') {
            in_string = false;
            continue;
        }
        if (c != '\\') continue;
        unsigned u = 0, next = 0;
        if (!unit(i, u)) {
            // Skipping the second character keeps an escaped quote from ending the string, and
            // keeps the text "ud800" after an escaped backslash from being taken for a surrogate.
            ++i;  // a one-character escape (or a bad one, which the parser reports)
            continue;
        }
        if (is_high(u) && unit(i + 6, next) && is_low(next)) {
            // Together with the loop's own step this passes the pair's 12 characters.
            i += 11;  // a proper pair
            continue;
        }
        // Only this one escape is replaced. If another high surrogate follows, it is looked at
        // next and can still form a pair with the one after it.
        if (is_high(u) || is_low(u)) s.replace(i, 6, "\\ufffd");
        i += 5;
    }
}

}  // namespace

std::string dump_json(const Json& value, bool ascii_only) {
    Writer w(ascii_only);
    try {
        w.put(value, 0);
    } catch (const NotFinite& e) {
        throw std::runtime_error(not_finite_text(e));
    }
    return w.take();
}

Json parse_json(std::string_view text) {
    // Checked here because the library would silently skip the mark.
    if (text.starts_with("\xEF\xBB\xBF")) throw std::runtime_error("not JSON: the text starts with a byte-order mark");
    std::string clean = make_utf8(text);
    // Must come before parsing, since the library rejects an unpaired surrogate and the whole text
    // would be lost for one bad character.
    replace_lone_surrogates(clean);
    try {
        return Json::parse(clean);
    } catch (const Json::exception& e) {
        throw std::runtime_error(std::string("not JSON: ") + e.what());
    }
}

// Null means that `obj` is not an object or lacks the key; a member holding JSON null still gives
// a pointer. The pointer leads into `obj` and is good only while that stays unchanged.
const Json* json_member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    for (const auto& member : obj.get_ref<const Json::object_t&>())
        if (member.first == key) return &member.second;
    return nullptr;
}

bool json_truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    // Only the length counts, so the strings "0" and "false" are true.
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return true;
}

// Reads `errno`, so call it right after the failing call, before anything else can change it.
static std::runtime_error sys_error(const std::string& what, const std::filesystem::path& p) {
    return std::runtime_error(what + " " + p.string() + ": " + std::strerror(errno));
}

void write_text_file(const std::filesystem::path& path, const std::string& text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd || !write_all(fd.get(), text.data(), text.size())) throw sys_error("cannot write", path);
    // Some write errors show up only at close, so its result counts too. `release` gives up
    // ownership first, so the descriptor is not closed twice.
    if (::close(fd.release()) != 0) throw sys_error("cannot write", path);
}

void replace_file_with_text(const std::filesystem::path& tmp, const std::filesystem::path& target,
                            const std::string& text) {
    write_text_file(tmp, text);
    // The rename swaps the file in one step, so a reader finds either the old text or the new.
    // Both paths must be on the same file system, and a failure before this point leaves the
    // target untouched.
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw sys_error("cannot replace", target);
}

void write_json(const std::filesystem::path& path, const Json& value) {
    std::string text = dump_json(value, false);
    std::filesystem::path tmp = path;
    // Appends to the full name, "a.json" to "a.json.tmp", which keeps the temporary file in the
    // target's folder.
    tmp += ".tmp";
    replace_file_with_text(tmp, path, text);
}

std::string read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw sys_error("cannot read", path);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data came; nothing is lost by trying again.
            if (errno == EINTR) continue;
            // `close` may overwrite `errno`, so the read's error is kept for the message.
            int e = errno;
            ::close(fd);
            errno = e;
            throw sys_error("cannot read", path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace varnick
