/* HighWaterSemaphore - bounded hand-over between producers and consumers. */
#include "HighWaterSemaphore.h"

#include "PthreadAPI.h"

namespace zod {

HighWaterSemaphore::HighWaterSemaphore(long mark, long count)
    : Semaphore(count), m_lWaitersHigh(0), m_lHighWaterMark(static_cast<uint32_t>(mark))
{
    PthreadCondInit(&m_high);
}

HighWaterSemaphore::~HighWaterSemaphore()
{
    pthread_cond_destroy(&m_high);
}

/* HighWaterSemaphore::AtMark - count >= mark, both unsigned. */
bool HighWaterSemaphore::AtMark() const
{
    return static_cast<uint32_t>(m_lCount) >= m_lHighWaterMark.load(std::memory_order_relaxed);
}

/* HighWaterSemaphore::Release - place units below the mark or fail whole. */
long HighWaterSemaphore::Release(long count, unsigned long timeout)
{
    bool timed = !IsInfinite(timeout);
    struct timespec deadline = {};
    if (timed)
        deadline = PthreadDeadline(timeout);

    pthread_mutex_lock(&m_lock);
    long placed = 0;
    long rc = SEM_OK;
    for (;;) {
        if (AtMark()) {
            if (!m_bAllowWaiting) {
                rc = SEM_BROKEN;
            } else {
                rc = WaitOn(&m_high, &m_lWaitersHigh, timed, deadline, "HighWaterSemaphore::Release:");
                if (rc == SEM_OK)
                    continue;
            }
        }
        if (rc == SEM_OK && count >= 1) {
            IncrementCount();
            ++placed;
        }
        if (placed >= count || rc != SEM_OK)
            break;
    }
    if (rc != SEM_OK) {
        for (long i = 0; i < placed; ++i)
            DecrementCount();
    }
    pthread_mutex_unlock(&m_lock);
    return rc;
}

/* HighWaterSemaphore::BreakSemaphore - release both kinds of waiters. */
void HighWaterSemaphore::BreakSemaphore()
{
    pthread_mutex_lock(&m_lock);
    m_bAllowWaiting = false;
    pthread_cond_broadcast(&m_high);
    pthread_cond_broadcast(&m_nonzero);
    pthread_mutex_unlock(&m_lock);
}

/* HighWaterSemaphore::DecrementCount - one less; let one producer in. */
void HighWaterSemaphore::DecrementCount()
{
    --m_lCount;
    if (!AtMark() && m_lWaitersHigh > 0)
        pthread_cond_signal(&m_high);
}

/* HighWaterSemaphore::SetHighWaterMark - store the mark; wakes nobody. */
void HighWaterSemaphore::SetHighWaterMark(long mark)
{
    m_lHighWaterMark.store(static_cast<uint32_t>(mark), std::memory_order_relaxed);
}

}  // namespace zod
