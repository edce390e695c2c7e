/* ServiceLoop - the accept loop of a service child and its resource rules.
 *
 * Descriptor accounting is an estimate: busy connections (the active ones
 * not waiting for their first header) times MaxFdsPerConnection, with 15 descriptors kept for the process itself.
 * A child that passes the budget stops accepting and asks the monitor for
 * a sibling; it accepts again once the estimate falls to the low mark. */
#include "ServiceLoop.h"

#include "AsyncIO.h"
#include "ConnThreadPool.h"
#include "Connection.h"
#include "CoreEvents.h"
#include "FWExceptions.h"
#include "HeaderWait.h"
#include "IdleReturn.h"
#include "Proxy.h"
#include "ProxyCommon.h"
#include "ProxySignals.h"
#include "TCPStream.h"
#include "logging.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <syslog.h>
#include <unistd.h>

using evrep::AUD_MAINT;
using evrep::DebugMode;
using evrep::DetailMode;
using evrep::ErrorMode;
using evrep::GW_DEBUG;
using evrep::GW_INFORMATIONAL;
using evrep::GW_WARNING;
using evrep::Reason;
using evrep::ReportableEvent;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

JobQueue *ServiceLoop::ConnQ = nullptr;
HighWaterSemaphore ServiceLoop::smNewConn(1, 0);
volatile std::sig_atomic_t ServiceLoop::shutdown = 0;
sigset_t ServiceLoop::WaitMask;
int ServiceLoop::BackoffMillis = 2000;

namespace {

constexpr int MEMORY_CHECK_PERIOD = 5000;

/* wait_mask - the mask for ppoll (an all-zero set, empty, until
 * PreForkInit computed it). */
const sigset_t *wait_mask()
{
    return &ServiceLoop::WaitMask;
}

/* mgmt_event - an AUD_MAINT warning of the service loop. */
void mgmt_event(ReportableEvent id, Reason why, const char *where, const char *attr, int code)
{
    if (ErrorMode)
        RaiseMgmtEvent(id, GW_WARNING, AUD_MAINT, why, where,
                       {{EPROP_ATTRIBUTE, attr}, {EPROP_ERROR_CODE, code}});
}

}  // namespace

/* ServiceLoop::DeliverPendingSignals - open the wait mask for a moment. */
void ServiceLoop::DeliverPendingSignals()
{
    sigset_t old;
    pthread_sigmask(SIG_SETMASK, &WaitMask, &old);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

/* ReadFull - exactly n bytes; EINTR and partial reads retried. */
int ReadFull(int fd, void *buf, int n)
{
    auto *p = static_cast<char *>(buf);
    int got = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, static_cast<size_t>(n - got));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            return -2;
        got += static_cast<int>(r);
    }
    return 0;
}

ServiceLoop::ServiceLoop()
    : connthreads(nullptr), iothreads(nullptr), readPipe(-1), writePipe(-1), bProxyShutdown(false),
      maxNumFdsUsed(0), reachedHighWaterMark(false), reachedHighMemoryUsage(false)
{
    highMemoryUsage = static_cast<int32_t>(MaxFdsPerProcess * 0.6);
    lowMemoryUsage = static_cast<int32_t>(MaxFdsPerProcess * 0.1);
    lowWaterMark = MaxFdsPerProcess - 5 * MaxFdsPerConnection;
    if (lowWaterMark <= 0)
        lowWaterMark = 1;
    ConnQ = nullptr;
    shutdown = 0;
}

ServiceLoop::~ServiceLoop() = default;

/* ServiceLoop::SetPipes - the child's read and write ends. */
void ServiceLoop::SetPipes(int read, int write)
{
    readPipe = read;
    writePipe = write;
}

/* ServiceLoop::HeaderWaiters - none without a header wait. */
int ServiceLoop::HeaderWaiters()
{
    return 0;
}

/* ServiceLoop::IdleWaiters - none without a header wait. */
int ServiceLoop::IdleWaiters()
{
    return 0;
}

/* ServiceLoop::FdsInUse - busy connections times their descriptors; the
 * ones waiting for a header live in the descriptors above the budget. */
int ServiceLoop::FdsInUse()
{
    return (ProxyCommon::GetActiveConnCount() - HeaderWaiters()) * MaxFdsPerConnection;
}

/* ServiceLoop::BackoffSleep - wait without descriptors. */
void ServiceLoop::BackoffSleep()
{
    poll(nullptr, 0, BackoffMillis);
}

