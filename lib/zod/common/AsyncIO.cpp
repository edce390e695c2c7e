/* AsyncIO - I/O threads, operation records and timers (see AsyncIO.h). */
#include "AsyncIO.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "Connection.h"
#include "CoreEvents.h"
#include "FWExceptions.h"
#include "IOStream.h"
#include "ProxyCommon.h"
#include "Reporter.h"
#include "TCPStream.h"

using evrep::AUD_MAINT;
using evrep::DebugMode;
using evrep::ErrorMode;
using evrep::GW_WARNING;
using evrep::TraceMode;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

// Raises the warning only while ErrorMode is on; withAttribute adds an attribute property naming
// the counter, and every caller in this file passes false.
void ReportNegativeAsyncCnt(const char *where, bool withAttribute, int count, int delta)
{
    if (!ErrorMode)
        return;
    if (withAttribute)
        RaiseMgmtEvent(EVENT_SYS_ERROR, GW_WARNING, AUD_MAINT, Reason_Range, where,
                       {EventProp(EPROP_ATTRIBUTE, "AsyncCnt"), EventProp(EPROP_COUNT, count),
                        EventProp(EPROP_DELTA, delta)});
    else
        RaiseMgmtEvent(EVENT_SYS_ERROR, GW_WARNING, AUD_MAINT, Reason_Range, where,
                       {EventProp(EPROP_COUNT, count), EventProp(EPROP_DELTA, delta)});
}

// ---- AsyncIOHelp -----------------------------------------------------------

AsyncIOHelp::AsyncIOHelp()
    : AsyncCnt(0), AsyncThread(nullptr), ConfigTimeout(ProxyCommon::GetProxyTimeout()),
      connTimeout(ConfigTimeout), towrapper(nullptr)
{}

AsyncIOHelp::~AsyncIOHelp() = default;

// A timer at 0 is stopped and left alone. Otherwise the elapsed seconds are subtracted: with 30
// left and 12 elapsed, 18 remain. Once 18 or more seconds elapse, IOTimeout is called and
// connTimeout is left unchanged.
void AsyncIOHelp::CheckTimeout(long time)
{
    int32_t left = connTimeout.load();
    if (left == 0)
        return;
    if (time < left)
        connTimeout = static_cast<int32_t>(left - time);
    else
        IOTimeout();
}

void AsyncIOHelp::ResetTimeout()
{
    connTimeout = ConfigTimeout;
}

void AsyncIOHelp::CancelTimeout()
{
    connTimeout = 0;
}

// A change that would go below 0 is reported and refused. With a count of 1 and delta -2, the
// event carries (1, -2), the count stays 1, and 0 is returned. Otherwise the new count is
// returned.
int AsyncIOHelp::AdjustAsyncCnt(int delta)
{
    int32_t now = AsyncCnt.load();
    if (now + delta < 0) {
        ReportNegativeAsyncCnt("AsyncIOHelp::AdjustAsyncCnt", false, now, delta);
        return 0;
    }
    return AsyncCnt += delta;
}

// ---- AsyncTimeout ----------------------------------------------------------

AsyncTimeout::AsyncTimeout() : LastTimeoutChk(time(nullptr)) {}

AsyncTimeout::~AsyncTimeout() = default;

int AsyncTimeout::RegisterTimeout(IOStream *stream)
{
    Connection *conn = stream->GetConnection();
    if (!conn)
        return -1;
    // The stream's count rises first, so ResetTimeout and CancelTimeouts(stream) can later lower
    // it again.
    stream->AdjustAsyncCnt(1);
    // Each operation taken in restarts the connection's timer.
    conn->ResetTimeout();
    // Only the 0-to-1 step of the connection's count lists it. The find also guards this, because
    // CancelTimeouts(stream) lowers counts without removing the list entry.
    if (conn->AdjustAsyncCnt(1) == 1) {
        AsyncIOHelp *helper = conn;
        std::lock_guard hold(TimeoutLock);
        // One entry per connection: a connection that goes idle and busy
        // again is still aged once per pass.
        if (std::find(TimeoutList.begin(), TimeoutList.end(), helper) == TimeoutList.end())
            TimeoutList.push_back(helper);
    }
    return 0;
}

