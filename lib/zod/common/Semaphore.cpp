/* Semaphore - counting semaphore over one mutex and one condition.
 *
 * All state changes happen under m_lock.  A failed wait restores the count it
 * found, so callers can retry without having lost or gained units. */
#include "Semaphore.h"

#include "PthreadAPI.h"

#include <cerrno>
#include <syslog.h>

namespace zod {

Semaphore::Semaphore(long count) : m_lCount(static_cast<int32_t>(count)), m_lWaiters(0), m_bAllowWaiting(true)
{
    PthreadMutexInit(&m_lock);
    PthreadCondInit(&m_nonzero);
}

Semaphore::~Semaphore()
{
    pthread_cond_destroy(&m_nonzero);
    pthread_mutex_destroy(&m_lock);
}

/* Semaphore::IsInfinite - all ones in either width means no limit. */
bool Semaphore::IsInfinite(unsigned long timeout)
{
    return timeout == SEM_INFINITE || timeout == 0xFFFFFFFFUL;
}

/* Semaphore::WaitOn - wait once on cond, counting the waiter; maps results. */
long Semaphore::WaitOn(pthread_cond_t *cond, uint32_t *waiters, bool timed, const struct timespec &deadline,
                       const char *what)
{
    ++*waiters;
    int rc = timed ? pthread_cond_timedwait(cond, &m_lock, &deadline) : pthread_cond_wait(cond, &m_lock);
    --*waiters;
    if (rc == 0)
        return SEM_OK;
    if (rc == ETIMEDOUT)
        return SEM_TIMEOUT;
    if (rc == EINTR)
        return SEM_BROKEN;
    syslog(LOG_NOTICE, "%s Error other than mutex timing out - (%d)", what, rc);
    return rc;
}

/* Semaphore::Release - add count units under the mutex. */
long Semaphore::Release(long count, unsigned long)
{
    pthread_mutex_lock(&m_lock);
    for (long i = 0; i < count; ++i)
        IncrementCount();
    pthread_mutex_unlock(&m_lock);
    return SEM_OK;
}

/* Semaphore::Wait - take count units or fail with every taken unit returned. */
long Semaphore::Wait(long count, unsigned long timeout)
{
    bool timed = !IsInfinite(timeout);
    struct timespec deadline = {};
    if (timed)
        deadline = PthreadDeadline(timeout);

    pthread_mutex_lock(&m_lock);
    long got = 0;
    long rc = SEM_OK;
    for (;;) {
        if (m_lCount < 1) {
            if (!m_bAllowWaiting) {
                rc = SEM_BROKEN;
            } else {
                rc = WaitOn(&m_nonzero, &m_lWaiters, timed, deadline, "Semaphore:: Wait(): ");
                if (rc == SEM_OK)
                    continue;
            }
        }
        if (rc == SEM_OK && count >= 1) {
            DecrementCount();
            ++got;
        }
        if (got >= count || rc != SEM_OK)
            break;
    }
    if (rc != SEM_OK) {
        for (long i = 0; i < got; ++i)
            IncrementCount();
    }
    pthread_mutex_unlock(&m_lock);
    return rc;
}

/* Semaphore::Try - one unit without waiting. */
long Semaphore::Try()
{
    pthread_mutex_lock(&m_lock);
    long rc = SEM_TIMEOUT;
    if (m_lCount > 0) {
        DecrementCount();
        rc = SEM_OK;
    }
    pthread_mutex_unlock(&m_lock);
    return rc;
}

/* Semaphore::BreakSemaphore - stop waiting and wake everyone. */
void Semaphore::BreakSemaphore()
{
    pthread_mutex_lock(&m_lock);
    m_bAllowWaiting = false;
    pthread_cond_broadcast(&m_nonzero);
    pthread_mutex_unlock(&m_lock);
}

/* Semaphore::Unbreak - allow waiting again. */
void Semaphore::Unbreak()
{
    pthread_mutex_lock(&m_lock);
    m_bAllowWaiting = true;
    pthread_mutex_unlock(&m_lock);
}

/* Semaphore::IncrementCount - one unit more; wake one waiter. */
void Semaphore::IncrementCount()
{
    ++m_lCount;
    if (m_lCount >= 1 && m_lWaiters > 0)
        pthread_cond_signal(&m_nonzero);
}

/* Semaphore::DecrementCount - one unit less. */
void Semaphore::DecrementCount()
{
    --m_lCount;
}

/* Semaphore::GetCount - the count, read under the mutex. */
long Semaphore::GetCount()
{
    pthread_mutex_lock(&m_lock);
    long c = m_lCount;
    pthread_mutex_unlock(&m_lock);
    return c;
}

}  // namespace zod
