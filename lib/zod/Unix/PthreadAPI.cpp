/* PthreadAPI - wrappers over the POSIX thread calls used by the framework.
 *
 * Every condition is bound to CLOCK_MONOTONIC; deadlines are computed to the
 * nanosecond on that clock, so a timed wait never ends early because of
 * rounding to whole seconds or a change of the calendar clock. */
#include "PthreadAPI.h"

#include <cstring>

namespace zod {

/* InitThreadHandle - all ones means no thread. */
void InitThreadHandle(unsigned long &handle)
{
    handle = ~0UL;
}

/* PthreadMutexInit - default attributes, hence not recursive. */
int PthreadMutexInit(pthread_mutex_t *mutex)
{
    return pthread_mutex_init(mutex, nullptr);
}

/* PthreadKeyCreate - a key with no destructor function. */
int PthreadKeyCreate(unsigned int *key)
{
    pthread_key_t k;
    int rc = pthread_key_create(&k, nullptr);
    if (rc == 0)
        *key = k;
    return rc;
}

/* PthreadKeyDelete - delete a thread-specific key. */
int PthreadKeyDelete(unsigned int key)
{
    return pthread_key_delete(key);
}

/* PthreadCondInit - a condition whose timed waits run on the monotonic clock. */
int PthreadCondInit(pthread_cond_t *cond)
{
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0)
        return rc;
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

/* PthreadGetSpecific - the calling thread's value for key. */
void *PthreadGetSpecific(unsigned int key)
{
    return pthread_getspecific(key);
}

/* PthreadSetSpecific - bind value to key for the calling thread. */
int PthreadSetSpecific(unsigned int key, const void *value)
{
    return pthread_setspecific(key, value);
}

/* PthreadAttrInit - default (joinable) attributes. */
int PthreadAttrInit(pthread_attr_t *attr)
{
    return pthread_attr_init(attr);
}

/* PthreadCreate - start a thread and store its handle. */
int PthreadCreate(unsigned long *handle, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    pthread_t t;
    int rc = pthread_create(&t, attr, start, arg);
    if (rc == 0)
        *handle = static_cast<unsigned long>(t);
    return rc;
}

/* PthreadJoin - wait for the thread of handle to end. */
int PthreadJoin(unsigned long handle, void **result)
{
    return pthread_join(static_cast<pthread_t>(handle), result);
}

/* PthreadDeadline - now on the monotonic clock plus millis, in nanoseconds. */
struct timespec PthreadDeadline(unsigned long millis)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += static_cast<time_t>(millis / 1000);
    ts.tv_nsec += static_cast<long>(millis % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

}  // namespace zod
