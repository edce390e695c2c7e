/* ConnThreadPool - workers, their pool and the job queue.
 *
 * Why a worker catches what Start() throws: streams report ordinary
 * network failures (a peer that resets, a refused connect) as exceptions,
 * and a session that fails must cost that session only. */
#include "ConnThreadPool.h"

#include "Connection.h"
#include "FWExceptions.h"
#include "ServiceLoop.h"
#include "logging.h"
#include "AsyncIO.h"
#include "Reporter.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <pthread.h>
#include <syslog.h>
#include <time.h>

using evrep::TraceMode;

namespace zod {

long ConnThreadPool::TempIdleMillis = 1800000;

/* JobQueue::QueueRequest - append under the lock. */
void JobQueue::QueueRequest(Connection *conn)
{
    std::lock_guard g(QueueLock);
    ConnQueue.push_back(conn);
}

/* JobQueue::GetQueuedRequest - the first entry, or null. */
Connection *JobQueue::GetQueuedRequest()
{
    std::lock_guard g(QueueLock);
    if (ConnQueue.empty())
        return nullptr;
    Connection *c = ConnQueue.front();
    ConnQueue.pop_front();
    return c;
}

/* JobQueue::Size - entries waiting. */
size_t JobQueue::Size()
{
    std::lock_guard g(QueueLock);
    return ConnQueue.size();
}

ConnThread::ConnThread(ConnThreadPool *pool, bool perm, long maxIdle)
    : MyThreadPool(pool), permanent(perm), TempThreadMaxIdle(static_cast<int32_t>(maxIdle)),
      CurrentJob(nullptr), m_finishing(false)
{
    StartThread();
}

ConnThread::~ConnThread() = default;

/* ConnThread::ThreadMain - nobody joins a worker: it detaches, serves, and
 * leaves the pool, which deletes this object on this thread. */
void ConnThread::ThreadMain()
{
    pthread_detach(pthread_self());
    EventLoop();
    MyThreadPool->ThreadExit(this);
}

/* ConnThread::EventLoop - wait for a unit, take a connection, run it. */
void ConnThread::EventLoop()
{
    const unsigned long limit = permanent ? SEM_INFINITE : static_cast<unsigned long>(TempThreadMaxIdle);
    while (!m_finishing.load()) {
        CurrentJob = nullptr;
        long rc = ServiceLoop::smNewConn.Wait(1, limit);
        if (rc == SEM_BROKEN)
            continue;
        if (rc == SEM_TIMEOUT)
            break;
        if (rc != SEM_OK || !ServiceLoop::ConnQ)
            continue;
        CurrentJob = ServiceLoop::ConnQ->GetQueuedRequest();
        if (!CurrentJob)
            continue;
        RunJob(CurrentJob);
        CurrentJob = nullptr;
        MyThreadPool->AdjustConnCnt(-1);
    }
}

/* ConnThread::RunJob - Start() the connection; delete it when it is done
 * or when it failed with an exception. */
void ConnThread::RunJob(Connection *conn)
{
    SetActiveLogContext(conn);
    AsyncIO *io = conn->GetAsyncThread();
    if (TraceMode)
        printf("ConnThread %lu got new connection %p from queue (io thread %p)\n", getThreadId(),
               static_cast<void *>(conn), static_cast<void *>(io));
    int rc = 1;
    try {
        rc = conn->Start();
    } catch (ZOD_FWException &e) {
        SendLog(LOG_NOTICE, EVNT_SVC_INFO, "Connection ended by exception: %s", e.FormatLine().c_str());
        e.LogException();
        rc = 1;
    } catch (std::exception &e) {
        SendLog(LOG_NOTICE, EVNT_SVC_INFO, "Connection ended by exception: %s", e.what());
        rc = 1;
    } catch (...) {
        SendLog(LOG_NOTICE, EVNT_SVC_INFO, "%s", "Connection ended by an unknown exception");
        rc = 1;
    }
    if (rc != 0) {
        try {
            delete conn;
        } catch (...) {
            /* a destructor that throws leaves nothing more to clean here */
        }
        SetActiveLogContext(nullptr);
    } else if (io) {
        io->IOWakeUp();
    }
}

ConnThreadPool::ConnThreadPool()
    : PermThreadCnt(MaxPermThreads), MaxThreadCnt(MaxThreads), ActiveThreadCnt(0), ThreadPeakCnt(0),
      ThreadIdleCnt(0), TotalConnCnt(0)
{
    if (PermThreadCnt > MaxThreadCnt)
        PermThreadCnt = MaxThreadCnt;
    if (PermThreadCnt < 1)
        PermThreadCnt = 1;
    CreateThreads();
}

/* ~ConnThreadPool - stop any worker still alive. */
ConnThreadPool::~ConnThreadPool()
{
    bool alive;
    {
        std::lock_guard g(ThreadMgmtLock);
        alive = !MyThreads.empty();
    }
    if (alive)
        ShutDownThreads();
}

/* ConnThreadPool::SetMark - four queued connections per live worker. */
void ConnThreadPool::SetMark(int workers)
{
    ServiceLoop::smNewConn.SetHighWaterMark(workers > 0 ? workers * 4L : 1L);
}

/* ConnThreadPool::CreateThreads - the permanent workers. */
int ConnThreadPool::CreateThreads()
{
    for (int i = 0; i < PermThreadCnt; ++i) {
        auto *t = new ConnThread(this, true, 0);
        std::lock_guard g(ThreadMgmtLock);
        MyThreads.push_back(t);
        ++ActiveThreadCnt;
    }
    {
        std::lock_guard g(ThreadMgmtLock);
        ThreadPeakCnt = std::max(ThreadPeakCnt, ActiveThreadCnt);
    }
    SetMark(ActiveThreadCnt);
    return 0;
}

/* ConnThreadPool::CheckThreads - one temporary worker when needed. */
int ConnThreadPool::CheckThreads()
{
    {
        std::lock_guard g(ThreadMgmtLock);
        if (!(TotalConnCnt > ActiveThreadCnt * MaxConnsPerWorkerThread && ActiveThreadCnt < MaxThreadCnt))
            return 0;
    }
    auto *t = new ConnThread(this, false, TempIdleMillis);
    int workers;
    {
        std::lock_guard g(ThreadMgmtLock);
        ++ActiveThreadCnt;
        ThreadPeakCnt = std::max(ThreadPeakCnt, ActiveThreadCnt);
        MyThreads.push_back(t);
        workers = ActiveThreadCnt;
    }
    SetMark(workers);
    return 0;
}

/* ConnThreadPool::AdjustConnCnt - connections queued or being served. */
void ConnThreadPool::AdjustConnCnt(int delta)
{
    std::lock_guard g(ThreadMgmtLock);
    TotalConnCnt += delta;
}

/* ConnThreadPool::ThreadExit - forget the worker, then delete it; runs on
 * the worker's own thread, which ends right after. */
void ConnThreadPool::ThreadExit(ConnThread *thread)
{
    int workers;
    {
        std::lock_guard g(ThreadMgmtLock);
        auto it = std::find(MyThreads.begin(), MyThreads.end(), thread);
        if (it != MyThreads.end()) {
            MyThreads.erase(it);
            --ActiveThreadCnt;
        }
        workers = ActiveThreadCnt;
    }
    SetMark(workers);
    delete thread;
}

/* ConnThreadPool::ShutDownThreads - finish, break the semaphore, wait. */
void ConnThreadPool::ShutDownThreads()
{
    {
        std::lock_guard g(ThreadMgmtLock);
        for (ConnThread *t : MyThreads)
            t->finish();
    }
    ServiceLoop::smNewConn.BreakSemaphore();
    for (;;) {
        {
            std::lock_guard g(ThreadMgmtLock);
            if (MyThreads.empty())
                break;
        }
        struct timespec ts = {0, 500000};
        nanosleep(&ts, nullptr);
    }
    ServiceLoop::smNewConn.SetHighWaterMark(1);
}

int ConnThreadPool::GetActiveThreadCnt()
{
    std::lock_guard g(ThreadMgmtLock);
    return ActiveThreadCnt;
}

int ConnThreadPool::GetThreadPeakCnt()
{
    std::lock_guard g(ThreadMgmtLock);
    return ThreadPeakCnt;
}

int ConnThreadPool::GetTotalConnCnt()
{
    std::lock_guard g(ThreadMgmtLock);
    return TotalConnCnt;
}

}  // namespace zod