int AsyncTimeout::ResetTimeout(IOStream *stream)
{
    // The stream's count drops even when there is no connection, in which case -1 is returned.
    stream->AdjustAsyncCnt(-1);
    Connection *conn = stream->GetConnection();
    if (!conn)
        return -1;
    // The timer restarts on each completion, so the countdown measures inactivity since the last
    // finished operation.
    conn->ResetTimeout();
    conn->AdjustAsyncCnt(-1);
    return 0;
}

void AsyncTimeout::CancelTimeouts(IOStream *stream)
{
    // The stream's whole pending count is dropped. The connection loses the same amount, capped at
    // its own count: stream 3 and connection 2 lowers the connection by 2, never below 0. The
    // connection stays listed, and ageing skips it while its count is 0.
    int count = stream->GetAsyncCnt();
    if (count <= 0)
        return;
    stream->AdjustAsyncCnt(-count);
    if (Connection *conn = stream->GetConnection()) {
        int have = conn->GetAsyncCnt();
        conn->AdjustAsyncCnt(-std::min(count, have));
    }
}

int AsyncTimeout::CancelTimeouts(Connection *conn)
{
    if (!conn)
        return -1;
    AsyncIOHelp *helper = conn;
    // Both tests are needed. On the ageing thread TimeoutLock is already held by CheckTimeouts,
    // and std::mutex cannot be locked twice by one thread. Any other thread must lock and wait for
    // the pass to end.
    if (ageing.load() && pthread_equal(ager.load(), pthread_self())) {
        // Called from a timeout on the ageing thread: the lock is already
        // held here, and the walk skips what is removed.
        TimeoutList.remove(helper);
        // The walk in CheckTimeouts runs over a copy, so this set is what makes it skip the
        // removed connection.
        goneDuringAgeing.insert(helper);
        return 0;
    }
    std::lock_guard hold(TimeoutLock);
    TimeoutList.remove(helper);
    return 0;
}

size_t AsyncTimeout::ListedConnections()
{
    std::lock_guard hold(TimeoutLock);
    return TimeoutList.size();
}

void AsyncTimeout::CheckTimeouts()
{
    time_t now = time(nullptr);
    long elapsed = static_cast<long>(now - LastTimeoutChk);
    // A pass runs only after at least 10 seconds. At 9 seconds it returns without touching
    // LastTimeoutChk, so the time keeps adding up toward the next pass.
    if (elapsed <= 9)
        return;
    {
        std::lock_guard hold(TimeoutLock);
        // ager and ageing are set under the lock before any timeout can call back into
        // CancelTimeouts(Connection*).
        ager = pthread_self();
        ageing = true;
        goneDuringAgeing.clear();
        TimeoutList.remove(nullptr);
        // Walk a copy: a timeout may delete connections (its own and its
        // children), which takes them out of the list.
        std::vector<AsyncIOHelp *> walk(TimeoutList.begin(), TimeoutList.end());
        for (AsyncIOHelp *c : walk) {
            if (goneDuringAgeing.count(c))
                continue;
            // Connections with nothing pending, or marked dying, are skipped and keep their
            // remaining time.
            if (c->DoTimeouts())
                c->CheckTimeout(elapsed);
        }
        goneDuringAgeing.clear();
        ageing = false;
    }
    // Set after the walk, so the next elapsed value counts from this pass.
    LastTimeoutChk = now;
}

// ---- AsyncIO ---------------------------------------------------------------

AsyncIO::AsyncIO(AsyncThreadPool *) : maxFD(0)
{
    int fds[2];
    // The pipe lets other threads wake poll: EventLoop polls the read end and IOWakeUp writes to
    // the other end.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw ZOD_ResourceException(-1, "AsyncIO error creating event pipe.");
    EventReadPipe = fds[0];
    EventWritePipe = fds[1];
    // A full pipe already means "wake up"; a waker must never block on it.
    fcntl(EventWritePipe, F_SETFL, O_NONBLOCK);
    // A non-blocking read end lets the drain loop in EventLoop stop once the pipe is empty.
    fcntl(EventReadPipe, F_SETFL, O_NONBLOCK);
    // The thread starts only after both pipe ends exist, since its first poll uses EventReadPipe.
    StartThread();
}

AsyncIO::~AsyncIO()
{
    // Waking the loop lets Join return without waiting out poll's 10-second limit. Records are
    // freed only after the thread has stopped.
    stopping = true;
    IOWakeUp();
    Join();
    for (auto *list :
         {&AcceptList, &WriteList, &ReadList, &NewReaders, &NewWriters, &NewAccepters, &AsyncReaders})
        for (IORec *rec : *list)
            if (!rec->pStream.load())
                delete rec;  // records of live streams stay with their streams
    close(EventReadPipe);
    close(EventWritePipe);
}

