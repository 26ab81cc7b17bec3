/*
 * Checks how a moment record is built and serialised, and how raw scores and sensitivities, NaN
 * and infinities included, are brought to usable values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "varnick/detector/moment.hpp"

using namespace varnick;

TEST(Moment, RecordHasTheFiveKeysInOrder) {
    Json chat = make_moment(Json(1699999993), Json(moment_score(5.25)), "chat", "chat x2.1", {"pog", "gg"});
    EXPECT_EQ(chat.dump(), R"({"time":1699999993,"score":5.2,"source":"chat","detail":"chat x2.1","words":["pog","gg"]})");
    Json manual = make_moment(Json(1699999996.5), Json(0), "manual", "clipped by you");
    EXPECT_EQ(manual.dump(), R"({"time":1699999996.5,"score":0,"source":"manual","detail":"clipped by you","words":[]})");
    // An integer score stays an integer in the JSON, so it prints as 0 and not 0.0.
    EXPECT_TRUE(manual["score"].is_number_integer());
    size_t i = 0;
    for (auto it = chat.begin(); it != chat.end(); ++it, ++i) EXPECT_EQ(it.key(), MOMENT_KEYS[i]);
}

TEST(Moment, ScoresStayWithinZeroToTenWithOneDecimal) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { double raw, score; };
    // 5.25 is exact in binary, a true tie, and goes to the even tenth, 5.2. 5.35 and 0.05 are not
    // exact, so the side their stored value falls on decides.
    const Case cases[] = {
        {5.25, 5.2}, {5.35, 5.3} /* stored just below */, {6.944, 6.9}, {7.5, 7.5}, {9.96, 10.0},
        {11.1, 10.0}, {inf, 10.0}, {-3.0, 0.0}, {-inf, 0.0}, {nan, 0.0}, {0.05, 0.1} /* just above */,
    };
    for (const auto& c : cases) EXPECT_EQ(moment_score(c.raw), c.score) << c.raw;
}

TEST(Moment, UnusableSensitivityFallsBackToTheDefault) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { double value, used; };
    // Only finite values above zero are kept, however small; -0.0 compares equal to zero and so
    // gives the default, 3.0.
    const Case cases[] = {{2.5, 2.5}, {0.001, 0.001}, {0.0, 3.0}, {-0.0, 3.0}, {-1.0, 3.0}, {nan, 3.0}, {inf, 3.0}, {-inf, 3.0}};
    for (const auto& c : cases) EXPECT_EQ(usable_sensitivity(c.value, 3.0), c.used) << c.value;
}
