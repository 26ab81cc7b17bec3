/*
 * Pins down how JSON is written, parsed and read with fallbacks. The writing tests compare exact
 * text and then parse it back, so both the format and the value are fixed. The parsing tests
 * separate input that is repaired, such as lone surrogates and bad bytes, from input that is
 * refused. The reading tests cover conversions, where a value of the wrong kind or out of range
 * yields the caller's fallback instead of an error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "tests/support/test_support.hpp"
#include "varnick/json.hpp"

using namespace varnick;
using namespace varnick::test;
namespace fs = std::filesystem;

namespace {

// Compares representations because == treats 0.0 and -0.0 as equal and would miss a lost sign.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(DumpJson, RealNumbersInTheShortestFormThatReadsBack) {
    struct Case { double v; const char* text; };
    // Fixed notation holds for decimal exponents from -4 to 14: 0.0001 stays as it is, while
    // 0.00001 becomes 1e-05 and 1e15 becomes 1e+15. Exponents carry a sign and at least two
    // digits. A whole number in fixed form keeps ".0", so that it reads back as a real and not as
    // an integer.
    const Case cases[] = {
        {0.1, "0.1"},
        {0.30000000000000004, "0.30000000000000004"},
        {1e23, "1e+23"},
        {3.0, "3.0"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e-7, "1e-07"},
        {1e-5, "1e-05"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {123456789012345680000.0, "1.2345678901234568e+20"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-1.5e-300, "-1.5e-300"},
        {1e100, "1e+100"},
        {100000000000000.0, "100000000000000.0"},  // whole numbers stay fixed up to 15 digits
        {123456789012345.6, "123456789012345.6"},
        {1e15, "1e+15"},
        {9007199254740992.0, "9.007199254740992e+15"},
        {1700000000.25, "1700000000.25"},
    };
    for (const auto& c : cases) {
        std::string text = dump_json(Json(c.v));
        EXPECT_EQ(text, c.text) << c.text;
        EXPECT_TRUE(same_bits(Json::parse(text).get<double>(), c.v)) << c.text;
        // A second, independent reader guards against an error that the library's writer and
        // parser might share.
        EXPECT_TRUE(same_bits(std::strtod(text.c_str(), nullptr), c.v)) << c.text;
    }
    // Inside records, in both modes.
    Json rec{{"x", 1e23}, {"list", {0.1, 3.0}}};
    // "x" stays ahead of "list", so members keep insertion order rather than being sorted.
    EXPECT_EQ(dump_json(rec, true), "{\n  \"x\": 1e+23,\n  \"list\": [\n    0.1,\n    3.0\n  ]\n}");
}

TEST(DumpJson, EverythingButRealsIsWrittenAsTheLibraryWritesIt) {
    // Holds no reals, since their text may differ from the library's. The integers include the
    // limits of the signed and unsigned 64-bit types, which would lose digits if they passed
    // through a double.
    Json doc = Json::parse(R"({
        "ints": [0, -1, 18446744073709551615, -9223372036854775808, 9223372036854775807],
        "flags": [true, false, null],
        "text": "caf\u00e9 \ud83c\udf89 \"q\" \\ / \n\t\u0001\u007f",
        "caf\u00e9": {"z": 1, "a": {"": [], "b": {}}, "m": [[], [{}], [[1]]]},
        "": "",
        "order": {"b": 2, "a": 1, "c": 3}
    })");
    for (bool ascii : {false, true}) {
        EXPECT_EQ(dump_json(doc, ascii), doc.dump(2, ' ', ascii, Json::error_handler_t::strict)) << ascii;
    }
    EXPECT_EQ(dump_json(Json::object()), "{}");
    EXPECT_EQ(dump_json(Json::array()), "[]");
    EXPECT_EQ(dump_json(Json("x")), "\"x\"");
    EXPECT_EQ(dump_json(Json(nullptr)), "null");
}

TEST(WriteJson, NumbersJsonCannotHoldAreRefusedBeforeTheFileIsTouched) {
    TempDir t;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { Json value; const char* message; };
    // The place is given as a JSON Pointer: array positions count from zero, so the second number
    // of the second box is /boxes/1/1. Inside a key "~" is written ~0 and "/" is written ~1, which
    // turns "a/b" then "c~" into /a~1b/c~0. A bad value at the root has no path to name.
    const Case cases[] = {
        {Json(nan), "cannot write JSON: the value is NaN, which JSON cannot hold"},
        {Json(inf), "cannot write JSON: the value is infinity, which JSON cannot hold"},
        {Json{{"score", -inf}}, "cannot write JSON: the value at \"/score\" is -infinity, which JSON cannot hold"},
        {Json{{"id", "x"}, {"boxes", {Json::array({0.1, 0.2}), Json::array({0.3, nan})}}},
         "cannot write JSON: the value at \"/boxes/1/1\" is NaN, which JSON cannot hold"},
        {Json{{"a/b", {{"c~", inf}}}},
         "cannot write JSON: the value at \"/a~1b/c~0\" is infinity, which JSON cannot hold"},
    };
    // Existing content makes a truncated or replaced file visible after the refused write.
    write_text(t / "meta.json", "old");
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { write_json(t / "meta.json", c.value); }), c.message);
        EXPECT_EQ(error_of([&] { (void)dump_json(c.value, true); }), c.message);
        EXPECT_EQ(read_text(t / "meta.json"), "old");
        EXPECT_FALSE(fs::exists(t / "meta.json.tmp"));
    }
}

TEST(ParseJson, LoneSurrogateEscapesReadAsReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case { const char* json; std::string text; };
    const Case cases[] = {
        {R"("a\ud800b")", "a" + fffd + "b"},                       // lone high
        {R"("a\udc00b")", "a" + fffd + "b"},                       // lone low
        {R"("\uD800")", fffd},                                     // upper-case digits, at the end
        {R"("\ud83c\udf89")", "\xF0\x9F\x8E\x89"},                 // a pair still decodes
        {R"("\ud800\ud83c\udf89")", fffd + "\xF0\x9F\x8E\x89"},    // high, then a pair
        {R"("\udc00\ud800")", fffd + fffd},                        // the wrong way round
        {R"("\ud800\u0041")", fffd + "A"},
        {R"("\ud800\n")", fffd + "\n"},
        {R"("\\ud800")", "\\ud800"},                               // an escaped backslash, then plain text
        {R"("\"\ud800")", "\"" + fffd},
        {"\"caf\xC3\xA9 \xFF\"", "caf\xC3\xA9 " + fffd},           // raw bytes as make_utf8 treats them
        {"\"\xED\xA0\x80\"", fffd + fffd + fffd},                  // an encoded surrogate
    };
    for (const auto& c : cases) {
        Json v = parse_json(c.json);
        // Stops here on a wrong kind, because get<std::string> would throw on it.
        ASSERT_TRUE(v.is_string()) << c.json;
        EXPECT_EQ(v.get<std::string>(), c.text) << c.json;
    }
    // Keys and nested values too; everything else in the record stays.
    Json rec = parse_json(R"({"k\udfff": [1, {"t": "\ud801x"}], "n": 2.5})");
    EXPECT_EQ(rec, Json({{"k" + fffd, {1, {{"t", fffd + "x"}}}}, {"n", 2.5}}));
}

TEST(ParseJson, WhatIsNotOneJsonValueIsStillRefused) {
    // Repairing surrogates must not make the parser lenient: an escape with three hex digits, or
    // one standing outside a string, is still an error. 1e400 is refused because it overflows a
    // double.
    for (const char* bad : {"", "{", "{\"a\": 1} x", "\xEF\xBB\xBF{}", "{\"a\": \"\\ud80\"}", "{\"a\": \"\\x\"}",
                            "[1e400]", "{\"a\": 'b'}", "\\ud800", "[\"a\"] \\ud800"}) {
        EXPECT_THROW(parse_json(bad), std::runtime_error) << bad;
    }
    // The byte-order mark is invisible in most editors, so the message has to name it.
    EXPECT_NE(error_of([] { parse_json("\xEF\xBB\xBF{}"); }).find("byte-order mark"), std::string::npos);
    EXPECT_EQ(parse_json(" [1, \"x\", null] \n"), Json({1, "x", nullptr}));
}

TEST(JsonValue, TypedReadingWithAFallback) {
    Json rec = Json::parse(R"({"int": 12, "neg": -3, "real": 12.9, "negreal": -2.5, "whole": 4.0, "big": 1e300,
                               "huge": 18446744073709551615, "flag": true, "text": "x", "none": null,
                               "list": [1], "nan_text": "NaN"})");
    // integers
    EXPECT_EQ(json_value(rec, "int", 7LL), 12);
    EXPECT_EQ(json_value(rec, "neg", 7LL), -3);
    // Reals are cut toward zero, not rounded or floored: 12.9 gives 12 and -2.5 gives -2.
    EXPECT_EQ(json_value(rec, "real", 7LL), 12);
    EXPECT_EQ(json_value(rec, "negreal", 7LL), -2);
    EXPECT_EQ(json_value(rec, "whole", 7), 4);
    for (const char* key : {"big", "flag", "text", "none", "list", "nan_text", "missing"})
        EXPECT_EQ(json_value(rec, key, 7LL), 7) << key;
    EXPECT_EQ(json_value(rec, "huge", 7LL), 7);            // does not fit a long long
    EXPECT_EQ(json_value(rec, "huge", 7ULL), 18446744073709551615ULL);
    EXPECT_EQ(json_value(rec, "neg", 7U), 7U);             // negative for an unsigned type
    // 3000000000 is above the largest 32-bit int, 2147483647, so the fallback comes back instead
    // of a wrapped number.
    EXPECT_EQ(json_value(Json{{"v", 3000000000LL}}, "v", 7), 7);
    // The largest long long is 2^63 - 1, which as a double rounds up to 2^63. A range check
    // written as "not greater than the maximum" would therefore let this value through.
    EXPECT_EQ(json_value(Json{{"v", 9223372036854775808.0}}, "v", 7LL), 7);  // 2^63
    // -2^63 is exactly the minimum and has to be accepted.
    EXPECT_EQ(json_value(Json{{"v", -9223372036854775808.0}}, "v", 7LL), std::numeric_limits<long long>::min());
    // reals
    EXPECT_DOUBLE_EQ(json_value(rec, "int", 0.5), 12.0);
    EXPECT_DOUBLE_EQ(json_value(rec, "real", 0.5), 12.9);
    EXPECT_DOUBLE_EQ(json_value(rec, "huge", 0.5), 18446744073709551615.0);
    for (const char* key : {"flag", "text", "none", "list", "missing"}) EXPECT_EQ(json_value(rec, key, 0.5), 0.5) << key;
    // booleans and text: only their own kind
    EXPECT_TRUE(json_value(rec, "flag", false));
    // 12 is not taken as true; a number yields the boolean fallback.
    EXPECT_FALSE(json_value(rec, "int", false));
    EXPECT_TRUE(json_value(rec, "text", true));
    EXPECT_EQ(json_value(rec, "text", ""), "x");
    EXPECT_EQ(json_value(rec, "int", "d"), "d");
    EXPECT_EQ(json_value(rec, "none", std::string("d")), "d");
    // not a record at all
    EXPECT_EQ(json_value(Json::array({1}), "int", 7), 7);
    EXPECT_EQ(json_value(Json(nullptr), "int", "d"), "d");
    EXPECT_EQ(json_as(Json(2.75), 0), 2);
    // A missing member gives a null pointer, so callers must test it before dereferencing.
    EXPECT_EQ(json_member(rec, "missing"), nullptr);
    EXPECT_EQ(*json_member(rec, "text"), "x");
}

TEST(JsonTruthy, NullFalseZeroAndEmptyAreUnsetEverythingElseIsSet) {
    for (const char* text : {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"})
        EXPECT_FALSE(json_truthy(Json::parse(text))) << text;
    // Text counts as set when it has any character, even a space or "0", and a container when it
    // has any element, even 0 or null.
    for (const char* text : {"true", "1", "-1", "0.5", "18446744073709551615", "\" \"", "\"0\"", "[0]", "{\"a\":null}"})
        EXPECT_TRUE(json_truthy(Json::parse(text))) << text;
}
