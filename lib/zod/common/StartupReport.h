/* StartupReport - tells the program that was started whether the proxy
 * came up, so that a launcher exits 0 after a good start and non-zero,
 * with the reason, after a bad one.
 *
 * The worker writes one line on an inherited pipe: "OK" once the monitor
 * has opened its listening sockets and forked its children, or "FAIL "
 * and the reason.  The reason is the last line the exception family
 * logged, or a text noted by the step that failed.  Service children drop
 * the pipe without writing.  Nothing here throws. */
#ifndef ZOD_STARTUPREPORT_H
#define ZOD_STARTUPREPORT_H

#include <string>

namespace zod {

class StartupReport {
public:
    /* Capture - remember every exception line (still passed to syslog). */
    static void Capture();
    /* Begin - report on fd from now on (closed at the report). */
    static void Begin(int fd);
    /* Pending - whether a report is still owed on a pipe. */
    static bool Pending();
    /* Note - the reason to give if start-up fails. */
    static void Note(const std::string &why);
    /* Reason - the noted reason, or the last exception line. */
    static std::string Reason();
    /* Ready - report success. */
    static void Ready();
    /* Failed - report failure with Reason() (or a generic text). */
    static void Failed();
    /* Abandon - close the pipe without a report (a service child). */
    static void Abandon();
    /* Await - read the report from fd: true for "OK"; why gets the
     * failure's reason. */
    static bool Await(int fd, std::string &why);
    /* Write - one report line on fd. */
    static void Write(int fd, bool ok, const std::string &why);
};

}  // namespace zod

#endif
