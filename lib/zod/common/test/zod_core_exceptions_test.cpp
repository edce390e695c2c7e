// Exceptions: the logged forms, and virtual dispatch through the base.
#include "FWExceptions.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <functional>
#include <string>
#include <vector>

using zod::FWExceptionLogSink;
using zod::FWExceptionLogSinkFn;
using zod::ZOD_ConfigException;
using zod::ZOD_FWException;
using zod::ZOD_IOException;
using zod::ZOD_ResourceException;
using zod::ZOD_SecurityException;

namespace {

// Each logged line with its priority, so a test can check both; SetUp and each case clear it.
std::vector<std::pair<int, std::string>> g_lines;
void capture(int prio, const char *line)
{
    g_lines.emplace_back(prio, line);
}

class ExceptionLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_lines.clear();
        FWExceptionLogSink = capture;
    }
    void TearDown() override { FWExceptionLogSink = saved; }
    // Taken when the fixture is built, before SetUp installs capture, so TearDown puts back
    // whatever sink was there before the test.
    FWExceptionLogSinkFn saved = FWExceptionLogSink;
};

TEST_F(ExceptionLog, FormsOfEachClass)
{
    struct Case {
        const char *what;
        std::function<void()> thrower;
        const char *line;
    };
    // The expected forms: a ConfigException adds "LineNo:" with five places, or -0001 by default.
    // An empty message gives the short "ErrCode: 0x2" with no msg part, while a message pads the
    // code to four hex digits. Percent signs in a message appear literally rather than being used
    // as a format.
    std::vector<Case> cases = {
        {"config long form", [] { throw ZOD_ConfigException(-1, "bad", 17); },
         "ErrCode: 0xffffffff msg: bad LineNo: 00017"},
        {"config default", [] { throw ZOD_ConfigException(); }, "ErrCode: 0xffffffff LineNo: -0001"},
        {"config message only", [] { throw ZOD_ConfigException("m", 3); },
         "ErrCode: 0xffffffff msg: m LineNo: 00003"},
        {"short form", [] { throw ZOD_IOException(2, ""); }, "ErrCode: 0x2"},
        {"long form", [] { throw ZOD_ResourceException(2, "x"); }, "ErrCode: 0x0002 msg: x"},
        {"percent kept", [] { throw ZOD_SecurityException("100%s %n %d"); },
         "ErrCode: 0xffffffff msg: 100%s %n %d"},
        {"base default", [] { throw ZOD_FWException(); }, "ErrCode: 0xffffffff"},
    };
    for (auto &c : cases) {
        g_lines.clear();
        try {
            c.thrower();
            FAIL() << c.what << " did not throw";
        } catch (ZOD_FWException &e) {
            // Caught through a base reference, so the line shows which class's LogException ran.
            e.LogException();  // virtual: the subclass's form
        }
        ASSERT_EQ(g_lines.size(), 1u) << c.what;
        // Every class logs at LOG_NOTICE.
        EXPECT_EQ(g_lines[0].first, LOG_NOTICE) << c.what;
        EXPECT_EQ(g_lines[0].second, c.line) << c.what;
    }
}

TEST_F(ExceptionLog, CopyKeepsAllFields)
{
    ZOD_ConfigException a(5, "msg", 42);
    // The copy must keep the subclass's LineNo as well as the base's ErrCode and msg.
    ZOD_ConfigException b(a);
    EXPECT_EQ(b.ErrCode, 5);
    EXPECT_EQ(b.msg, "msg");
    EXPECT_EQ(b.LineNo, 42);
}

}  // namespace
