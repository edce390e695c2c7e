/* logging - the scanning layer's logging hook.
 *
 * RVSendLog writes one log record at notice priority through the program's
 * logger; the proxies' definition (zozu_rvsendlog) goes through the
 * framework's log object and writes nothing while the process has none.
 * The message is a printf format of the caller's own; texts from outside
 * are passed as arguments, never as the format. */
#ifndef ZOZU_LOGGING_H
#define ZOZU_LOGGING_H

#include "tally_events.h"

namespace zozu {

/* RVSendLog - format msg like printf and write it as a log record.  Each
 * program links exactly one definition (the proxies' or the mail daemon's),
 * found by this name at link time. */
void RVSendLog(EVENT_T eventType, const char *msg, ...) __attribute__((format(printf, 2, 3)));

/* impDebugSendLogNoop - the debug trace hook; traces are not kept. */
void impDebugSendLogNoop(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zozu

#endif
