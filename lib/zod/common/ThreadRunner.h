/* ThreadRunner - base of every framework thread: ThreadMain runs on a thread
 * of its own, after the thread has bound its MTSafe holder.
 *
 * The active log context accessors work on the calling thread's holder,
 * whatever object they are called on. */
#ifndef ZOD_THREADRUNNER_H
#define ZOD_THREADRUNNER_H

#include "Thread.h"

namespace zod {

class Connection;

class ThreadRunner {
public:
    ThreadRunner() = default;
    virtual ~ThreadRunner();
    ThreadRunner(const ThreadRunner &) = delete;
    ThreadRunner &operator=(const ThreadRunner &) = delete;

    /* ThreadMain - the thread's work. */
    virtual void ThreadMain() = 0;

    /* StartThread - run ThreadEntry(this) on a new thread. */
    void StartThread();
    /* ThreadEntry - start routine: enter, run ThreadMain, return null. */
    static void *ThreadEntry(void *self);
    /* EnterThread - bind the holder on the calling (new) thread. */
    void EnterThread();
    /* Join - wait for the thread. */
    int Join(void **result = nullptr);
    /* getThreadId - the handle of the started thread. */
    unsigned long getThreadId() const { return myThread.getThreadId(); }

    /* GetActiveLogContext - the calling thread's active log context. */
    static Connection *GetActiveLogContext();
    /* SetActiveLogContext - set it; nothing when the thread has no holder. */
    static void SetActiveLogContext(Connection *conn);

protected:
    Thread myThread;
};

}  // namespace zod

#endif
