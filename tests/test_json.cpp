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

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST(DumpJson, RealNumbersInTheShortestFormThatReadsBack) {
    struct Case { double v; const char* text; };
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
        EXPECT_TRUE(same_bits(std::strtod(text.c_str(), nullptr), c.v)) << c.text;
    }
    // Inside records, in both modes.
    Json rec{{"x", 1e23}, {"list", {0.1, 3.0}}};
    EXPECT_EQ(dump_json(rec, true), "{\n  \"x\": 1e+23,\n  \"list\": [\n    0.1,\n    3.0\n  ]\n}");
}

TEST(DumpJson, EverythingButRealsIsWrittenAsTheLibraryWritesIt) {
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
    const Case cases[] = {
        {Json(nan), "cannot write JSON: the value is NaN, which JSON cannot hold"},
        {Json(inf), "cannot write JSON: the value is infinity, which JSON cannot hold"},
        {Json{{"score", -inf}}, "cannot write JSON: the value at \"/score\" is -infinity, which JSON cannot hold"},
        {Json{{"id", "x"}, {"boxes", {Json::array({0.1, 0.2}), Json::array({0.3, nan})}}},
         "cannot write JSON: the value at \"/boxes/1/1\" is NaN, which JSON cannot hold"},
        {Json{{"a/b", {{"c~", inf}}}},
         "cannot write JSON: the value at \"/a~1b/c~0\" is infinity, which JSON cannot hold"},
    };
    write_text(t / "meta.json", "old");
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { write_json(t / "meta.json", c.value); }), c.message);
        EXPECT_EQ(error_of([&] { (void)dump_json(c.value, true); }), c.message);
        EXPECT_EQ(read_text(t / "meta.json"), "old");
        EXPECT_FALSE(fs::exists(t / "meta.json.tmp"));
    }
}

