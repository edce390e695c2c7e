/* PthreadAPI - the framework's thin layer over POSIX threads.
 *
 * Thread handles are pthread_t-sized (unsigned long on this platform), so a
 * handle never loses bits on a 64-bit machine.  Conditions are created on the
 * monotonic clock so that timed waits are not disturbed by clock changes;
 * PthreadDeadline computes their deadlines in nanoseconds on that clock. */
#ifndef ZOD_PTHREADAPI_H
#define ZOD_PTHREADAPI_H

#include <pthread.h>
#include <time.h>

namespace zod {

typedef unsigned long ThreadHandle;
static_assert(sizeof(pthread_t) == sizeof(ThreadHandle), "thread handle must hold a pthread_t");

/* InitThreadHandle - set a handle to all ones (no thread). */
void InitThreadHandle(unsigned long &handle);
/* PthreadMutexInit - a mutex with default (non-recursive) attributes. */
int PthreadMutexInit(pthread_mutex_t *mutex);
/* PthreadKeyCreate - a thread-specific key without destructor function. */
int PthreadKeyCreate(unsigned int *key);
/* PthreadKeyDelete - delete a key. */
int PthreadKeyDelete(unsigned int key);
/* PthreadCondInit - a condition whose timed waits use the monotonic clock. */
int PthreadCondInit(pthread_cond_t *cond);
/* PthreadGetSpecific - the calling thread's value for a key. */
void *PthreadGetSpecific(unsigned int key);
/* PthreadSetSpecific - set the calling thread's value for a key. */
int PthreadSetSpecific(unsigned int key, const void *value);
/* PthreadAttrInit - default thread attributes. */
int PthreadAttrInit(pthread_attr_t *attr);
/* PthreadCreate - start a thread; 0 or the error number. */
int PthreadCreate(unsigned long *handle, const pthread_attr_t *attr, void *(*start)(void *), void *arg);
/* PthreadJoin - wait for a thread. */
int PthreadJoin(unsigned long handle, void **result);
/* PthreadDeadline - the monotonic time `millis` milliseconds from now. */
struct timespec PthreadDeadline(unsigned long millis);

}  // namespace zod

#endif
