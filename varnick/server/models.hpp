#pragma once
// Request models: small declarative descriptions of a JSON body or of query
// parameters, and their validation into the 422 failure list the API answers.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnick/json.hpp"

namespace varnick::server {

// JSON kinds a field accepts. Text: a JSON string; Number: any JSON number;
// Integer: a JSON integer (a whole number written with a fraction part counts);
// Boolean: true or false; NumberList: an array of numbers of any length.
// In a query, Text takes the value as it is and Integer must spell an integer.
enum class FieldType { Text, Number, Integer, Boolean, NumberList };

struct Field {
    std::string name = {};
    FieldType type = FieldType::Text;
    bool required = false;
    bool nullable = false;        // JSON null accepted; it means the same as absent
    Json default_value = nullptr; // the value of an absent field that is not required
};

// A JSON object sent as the whole request body. Keys the model does not list
// are dropped. An open model takes any JSON object as it is.
struct Model {
    std::string name = {};
    std::vector<Field> fields = {};
    bool open = false;
};

// One element of a 422 "detail": {"type", "loc", "msg", "input"[, "ctx"]}.
Json failure(std::string_view type, Json loc, std::string_view msg, Json input, Json ctx = nullptr);

// Checks one present value against a field; on success gives the value the
// handler sees (an integer written as 3.0 becomes 3), else appends the
// failures at `loc` (a JSON array) to `errors`.
std::optional<Json> check_value(const Field& field, const Json& value, const Json& loc, Json& errors);

// Validates a body object. Every declared field appears in the result in
// declaration order (its default when absent or null-and-nullable); failures
// are appended to `errors` at ["body", field, index...]. A value that is not an
// object fails at ["body"] (a JSON null counts as a missing body).
Json validate_object(const Model& model, const Json& body, Json& errors);

// Validates query parameters (decoded name and value pairs; when a name is
// given twice the last value counts). Failures are appended at ["query", name].
Json validate_query(const std::vector<Field>& fields, const std::vector<std::pair<std::string, std::string>>& query,
                    Json& errors);

// True for a Content-Type that names "application/json" or an "application"
// subtype ending in "+json" (parameters such as charset ignored).
bool is_json_content_type(std::optional<std::string_view> content_type);

// Deepest nesting of arrays and objects that a body may have.
inline constexpr int MAX_JSON_DEPTH = 256;
// Most members (key and value pairs, of all objects together) that a body may have.
inline constexpr size_t MAX_JSON_MEMBERS = 2000;

// The body of a route with a model, read and validated.
struct BodyCheck {
    enum Kind {
        Valid,       // `value` is the validated body
        Invalid,     // `errors` holds the failures (listed with the query's)
        BadJson,     // `errors` holds the one "json_invalid" failure
        Unreadable,  // not UTF-8: 400 "There was an error parsing the body"
        TooManyMembers,  // more than MAX_JSON_MEMBERS: 400, refused before it is parsed
    };
    Kind kind = Valid;
    Json value;
    Json errors = Json::array();
};
BodyCheck check_body(const Model& model, std::optional<std::string_view> content_type, std::string_view bytes);

// Title of a field in the API description: "max_clips" -> "Max Clips".
std::string schema_title(std::string_view name);

// Schema of a field or model in the API description.
Json field_schema(const Field& field);
Json model_schema(const Model& model);

}  // namespace varnick::server
