/* ServiceLoop - what a service child does: accept connections on the
 * listening sockets the monitor opened, hand each to the worker threads,
 * and keep the child within its descriptor, memory and age limits,
 * telling the monitor through the pipe protocol of ProxyMessage.h.
 *
 * The monitor runs PreForkInit (signals, listening sockets) before it
 * forks; each child runs PostForkInit (job queue, identity, worker pool)
 * and then AcceptConnections until SIGHUP, retirement, the monitor's order
 * followed by an idle period, or the loss of its monitor.  The end sequence
 * closes the listeners, waits until the workers have taken every queued
 * connection and finished, and returns.
 *
 * A connection whose protocol waits for the client's first header
 * (Connection::WaitsForClientHeader) waits in the loop's HeaderWait until
 * that header is complete, holding no worker; such connections count one
 * descriptor each, outside the busy connections' budget, and their number
 * is bounded by the descriptor limit above MaxFdsPerProcess.  At the end the
 * loop serves them until each has its worker or its "header-timeout" ran out.
 * A worker hands a connection that its client keeps open back to the loop
 * between two requests (IdleReturn); it waits in the same header wait for
 * its next request, at most "idle-timeout" seconds, and such idle
 * connections neither keep a child that was told to stop from stopping nor
 * outlive its end: they are closed then.
 *
 * Promises: waits use ppoll, so descriptors above 1023 work; SIGHUP is
 * blocked outside the wait and unblocked atomically inside it, so its
 * handler only sets the flag and is never missed; a child whose monitor
 * has gone stops accepting and ends, so that a new monitor can listen.
 * "memory-limit" is compared with the resident size (thread stacks inflate
 * the virtual size without using memory).
 * Refuses: more than 62 service bindings. */
#ifndef ZOD_SERVICELOOP_H
#define ZOD_SERVICELOOP_H

#include "HighWaterSemaphore.h"
#include "ProxyGlobals.h"
#include "ProxyMessage.h"

#include <csignal>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace zod {

class Connection;
class ConnThreadPool;
class AsyncThreadPool;
class JobQueue;
class HeaderWait;

enum ResourceMgmtResponse {
    DONT_ACCEPT_CONNECTION = 1,
    ACCEPT_CONNECTION = 2,
    DONT_SHUTDOWN = 3,
    PROXY_SHUTDOWN = 4
};

/* The maximum number of service bindings, plus the pipe entry. */
constexpr int MAX_SERVICE_BINDINGS = 62;
constexpr int MAX_LISTEN_ENTRIES = 64;

class ServiceLoop {
public:
    ServiceLoop();
    virtual ~ServiceLoop();
    ServiceLoop(const ServiceLoop &) = delete;
    ServiceLoop &operator=(const ServiceLoop &) = delete;

    /* WriteMsgToParent - one header without payload to the monitor. */
    virtual void WriteMsgToParent(ProxyMessage op);
    /* HandleMessageFromParent - read and act on one message; 0, or the
     * non-zero result of ReadParentData. */
    virtual int HandleMessageFromParent();
    /* ReadParentData - exactly n bytes: 0, -1 error, -2 end of file. */
    virtual int ReadParentData(char *buf, int n);
    /* HandleFDExhaustion - whether a connection may be accepted now. */
    virtual bool HandleFDExhaustion();
    /* HandleMemoryUsage - the peak-load heuristic (may ask for release). */
    virtual void HandleMemoryUsage();
    /* CheckWaterMark - false while stopped and above the low mark. */
    virtual bool CheckWaterMark();
    /* CheckForShutdown - PROXY_SHUTDOWN when told to and idle. */
    virtual ResourceMgmtResponse CheckForShutdown();
    virtual int AcceptConnections() = 0;
    virtual void StopServices() = 0;
    /* NotEnoughFdsForConnection - one more connection passes the budget. */
    virtual bool NotEnoughFdsForConnection();
    /* PreForkInit - in the monitor: signal handling and exit hook. */
    virtual int PreForkInit();
    virtual int PostForkInit();
    /* SetPipes - the child's ends of its pipes to the monitor. */
    virtual void SetPipes(int read, int write);
    /* IdleTimeout - an idle period passed without a ready entry. */
    virtual void IdleTimeout();
    /* PerformResourceManagement - age, memory and descriptor rules before
     * an accept; accepted is the count of connections accepted so far. */
    virtual ResourceMgmtResponse PerformResourceManagement(int accepted);

    /* HeaderWaiters - connections waiting for their first header; 0 here. */
    virtual int HeaderWaiters();
    /* IdleWaiters - kept-alive connections among them; 0 here. */
    virtual int IdleWaiters();
    /* FdsInUse - the estimate of descriptors in use by busy connections. */
    int FdsInUse();
    /* BackoffSleep - the two-second pause of a child that cannot accept. */
    void BackoffSleep();

