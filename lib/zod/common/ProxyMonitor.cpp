/* ProxyMonitor - the monitor's loop, the child records and the policy
 * that decides how many service children run.
 *
 * Why a new child closes every pipe end it inherits from the monitor:
 * a child that kept a sibling's monitor-side write end open would hide
 * the monitor's death from that sibling, which then could not tell that
 * it must end. */
#include "ProxyMonitor.h"

#include "ConfigNumber.h"

#include "ConnThreadPool.h"
#include "FWExceptions.h"
#include "Proxy.h"
#include "ProxyCommon.h"
#include "ProxySignals.h"
#include "Reporter.h"
#include "Rule.h"
#include "ServiceLoop.h"
#include "StartupReport.h"
#include "logging.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <set>
#include <syslog.h>
#include <unistd.h>
#include <vector>

using evrep::DebugMode;

namespace zod {

int (*ProxyMonitor::ForkHook)() = nullptr;

namespace {

/* close_fd - close a descriptor that may already be -1, then mark it. */
void close_fd(int32_t &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

}  // namespace

ChildData::ChildData() : fdsExhausted(false), toldToShutdown(false), pid(0)
{
    static uint64_t next = 0;
    serial = ++next;
    readPipe[0] = readPipe[1] = -1;
    writePipe[0] = writePipe[1] = -1;
}

/* ~ChildData - the monitor's ends; the child's ends if still held. */
ChildData::~ChildData()
{
    close_fd(readPipe[0]);
    close_fd(writePipe[1]);
    close_fd(readPipe[1]);
    close_fd(writePipe[0]);
}

ProxyMonitor::ProxyMonitor() : serviceLoop(nullptr), numProxyChildren(1)
{
    GetConfigData();
}

ProxyMonitor::~ProxyMonitor()
{
    delete serviceLoop;
    serviceLoop = nullptr;
    for (ChildData *c : childDataList)
        delete c;
    childDataList.clear();
}

/* ProxyMonitor::GetConfigData - "accept-count", at least one child. */
void ProxyMonitor::GetConfigData()
{
    ConfigHold hold;
    if (!hold.get())
        throw ZOD_ResourceException(-1, "No configuration data available.");
    Rule rule;
    if (!hold.get()->GetProxyRule("accept-count", rule))
        return;
    const std::string &name = ProxyCommon::GetProxyName();
    if (rule.GetValues().size() == 1) {
        // A value that is not a whole number from 1 to 1024 keeps the one
        // child; the log names the setting, the value and its line.
        long long n = 0;
        if (!ParseConfigNumber(rule.GetValues()[0], 1, 1024, n))
            SendLog(LOG_NOTICE, EVNT_CONFIG_BADCONFIG, "ProxyMonitor (%s) %s, line %d, default to one child",
                    name.c_str(), ConfigNumberError("accept-count", rule.GetValues()[0], 1, 1024).c_str(),
                    rule.GetLineNum());
        else
            numProxyChildren = static_cast<int>(n);
    } else {
        SendLog(LOG_NOTICE, EVNT_CONFIG_BADCONFIG,
                "ProxyMonitor (%s) accept-count needs one argument, line %d, defaulting to one process",
                name.c_str(), rule.GetLineNum());
    }
}

/* ProxyMonitor::StartServiceLoop - listen, fork, watch, exit. */
void ProxyMonitor::StartServiceLoop()
{
    try {
        Proxy::CheckUidAndGid();
    } catch (ZOD_ConfigException &e) {
        e.LogException();
        throw;
    }
    serviceLoop = FWClassFactory::CreateServiceLoop();
    if (!serviceLoop)
        throw ZOD_ResourceException(-1, "Unable to create ServiceLoop object.");
    int rc = serviceLoop->PreForkInit();
    if (rc != 0) {
        /* Children without listening sockets could serve nobody. */
        auto *tcp = dynamic_cast<TCPServiceLoop *>(serviceLoop);
        if (tcp && !tcp->FailureText().empty())
            StartupReport::Note(tcp->FailureText());
        else
            StartupReport::Note("cannot open the service sockets");
        throw ZOD_ResourceException(rc, "Unable to open the service sockets.");
    }
    ProxyCommon::DestroyLogObject();
    if (CreateChildProcesses(numProxyChildren) == 0)
        RunChild();
    StartupReport::Ready();
    MonitorChildren();
    EndProcess(0);
}

/* ProxyMonitor::EndProcess - free what static destructors would orphan,
 * arm the exit alarm and exit. */
void ProxyMonitor::EndProcess(int status)
{
    ProxyCommon::DestroyLogObject();
    ProxyCommon::ClearSvcBindings();
    setupshutdown();
    exit(status);
}

/* ProxyMonitor::CreatePipes - a record with both pipes, appended. */
void ProxyMonitor::CreatePipes()
{
    std::unique_ptr<ChildData> cd(new ChildData());
    if (pipe(cd->GetReadPipe()) != 0)
        throw ZOD_ResourceException(errno, "Unable to create child read pipe.");
    if (pipe(cd->GetWritePipe()) != 0)
        throw ZOD_ResourceException(errno, "Unable to create child write pipe.");
    if (serviceLoop)
        serviceLoop->SetPipes(cd->GetWritePipe()[0], cd->GetReadPipe()[1]);
    childDataList.push_back(cd.release());
}

/* ProxyMonitor::CreateChildProcesses - n forks, each with its pipes. */
int ProxyMonitor::CreateChildProcesses(int n)
{
    int pid = 0;
    for (int i = 1; i <= n; ++i) {
        if (DebugMode > 19)
            printf("Creating child proxy, %d.\n", i);
        CreatePipes();
        ChildData *cd = childDataList.back();
        pid = ForkHook ? ForkHook() : fork();
        if (pid < 0) {
            int err = errno;
            childDataList.pop_back();
            delete cd;
            throw ZOD_ResourceException(err, "fork() failed.  Unable to create child.");
        }
        if (pid == 0) {
            /* Keep only this child's own ends (held by the service loop). */
            cd->GetReadPipe()[1] = -1;
            cd->GetWritePipe()[0] = -1;
            for (ChildData *c : childDataList)
                delete c;
            childDataList.clear();
            StartupReport::Abandon();
            if (nice(5) == -1 && errno != 0 && DebugMode)
                perror("nice");
            break;
        }
        cd->SetPid(pid);
        close_fd(cd->GetReadPipe()[1]);
        close_fd(cd->GetWritePipe()[0]);
    }
    if (pid == 0) {
        try {
            Proxy::SetUidAndGid();
        } catch (ZOD_ConfigException &e) {
            e.LogException();
            setupshutdown();
            _exit(1);
        }
        ProxyCommon::CreateLogObject();
        sleep(1);
        SendLog(LOG_NOTICE, EVNT_SVC_INFO, "Starting child for proxy (%s), nPid=%d",
                ProxyCommon::GetProxyName().c_str(), static_cast<int>(getpid()));
    }
    return pid;
}

/* ProxyMonitor::RunChild - serve, then end this child. */
void ProxyMonitor::RunChild()
{
    int status = 1;
    if (serviceLoop && serviceLoop->PostForkInit() == 0) {
        serviceLoop->AcceptConnections();
        status = 0;
    }
    EndProcess(status);
}

/* ProxyMonitor::ForkExtraChild - the new child serves and exits. */
bool ProxyMonitor::ForkExtraChild()
{
    if (CreateChildProcesses(1) == 0)
        RunChild();
    return true;
}

/* ProxyMonitor::MonitorChildren - wait on every child's pipe. */
void ProxyMonitor::MonitorChildren()
{
    try {
        for (;;) {
            if (childDataList.empty()) {
                SendLog(LOG_NOTICE, EVNT_DEBUG, "Number of children: %d.  Exiting.",
                        static_cast<int>(childDataList.size()));
                return;
            }
            if (DebugMode)
                SendLog(LOG_NOTICE, EVNT_DEBUG, "ChildDataList size = %d.",
                        static_cast<int>(childDataList.size()));
            std::vector<pollfd> fds;
            for (ChildData *c : childDataList)
                fds.push_back({c->GetReadPipe()[0], POLLIN, 0});
            int n = ppoll(fds.data(), fds.size(), nullptr, &ServiceLoop::WaitMask);
            if (n > 0)
                ServiceLoop::DeliverPendingSignals();
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                SendLog(LOG_NOTICE, EVNT_DEBUG, "ProxyMonitor, select failed, errno = %d.", errno);
                return;
            }
            /* The records ready at this pass, by serial: a handler may
             * drop a record and fork a child whose pipe reuses its
             * descriptor, and that new pipe has nothing to read yet. */
            std::set<int> readyFds;
            for (const pollfd &p : fds)
                if (p.revents & (POLLIN | POLLHUP | POLLERR))
                    readyFds.insert(p.fd);
            std::vector<uint64_t> ready;
            for (ChildData *c : childDataList)
                if (readyFds.count(c->GetReadPipe()[0]))
                    ready.push_back(c->Serial());
            if (DebugMode)
                SendLog(LOG_NOTICE, EVNT_DEBUG, "%s", "Got a message from child.");
            try {
                for (uint64_t serial : ready) {
                    auto it = childDataList.begin();
                    while (it != childDataList.end() && (*it)->Serial() != serial)
                        ++it;
                    if (it != childDataList.end())
                        HandleMessage(it);
                }
            } catch (ZOD_ResourceException &e) {
                e.LogException();
            }
            int have = static_cast<int>(childDataList.size());
            if (!ServiceLoop::shutdown && have < numProxyChildren) {
                if (CreateChildProcesses(numProxyChildren - have) == 0)
                    RunChild();
            }
        }
    } catch (ZOD_FWException &) {
        throw;
    } catch (...) {
        SendLog(LOG_NOTICE, EVNT_DEBUG, "%s",
                "Parent caught an unknown exception during monitoring of child.  Exiting.");
        SendLog(LOG_NOTICE, EVNT_DEBUG, "Number of children: %d.  Exiting.",
                static_cast<int>(childDataList.size()));
    }
}

/* ProxyMonitor::ReadChildData - collect n bytes; end of file drops the child. */
bool ProxyMonitor::ReadChildData(iterator &it, char *buf, int n)
{
    int rc = ReadFull((*it)->GetReadPipe()[0], buf, n);
    if (rc == 0)
        return true;
    if (rc == -1) {
        if (DebugMode > 1) {
            SendLog(LOG_NOTICE, EVNT_DEBUG, "Read failed, errno=%d", errno);
            perror("Read from child failed.");
        }
        return false;
    }
    if (DebugMode > 19)
        SendLog(LOG_NOTICE, EVNT_DEBUG, "%s", "Child has closed its connection.");
    delete *it;
    it = childDataList.erase(it);
    return false;
}

/* ProxyMonitor::HandleMessage - header, payload (discarded), action. */
void ProxyMonitor::HandleMessage(iterator &it)
{
    uint8_t header[PROXY_MSG_HEADER_SIZE];
    if (!ReadChildData(it, reinterpret_cast<char *>(header), PROXY_MSG_HEADER_SIZE))
        return;
    int len = ProxyMessageLength(header);
    int op = header[2];
    if (DebugMode > 19)
        SendLog(LOG_NOTICE, EVNT_DEBUG, "Child sent %d bytes, opcode=%d\n", len, op);
    if (len > 0) {
        std::vector<char> payload(static_cast<size_t>(len) + 1);
        if (!ReadChildData(it, payload.data(), len))
            return;
    }
    ChildData *cd = *it;
    switch (op) {
    case CHILD_MSG_NO_FDS_AVAILABLE:
        if (DebugMode)
            SendLog(LOG_NOTICE, EVNT_DEBUG, "%s", "Got a NO FDS AVAILABLE message from child.");
        cd->SetFdsExhausted(true);
        HandleNoFdsAvailable(it);
        break;
    case CHILD_MSG_FDS_AVAILABLE:
        if (DebugMode)
            SendLog(LOG_NOTICE, EVNT_DEBUG, "%s", "Got a FDS AVAILABLE message from child.");
        cd->SetFdsExhausted(false);
        break;
    case CHILD_MSG_IDLE_TIMEOUT:
        if (DebugMode)
            SendLog(LOG_NOTICE, EVNT_DEBUG, "%s", "Got a IDLE TIMEOUT message from child.");
        HandleIdleTimeout(it);
        break;
    case CHILD_MSG_FREE_MEMORY:
        if (DebugMode)
            SendLog(LOG_NOTICE, EVNT_DEBUG, "Got a FREE MEMORY message from child, fd=%d.",
                    cd->GetReadPipe()[0]);
        HandleFreeMemory(it);
        break;
    case CHILD_MSG_SHUTDOWN:
        if (DebugMode)
            SendLog(LOG_NOTICE, EVNT_DEBUG, "Got a FREE MEMORYSHUTDOWN message from child, fd=%d.",
                    cd->GetReadPipe()[0]);
        if (ServiceLoop::shutdown && serviceLoop)
            serviceLoop->StopServices();
        break;
    default:
        SendLog(LOG_NOTICE, EVNT_DEBUG, "Unrecognized child message, opcode=%d\n", op);
        break;
    }
}

/* ProxyMonitor::HandleNoFdsAvailable - one more child, within the cap. */
void ProxyMonitor::HandleNoFdsAvailable(iterator &)
{
    if (DebugMode)
        SendLog(LOG_NOTICE, EVNT_DEBUG, "HandleNoFdsAvailable, %d active children, %d accept-count.",
                static_cast<int>(childDataList.size()), static_cast<int>(numProxyChildren));
    if (ReachedMaxConnections())
        return;
    ForkExtraChild();
}

/* ProxyMonitor::HandleFreeMemory - a replacement, then retire the asker. */
void ProxyMonitor::HandleFreeMemory(iterator &it)
{
    if (DebugMode)
        SendLog(LOG_NOTICE, EVNT_DEBUG, "HandleFreeMemory, %d active children, %d accept-count.",
                static_cast<int>(childDataList.size()), static_cast<int>(numProxyChildren));
    if (ReachedMaxConnections())
        return;
    ForkExtraChild();
    ShutdownChild(it);
}

/* ProxyMonitor::HandleIdleTimeout - an idle child may be surplus. */
void ProxyMonitor::HandleIdleTimeout(iterator &it)
{
    if (DebugMode)
        SendLog(LOG_NOTICE, EVNT_DEBUG, "HandleIdleTimeout, %d active children, %d accept-count.",
                static_cast<int>(childDataList.size()), static_cast<int>(numProxyChildren));
    ShutdownChild(it);
}

/* ProxyMonitor::ShutdownChild - only surplus children, and nobody while
 * any child is short of descriptors. */
void ProxyMonitor::ShutdownChild(iterator &it)
{
    int pos = 0;
    int told = 0;
    for (ChildData *c : childDataList) {
        if (c->FdsAreExhausted()) {
            if (DebugMode)
                SendLog(LOG_NOTICE, EVNT_DEBUG, "HandleIdleTimeout, child %d has FDs exhausted.", pos);
            return;
        }
        if (c->AlreadyToldToShutdown())
            ++told;
        ++pos;
    }
    if (static_cast<int>(childDataList.size()) - told > numProxyChildren) {
        ChildData *cd = *it;
        if (WriteMsgToChild(cd->GetWritePipe()[1], PARENT_MSG_SHUTDOWN))
            cd->SetToldToShutdown(true);
    }
}

/* ProxyMonitor::WriteMsgToChild - one 3-byte write. */
bool ProxyMonitor::WriteMsgToChild(int fd, ProxyMessage op)
{
    uint8_t msg[PROXY_MSG_HEADER_SIZE];
    EncodeProxyMessage(msg, op);
    ssize_t w;
    do {
        w = write(fd, msg, sizeof msg);
    } while (w < 0 && errno == EINTR);
    if (w != static_cast<ssize_t>(sizeof msg)) {
        SendLog(LOG_NOTICE, EVNT_CONN_WRITE_ERROR, "Failed to send message to child, fd=%d.", fd);
        return false;
    }
    return true;
}

/* ProxyMonitor::ReachedMaxConnections - the cap from "max-connections". */
bool ProxyMonitor::ReachedMaxConnections()
{
    if (serviceLoop && ServiceLoop::shutdown)
        return true;
    ConfigHold hold;
    if (!hold.get())
        return true;
    Rule rule;
    int cap = numProxyChildren;
    if (hold.get()->GetProxyRule("max-connections", rule)) {
        int m = 1;
        if (rule.GetValues().size() == 1) {
            // Checked whole at start-up; 0 (no limit) counts as one here.
            long long v = 0;
            if (ParseConfigNumber(rule.GetValues()[0], 1, 1000000, v))
                m = static_cast<int>(v);
        } else {
            SendLog(LOG_NOTICE, EVNT_CONFIG_BADCONFIG, rule.GetLineNum(),
                    "'max-connections needs one argument, line %d, defaulting to one process",
                    rule.GetLineNum());
        }
        cap = MaxFdsPerConnection * m / MaxFdsPerProcess + 1;
        if (cap < numProxyChildren)
            cap = numProxyChildren;
    }
    return static_cast<int>(childDataList.size()) >= cap;
}

}  // namespace zod