void AsyncIO::ThreadMain()
{
    EventLoop();
}

void AsyncIO::IOWakeUp()
{
    // The result is ignored: a write that fails because the pipe is full still leaves the read end
    // readable.
    ssize_t n = write(EventWritePipe, "1", 1);
    (void)n;
}

void AsyncIO::AsyncInit(int fd, IOStream *stream)
{
    // Any earlier records are given up first. All three new records share the same fd but are
    // registered separately.
    ReleaseRecords(stream);
    for (IORec **slot : {&stream->RRec, &stream->WRec, &stream->ARec}) {
        IORec *rec = new IORec;
        rec->fd = fd;
        rec->pStream = stream;
        *slot = rec;
    }
}

void AsyncIO::ReleaseRecords(IOStream *stream)
{
    for (IORec **slot : {&stream->WRec, &stream->RRec, &stream->ARec}) {
        IORec *rec = *slot;
        *slot = nullptr;
        if (!rec)
            continue;
        // An in-use record sits in a list of the I/O thread, which deletes it when TakeIn or
        // Process finds its pStream null.
        if (rec->InUse.load())
            rec->pStream = nullptr;  // the I/O thread deletes it
        else
            delete rec;
    }
}

void AsyncIO::AsyncEnd(IOStream *stream)
{
    CancelTimeouts(stream);
    ReleaseRecords(stream);
}

/* register_op - the common part of the three Start operations. */
static void register_op(IORec *rec, std::mutex *lock, std::set<IORec *> &into, const char *inUseText,
                        const char *dupText, char *buf, unsigned int len, sockaddr *addr,
                        unsigned int *AddrLen, void *handler)
{
    if (!rec)
        return;
    // A record whose earlier operation is still pending is not registered again. The call is
    // dropped, with a message only in DebugMode.
    if (rec->InUse.load()) {
        if (DebugMode)
            std::printf("%s", inUseText);
        return;
    }
    // No lock is taken for AsyncReaders, which TakeIn also reads without a lock.
    std::unique_lock<std::mutex> hold;
    if (lock)
        hold = std::unique_lock(*lock);
    // The operation's fields are stored only on a fresh insert, and InUse is set last.
    if (into.insert(rec).second) {
        rec->buf = buf;
        rec->len = len;
        rec->addr = addr;
        rec->AddrLen = AddrLen;
        rec->handler = handler;
        rec->InUse = true;
    } else if (DebugMode || TraceMode) {
        std::printf("%s", dupText);
    }
}

int AsyncIO::StartRead(int, IOStream *stream, char *buf, unsigned int len, sockaddr *addr, void *handler,
                       bool alreadyAsync)
{
    // Nothing here wakes the loop. A new operation is taken in at the loop's next pass, at the
    // latest when poll's 10-second limit expires.
    if (alreadyAsync)
        register_op(stream->RRec, nullptr, AsyncReaders,
                    "In NewReader, InUse is TRUE!!!.  Didn't wait for previous AsyncIO to complete.\n",
                    "Found duplicate when adding to AsyncReaders.\n", buf, len, addr, nullptr, handler);
    else
        register_op(stream->RRec, &NewRLock, NewReaders,
                    "In NewReader, InUse is TRUE!!!.  Didn't wait for previous AsyncIO to complete.\n",
                    "Found duplicate when adding to NewReaders\n", buf, len, addr, nullptr, handler);
    return 0;
}

int AsyncIO::StartWrite(int, IOStream *stream, char *buf, unsigned int len, sockaddr *addr, void *handler)
{
    register_op(stream->WRec, &NewWLock, NewWriters,
                "In NewWriter, InUse is TRUE!!!.  Didn't wait for previous AsyncIO to complete.\n",
                "Found duplicate when adding to NewWriter\n", buf, len, addr, nullptr, handler);
    return 0;
}

int AsyncIO::StartAccept(int, TCPStream *stream, sockaddr *addr, unsigned int *AddrLen)
{
    register_op(stream->ARec, &NewALock, NewAccepters,
                "In NewAccepter, InUse is TRUE.  Didn't wait for previous AsyncIO to complete.\n",
                "Found duplicate when adding to NewAccepter\n", nullptr, 0, addr, AddrLen, nullptr);
    return 0;
}

