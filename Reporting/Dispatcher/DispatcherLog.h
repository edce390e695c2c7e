/* DispatcherLog - the dispatcher's messages: syslog lines (daemon facility),
 * debug lines on standard output while the debug switch is on, and the
 * labels of the last marked step of each thread for the fault handler. */
#ifndef DISPATCHER_LOG_H
#define DISPATCHER_LOG_H

#include <syslog.h>

#include <atomic>

namespace dispatcher {

/* Labels of the last marked step: dispatcher thread, main thread, and the
 * socket-set bookkeeping both use.  Static texts only; null until set. */
extern std::atomic<const char *> tcontext;
extern std::atomic<const char *> mcontext;
extern std::atomic<const char *> bcontext;
/* db - the debug switch ([Server] DebugOn of "ipcserver.cfg"). */
extern std::atomic<bool> db;

constexpr int kAlert = LOG_DAEMON | LOG_ALERT;    // 25
constexpr int kCrit = LOG_DAEMON | LOG_CRIT;      // 26
constexpr int kNotice = LOG_DAEMON | LOG_NOTICE;  // 29

/* dlog - one syslog line. */
void dlog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* debug - one line on standard output while db is on. */
void debug(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace dispatcher

#endif
