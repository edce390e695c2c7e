/* IdleReturn - kept-alive client connections that a worker hands back to
 * the service loop between two requests, so that a client waiting before
 * its next request holds a descriptor and no worker thread.
 *
 * A worker that finished a request on a connection the client keeps open
 * calls Hand and, when it succeeds, returns 0 from Start without touching
 * the connection again: from then on the service loop owns it.  The loop
 * polls GetFd, takes the handed connections and watches each in its
 * header wait until the next request's header is complete, then gives it
 * to a worker again, whose Start goes on with that request.
 *
 * Promises: Hand never blocks on the loop; after Close, Hand is false and
 * the worker ends the connection itself, so no connection is left between
 * a worker and a loop that has stopped taking them.
 * Refuses: everything until Open (a process without a service loop).
 * Ownership: a handed connection belongs to IdleReturn until Take or Close
 * gives it to the loop.  One per process, shared by its threads. */
#ifndef ZOD_IDLERETURN_H
#define ZOD_IDLERETURN_H

#include <vector>

namespace zod {

class Connection;

class IdleReturn {
public:
    /* Open - start taking connections; false when the wake-up descriptor
     * cannot be made (connections are then closed after each request). */
    static bool Open();
    /* Hand - a worker gives conn back; false when nobody takes it now
     * (never opened, or closed): the caller ends conn itself. */
    static bool Hand(Connection *conn);
    /* GetFd - readable while handed connections wait to be taken; -1
     * while not open. */
    static int GetFd();
    /* Take - move every handed connection into out, the earliest first. */
    static void Take(std::vector<Connection *> &out);
    /* Close - take no more; those handed and not taken go into left; the
     * descriptor is closed. */
    static void Close(std::vector<Connection *> &left);
};

}  // namespace zod

#endif
