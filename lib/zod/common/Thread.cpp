/* Thread - thread start, join and the per-thread MTSafe holder. */
#include "Thread.h"

#include "FWExceptions.h"
#include "MTSafe.h"
#include "PthreadAPI.h"

namespace zod {

Thread::Thread()
{
    InitThreadHandle(ThreadId);
}

Thread::~Thread()
{
    /* A thread that deletes its own Thread object (a retiring worker) must
     * not keep finding the deleted holder through the key. */
    if (safeUtil && MTSafe::Bound() == safeUtil.get())
        PthreadSetSpecific(MTSafeKey, nullptr);
}

/* Thread::StartThread - create a joinable thread or throw. */
void Thread::StartThread(void *(*fn)(void *), void *arg)
{
    pthread_attr_t attr;
    PthreadAttrInit(&attr);
    int rc = PthreadCreate(&ThreadId, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        throw ZOD_ResourceException(rc, "StartThread fail to create thread");
}

/* Thread::Enter - make this object's holder the calling thread's. */
void Thread::Enter()
{
    if (!safeUtil)
        safeUtil = std::make_unique<MTSafe>();
    PthreadSetSpecific(EnsureMTSafeKey(), safeUtil.get());
}

/* Thread::Join - wait for the thread to end. */
int Thread::Join(void **result)
{
    return PthreadJoin(ThreadId, result);
}

/* Thread::ThreadSetSpecific - set a value for key on the calling thread. */
int Thread::ThreadSetSpecific(int key, void *value)
{
    return PthreadSetSpecific(static_cast<unsigned int>(key), value);
}

}  // namespace zod