/* ServiceLoop::WriteMsgToParent - one 3-byte write; no retry. */
void ServiceLoop::WriteMsgToParent(ProxyMessage op)
{
    if (writePipe < 0)
        return;
    uint8_t msg[PROXY_MSG_HEADER_SIZE];
    EncodeProxyMessage(msg, op);
    ssize_t w;
    do {
        w = write(writePipe, msg, sizeof msg);
    } while (w < 0 && errno == EINTR);
    if (w != static_cast<ssize_t>(sizeof msg)) {
        if (DebugMode)
            perror("Write to parent failed:");
        if (ErrorMode)
            RaiseMgmtEvent(EVENT_CONN_ERROR, GW_WARNING, AUD_MAINT, Reason_WriteError,
                           "ServiceLoop::WriteMsgToParent", {{EPROP_ERROR_CODE, strerror(errno)}});
    }
}

/* ServiceLoop::ReadParentData - 0, -1 error, -2 the monitor has gone. */
int ServiceLoop::ReadParentData(char *buf, int n)
{
    int rc = ReadFull(readPipe, buf, n);
    if (rc == -1 && DebugMode) {
        perror("Read from parent failed.");
        SendLog(LOG_NOTICE, EVNT_DEBUG, "ReadParentData failed, errno=%d", errno);
    } else if (rc == -2 && DebugMode) {
        SendLog(LOG_NOTICE, EVNT_DEBUG, "%s", "Parent has closed its connection.");
    }
    return rc;
}

/* ServiceLoop::HandleMessageFromParent - only the shutdown order acts. */
int ServiceLoop::HandleMessageFromParent()
{
    char header[PROXY_MSG_HEADER_SIZE];
    int rc = ReadParentData(header, PROXY_MSG_HEADER_SIZE);
    if (rc != 0)
        return rc;
    auto *h = reinterpret_cast<uint8_t *>(header);
    if (DebugMode)
        SendLog(LOG_NOTICE, EVNT_DEBUG, "Parent sent %d bytes, opcode=%d\n", ProxyMessageLength(h), h[2]);
    if (h[2] == PARENT_MSG_SHUTDOWN) {
        bProxyShutdown = true;
        if (DebugMode > 19)
            SendLog(LOG_NOTICE, EVNT_DEBUG, "%s", "Got a SHUTDOWN message from parent.");
    } else if (DebugMode) {
        RaiseMgmtEvent(EVENT_DEBUG, GW_DEBUG, AUD_MAINT, Reason_BadValue, "HandleMessageFromParent",
                       {{EPROP_STATUS_CODE, static_cast<int>(h[2])}});
    }
    return 0;
}

/* ServiceLoop::NotEnoughFdsForConnection - 15 descriptors stay reserved. */
bool ServiceLoop::NotEnoughFdsForConnection()
{
    return FdsInUse() + MaxFdsPerConnection + 15 > MaxFdsPerProcess;
}

/* ServiceLoop::CheckWaterMark - resume accepting at the low mark. */
bool ServiceLoop::CheckWaterMark()
{
    if (!reachedHighWaterMark)
        return true;
    if (FdsInUse() > lowWaterMark)
        return false;
    if (DetailMode)
        RaiseMgmtEvent(EVENT_CONN_ERROR, GW_INFORMATIONAL, AUD_MAINT, Reason_NearlyExhausted,
                       "ServiceLoop::CheckWaterMark", {{EPROP_ATTRIBUTE, "file descriptors"}});
    SendLog(LOG_NOTICE, EVNT_CONN_NO_SOCKET, "%s", "Starting to accept connections again.");
    reachedHighWaterMark = false;
    WriteMsgToParent(CHILD_MSG_FDS_AVAILABLE);
    return true;
}

/* ServiceLoop::HandleFDExhaustion - stop and tell the monitor at the budget. */
bool ServiceLoop::HandleFDExhaustion()
{
    if (!CheckWaterMark()) {
        BackoffSleep();
        return false;
    }
    if (NotEnoughFdsForConnection()) {
        reachedHighWaterMark = true;
        if (ErrorMode)
            RaiseMgmtEvent(EVENT_CONN_ERROR, GW_WARNING, AUD_MAINT, Reason_NearlyExhausted,
                           "ServiceLoop::HandleFDExhaustion", {{EPROP_ATTRIBUTE, "file descriptors"}});
        WriteMsgToParent(CHILD_MSG_NO_FDS_AVAILABLE);
        BackoffSleep();
        return false;
    }
    return true;
}

