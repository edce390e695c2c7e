/* DispatcherLog - syslog and debug output of the dispatcher. */
#include "DispatcherLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace dispatcher {

thread_local StepLabel tcontext;
StepLabel mcontext;
StepLabel bcontext;
std::atomic<bool> db{false};

void dlog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
}

void debugLine(const char *format, ...)
{
    // Checked again here because debugLine can be called directly, without going through debug.
    if (!db.load(std::memory_order_relaxed))
        return;
    // Serializes the lines of different threads so they do not interleave; the flush makes each
    // line appear at once even when standard output is buffered.
    static std::mutex out;
    std::lock_guard<std::mutex> hold(out);
    va_list ap;
    va_start(ap, format);
    std::vprintf(format, ap);
    va_end(ap);
    std::fflush(stdout);
}

}  // namespace dispatcher