int AsyncIO::GetReadConnCnt()
{
    int n;
    {
        std::lock_guard hold(NewRLock);
        n = static_cast<int>(NewReaders.size());
    }
    // Operations not yet taken in are counted under the lock. The active list's size is the last
    // value the I/O thread published, so its lists are never locked from here.
    return n + readListSize.load();
}

int AsyncIO::GetWriteConnCnt()
{
    int n;
    {
        std::lock_guard hold(NewWLock);
        n = static_cast<int>(NewWriters.size());
    }
    return n + writeListSize.load();
}

int AsyncIO::GetRWConnCnt()
{
    // GetThread uses this sum as a thread's load.
    return GetReadConnCnt() + GetWriteConnCnt();
}

void AsyncIO::PrintIORecList(const std::set<IORec *> &list)
{
    std::printf("IORecList.pStream = ");
    for (IORec *rec : list)
        std::printf("0x%lx, ", reinterpret_cast<unsigned long>(rec->pStream.load()));
    std::printf("\n");
}

void AsyncIO::PublishCounts()
{
    readListSize = static_cast<int>(ReadList.size());
    writeListSize = static_cast<int>(WriteList.size());
}

void AsyncIO::TakeIn(std::mutex &lock, std::set<IORec *> &fresh, std::set<IORec *> *unlocked,
                     std::set<IORec *> &active, const char *dupText)
{
    std::vector<IORec *> incoming;
    // Only try: a registering thread holding the lock is taken in next pass.
    if (std::unique_lock hold(lock, std::try_to_lock); hold.owns_lock()) {
        incoming.assign(fresh.begin(), fresh.end());
        fresh.clear();
    }
    if (unlocked) {
        incoming.insert(incoming.end(), unlocked->begin(), unlocked->end());
        unlocked->clear();
    }
    for (IORec *rec : incoming) {
        // A record already active is skipped, so its timer is not counted twice.
        if (!active.insert(rec).second) {
            if (DebugMode || TraceMode)
                std::printf("%s", dupText);
            continue;
        }
        if (IOStream *stream = rec->pStream.load())
            RegisterTimeout(stream);
    }
    // Records whose stream gave them up are deleted here. maxFD only grows, covering every fd
    // seen.
    for (auto it = active.begin(); it != active.end();) {
        if (!(*it)->pStream.load()) {
            delete *it;
            it = active.erase(it);
            continue;
        }
        maxFD = std::max(maxFD, (*it)->fd);
        ++it;
    }
}

void AsyncIO::Process(std::set<IORec *> &active, const std::map<IORec *, short> &ready, int kind)
{
    // kind 1 is read, 2 is write and 3 is accept; only a write waits for POLLOUT.
    const short want = kind == 2 ? POLLOUT : POLLIN;
    // The walk uses a copy because completion calls run in the loop. The check below skips records
    // that earlier calls took out of the list.
    std::vector<IORec *> walk(active.begin(), active.end());
    for (IORec *rec : walk) {
        if (!active.count(rec))
            continue;
        IOStream *stream = rec->pStream.load();
        if (!stream) {
            active.erase(rec);
            delete rec;
            continue;
        }
        auto hit = ready.find(rec);
        // Errors and hangups count as ready, so the stream learns of the failure through its
        // completion call.
        if (hit == ready.end() || !(hit->second & (want | POLLERR | POLLHUP | POLLNVAL)))
            continue;
        // The record leaves the list and its fields are copied before InUse is cleared, so the
        // completion call may register the same record again.
        active.erase(rec);
        char *buf = rec->buf;
        unsigned int len = rec->len;
        sockaddr *addr = rec->addr;
        unsigned int *addrLen = rec->AddrLen;
        void *handler = rec->handler;
        rec->InUse = false;
        // Counts drop and the timer restarts before the callback, which may start another
        // operation or release the stream.
        AsyncTimeout::ResetTimeout(stream);
        PublishCounts();
        if (kind == 3)
            static_cast<TCPStream *>(stream)->AcceptReady(addr, addrLen);
        else
            stream->IOReady(buf, len, addr, handler, kind);
    }
}