/* ServiceLoop::HandleMemoryUsage - ask for replacement after a peak. */
void ServiceLoop::HandleMemoryUsage()
{
    int inUse = FdsInUse();
    if (DebugMode > 29)
        SendLog(LOG_NOTICE, EVNT_DEBUG, "HandleMemoryUsage(): numFdsInUse=%d, maxFds=%d.", inUse,
                static_cast<int>(maxNumFdsUsed));
    if (inUse > maxNumFdsUsed)
        maxNumFdsUsed = inUse;
    if (maxNumFdsUsed > highMemoryUsage)
        reachedHighMemoryUsage = true;
    if (reachedHighMemoryUsage && inUse <= lowMemoryUsage) {
        reachedHighMemoryUsage = false;
        maxNumFdsUsed = 0;
        WriteMsgToParent(CHILD_MSG_FREE_MEMORY);
    }
}

/* ServiceLoop::CheckForShutdown - leave only when told to and idle; a
 * kept-alive connection waiting for its next request is no work. */
ResourceMgmtResponse ServiceLoop::CheckForShutdown()
{
    if (bProxyShutdown && ProxyCommon::GetActiveConnCount() - IdleWaiters() <= 0)
        return PROXY_SHUTDOWN;
    return DONT_SHUTDOWN;
}

/* ServiceLoop::IdleTimeout - an idle period: marks, memory, idle report. */
void ServiceLoop::IdleTimeout()
{
    if (DebugMode)
        SendLog(LOG_NOTICE, EVNT_DEBUG, "In IdleTimeout, GetActiveConnCount=%d\n",
                ProxyCommon::GetActiveConnCount());
    CheckWaterMark();
    HandleMemoryUsage();
    if (ProxyCommon::GetActiveConnCount() == 0)
        WriteMsgToParent(CHILD_MSG_IDLE_TIMEOUT);
}

/* ServiceLoop::PerformResourceManagement - age, size, then descriptors. */
ResourceMgmtResponse ServiceLoop::PerformResourceManagement(int accepted)
{
    int rate = ProxyCommon::GetProxyRefreshRate();
    if (rate != 0 && rate < accepted) {
        syslog(LOG_DAEMON | LOG_INFO, "Proxy aged due to connection limit of %d", rate);
        SendLog(LOG_NOTICE, EVNT_SVC_INFO, "Proxy aged due to connection limit of %d", rate);
        return PROXY_SHUTDOWN;
    }
    int limit = ProxyCommon::GetProxyMemoryLimit();
    if (limit != 0 && accepted != 0 && accepted % MEMORY_CHECK_PERIOD == 0) {
        int size = GetProcSize();
        if (size != 0 && size > limit) {
            syslog(LOG_DAEMON | LOG_INFO, "Proxy aged due to memory usage of %d @ %d", size, limit);
            SendLog(LOG_NOTICE, EVNT_SVC_INFO, "Proxy aged due to memory usage of %d @ %d", size, limit);
            return PROXY_SHUTDOWN;
        }
    }
    HandleMemoryUsage();
    return HandleFDExhaustion() ? ACCEPT_CONNECTION : DONT_ACCEPT_CONNECTION;
}

/* ServiceLoop::PreForkInit - crash handler, working directory, exit hook. */
int ServiceLoop::PreForkInit()
{
    InstallSegvHandler();
    if (chdir("/tmp") != 0 && DebugMode)
        perror("chdir /tmp");
    RegisterExitHook();
    return 0;
}

/* ServiceLoop::PostForkInit - nothing in the abstract loop. */
int ServiceLoop::PostForkInit()
{
    return 0;
}

TCPServiceLoop::TCPServiceLoop() : listenSocketsCnt(0), maxListenFD(-1), ServiceBindings(nullptr)
{
    for (auto &fd : listenSockets)
        fd = -1;
    ConnQ = nullptr;
    connthreads = nullptr;
    iothreads = nullptr;
}

/* ~TCPServiceLoop - the header wait, the queue, both pools, every open
 * entry. */
TCPServiceLoop::~TCPServiceLoop()
{
    headerWait.reset();
    delete ConnQ;
    ConnQ = nullptr;
    delete connthreads;
    connthreads = nullptr;
    delete iothreads;
    iothreads = nullptr;
    StopServices();
}

