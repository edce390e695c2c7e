/* Lock - a plain, non-recursive mutex that remembers its holder.
 *
 * Acquire records the calling thread; Release forgets it before unlocking.
 * Try lets a thread notice that it already holds the lock (the only way to
 * do so: a second Acquire by the holder blocks for ever). */
#ifndef ZOD_LOCK_H
#define ZOD_LOCK_H

#include <atomic>
#include <pthread.h>

class Lock {
public:
    Lock();
    ~Lock();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

    /* Acquire - take the mutex, then record the caller as holder. */
    void Acquire();
    /* Release - forget the holder, then unlock. */
    void Release();
    /* Try - take a free lock, or report whether the caller already holds it. */
    bool Try();

private:
    std::atomic<unsigned long> threadID;
    pthread_mutex_t m_mutex;
};

/* LockGuard - holds a Lock for the life of a scope. */
class LockGuard {
public:
    explicit LockGuard(Lock &lock) : m_lock(lock) { m_lock.Acquire(); }
    ~LockGuard() { m_lock.Release(); }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    Lock &m_lock;
};

#endif
