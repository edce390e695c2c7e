// RVSendLog: one notice record through the process's log object, formatted
// from the caller's format and arguments; nothing without a log object.
#include <gtest/gtest.h>

#include <syslog.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Reporter.h"
#include "logging.h"
#include "zozu/logging.h"

using evrep::AbstractReporter;
using evrep::Reporter;

using zod::LogCommon;
using zod::LogSpecific;
using zozu::RVSendLog;

AbstractReporter *Reporter::makeInstance()
{
    // No reporter here; only the log object is checked.
    return nullptr;
}

namespace {

struct Written {
    int priority;
    int event;
    std::string text;
};

class RecordingLog : public LogCommon {
public:
    // The test expects RVSendLog to reach this object once it exists; LOG_ALL is handed to
    // LogCommon.
    RecordingLog() : LogCommon(LOG_ALL) {}
    int WriteLog(int priority, events event, const LogSpecific &, const char *format, va_list args) override
    {
        char buf[512];
        // Formats what RVSendLog passes through, so each record holds the final text, cut at 511
        // characters.
        vsnprintf(buf, sizeof buf, format, args);
        written.push_back({priority, static_cast<int>(event), buf});
        return 0;
    }
    void SysLog(int, const char *, va_list) override {}
    std::vector<Written> written;
};

}  // namespace

TEST(ZozuRVSendLog, WritesANoticeThroughTheLogObject)
{
    RVSendLog(EVNT_CI_ERROR, "dropped %d", 1);  // no log object yet: nothing happens
    RecordingLog log;
    // The argument's own %s must arrive literally: the caller's format is expanded once, its
    // arguments never.
    RVSendLog(EVNT_CI_ERROR, "Error: Unable to remove temp file %s - %s", "/tmp/JOXPDx%s", "gone");
    ASSERT_EQ(log.written.size(), 1u);
    // Exactly one record, at LOG_NOTICE, carrying the event it was given.
    EXPECT_EQ(log.written[0].priority, LOG_NOTICE);
    EXPECT_EQ(log.written[0].event, EVNT_CI_ERROR);
    EXPECT_EQ(log.written[0].text, "Error: Unable to remove temp file /tmp/JOXPDx%s - gone")
        << "arguments stay data";
}
