/* RWLock - shared/exclusive lock that prefers writers.
 *
 * Once a writer has announced itself no new reader enters; the writer enters
 * when the last reader leaves and holds the internal mutex for its whole
 * exclusive section, so only one writer is ever inside. */
#ifndef ZOD_RWLOCK_H
#define ZOD_RWLOCK_H

#include <cstdint>
#include <pthread.h>

namespace zod {

class RWLock {
public:
    RWLock();
    ~RWLock();
    RWLock(const RWLock &) = delete;
    RWLock &operator=(const RWLock &) = delete;

    /* SharedStart - enter a shared section once no writer waits. */
    void SharedStart();
    /* SharedFinish - leave a shared section; wake a waiting writer at zero. */
    void SharedFinish();
    /* ExclStart - enter the exclusive section; returns holding the mutex. */
    void ExclStart();
    /* ExclFinish - leave the exclusive section. */
    void ExclFinish();

private:
    pthread_mutex_t excl_lock;
    int32_t shared;
    int32_t exclwait;
    pthread_cond_t excl_done;
    pthread_cond_t excl_strt;
};

}  // namespace zod

#endif
