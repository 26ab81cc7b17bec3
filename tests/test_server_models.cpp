// Request models: the body and query validation and its 422 failure shapes.
#include <gtest/gtest.h>

#include "varnick/server/models.hpp"

using namespace varnick;
using namespace varnick::server;

namespace {

// Checks how request bodies and query strings are turned into Json values or lists of failures,
// and how a model is described as a schema. The constants up here are the models that check_body
// and model_schema are given, while the query test builds its own field lists. Two of the tests
// run tables, where a row pairs an input with the exact value or failures expected, and fail
// builds the failures. Bodies that cannot be read have a test of their own, since they end in
// other BodyCheck kinds than a body that parses but breaks its model. The tests share nothing but
// these constants, so they can run in any order.
const Model ChannelIn{"ChannelIn", {{.name = "url", .type = FieldType::Text, .required = true}}};
// The declaration order matters: both the filled-in value and the list of failures are expected in
// this order, not in the order the request sent. A nullable field that is left out becomes null.
// start and transcribe have a default but are not nullable, so leaving start out gives 0, while
// sending it as null is a float_type failure.
const Model ScanIn{"ScanIn",
                   {{.name = "url", .type = FieldType::Text, .nullable = true},
                    {.name = "path", .type = FieldType::Text, .nullable = true},
                    {.name = "start", .type = FieldType::Number, .default_value = 0},
                    {.name = "end", .type = FieldType::Number, .nullable = true},
                    {.name = "transcribe", .type = FieldType::Boolean, .default_value = true},
                    {.name = "max_clips", .type = FieldType::Integer, .nullable = true}}};
// save_preset is the one field here that refuses null; left out, it becomes false.
const Model ClipEdit{"ClipEdit",
                     {{.name = "start", .type = FieldType::Number, .nullable = true},
                      {.name = "crop_box", .type = FieldType::NumberList, .nullable = true},
                      {.name = "title", .type = FieldType::Text, .nullable = true},
                      {.name = "favorite", .type = FieldType::Boolean, .nullable = true},
                      {.name = "save_preset", .type = FieldType::Boolean, .default_value = false}}};
// With open set and no fields listed, the keys of the body come through unchanged, even nested
// ones. A body that is not an object fails with dict_type here, where a model with fields reports
// model_attributes_type.
const Model AnyObject{.name = "Settings", .open = true};

const char* const JSON = "application/json";

// The loc argument relies on how Json reads braces: {"body", "url"} becomes an array because its
// elements are not key and value pairs. The one-element locations are spelled
// Json::array({"body"}) at the calls to leave no doubt.
Json fail(const char* type, Json loc, const char* msg, Json input) {
    return Json{{"type", type}, {"loc", loc}, {"msg", msg}, {"input", input}};
}

}  // namespace

