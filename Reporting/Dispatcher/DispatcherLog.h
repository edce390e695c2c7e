/* DispatcherLog - the dispatcher's messages: syslog lines (daemon facility),
 * debug lines on standard output while the debug switch is on, and the
 * labels of the last marked step of each thread for the fault handler. */
#ifndef DISPATCHER_LOG_H
#define DISPATCHER_LOG_H

#include <syslog.h>

#include <atomic>

namespace dispatcher {

/* StepLabel - the label of the last marked step, for the fault handler.
 * Static texts only; null until set.  Marking a step is a plain store: it
 * happens several times for every event. */
class StepLabel {
public:
    StepLabel &operator=(const char *label)
    {
        m_label.store(label, std::memory_order_relaxed);
        return *this;
    }
    const char *load() const { return m_label.load(std::memory_order_relaxed); }

private:
    std::atomic<const char *> m_label{nullptr};
};

/* The labels: each thread's own (the dispatching and reply threads mark
 * theirs on every request, and a shared label would pass its cache line
 * between them), the main thread's, and the socket-set bookkeeping's. */
extern thread_local StepLabel tcontext;
extern StepLabel mcontext;
extern StepLabel bcontext;
/* db - the debug switch ([Server] DebugOn of "ipcserver.cfg"). */
extern std::atomic<bool> db;

constexpr int kAlert = LOG_DAEMON | LOG_ALERT;    // 25
constexpr int kCrit = LOG_DAEMON | LOG_CRIT;      // 26
constexpr int kNotice = LOG_DAEMON | LOG_NOTICE;  // 29

/* dlog - one syslog line. */
void dlog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* debugLine - one line on standard output while db is on. */
void debugLine(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* debug - the same, deciding here whether to: it is called for every
 * frame, and the switch is nearly always off. */
template <class... Args>
inline void debug(const char *format, Args... args)
{
    if (!db.load(std::memory_order_relaxed))
        return;
    if constexpr (sizeof...(Args) == 0)
        debugLine("%s", format);
    else
        debugLine(format, args...);
}

}  // namespace dispatcher

#endif
