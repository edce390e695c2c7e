/* ConnThreadPool - the worker threads of a service child and the queue of
 * accepted connections they serve.
 *
 * The accept loop queues each new Connection on the JobQueue and releases
 * one unit of ServiceLoop::smNewConn; a free worker takes the unit, takes
 * the first queued connection and runs its Start().  The pool keeps
 * PermThreadCnt permanent workers and adds one temporary worker per queued
 * connection while connections outnumber workers, up to MaxThreadCnt; a
 * temporary worker retires after TempIdleMillis without work.  The mark of
 * smNewConn is four units per live worker, which throttles the accept loop
 * when the workers fall behind.
 *
 * Promises: a connection whose Start() throws is logged and deleted and
 * the worker serves on (one broken session never ends the process); a
 * connection whose Start() returns non-zero is deleted by its worker; one
 * that returns 0 owns itself.  ShutDownThreads returns only after every
 * worker has left.  Refuses: nothing; a worker that cannot be started
 * throws ZOD_ResourceException out of CheckThreads or the constructor.
 *
 * Ownership: the queue holds connections without owning them; the pool
 * owns its workers, and a worker deletes its own object as it leaves. */
#ifndef ZOD_CONNTHREADPOOL_H
#define ZOD_CONNTHREADPOOL_H

#include <mutex>
#include "ThreadRunner.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

namespace zod {

class Connection;
class ConnThreadPool;

/* JobQueue - first-in first-out queue of accepted connections. */
class JobQueue {
public:
    JobQueue() = default;
    ~JobQueue() = default;
    JobQueue(const JobQueue &) = delete;
    JobQueue &operator=(const JobQueue &) = delete;

    /* QueueRequest - append a connection. */
    void QueueRequest(Connection *conn);
    /* GetQueuedRequest - remove and return the first entry; null when empty. */
    Connection *GetQueuedRequest();
    /* Size - entries waiting (for diagnostics and tests). */
    size_t Size();

private:
    std::deque<Connection *> ConnQueue;
    std::mutex QueueLock;
};

/* ConnThread - one worker: takes queued connections and runs them. */
class ConnThread : public ThreadRunner {
public:
    /* ConnThread - store the arguments and start the thread at once. */
    ConnThread(ConnThreadPool *pool, bool permanent, long maxIdle);
    ~ConnThread() override;

    /* ThreadMain - the worker loop, then leave the pool. */
    void ThreadMain() override;
    /* finish - make the worker leave its loop at its next wait. */
    void finish() { m_finishing.store(true); }
    bool IsPermanent() const { return permanent; }

private:
    /* EventLoop - wait, take, run, until finished or idle too long. */
    void EventLoop();
    /* RunJob - run one connection's Start() and dispose of it. */
    void RunJob(Connection *conn);

    ConnThreadPool *MyThreadPool;
    bool permanent;
    int32_t TempThreadMaxIdle;
    Connection *CurrentJob;
    std::atomic<bool> m_finishing;
};

/* ConnThreadPool - the workers of one service child. */
class ConnThreadPool {
public:
    ConnThreadPool();
    ~ConnThreadPool();
    ConnThreadPool(const ConnThreadPool &) = delete;
    ConnThreadPool &operator=(const ConnThreadPool &) = delete;

    /* CreateThreads - start the permanent workers; 0. */
    int CreateThreads();
    /* CheckThreads - add a temporary worker when connections outnumber
     * workers and the maximum allows it; 0. */
    int CheckThreads();
    /* AdjustConnCnt - change the count of connections in the pool. */
    void AdjustConnCnt(int delta);
    /* ThreadExit - a worker leaves: forget it and delete it (its thread). */
    void ThreadExit(ConnThread *thread);
    /* ShutDownThreads - stop every worker and wait until all have left. */
    void ShutDownThreads();

    int GetActiveThreadCnt();
    int GetThreadPeakCnt();
    int GetTotalConnCnt();

    /* Idle limit of a temporary worker in milliseconds (30 minutes); a
     * test may shorten it before the pool starts workers. */
    static long TempIdleMillis;

private:
    /* SetMark - four waiting connections per live worker. */
    void SetMark(int workers);

    int32_t PermThreadCnt;
    int32_t MaxThreadCnt;
    int32_t ActiveThreadCnt;
    int32_t ThreadPeakCnt;
    int32_t ThreadIdleCnt;
    int32_t TotalConnCnt;
    std::mutex ThreadMgmtLock;
    std::vector<ConnThread *> MyThreads;
};

}  // namespace zod

#endif