/* TCPServiceLoop::StopServices - close every open entry. */
void TCPServiceLoop::StopServices()
{
    for (int i = 0; i < listenSocketsCnt; ++i) {
        if (listenSockets[i] != -1) {
            close(listenSockets[i]);
            listenSockets[i] = -1;
        }
    }
    maxListenFD = -1;
}

/* TCPServiceLoop::DoStopEvent - StopServices. */
void TCPServiceLoop::DoStopEvent()
{
    StopServices();
}

/* TCPServiceLoop::ListenToPort - socket, reuse, bind, listen, non-blocking. */
int TCPServiceLoop::ListenToPort(const sockaddr_in *addr, int &fd)
{
    const unsigned address = addr->sin_addr.s_addr;
    const int port = ntohs(addr->sin_port);
    const char *step = "socket";
    int err = 0;
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        err = errno;
        SendLog(LOG_NOTICE, EVNT_CONN_NO_SOCKET, "Failed to create service socket, errno=%d\n", err);
    } else {
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            step = "setsockopt";
            err = errno;
            SendLog(LOG_NOTICE, EVNT_CONN_IPOPTIONS_USED,
                    "Failed to set SO_REUSEADDR socket option, errno=%d\n", err);
        } else {
            if (DebugMode == 1)
                SendLog(LOG_NOTICE, EVNT_SVC_INFO, "TCPServiceLoop binding to IP=0x%x Port=%d", address,
                        port);
            if (bind(fd, reinterpret_cast<const sockaddr *>(addr), sizeof *addr) != 0) {
                step = "bind";
                err = errno;
                SendLog(LOG_NOTICE, EVNT_CONN_BIND_FAILED,
                        "Failed to bind to address 0x%x, port %d, errno=%d\n", address, port, err);
            } else if (listen(fd, SOMAXCONN) != 0) {  // a burst waits, is not dropped
                step = "listen";
                err = errno;
                SendLog(LOG_NOTICE, EVNT_CONN_LISTEN_FAILED, "Failed to listen on service socket, errno=%d\n",
                        err);
            } else {
                int fl = fcntl(fd, F_GETFL);
                if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
                    step = "fcntl";
                    err = errno;
                    SendLog(LOG_NOTICE, EVNT_CONN_IPOPTIONS_USED,
                            "Failed to set non-blocking mode on socket, errno=%d\n", err);
                }
            }
        }
    }
    if (err == 0) {
        if (fd > maxListenFD)
            maxListenFD = fd;
        return 0;
    }
    if (DebugMode)
        perror(step);
    mgmt_event(EVENT_CONN_ERROR, Reason_BindFailed, "TCPServiceLoop::ListenToPort", step, err);
    char where[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &addr->sin_addr, where, sizeof where);
    failureText = std::string("cannot listen on ") + where + ":" + std::to_string(port) + " (" + step + ": " +
                  strerror(err) + ")";
    if (fd >= 0)
        close(fd);
    fd = -1;
    return err;
}

/* TCPServiceLoop::PreForkInit - signals, then one listener per binding. */
int TCPServiceLoop::PreForkInit()
{
    ServiceLoop::PreForkInit();
    struct sigaction sa {};
    sa.sa_handler = sigfinish_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, nullptr);
    /* SIGHUP stays blocked except inside the loops' ppoll, so it is seen
     * at once and never between a test of the flag and the wait.  Threads
     * made later inherit the block and leave the signal to the loop. */
    sigset_t hup, old;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    sigprocmask(SIG_BLOCK, &hup, &old);
    WaitMask = old;
    sigdelset(&WaitMask, SIGHUP);
    try {
        ServiceBindings = ProxyCommon::GetSvcBindings();
        if (ServiceBindings->size() > static_cast<size_t>(MAX_SERVICE_BINDINGS)) {
            failureText = "Fatal Error: Too many service sockets to listen on.";
            throw ZOD_ResourceException(-1, "Fatal Error: Too many service sockets to listen on.");
        }
        if (DebugMode == 1)
            printf("Binding to %d ports\n", static_cast<int>(ServiceBindings->size()));
        for (sockaddr_in *b : *ServiceBindings) {
            int fd = -1;
            int rc = ListenToPort(b, fd);
            if (rc != 0)
                return rc;
            if (DebugMode == 1)
                SendLog(LOG_NOTICE, EVNT_SVC_INFO, "TCPServLoop::Init ... listenSockets[%d] = %d",
                        static_cast<int>(listenSocketsCnt), fd);
            listenSockets[listenSocketsCnt++] = fd;
        }
    } catch (ZOD_ConfigException &e) {
        e.LogException();
        return -1;
    } catch (ZOD_ResourceException &e) {
        e.LogException();
        return -1;
    } catch (...) {
        mgmt_event(EVENT_SVC_ERROR, Reason_UnknownException, "TCPServiceLoop::PreForkInit", "", -1);
        SendLog(LOG_NOTICE, EVNT_SVC_INFO, "%s", "TCPServiceLoop: caught unknown exception");
        failureText = "unknown exception while opening the service sockets";
        return -1;
    }
    return 0;
}

