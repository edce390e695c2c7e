/* RVSendLog - the proxies' definition of the scanning layer's logging hook:
 * one record at notice priority through the framework's log object, with
 * no connection details; nothing while the process has no log object. */
#include <syslog.h>

#include <cstdarg>

#include "LogSpecific.h"
#include "logging.h"
#include "zozu/logging.h"

namespace zozu {

using zod::LogCommon;
using zod::LogSpecific;

void RVSendLog(EVENT_T eventType, const char *msg, ...)
{
    LogCommon *log = LogCommon::GetLogInstance();
    if (!log || !msg)
        return;
    static const LogSpecific empty;
    va_list args;
    va_start(args, msg);
    log->vSendLog(LOG_NOTICE, eventType, empty, msg, args);
    va_end(args);
}

}  // namespace zozu