void AsyncIO::EventLoop()
{
    // Sets the starting point, so the first ageing pass comes 10 seconds after the loop starts.
    LastTimeoutChk = time(nullptr);
    while (!stopping.load()) {
        TakeIn(NewRLock, NewReaders, &AsyncReaders, ReadList, "Found duplicate when adding to ReadersList\n");
        TakeIn(NewALock, NewAccepters, nullptr, AcceptList, "Found duplicate when adding to AcceptersList\n");
        TakeIn(NewWLock, NewWriters, nullptr, WriteList, "Found duplicate when adding to WritersList\n");
        maxFD = std::max(maxFD, EventReadPipe);
        PublishCounts();

        std::vector<pollfd> fds;
        std::vector<IORec *> owners;
        // The pipe takes index 0 with no owner, which is why gathering results starts at index 1.
        fds.push_back(pollfd{EventReadPipe, POLLIN, 0});
        owners.push_back(nullptr);
        for (IORec *rec : ReadList) {
            fds.push_back(pollfd{rec->fd, POLLIN, 0});
            owners.push_back(rec);
        }
        for (IORec *rec : AcceptList) {
            fds.push_back(pollfd{rec->fd, POLLIN, 0});
            owners.push_back(rec);
        }
        for (IORec *rec : WriteList) {
            fds.push_back(pollfd{rec->fd, POLLOUT, 0});
            owners.push_back(rec);
        }
        // The 10-second limit lets CheckTimeouts run even when no descriptor is ready.
        int rc = poll(fds.data(), fds.size(), 10000);
        if (rc > 0) {
            std::map<IORec *, short> ready;
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents)
                    ready[owners[i]] |= fds[i].revents;
            // Writes complete first, then reads, then the pipe is drained, then accepts.
            Process(WriteList, ready, 2);
            Process(ReadList, ready, 1);
            if (fds[0].revents & POLLIN) {
                char drain[64];
                // Reading until read fails empties every wakeup byte, so a burst of IOWakeUp calls
                // causes one extra pass, not many.
                while (read(EventReadPipe, drain, sizeof drain) > 0) {
                }
            }
            Process(AcceptList, ready, 3);
        }
        // Ageing also runs after a plain timeout (rc 0). Poll errors only print a message, and
        // EBADF and EINTR print nothing.
        if (rc >= 0)
            CheckTimeouts();
        else if (errno != EBADF && errno != EINTR && (DebugMode || TraceMode))
            std::printf("AsyncIO select error %d\n", errno);
    }
}

// ---- AsyncThreadPool -------------------------------------------------------

AsyncThreadPool::AsyncThreadPool() : ThreadCnt(0), LastThread(0)
{
    // The setting is used when it lies between 1 and MaxIOThreads. Otherwise MaxIOThreads is used:
    // with a maximum of 8, a setting of 0 or 99 gives 8.
    ThreadCnt = (CfgIOThreads > 0 && CfgIOThreads <= MaxIOThreads) ? CfgIOThreads : MaxIOThreads;
    // A negative MaxIOThreads gives no threads, and GetThread then returns null.
    if (ThreadCnt < 0)
        ThreadCnt = 0;
    CreateThreads();
    LastThread = 0;
}

AsyncThreadPool::~AsyncThreadPool()
{
    // Deleting each AsyncIO stops and joins its thread before its memory goes.
    for (AsyncIO *t : MyThreads)
        delete t;
}

void AsyncThreadPool::CreateThreads()
{
    for (int i = 0; i < ThreadCnt; ++i)
        MyThreads.push_back(new AsyncIO(this));
}

AsyncIO *AsyncThreadPool::GetThread()
{
    if (MyThreads.empty())
        return nullptr;
    std::lock_guard hold(PickLock);
    // The last pick is the starting baseline, and any other thread at equal or lower load replaces
    // it, so ties move away from the last pick. Loads [2,2,2] with LastThread 0 give index 2.
    int best = LastThread;
    int bestLoad = MyThreads[static_cast<size_t>(best)]->GetRWConnCnt();
    for (int i = 0; i < static_cast<int>(MyThreads.size()); ++i) {
        if (i == LastThread)
            continue;
        int load = MyThreads[static_cast<size_t>(i)]->GetRWConnCnt();
        if (load <= bestLoad) {
            best = i;
            bestLoad = load;
        }
    }
    LastThread = best;
    return MyThreads[static_cast<size_t>(best)];
}

}  // namespace zod