/* TCPServiceLoop::PostForkInit - queue, identity, workers, pipe entry. */
int TCPServiceLoop::PostForkInit()
{
    try {
        ConnQ = new JobQueue();
        Proxy::SetUidAndGid();
        smNewConn.Unbreak();
        connthreads = new ConnThreadPool();
        iothreads = new AsyncThreadPool();
        // Without it every connection simply ends after its last request.
        IdleReturn::Open();
        if (readPipe >= 0 && listenSocketsCnt < MAX_LISTEN_ENTRIES)
            listenSockets[listenSocketsCnt++] = readPipe;
    } catch (ZOD_ConfigException &e) {
        e.LogException();
        return -1;
    } catch (ZOD_ResourceException &e) {
        e.LogException();
        return -1;
    } catch (...) {
        mgmt_event(EVENT_SVC_ERROR, Reason_UnknownException, "TCPServiceLoop::PostForkInit", "", -1);
        SendLog(LOG_NOTICE, EVNT_SVC_INFO, "%s", "TCPServiceLoop::PostForkInit: caught unknown exception");
        return -1;
    }
    return 0;
}

/* TCPServiceLoop::DoAcceptEvent - EAGAIN: another child was faster. */
int TCPServiceLoop::DoAcceptEvent(int listener)
{
    int fd;
    do {
        fd = accept(listener, nullptr, nullptr);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0)
        return fd;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
        int err = errno;
        mgmt_event(EVENT_CONN_ERROR, Reason_Acceptfailed, "TCPServiceLoop::DoAcceptEvent", "accept", err);
        SendLog(LOG_NOTICE, EVNT_CONN_ACCEPT_FAILED, "TCP accept failed with error %d", err);
    }
    return -1;
}

/* TCPServiceLoop::QueueConnection - stream, connection, queue, unit. */
void TCPServiceLoop::QueueConnection(int listener, int fd, int &accepted)
{
    Connection *conn = nullptr;
    try {
        // The proxy object is the connection factory; a loop run without
        // one (a framework test) closes every accepted socket unserved.
        if (Proxy::ProxyInstance)
            conn = Proxy::ProxyInstance->CreateNewConnection(SVC_TCP);
    } catch (ZOD_FWException &e) {
        e.LogException();
        conn = nullptr;
    } catch (...) {
        conn = nullptr;
    }
    if (!conn) {
        if (DebugMode)
            SendLog(LOG_NOTICE, EVNT_CONN_NO_SOCKET, "%s",
                    "Failed to create Connection object, closing connection.");
        close(fd);
        return;
    }
    std::unique_ptr<TCPStream> stream;
    try {
        stream = std::make_unique<TCPStream>(fd);
    } catch (ZOD_FWException &e) {
        e.LogException();
    } catch (std::exception &) {
    }
    if (!stream) {
        /* This connection cannot be served; the loop goes on. */
        delete conn;
        close(fd);
        return;
    }
    conn->SetSrcStream(std::move(stream));
    sockaddr_in name{};
    unsigned int len = sizeof name;
    if (getinterfacename(listener, reinterpret_cast<sockaddr *>(&name), &len) == 0)
        conn->SockName = name;
    conn->TopLevel = true;
    conn->ConnID = accepted++;
    if (iothreads)
        conn->SetAsyncThread(iothreads->GetThread());
    ProxyCommon::AddActiveConn(conn);
    if (conn->WaitsForClientHeader() && WaitForHeader(conn))
        return;
    HandToWorker(conn);
}

/* TCPServiceLoop::HeaderWaiters - the header wait's connections. */
int TCPServiceLoop::HeaderWaiters()
{
    return headerWait ? static_cast<int>(headerWait->Size()) : 0;
}

