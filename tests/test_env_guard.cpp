/*
 * Checks that an EnvGuard undoes its changes when its scope ends: a replaced or unset variable
 * gets its old value back, and one that was absent is removed again, even after being set to an
 * empty string.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/env_guard.hpp"

using varnick::test::EnvGuard;

TEST(EnvGuard, PutsAVariableBackAsItWas) {
    ::setenv("LUMARET_GUARD_TEST", "before", 1);
    {
        EnvGuard g("LUMARET_GUARD_TEST", "during");
        EXPECT_STREQ(std::getenv("LUMARET_GUARD_TEST"), "during");
        g.unset();
        EXPECT_EQ(std::getenv("LUMARET_GUARD_TEST"), nullptr);
    }
    EXPECT_STREQ(std::getenv("LUMARET_GUARD_TEST"), "before");

    ::unsetenv("LUMARET_GUARD_TEST");
    {
        EnvGuard g("LUMARET_GUARD_TEST");
        g.set("");
        EXPECT_STREQ(std::getenv("LUMARET_GUARD_TEST"), "");
    }
    EXPECT_EQ(std::getenv("LUMARET_GUARD_TEST"), nullptr);  // absent again, not empty
}
