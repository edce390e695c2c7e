/* ConnWait - bounded waits for one descriptor, shared by the streams and the
 * network utilities.
 *
 * Waits use poll, not select: a service child may inherit a descriptor limit
 * above 1024, and select cannot watch a descriptor past 1023.  An
 * interrupted wait resumes with the time that is left, so the limit holds. */
#ifndef ZOD_CONNWAIT_H
#define ZOD_CONNWAIT_H

#include <poll.h>

namespace zod {

/* WaitFd - wait until fd has one of events, at most seconds (<= 0: no
 * limit); 1 ready, 0 limit reached, -1 failed with errno. */
int WaitFd(int fd, short events, int seconds);

}  // namespace zod

#endif