/* TCPServiceLoop::IdleWaiters - the header wait's kept-alive connections. */
int TCPServiceLoop::IdleWaiters()
{
    return headerWait ? static_cast<int>(headerWait->Idle()) : 0;
}

/* TCPServiceLoop::EnsureHeaderWait - made at the first connection that asks. */
HeaderWait &TCPServiceLoop::EnsureHeaderWait()
{
    if (!headerWait) {
        // Partial headers may hold this much memory in all; past it the
        // connection holding the most goes.
        constexpr size_t kHeaderBytes = 32u << 20;
        headerWait = std::make_unique<HeaderWait>(HeaderWait::DescriptorRoom(), kHeaderBytes);
    }
    return *headerWait;
}

/* TCPServiceLoop::WaitForHeader - a new connection into the header wait. */
bool TCPServiceLoop::WaitForHeader(Connection *conn)
{
    return EnsureHeaderWait().Add(conn);
}

/* TCPServiceLoop::TakeIdle - handed-back connections wait for their next
 * request without a worker. */
void TCPServiceLoop::TakeIdle()
{
    std::vector<Connection *> back;
    IdleReturn::Take(back);
    const int seconds = ProxyCommon::GetProxyIdleTimeout();
    for (Connection *conn : back)
        if (!EnsureHeaderWait().AddIdle(conn, seconds))
            delete conn;  // no room: the client opens a new connection
}

/* TCPServiceLoop::ServeHeaders - completed headers to the workers. */
void TCPServiceLoop::ServeHeaders()
{
    std::vector<Connection *> ready;
    headerWait->Serve(ready);
    for (Connection *conn : ready)
        HandToWorker(conn);
}

/* TCPServiceLoop::HandToWorker - queue, count, maybe a worker more, unit. */
void TCPServiceLoop::HandToWorker(Connection *conn)
{
    ConnQ->QueueRequest(conn);
    connthreads->AdjustConnCnt(1);
    try {
        connthreads->CheckThreads();
    } catch (ZOD_FWException &e) {
        /* The permanent workers still serve the queue. */
        e.LogException();
    }
    smNewConn.Release(1, SEM_INFINITE);
}

/* TCPServiceLoop::ServeReady - one ready entry; false: back to the top. */
bool TCPServiceLoop::ServeReady(int entry, int &accepted)
{
    int fd = listenSockets[entry];
    if (fd == readPipe && readPipe >= 0) {
        if (HandleMessageFromParent() != 0) {
            /* The monitor has gone: nobody can replace or stop this child
             * any more, and its successor needs the listening sockets, so
             * the child stops accepting and ends once its work is done. */
            close(readPipe);
            listenSockets[entry] = -1;
            readPipe = -1;
            close(writePipe);
            writePipe = -1;
            shutdown = 1;
            return false;
        }
        return true;
    }
    switch (PerformResourceManagement(accepted)) {
    case DONT_ACCEPT_CONNECTION:
        return true;
    case PROXY_SHUTDOWN:
        shutdown = 1;
        return false;
    default:
        break;
    }
    int nfd = DoAcceptEvent(fd);
    if (nfd < 0)
        return true;
    QueueConnection(fd, nfd, accepted);
    return true;
}

