/* Thread - a thread handle that owns the thread's MTSafe holder.
 *
 * StartThread starts a joinable thread; Enter, run on the new thread, makes
 * the holder the thread's value of MTSafeKey.  The holder lives exactly as
 * long as the Thread object. */
#ifndef ZOD_THREAD_H
#define ZOD_THREAD_H

#include <memory>

namespace zod {

class MTSafe;

class Thread {
public:
    Thread();
    virtual ~Thread();
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;

    /* StartThread - start fn(arg); throws ZOD_ResourceException on failure. */
    void StartThread(void *(*fn)(void *), void *arg);
    /* Enter - on the new thread: create the holder and bind it to MTSafeKey. */
    void Enter();
    /* Join - wait for the thread. */
    int Join(void **result);
    /* getThreadId - the handle filled by StartThread. */
    unsigned long getThreadId() const { return ThreadId; }
    /* ThreadSetSpecific - set a thread-specific value of the calling thread. */
    int ThreadSetSpecific(int key, void *value);

private:
    std::unique_ptr<MTSafe> safeUtil;
    unsigned long ThreadId;
};

}  // namespace zod

#endif
