// The assertion handler: one event with the condition and its place, then
// exit status 1, also when the reporter drops everything.
#include <gtest/gtest.h>

#include "Reporter.h"
#include "fwall/assert.h"

using evrep::Reporter;

TEST(AssertDeathTest, ReportsAndExits)
{
    EXPECT_EXIT(fwall::assert_failure("cf->argc == 1", "settings.cpp", 42), testing::ExitedWithCode(1),
                "event 13500 sev=32 aud=2 reason=1 attr=cf->argc == 1 file=settings.cpp line=42");
    EXPECT_EXIT(fwall::assert_failure("leafname", nullptr, 7), testing::ExitedWithCode(1),
                "attr=leafname file=\\(none\\) line=7");
    EXPECT_EXIT(MAIL_ASSERT(1 + 1 == 3), testing::ExitedWithCode(1),
                "attr=1 \\+ 1 == 3 file=assert_test.cpp");
}

TEST(AssertDeathTest, ExitsWithoutAReporter)
{
    EXPECT_EXIT(
        {
            Reporter::shutdown();  // later events are dropped
            fwall::assert_failure("x", "y", 1);
        },
        testing::ExitedWithCode(1), "");
}

TEST(Assert, PassingConditionDoesNothing)
{
    MAIL_ASSERT(2 > 1);
    SUCCEED();
}