/* TCPServiceLoop::AcceptConnections - the child's loop. */
int TCPServiceLoop::AcceptConnections()
{
    int accepted = 0;
    std::vector<pollfd> fds;
    std::vector<int> entries;
    while (!shutdown) {
        fds.clear();
        entries.clear();
        for (int i = 0; i < listenSocketsCnt; ++i) {
            if (listenSockets[i] != -1) {
                fds.push_back({listenSockets[i], POLLIN, 0});
                entries.push_back(i);
            }
        }
        // The header wait is one more entry (-1); its nearest deadline may
        // end the wait before the idle period.
        long waitMillis = ProxyCommon::GetProxyIdleTimeout() * 1000L;
        bool forHeaders = false;
        // Connections handed back by the workers are entry -2.
        if (IdleReturn::GetFd() >= 0) {
            fds.push_back({IdleReturn::GetFd(), POLLIN, 0});
            entries.push_back(-2);
        }
        if (headerWait) {
            fds.push_back({headerWait->GetFd(), POLLIN, 0});
            entries.push_back(-1);
            long due = headerWait->MillisToDeadline();
            if (due >= 0 && due < waitMillis) {
                waitMillis = due;
                forHeaders = true;
            }
        }
        struct timespec idle = {waitMillis / 1000, (waitMillis % 1000) * 1000000L};
        int n = ppoll(fds.data(), fds.size(), &idle, wait_mask());
        if (n > 0)
            DeliverPendingSignals();
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            mgmt_event(EVENT_CONN_ERROR, Reason_SelectFailed, "TCPServiceLoop::AcceptConnections", "poll",
                       err);
            SendLog(LOG_NOTICE, EVNT_CONN_SELECT_FAILED, "select() failed, %d\n", err);
            return -1;
        }
        if (headerWait)
            headerWait->Expire();
        // A child told to stop checks at each deadline too, since its
        // kept-alive connections' deadlines may come before every idle period.
        if (n == 0 && forHeaders && !bProxyShutdown)
            continue;
        if (n == 0) {
            if (CheckForShutdown() == PROXY_SHUTDOWN || shutdown) {
                shutdown = 1;
                break;
            }
            IdleTimeout();
            continue;
        }
        for (size_t k = 0; k < fds.size() && !shutdown; ++k) {
            if (DebugMode == 1)
                SendLog(LOG_NOTICE, EVNT_SVC_INFO, "AcceptConnections ... checking sock #%d of %d",
                        static_cast<int>(k), static_cast<int>(fds.size()));
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) {
                if (DebugMode == 1)
                    SendLog(LOG_NOTICE, EVNT_SVC_INFO,
                            "AcceptConnections listenSockets[%d](%d) not set, continue", entries[k],
                            fds[k].fd);
                continue;
            }
            if (entries[k] == -2) {
                TakeIdle();
                continue;
            }
            if (entries[k] < 0) {
                ServeHeaders();
                continue;
            }
            if (!ServeReady(entries[k], accepted))
                break;
        }
    }
    EndSequence();
    return 0;
}

/* TCPServiceLoop::EndSequence - no connection queued is lost: the loop
 * waits until the workers have taken all and finished them. */
void TCPServiceLoop::EndSequence()
{
    WriteMsgToParent(CHILD_MSG_SHUTDOWN);
    for (int i = 0; i < listenSocketsCnt; ++i)
        if (listenSockets[i] == readPipe)
            listenSockets[i] = -1;
    if (readPipe >= 0)
        close(readPipe);
    if (writePipe >= 0)
        close(writePipe);
    readPipe = writePipe = -1;
    StopServices();
    // Kept-alive connections with no request begun end now; a worker that
    // finishes a request from here on closes its connection itself.
    std::vector<Connection *> idle;
    IdleReturn::Close(idle);
    for (Connection *conn : idle)
        delete conn;
    if (headerWait)
        headerWait->EndIdle();
    // Connections already accepted are served: each waiting one gets its
    // worker once its header is complete, or ends at its deadline.
    while (headerWait && headerWait->Size() > 0) {
        pollfd p = {headerWait->GetFd(), POLLIN, 0};
        long due = headerWait->MillisToDeadline();
        struct timespec wait = {due / 1000, (due % 1000) * 1000000L};
        if (ppoll(&p, 1, &wait, wait_mask()) > 0)
            ServeHeaders();
        headerWait->Expire();
    }
    smNewConn.SetHighWaterMark(1);
    smNewConn.Release(0, SEM_INFINITE);
    if (connthreads)
        connthreads->ShutDownThreads();
}

/* FWClassFactory::CreateServiceLoop - the TCP loop. */
ServiceLoop *FWClassFactory::CreateServiceLoop()
{
    return new TCPServiceLoop();
}

/* ParseProcSize - the number after key in a status text. */
int ParseProcSize(const std::string &status, const char *key)
{
    std::istringstream in(status);
    std::string line;
    const size_t klen = strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, klen, key) == 0)
            return atoi(line.c_str() + klen);
    }
    return 0;
}

/* GetProcSize - resident kilobytes of this process. */
int GetProcSize()
{
    std::ifstream f("/proc/self/status");
    if (!f)
        return 0;
    std::stringstream ss;
    ss << f.rdbuf();
    return ParseProcSize(ss.str(), "VmRSS:");
}

/* getinterfacename - getsockname with the framework's length type. */
int getinterfacename(int fd, sockaddr *addr, unsigned int *len)
{
    socklen_t l = *len;
    int rc = getsockname(fd, addr, &l);
    *len = l;
    return rc;
}

}  // namespace zod
