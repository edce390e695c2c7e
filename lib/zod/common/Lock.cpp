/* Lock - mutex with a recorded holder, over the PthreadAPI wrappers. */
#include "Lock.h"

#include "PthreadAPI.h"

Lock::Lock()
{
    unsigned long none;
    InitThreadHandle(none);
    threadID.store(none, std::memory_order_relaxed);
    PthreadMutexInit(&m_mutex);
}

Lock::~Lock()
{
    pthread_mutex_destroy(&m_mutex);
}

/* Lock::Acquire - lock, then record the holder. */
void Lock::Acquire()
{
    pthread_mutex_lock(&m_mutex);
    threadID.store(GetCurrentThreadId(), std::memory_order_relaxed);
}

/* Lock::Release - clear the holder, then unlock. */
void Lock::Release()
{
    unsigned long none;
    InitThreadHandle(none);
    threadID.store(none, std::memory_order_relaxed);
    pthread_mutex_unlock(&m_mutex);
}

/* Lock::Try - true when taken now (holder not recorded) or held by the caller. */
bool Lock::Try()
{
    if (PthreadMutexTrylock(&m_mutex) == 0)
        return true;
    return ThreadHandlesEqual(threadID.load(std::memory_order_relaxed), GetCurrentThreadId());
}
