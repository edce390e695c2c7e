/* RWLock - writer-preferring shared/exclusive lock over one mutex and two
 * conditions. */
#include "RWLock.h"

#include "PthreadAPI.h"

namespace zod {

RWLock::RWLock() : shared(0), exclwait(0)
{
    PthreadMutexInit(&excl_lock);
    PthreadCondInit(&excl_done);
    PthreadCondInit(&excl_strt);
}

RWLock::~RWLock()
{
    pthread_cond_destroy(&excl_strt);
    pthread_cond_destroy(&excl_done);
    pthread_mutex_destroy(&excl_lock);
}

/* RWLock::SharedStart - wait for writers to finish, then count in. */
void RWLock::SharedStart()
{
    pthread_mutex_lock(&excl_lock);
    while (exclwait != 0)
        pthread_cond_wait(&excl_done, &excl_lock);
    ++shared;
    pthread_mutex_unlock(&excl_lock);
}

/* RWLock::SharedFinish - count out; the last reader lets a writer in. */
void RWLock::SharedFinish()
{
    pthread_mutex_lock(&excl_lock);
    --shared;
    if (exclwait != 0 && shared == 0)
        pthread_cond_broadcast(&excl_strt);
    pthread_mutex_unlock(&excl_lock);
}

/* RWLock::ExclStart - announce, wait for readers to leave, keep the mutex. */
void RWLock::ExclStart()
{
    pthread_mutex_lock(&excl_lock);
    ++exclwait;
    while (shared != 0)
        pthread_cond_wait(&excl_strt, &excl_lock);
}

/* RWLock::ExclFinish - count out; the last writer lets readers in; unlock. */
void RWLock::ExclFinish()
{
    if (--exclwait == 0)
        pthread_cond_broadcast(&excl_done);
    pthread_mutex_unlock(&excl_lock);
}

}  // namespace zod
