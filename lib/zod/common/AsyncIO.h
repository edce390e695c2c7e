/* AsyncIO - asynchronous I/O threads and the inactivity timers of the
 * connections they serve.
 *
 * A connection registers a read, write or accept on one of its streams and
 * returns; an I/O thread waits for the descriptor, performs the transfer and
 * calls the stream, which reports to the connection.  Each connection with
 * pending operations runs an inactivity timer that its I/O thread ages at
 * most every 10 seconds; a timer that runs out calls IOTimeout.
 *
 * Promises: registrations from other threads go through locked sets that
 * the I/O thread only tries, so it never blocks on a registering thread;
 * each connection stands once in its thread's timer list and is aged once
 * per pass; a connection that its own timeout deletes removes itself from
 * the list without deadlocking on the lock the ageing holds; waits use poll,
 * so descriptors above 1023 work.
 * Ownership: a stream owns its three records; a record still in use when the
 * stream gives it up belongs to the I/O thread, which deletes it.  The pool
 * owns its threads.  Exceptions from completion calls are not caught. */
#ifndef ZOD_ASYNCIO_H
#define ZOD_ASYNCIO_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <sys/socket.h>
#include <vector>

#include <mutex>
#include "ThreadRunner.h"

namespace zod {

class IOStream;
class TCPStream;
class Connection;
class AsyncIO;
class AsyncThreadPool;

/* Tuning globals: the most I/O threads of a service child, and the
 * "iothread-count" setting. */
extern int32_t MaxIOThreads;
extern int32_t CfgIOThreads;

/* ReportNegativeAsyncCnt - the event for a pending count pushed below 0. */
void ReportNegativeAsyncCnt(const char *where, bool withAttribute, int count, int delta);

/* IORec - one pending operation of a stream. */
struct IORec {
    int32_t fd = -1;
    std::atomic<IOStream *> pStream{nullptr};  // null once the stream gave it up
    void *handler = nullptr;
    char *buf = nullptr;
    uint32_t len = 0;
    std::atomic<bool> InUse{false};
    sockaddr *addr = nullptr;
    unsigned int *AddrLen = nullptr;
};

/* AsyncIOHelp - a connection's side of the timers (first base of Connection).
 * connTimeout counts down only while operations are pending; 0 = stopped. */
class AsyncIOHelp {
public:
    AsyncIOHelp();
    virtual ~AsyncIOHelp();
    AsyncIOHelp(const AsyncIOHelp &) = delete;
    AsyncIOHelp &operator=(const AsyncIOHelp &) = delete;

    /* CheckTimeout - time seconds have passed: count down or time out. */
    virtual void CheckTimeout(long time);
    /* ResetTimeout - restart the timer at ConfigTimeout. */
    virtual void ResetTimeout();
    /* CancelTimeout - stop the timer. */
    virtual void CancelTimeout();
    /* IOTimeout - the timer ran out. */
    virtual void IOTimeout() = 0;

    /* AdjustAsyncCnt - change the pending count; never below 0 (reported). */
    int AdjustAsyncCnt(int delta);
    /* DoTimeouts - does the timer run (operations pending)? */
    bool DoTimeouts() const { return AsyncCnt > 0 && !dying.load(); }
    AsyncIO *GetAsyncThread() const { return AsyncThread; }
    void SetAsyncThread(AsyncIO *thread) { AsyncThread = thread; }
    int GetAsyncCnt() const { return AsyncCnt; }
    int GetConnTimeout() const { return connTimeout; }

protected:
    std::atomic<int32_t> AsyncCnt;
    AsyncIO *AsyncThread;
    int32_t ConfigTimeout;
    std::atomic<int32_t> connTimeout;
    void *towrapper;
    // Set when the connection starts to go, so that ageing leaves it alone.
    std::atomic<bool> dying{false};
};

/* AsyncTimeout - the timer list of one I/O thread. */
class AsyncTimeout {
public:
    AsyncTimeout();
    virtual ~AsyncTimeout();
    AsyncTimeout(const AsyncTimeout &) = delete;
    AsyncTimeout &operator=(const AsyncTimeout &) = delete;