    int GetReadPipe() const { return readPipe; }
    int GetWritePipe() const { return writePipe; }
    bool IsToldToShutdown() const { return bProxyShutdown; }
    bool ReachedHighWaterMark() const { return reachedHighWaterMark; }
    int GetLowWaterMark() const { return lowWaterMark; }
    int GetHighMemoryUsage() const { return highMemoryUsage; }
    int GetLowMemoryUsage() const { return lowMemoryUsage; }

    ConnThreadPool *connthreads;
    AsyncThreadPool *iothreads;

    static JobQueue *ConnQ;
    static HighWaterSemaphore smNewConn;
    /* shutdown - set by SIGHUP's handler or by the loop when it retires. */
    static volatile std::sig_atomic_t shutdown;
    /* WaitMask - the signal mask inside the loops' waits (SIGHUP open). */
    static sigset_t WaitMask;
    /* DeliverPendingSignals - let a SIGHUP that arrived while ppoll also
     * found ready descriptors run its handler now (ppoll leaves it pending
     * in that case). */
    static void DeliverPendingSignals();
    /* BackoffMillis - the pause of HandleFDExhaustion (2 s; a seam for tests). */
    static int BackoffMillis;

protected:
    int32_t readPipe;
    int32_t writePipe;
    bool bProxyShutdown;
    int32_t lowWaterMark;
    int32_t maxNumFdsUsed;
    bool reachedHighWaterMark;
    int32_t highMemoryUsage;
    int32_t lowMemoryUsage;
    bool reachedHighMemoryUsage;
};

class TCPServiceLoop : public ServiceLoop {
public:
    TCPServiceLoop();
    ~TCPServiceLoop() override;

    int AcceptConnections() override;
    void StopServices() override;
    int PreForkInit() override;
    int PostForkInit() override;

    /* DoAcceptEvent - accept one connection: its descriptor or -1. */
    virtual int DoAcceptEvent(int listener);
    /* DoStopEvent - StopServices. */
    virtual void DoStopEvent();
    /* ListenToPort - open one listening socket: 0 or the failed errno. */
    virtual int ListenToPort(const sockaddr_in *addr, int &fd);

    /* FailureText - what went wrong in the last PreForkInit, for people. */
    const std::string &FailureText() const { return failureText; }
    int GetListenSocketsCnt() const { return listenSocketsCnt; }
    int GetListenSocket(int i) const { return listenSockets[i]; }
    int HeaderWaiters() override;
    int IdleWaiters() override;

private:
    /* ServeReady - the work for one ready entry; false ends the pass. */
    bool ServeReady(int entry, int &accepted);
    /* QueueConnection - wrap an accepted socket and hand it to the pool. */
    void QueueConnection(int listener, int fd, int &accepted);
    /* EndSequence - tell the monitor, close, drain, stop the workers. */
    void EndSequence();
    /* HandToWorker - queue a connection for the workers. */
    void HandToWorker(Connection *conn);
    /* WaitForHeader - keep conn in the header wait; false: a worker takes it. */
    bool WaitForHeader(Connection *conn);
    /* ServeHeaders - read the waiting headers; complete ones go to workers. */
    void ServeHeaders();
    /* TakeIdle - the connections workers handed back: into the header
     * wait for their next request, or ended when it has no room. */
    void TakeIdle();
    /* EnsureHeaderWait - the header wait, made at first need. */
    HeaderWait &EnsureHeaderWait();

    std::unique_ptr<HeaderWait> headerWait;

    int32_t listenSockets[MAX_LISTEN_ENTRIES];
    int32_t listenSocketsCnt;
    int32_t maxListenFD;
    std::vector<sockaddr_in *> *ServiceBindings;
    std::string failureText;
};

/* FWClassFactory - makes the framework's replaceable objects. */
class FWClassFactory {
public:
    /* CreateServiceLoop - a new TCPServiceLoop, whatever ServiceType says. */
    static ServiceLoop *CreateServiceLoop();
};

/* GetProcSize - the process's resident size in kilobytes (VmRSS of
 * /proc/self/status); 0 when it cannot be read. */
int GetProcSize();
/* ParseProcSize - the kilobytes of key ("VmRSS:") in a status text; 0 if absent. */
int ParseProcSize(const std::string &status, const char *key);
/* getinterfacename - the local address of a socket (getsockname). */
int getinterfacename(int fd, sockaddr *addr, unsigned int *len);

}  // namespace zod

#endif
