/* Semaphore - counting semaphore with timed waits and a broken state.
 *
 * Wait takes units, waiting at most a timeout (SEM_INFINITE: no limit);
 * a wait that fails gives back the units it took.  Breaking the semaphore
 * releases every waiter with 100 and makes waits on an empty count fail at
 * once; Unbreak makes it usable again.  Deadlines are computed in
 * nanoseconds on the monotonic clock.
 *
 * Result codes: 0 obtained, 100 broken or interrupted, 101 timed out (Try:
 * nothing available), other values are the failed condition wait's error. */
#ifndef ZOD_SEMAPHORE_H
#define ZOD_SEMAPHORE_H

#include <cstdint>
#include <pthread.h>

namespace zod {

/* SEM_INFINITE - a timeout of all ones waits without limit. */
constexpr unsigned long SEM_INFINITE = ~0UL;
constexpr long SEM_OK = 0;
constexpr long SEM_BROKEN = 100;
constexpr long SEM_TIMEOUT = 101;

class Semaphore {
public:
    explicit Semaphore(long count = 0);
    virtual ~Semaphore();
    Semaphore(const Semaphore &) = delete;
    Semaphore &operator=(const Semaphore &) = delete;

    /* Release - add count units; the timeout is unused here. */
    virtual long Release(long count = 1, unsigned long timeout = SEM_INFINITE);
    /* Wait - take count units, waiting at most timeout milliseconds. */
    virtual long Wait(long count = 1, unsigned long timeout = SEM_INFINITE);
    /* Try - take one unit if one is available; 101 at once otherwise. */
    virtual long Try();
    /* BreakSemaphore - disallow waiting and wake every waiter. */
    virtual void BreakSemaphore();
    /* Unbreak - allow waiting again. */
    virtual void Unbreak();
    /* IncrementCount - one more unit; called with m_lock held. */
    virtual void IncrementCount();
    /* DecrementCount - one unit less; called with m_lock held. */
    virtual void DecrementCount();

    /* GetCount - the current count (for diagnostics and tests). */
    long GetCount();

protected:
    /* IsInfinite - whether a timeout means no limit (all ones, 32 or 64 bits). */
    static bool IsInfinite(unsigned long timeout);
    /* WaitOn - one condition wait as Wait does it; returns 0, 100, 101 or errno. */
    long WaitOn(pthread_cond_t *cond, uint32_t *waiters, bool timed, const struct timespec &deadline,
                const char *what);

    pthread_mutex_t m_lock;
    pthread_cond_t m_nonzero;
    int32_t m_lCount;
    uint32_t m_lWaiters;
    bool m_bAllowWaiting;
};

}  // namespace zod

#endif