TEST(ServerModels, BodiesAgainstTheirModels) {
    struct Case {
        const Model* model;
        // nullopt stands for a request without a content type, which is different from one that
        // names a type other than JSON.
        std::optional<std::string> type;
        std::string body;
        BodyCheck::Kind kind;
        Json expected;  // the value (Valid) or the failures (Invalid)
    };
    // For a missing field the input is the object that lacked it, here the empty body. When the
    // whole body is missing, the input is null instead.
    const Json missing_url = fail("missing", {"body", "url"}, "Field required", Json::object());
    // The first rows fix which content types count as JSON: case and parameters such as charset
    // are ignored, and a +json suffix is accepted. Under another type the body is not parsed, so
    // its raw text comes back as the input. For integers, 3.0 is taken as 3, 2.5 fails with
    // int_from_float, and 1e300 and 18446744073709551615 (2^64 - 1) fail with int_range because a
    // signed 64-bit integer ends at 2^63 - 1.
    const Case cases[] = {
        {&ChannelIn, JSON, R"({"url":"https://twitch.tv/x"})", BodyCheck::Valid, {{"url", "https://twitch.tv/x"}}},
        {&ChannelIn, JSON, R"({"url":"x","extra":[1,2]})", BodyCheck::Valid, {{"url", "x"}}},  // unknown key dropped
        {&ChannelIn, "Application/JSON; charset=utf-8", R"({"url":"x"})", BodyCheck::Valid, {{"url", "x"}}},
        {&ChannelIn, "application/vnd.api+json", R"({"url":"x"})", BodyCheck::Valid, {{"url", "x"}}},
        {&ChannelIn, JSON, "{}", BodyCheck::Invalid, Json::array({missing_url})},
        {&ChannelIn, JSON, R"({"url":null})", BodyCheck::Invalid,
         Json::array({fail("string_type", {"body", "url"}, "Input should be a valid string", nullptr)})},
        {&ChannelIn, JSON, R"({"url":5})", BodyCheck::Invalid,
         Json::array({fail("string_type", {"body", "url"}, "Input should be a valid string", 5)})},
        // no body, JSON null, a body of another type or without a type: located at ["body"]
        {&ChannelIn, JSON, "", BodyCheck::Invalid,
         Json::array({fail("missing", Json::array({"body"}), "Field required", nullptr)})},
        {&ChannelIn, std::nullopt, "", BodyCheck::Invalid,
         Json::array({fail("missing", Json::array({"body"}), "Field required", nullptr)})},
        {&ChannelIn, JSON, "null", BodyCheck::Invalid,
         Json::array({fail("missing", Json::array({"body"}), "Field required", nullptr)})},
        {&ChannelIn, "text/plain", R"({"url":"x"})", BodyCheck::Invalid,
         Json::array({fail("model_attributes_type", Json::array({"body"}),
                           "Input should be a valid dictionary or object to extract fields from", R"({"url":"x"})")})},
        {&ChannelIn, std::nullopt, R"({"url":"x"})", BodyCheck::Invalid,
         Json::array({fail("model_attributes_type", Json::array({"body"}),
                           "Input should be a valid dictionary or object to extract fields from", R"({"url":"x"})")})},
        {&ChannelIn, "applicationXjson", R"({"url":"x"})", BodyCheck::Invalid,
         Json::array({fail("model_attributes_type", Json::array({"body"}),
                           "Input should be a valid dictionary or object to extract fields from", R"({"url":"x"})")})},
        {&ChannelIn, JSON, "[1]", BodyCheck::Invalid,
         Json::array({fail("model_attributes_type", Json::array({"body"}),
                           "Input should be a valid dictionary or object to extract fields from", {1})})},
        // defaults, in the model's order
        {&ScanIn, JSON, "{}", BodyCheck::Valid,
         Json{{"url", nullptr}, {"path", nullptr}, {"start", 0}, {"end", nullptr}, {"transcribe", true},
              {"max_clips", nullptr}}},
        {&ScanIn, JSON, R"({"max_clips":3.0,"end":12.5,"url":null})", BodyCheck::Valid,
         Json{{"url", nullptr}, {"path", nullptr}, {"start", 0}, {"end", 12.5}, {"transcribe", true},
              {"max_clips", 3}}},
        {&ScanIn, JSON, R"({"start":null})", BodyCheck::Invalid,
         Json::array({fail("float_type", {"body", "start"}, "Input should be a valid number", nullptr)})},
        // every failure of the request, in field order
        {&ScanIn, JSON, R"({"max_clips":2.5,"transcribe":"true","url":1,"start":"0"})", BodyCheck::Invalid,
         Json::array({fail("string_type", {"body", "url"}, "Input should be a valid string", 1),
                      fail("float_type", {"body", "start"}, "Input should be a valid number", "0"),
                      fail("bool_type", {"body", "transcribe"}, "Input should be a valid boolean", "true"),
                      fail("int_from_float", {"body", "max_clips"},
                           "Input should be a valid integer, got a number with a fractional part", 2.5)})},
        {&ScanIn, JSON, R"({"max_clips":"3"})", BodyCheck::Invalid,
         Json::array({fail("int_type", {"body", "max_clips"}, "Input should be a valid integer", "3")})},
        {&ScanIn, JSON, R"({"max_clips":1e300})", BodyCheck::Invalid,
         Json::array({fail("int_range", {"body", "max_clips"}, "Input should be an integer that fits in 64 bits",
                           1e300)})},
        {&ScanIn, JSON, R"({"max_clips":18446744073709551615})", BodyCheck::Invalid,
         Json::array({fail("int_range", {"body", "max_clips"}, "Input should be an integer that fits in 64 bits",
                           18446744073709551615ull)})},
        {&ScanIn, JSON, R"({"start":true})", BodyCheck::Invalid,
         Json::array({fail("float_type", {"body", "start"}, "Input should be a valid number", true)})},
        {&ClipEdit, JSON, "{}", BodyCheck::Valid,
         Json{{"start", nullptr}, {"crop_box", nullptr}, {"title", nullptr}, {"favorite", nullptr},
              {"save_preset", false}}},
        {&ClipEdit, JSON, R"({"crop_box":[0.1,2]})", BodyCheck::Valid,  // kinds only: any length passes here
         Json{{"start", nullptr}, {"crop_box", {0.1, 2}}, {"title", nullptr}, {"favorite", nullptr},
              {"save_preset", false}}},
        {&ClipEdit, JSON, R"({"crop_box":[1,"a",null]})", BodyCheck::Invalid,
         Json::array({fail("float_type", {"body", "crop_box", 1}, "Input should be a valid number", "a"),
                      fail("float_type", {"body", "crop_box", 2}, "Input should be a valid number", nullptr)})},
        {&ClipEdit, JSON, R"({"crop_box":"0,0,1,1","save_preset":null})", BodyCheck::Invalid,
         Json::array({fail("list_type", {"body", "crop_box"}, "Input should be a valid list", "0,0,1,1"),
                      fail("bool_type", {"body", "save_preset"}, "Input should be a valid boolean", nullptr)})},
        {&AnyObject, JSON, R"({"min_gap":"30","channels":[],"x":{"y":1}})", BodyCheck::Valid,
         Json{{"min_gap", "30"}, {"channels", Json::array()}, {"x", {{"y", 1}}}}},
        {&AnyObject, JSON, "[1]", BodyCheck::Invalid,
         Json::array({fail("dict_type", Json::array({"body"}), "Input should be a valid dictionary", {1})})},
    };
    for (const auto& c : cases) {
        BodyCheck r = check_body(*c.model, c.type, c.body);
        // A wrong kind ends the whole test here, as comparing the value or errors would then say
        // little; the errors are printed to show why a body was refused.
        ASSERT_EQ(r.kind, c.kind) << c.model->name << " " << c.body << " " << r.errors.dump();
        if (c.kind == BodyCheck::Valid) {
            // Json compares numbers by value, so 3 and 3.0 are equal at this point. The text
            // comparison below is what shows that max_clips 3.0 was really turned into an integer.
            EXPECT_EQ(r.value, c.expected) << c.body;
            EXPECT_EQ(r.value.dump(), c.expected.dump()) << c.body;  // key order too
        } else {
            EXPECT_EQ(r.errors, c.expected) << c.body;
        }
    }
}

TEST(ServerModels, BodiesThatCannotBeRead) {
    // not valid JSON: one failure at the character where the parser stopped
    struct Case {
        std::string body;
        // Counted from 0; input that ends too early is reported at its length, as with "[1,2" at
        // 4.
        size_t pos;
    };
    const Case bad_json[] = {
        {"{bad", 1}, {"   ", 3}, {"[1,2", 4}, {"{\"url\":\"x\",}", 11}, {"\"\\ud800\"", 7},
        {"{\"t\":\"\xC3\xA9\xC3\xA9\" x}", 10},  // characters, not bytes
    };
    for (const auto& c : bad_json) {
        BodyCheck r = check_body(ChannelIn, "application/json", c.body);
        ASSERT_EQ(r.kind, BodyCheck::BadJson) << c.body;
        // Must hold before the element is read below, hence an assertion that stops the test.
        ASSERT_EQ(r.errors.size(), 1u);
        const Json& e = r.errors[0];
        EXPECT_EQ(e["type"], "json_invalid");
        EXPECT_EQ(e["loc"], Json::array({"body", c.pos})) << c.body;
        EXPECT_EQ(e["msg"], "JSON decode error");
        EXPECT_EQ(e["input"], Json::object());
        // The wording is left open, so a change in the parser's message does not break the test.
        EXPECT_FALSE(e["ctx"]["error"].get<std::string>().empty());
        // dump throws on a string that is not valid UTF-8, so a message that cut a character in
        // half would fail here.
        EXPECT_NO_THROW(e.dump()) << c.body;  // the parser's message is valid UTF-8
    }
    // a number beyond a double, and nesting deeper than the limit, are refused the same way
    EXPECT_EQ(check_body(ChannelIn, "application/json", R"({"url":1e999})").kind, BodyCheck::BadJson);
    // The brackets are balanced, so the depth is the one thing wrong with this text.
    std::string deep = "{\"url\":" + std::string(MAX_JSON_DEPTH + 5, '[') + std::string(MAX_JSON_DEPTH + 5, ']') + "}";
    BodyCheck r = check_body(ChannelIn, "application/json", deep);
    ASSERT_EQ(r.kind, BodyCheck::BadJson);
    // {"url": takes characters 0 to 6, so the first bracket is at 7 and bracket number
    // MAX_JSON_DEPTH is at 7 + MAX_JSON_DEPTH - 1. That is the one refused, since the outer object
    // already uses up one level.
    EXPECT_EQ(r.errors[0]["loc"], Json::array({"body", 7 + MAX_JSON_DEPTH - 1}));
    // This makes 101 levels with the outer object, so the limit has to stay at 101 or more for
    // this check to hold.
    std::string fine = "{\"url\":" + std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_EQ(check_body(ChannelIn, "application/json", fine).kind, BodyCheck::Invalid);  // a list, not text
    // more members than the limit, in one object or over several: refused before parsing; a colon
    // inside a text is no member
    auto members = [](size_t n, bool nested) {
        // The url text holds two colons, so a count that took colons inside texts for members
        // would already refuse the body that sits exactly at the limit.
        std::string s = "{\"url\":\"a:b:c\"";
        // Starts at 1 because url is the first member. Flat, the result has n members; nested,
        // every further key brings an inner x as well, which makes 2n - 1.
        for (size_t i = 1; i < n; ++i) s += (nested ? ",\"o" : ",\"k") + std::to_string(i) + (nested ? "\":{\"x\":1}" : "\":1");
        return s + "}";
    };
    // The limit itself is still allowed. Keys the model does not know count towards it, although
    // they are dropped from the value.
    EXPECT_EQ(check_body(ChannelIn, "application/json", members(MAX_JSON_MEMBERS, false)).kind, BodyCheck::Valid);
    EXPECT_EQ(check_body(ChannelIn, "application/json", members(MAX_JSON_MEMBERS + 1, false)).kind,
              BodyCheck::TooManyMembers);
    // With n = MAX_JSON_MEMBERS / 2 + 1 the total is MAX_JSON_MEMBERS + 1 for an even limit,
    // though the outer object alone stays far below it. An odd limit would give exactly the limit
    // and no refusal.
    EXPECT_EQ(check_body(ChannelIn, "application/json", members(MAX_JSON_MEMBERS / 2 + 1, true)).kind,
              BodyCheck::TooManyMembers);
    // This tells something as long as the limit is at most 5000, since the text has 5000 colons
    // besides the real one.
    EXPECT_EQ(check_body(ChannelIn, "application/json", "{\"url\":\"" + std::string(5000, ':') + "\"}").kind,
              BodyCheck::Valid);
    // bytes that are not UTF-8: 400, not a JSON failure
    EXPECT_EQ(check_body(ChannelIn, "application/json", "{\"url\":\"\xFF\"}").kind, BodyCheck::Unreadable);
    // A lone bad byte is not valid JSON either, so this shows that the encoding is judged first.
    EXPECT_EQ(check_body(ChannelIn, "application/json", "\xFF").kind, BodyCheck::Unreadable);
}

TEST(ServerModels, QueryParameters) {
    const std::vector<Field> window = {{.name = "hit", .type = FieldType::Integer, .default_value = 2}};
    const std::vector<Field> search = {{.name = "q", .type = FieldType::Text, .required = true}};
    using Q = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const std::vector<Field>* fields;
        // A list of pairs rather than a map, so that a repeated name and its order survive.
        Q query;
        // An empty object whenever a parameter fails, with no defaults filled in.
        Json value;
        Json errors;
    };
    // Query values arrive as text, so the rules differ from those for bodies: spaces around a
    // number are accepted, but "2.0" is refused where a body may send 3.0. A number too large for
    // 64 bits gives int_parsing here, not int_range. An empty q satisfies required, as the name is
    // present; a missing one has null as its input.
    const Case cases[] = {
        {&window, {}, {{"hit", 2}}, Json::array()},
        {&window, {{"hit", "13"}}, {{"hit", 13}}, Json::array()},
        {&window, {{"hit", " -3 "}}, {{"hit", -3}}, Json::array()},
        {&window, {{"hit", "1"}, {"hit", "3"}}, {{"hit", 3}}, Json::array()},  // the last one counts
        {&window, {{"other", "x"}}, {{"hit", 2}}, Json::array()},
        {&window, {{"hit", "abc"}}, Json::object(),
         Json::array({fail("int_parsing", {"query", "hit"},
                           "Input should be a valid integer, unable to parse string as an integer", "abc")})},
        {&window, {{"hit", "2.0"}}, Json::object(),
         Json::array({fail("int_parsing", {"query", "hit"},
                           "Input should be a valid integer, unable to parse string as an integer", "2.0")})},
        {&window, {{"hit", "99999999999999999999"}}, Json::object(),
         Json::array({fail("int_parsing", {"query", "hit"},
                           "Input should be a valid integer, unable to parse string as an integer",
                           "99999999999999999999")})},
        {&search, {{"q", "what a play"}}, {{"q", "what a play"}}, Json::array()},
        {&search, {{"q", ""}}, {{"q", ""}}, Json::array()},
        {&search, {}, Json::object(), Json::array({fail("missing", {"query", "q"}, "Field required", nullptr)})},
    };
    for (const auto& c : cases) {
        // Made anew for every case, because validate_query reports through this argument and
        // failures would otherwise carry over.
        Json errors = Json::array();
        Json v = validate_query(*c.fields, c.query, errors);
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(v, c.value);
    }
}

TEST(ServerModels, SchemasForTheApiDescription) {
    Json s = model_schema(ScanIn);
    EXPECT_EQ(s["title"], "ScanIn");
    EXPECT_EQ(s["type"], "object");
    // The key is left out altogether when no field is required. It is tested with contains because
    // indexing a non-const Json would insert the key.
    EXPECT_FALSE(s.contains("required"));
    // A nullable field becomes a choice between its type and null, with null as the default, and
    // its title is made from the name: max_clips gives Max Clips.
    EXPECT_EQ(s["properties"]["max_clips"],
              Json({{"anyOf", {{{"type", "integer"}}, {{"type", "null"}}}}, {"title", "Max Clips"}, {"default", nullptr}}));
    // Without nullable the type stands directly in the property, with no anyOf.
    EXPECT_EQ(s["properties"]["start"], Json({{"type", "number"}, {"title", "Start"}, {"default", 0}}));
    EXPECT_EQ(model_schema(ChannelIn)["required"], Json::array({"url"}));
    EXPECT_EQ(model_schema(AnyObject)["additionalProperties"], true);
}
