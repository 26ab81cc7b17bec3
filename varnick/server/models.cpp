/*
 * Checks request bodies and query parameters against lists of fields and describes the same fields
 * as a schema. A body passes through a chain of gates in check_body (empty, content type, UTF-8,
 * nesting, member count) before it is parsed; the parsed value goes to validate_object, which
 * hands the present fields to check_value. Failures are collected in an array the caller owns
 * instead of ending the check at the first one. A result may therefore be partial, and is complete
 * only if nothing was appended to that array.
 */
#include "varnick/server/models.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "varnick/server/rules.hpp"
#include "varnick/util/text.hpp"

namespace varnick::server {

namespace {

// Works on a copy because the caller goes on using its own loc for the next elements: ["body",
// "xs"] with key 2 gives ["body", "xs", 2].
Json with(const Json& loc, const Json& key) {
    Json out = loc;
    out.push_back(key);
    return out;
}

}  // namespace

// Only a to z are raised, and only at the start or after an underscore; a digit uses up the start,
// so "2x" stays "2x".
std::string schema_title(std::string_view name) {
    std::string out;
    bool start = true;
    for (char c : name) {
        if (c == '_') {
            out += ' ';
            start = true;
            continue;
        }
        out += (start && c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        start = false;
    }
    return out;
}

namespace {

// 2^63 is exact as a double while INT64_MAX is not (it would round up to this value), so range
// checks use >= -kTwo63 and a strict < kTwo63.
constexpr double kTwo63 = 9223372036854775808.0;

// Accepts an optional sign and then digits only, so "3.0" and "1e3" give nothing. The magnitude is
// gathered unsigned, which leaves room for that of INT64_MIN, one more than INT64_MAX.
std::optional<int64_t> parse_int_text(std::string_view text) {
    const std::string trimmed = trim(text);
    std::string_view s = trimmed;
    if (s.empty()) return std::nullopt;
    bool neg = false;
    size_t i = 0;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
    }
    // A sign with no digits is not a number; without this test "-" would come out as 0.
    if (i == s.size()) return std::nullopt;
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With v =
        // 1844674407370955161 the digit 5 still fits (it gives UINT64_MAX), while 6 lowers the
        // limit to 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    if (neg) {
        if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
        // The magnitude 2^63 has no positive int64_t to negate, so INT64_MIN is returned directly.
        return v == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
}

// Byte offset -> character offset in valid UTF-8 text.
size_t char_offset(std::string_view text, size_t byte) {
    // Counts the bytes that are not continuation bytes (10xxxxxx): in "é[" the bracket is at byte
    // 2 and character 1. An offset past the end gives the length of the whole text in characters.
    size_t n = 0;
    for (size_t i = 0; i < byte && i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
    return n;
}

// What a scan of the text finds before it is parsed: the byte offset of the
// bracket that goes deeper than MAX_JSON_DEPTH, if any, and the number of
// object members (the colons outside strings).
struct JsonShape {
    std::optional<size_t> too_deep_at;
    size_t members = 0;
};

// Runs in one pass without recursion and does not judge the syntax: malformed text is left for the
// parser to refuse. Brackets and colons within strings do not count, so {"a:[": [1]} has one
// member and depth 2.
JsonShape scan_shape(std::string_view text) {
    JsonShape shape;
    int depth = 0;
    bool in_string = false, escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == ':') {
            ++shape.members;
        } else if (c == '[' || c == '{') {
            // The bracket that opens level 257 is the first one too many; later ones do not move
            // the recorded offset.
            if (++depth > MAX_JSON_DEPTH && !shape.too_deep_at) shape.too_deep_at = i;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return shape;
}

// pos is a character offset and becomes the second element of loc, where other body failures have
// a field name.
Json json_invalid(size_t pos, const std::string& error) {
    return failure("json_invalid", Json::array({"body", pos}), "JSON decode error", Json::object(),
                   Json{{"error", make_utf8(error)}});
}

}  // namespace

// A null ctx leaves the member out, but a null input is written, as null can be the very value
// that failed.
Json failure(std::string_view type, Json loc, std::string_view msg, Json input, Json ctx) {
    Json f = Json::object();
    f["type"] = type;
    f["loc"] = std::move(loc);
    f["msg"] = msg;
    f["input"] = std::move(input);
    if (!ctx.is_null()) f["ctx"] = std::move(ctx);
    return f;
}

// Returns nothing exactly when it has appended at least one failure; a list may append several.
// JSON values are not converted between kinds: "1" is no number and 1 is no boolean here, unlike
// in a query.
std::optional<Json> check_value(const Field& field, const Json& value, const Json& loc, Json& errors) {
    switch (field.type) {
        case FieldType::Text:
            if (value.is_string()) return value;
            errors.push_back(failure("string_type", loc, "Input should be a valid string", value));
            return std::nullopt;
        case FieldType::Boolean:
            if (value.is_boolean()) return value;
            errors.push_back(failure("bool_type", loc, "Input should be a valid boolean", value));
            return std::nullopt;
        case FieldType::Number:
            if (value.is_number()) return value;
            errors.push_back(failure("float_type", loc, "Input should be a valid number", value));
            return std::nullopt;
        case FieldType::Integer:
            // is_number_integer() is true for unsigned values as well, so they are excluded here
            // and get their own range test below.
            if (value.is_number_integer() && !value.is_number_unsigned()) return value;
            if (value.is_number_unsigned()) {
                // Gives the handler a signed value whenever it fits; a larger one falls through to
                // int_range.
                if (value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) return Json(value.get<int64_t>());
            } else if (value.is_number_float()) {
                double d = value.get<double>();
                // 3.5 ends here. Infinity and NaN skip this test, fail the range test below and
                // end as int_range.
                if (std::isfinite(d) && d != std::trunc(d)) {
                    errors.push_back(failure("int_from_float", loc,
                                             "Input should be a valid integer, got a number with a fractional part",
                                             value));
                    return std::nullopt;
                }
                // The range must be tested before the cast, because casting a double that does not
                // fit is undefined behaviour. 3.0 becomes 3; 9223372036854775808.0 is refused.
                if (d >= -kTwo63 && d < kTwo63) return Json(static_cast<int64_t>(d));
            } else {
                errors.push_back(failure("int_type", loc, "Input should be a valid integer", value));
                return std::nullopt;
            }
            errors.push_back(failure("int_range", loc, "Input should be an integer that fits in 64 bits", value));
            return std::nullopt;
        case FieldType::NumberList: {
            if (!value.is_array()) {
                errors.push_back(failure("list_type", loc, "Input should be a valid list", value));
                return std::nullopt;
            }
            bool ok = true;
            // Goes on after a bad element so that each is reported at its own index: [1, "x",
            // null] gives failures at 1 and 2.
            for (size_t i = 0; i < value.size(); ++i) {
                if (!value[i].is_number()) {
                    errors.push_back(failure("float_type", with(loc, i), "Input should be a valid number", value[i]));
                    ok = false;
                }
            }
            if (ok) return value;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Walks the model's fields and not the body's keys, which fixes the order of the result and drops
// unknown keys. Returns null when the body is no object at all.
Json validate_object(const Model& model, const Json& body, Json& errors) {
    if (body.is_null()) {
        errors.push_back(failure("missing", Json::array({"body"}), "Field required", nullptr));
        return nullptr;
    }
    if (!body.is_object()) {
        if (model.open) {
            errors.push_back(failure("dict_type", Json::array({"body"}), "Input should be a valid dictionary", body));
        } else {
            errors.push_back(failure("model_attributes_type", Json::array({"body"}),
                                     "Input should be a valid dictionary or object to extract fields from", body));
        }
        return nullptr;
    }
    // An open model's field list is not looked at, here or in model_schema.
    if (model.open) return body;
    Json out = Json::object();
    for (const Field& f : model.fields) {
        Json loc = Json::array({"body", f.name});
        auto it = body.find(f.name);
        if (it == body.end()) {
            if (f.required) {
                // There is no value to show for an absent field, so the failure's input is the
                // whole body.
                errors.push_back(failure("missing", loc, "Field required", body));
            } else {
                out[f.name] = f.default_value;
            }
        } else if (it->is_null() && f.nullable) {
            // This holds for a required field too: null satisfies it and yields the default. Null
            // for a field that is not nullable goes on to check_value and fails there as a wrong
            // type.
            out[f.name] = f.default_value;
        } else if (auto v = check_value(f, *it, loc, errors)) {
            out[f.name] = std::move(*v);
        }
    }
    return out;
}

Json validate_query(const std::vector<Field>& fields, const std::vector<std::pair<std::string, std::string>>& query,
                    Json& errors) {
    Json out = Json::object();
    for (const Field& f : fields) {
        // Points into query, so nothing is copied; the loop runs to the end without a break, which
        // makes the last of several equal names win.
        const std::string* given = nullptr;
        for (const auto& [k, v] : query)
            if (k == f.name) given = &v;
        Json loc = Json::array({"query", f.name});
        if (!given) {
            if (f.required) {
                errors.push_back(failure("missing", loc, "Field required", nullptr));
            } else {
                out[f.name] = f.default_value;
            }
            continue;
        }
        const std::string& text = *given;
        switch (f.type) {
            case FieldType::Integer:
                if (auto v = parse_int_text(text)) {
                    out[f.name] = *v;
                } else {
                    errors.push_back(failure("int_parsing", loc,
                                             "Input should be a valid integer, unable to parse string as an integer",
                                             text));
                }
                break;
            case FieldType::Number: {
                std::string t = trim(text);
                char* end = nullptr;
                // strtod stops at the first character it cannot use, so the whole text counts as a
                // number only if end reaches the terminator: "1e3" gives 1000, "12px" stops at "p"
                // and fails. It also reads "inf" and "nan", and overflows to infinity on 1e999;
                // isfinite refuses these.
                double d = t.empty() ? 0 : std::strtod(t.c_str(), &end);
                if (!t.empty() && end && *end == '\0' && std::isfinite(d)) {
                    out[f.name] = d;
                } else {
                    errors.push_back(failure("float_parsing", loc,
                                             "Input should be a valid number, unable to parse string as a number",
                                             text));
                }
                break;
            }
            case FieldType::Boolean: {
                std::string t = ascii_lower(trim(text));
                if (t == "true" || t == "1" || t == "yes" || t == "on") {
                    out[f.name] = true;
                } else if (t == "false" || t == "0" || t == "no" || t == "off") {
                    out[f.name] = false;
                } else {
                    errors.push_back(failure("bool_parsing", loc,
                                             "Input should be a valid boolean, unable to interpret input", text));
                }
                break;
            }
            default:
                // Text is not trimmed, and an empty value counts as given, so it does not fall
                // back to the default.
                out[f.name] = text;
                break;
        }
    }
    return out;
}

// "application/problem+json; charset=utf-8" passes, "text/json" does not. With no ';' find gives
// npos and substr keeps the whole value.
bool is_json_content_type(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    std::string t = ascii_lower(trim(content_type->substr(0, content_type->find(';'))));
    size_t slash = t.find('/');
    if (slash == std::string::npos || t.substr(0, slash) != "application") return false;
    std::string sub = t.substr(slash + 1);
    // The size test demands something before the suffix, so a bare "+json" is refused.
    return sub == "json" || (sub.size() > 5 && sub.compare(sub.size() - 5, 5, "+json") == 0);
}

// The order of the gates matters: each one relies on those before it, and the first that refuses
// decides the kind.
BodyCheck check_body(const Model& model, std::optional<std::string_view> content_type, std::string_view bytes) {
    BodyCheck r;
    if (bytes.empty()) {
        // Passing null makes an empty body fail just as a literal null does, with "missing", for
        // open models as well.
        validate_object(model, nullptr, r.errors);
        r.kind = BodyCheck::Invalid;
        return r;
    }
    if (!is_json_content_type(content_type)) {
        // not read as JSON: the model sees the text itself
        validate_object(model, Json(make_utf8(bytes)), r.errors);
        r.kind = BodyCheck::Invalid;
        return r;
    }
    // make_utf8 leaves valid text as it is, so any difference means the bytes were not UTF-8. The
    // character offsets computed below depend on this.
    if (make_utf8(bytes) != bytes) {
        r.kind = BodyCheck::Unreadable;
        return r;
    }
    JsonShape shape = scan_shape(bytes);
    if (shape.too_deep_at) {
        r.kind = BodyCheck::BadJson;
        r.errors.push_back(json_invalid(char_offset(bytes, *shape.too_deep_at),
                                        "nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels"));
        return r;
    }
    // an ordered object inserts a member in linear time: a body of very many
    // members would take seconds to build
    if (shape.members > MAX_JSON_MEMBERS) {
        r.kind = BodyCheck::TooManyMembers;
        return r;
    }
    Json parsed;
    try {
        parsed = Json::parse(bytes.begin(), bytes.end());
    } catch (const Json::parse_error& e) {
        // The library's messages begin with a bracketed identifier such as
        // "[json.exception.parse_error.101] "; only what follows it is sent to the client.
        std::string what = e.what();
        size_t close = what.find("] ");
        if (close != std::string::npos) what = what.substr(close + 2);
        r.kind = BodyCheck::BadJson;
        // The library counts bytes from 1, so byte 5 is offset 4; the test for 0 keeps the
        // subtraction from wrapping.
        r.errors.push_back(json_invalid(char_offset(bytes, e.byte > 0 ? e.byte - 1 : 0), what));
        return r;
    } catch (const Json::exception& e) {
        // such as a number too large for a double
        std::string what = e.what();
        size_t close = what.find("] ");
        if (close != std::string::npos) what = what.substr(close + 2);
        r.kind = BodyCheck::BadJson;
        // These exceptions carry no position, so the failure points at the start of the body.
        r.errors.push_back(json_invalid(0, what));
        return r;
    }
    // The value is stored even when fields have failed, so it may lack them; use it only when the
    // kind is Valid.
    r.value = validate_object(model, parsed, r.errors);
    r.kind = r.errors.empty() ? BodyCheck::Valid : BodyCheck::Invalid;
    return r;
}

Json field_schema(const Field& field) {
    Json base;
    switch (field.type) {
        case FieldType::Text: base = {{"type", "string"}}; break;
        case FieldType::Number: base = {{"type", "number"}}; break;
        case FieldType::Integer: base = {{"type", "integer"}}; break;
        case FieldType::Boolean: base = {{"type", "boolean"}}; break;
        case FieldType::NumberList: base = {{"type", "array"}, {"items", {{"type", "number"}}}}; break;
    }
    Json s = Json::object();
    if (field.nullable) {
        // Only the type goes inside anyOf; title and default stay beside it, at the same level as
        // for a plain field.
        s["anyOf"] = Json::array({base, {{"type", "null"}}});
    } else {
        s = base;
    }
    s["title"] = schema_title(field.name);
    // Written even when the default is null, which tells an optional field from a required one.
    if (!field.required) s["default"] = field.default_value;
    return s;
}

Json model_schema(const Model& model) {
    Json s = Json::object();
    if (model.open) {
        s["type"] = "object";
        s["additionalProperties"] = true;
        s["title"] = model.name;
        return s;
    }
    Json props = Json::object(), required = Json::array();
    for (const Field& f : model.fields) {
        props[f.name] = field_schema(f);
        if (f.required) required.push_back(f.name);
    }
    s["properties"] = props;
    s["type"] = "object";
    // The list is left out altogether when no field is required.
    if (!required.empty()) s["required"] = required;
    s["title"] = model.name;
    return s;
}

}  // namespace varnick::server