    /* RegisterTimeout - an operation of stream was taken in; -1 without a
     * connection. */
    int RegisterTimeout(IOStream *stream);
    /* ResetTimeout - an operation of stream completed; -1 without a connection. */
    int ResetTimeout(IOStream *stream);
    /* CancelTimeouts - drop the stream's whole pending count. */
    void CancelTimeouts(IOStream *stream);
    /* CancelTimeouts - remove the connection from the list; -1 for null. */
    int CancelTimeouts(Connection *conn);
    /* CheckTimeouts - age the timers (at most once per 10 seconds). */
    void CheckTimeouts();
    /* ListedConnections - how many connections stand in the list. */
    size_t ListedConnections();

protected:
    std::mutex TimeoutLock;
    std::list<AsyncIOHelp *> TimeoutList;
    time_t LastTimeoutChk;

private:
    // The thread ageing under TimeoutLock; a connection that its timeout
    // deletes comes back here on that thread and must not lock again.
    std::atomic<bool> ageing{false};
    std::atomic<pthread_t> ager{};
    std::set<AsyncIOHelp *> goneDuringAgeing;
};

/* AsyncIO - one I/O thread. */
class AsyncIO : public ThreadRunner, public AsyncTimeout {
public:
    /* The pool is the one that runs this thread; the thread keeps no
     * reference to it. */
    explicit AsyncIO(AsyncThreadPool *pool);
    ~AsyncIO() override;

    void ThreadMain() override;

    /* IOWakeUp - make the loop take in new operations now. */
    void IOWakeUp();
    /* AsyncInit - give stream three fresh records for fd (no thread needed). */
    static void AsyncInit(int fd, IOStream *stream);
    /* ReleaseRecords - give the stream's records up (in-use ones go to the
     * I/O thread). */
    static void ReleaseRecords(IOStream *stream);
    /* AsyncEnd - cancel the stream's timer counts and give its records up. */
    void AsyncEnd(IOStream *stream);

    int StartRead(int fd, IOStream *stream, char *buf, unsigned int len, sockaddr *addr, void *handler,
                  bool alreadyAsync);
    int StartWrite(int fd, IOStream *stream, char *buf, unsigned int len, sockaddr *addr, void *handler);
    int StartAccept(int fd, TCPStream *stream, sockaddr *addr, unsigned int *AddrLen);

    int GetRWConnCnt();
    int GetReadConnCnt();
    int GetWriteConnCnt();
    void PrintIORecList(const std::set<IORec *> &list);

private:
    void EventLoop();
    /* TakeIn - move new operations into an active list. */
    void TakeIn(std::mutex &lock, std::set<IORec *> &fresh, std::set<IORec *> *unlocked,
                std::set<IORec *> &active, const char *dupText);
    /* Process - complete the ready records of one list. */
    void Process(std::set<IORec *> &active, const std::map<IORec *, short> &ready, int kind);
    void PublishCounts();

    std::set<IORec *> AcceptList, WriteList, ReadList;
    std::set<IORec *> NewReaders, NewWriters, NewAccepters;
    std::set<IORec *> AsyncReaders;
    std::mutex NewRLock, NewWLock, NewALock;
    int EventReadPipe;
    int EventWritePipe;
    int32_t maxFD;
    std::atomic<int> readListSize{0};
    std::atomic<int> writeListSize{0};
    std::atomic<bool> stopping{false};
};

/* AsyncThreadPool - the I/O threads of a service child. */
class AsyncThreadPool {
public:
    AsyncThreadPool();
    ~AsyncThreadPool();
    AsyncThreadPool(const AsyncThreadPool &) = delete;
    AsyncThreadPool &operator=(const AsyncThreadPool &) = delete;

    /* GetThread - the least loaded thread (ties go to the later index), or
     * null when there are none. */
    AsyncIO *GetThread();
    int GetThreadCnt() const { return ThreadCnt; }

private:
    void CreateThreads();

    int32_t ThreadCnt;
    int32_t LastThread;
    std::vector<AsyncIO *> MyThreads;
    std::mutex PickLock;
};

}  // namespace zod

#endif
