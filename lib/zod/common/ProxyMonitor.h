/* ProxyMonitor - the monitor process of a proxy and its records of the
 * service children.
 *
 * After the worker has read its configuration it becomes the monitor: it
 * has the service loop open the listening sockets, forks "accept-count"
 * service children that share them, each joined to it by two pipes, and
 * then only watches: it forks extra children when one runs short of
 * descriptors or asks to give back memory (never above the cap derived
 * from "max-connections"), tells surplus idle children to shut down,
 * replaces children that end, and ends itself when the last child is gone
 * after a SIGHUP.
 *
 * Promises: no child is forked when the listening sockets could not be
 * opened (start-up fails instead); waits use ppoll; every message is read
 * whole however the pipe splits it, and a payload is read and discarded.
 * Ownership: the monitor owns the service loop and every ChildData; a
 * ChildData owns the monitor's ends of its two pipes. */
#ifndef ZOD_PROXYMONITOR_H
#define ZOD_PROXYMONITOR_H

#include "ProxyMessage.h"

#include <cstdint>
#include <list>

namespace zod {

class ServiceLoop;

/* ChildData - the monitor's record of one service child. */
class ChildData {
public:
    ChildData();
    virtual ~ChildData();
    ChildData(const ChildData &) = delete;
    ChildData &operator=(const ChildData &) = delete;

    int *GetReadPipe() { return readPipe; }
    int *GetWritePipe() { return writePipe; }
    bool FdsAreExhausted() const { return fdsExhausted; }
    void SetFdsExhausted(bool v) { fdsExhausted = v; }
    bool AlreadyToldToShutdown() const { return toldToShutdown; }
    void SetToldToShutdown(bool v) { toldToShutdown = v; }
    int GetPid() const { return pid; }
    /* Serial - unique per record in this process, so that a record made
     * during a pass is never taken for one that was ready at its start. */
    uint64_t Serial() const { return serial; }
    void SetPid(int p) { pid = p; }

private:
    int32_t readPipe[2];  /* child to monitor: [0] the monitor's read end */
    int32_t writePipe[2]; /* monitor to child: [1] the monitor's write end */
    bool fdsExhausted;
    bool toldToShutdown;
    int32_t pid;
    uint64_t serial;
};

class ProxyMonitor {
public:
    using ChildList = std::list<ChildData *>;
    using iterator = ChildList::iterator;

    ProxyMonitor();
    virtual ~ProxyMonitor();
    ProxyMonitor(const ProxyMonitor &) = delete;
    ProxyMonitor &operator=(const ProxyMonitor &) = delete;

    /* GetConfigData - "accept-count"; throws ZOD_ResourceException when
     * there is no configuration. */
    void GetConfigData();
    /* StartServiceLoop - the monitor's life; returns only by exception. */
    void StartServiceLoop();
    /* CreateChildProcesses - fork n children: the last pid in the monitor,
     * 0 in a child. */
    int CreateChildProcesses(int n);
    /* CreatePipes - the record and two pipes of the next child. */
    void CreatePipes();
    /* MonitorChildren - watch the children until none is left. */
    void MonitorChildren();
    /* HandleMessage - read and act on one message of one child. */
    void HandleMessage(iterator &it);
    /* ReadChildData - exactly n bytes; false on end of file or error (the
     * record is removed at end of file). */
    bool ReadChildData(iterator &it, char *buf, int n);
    void HandleIdleTimeout(iterator &it);
    void HandleFreeMemory(iterator &it);
    void HandleNoFdsAvailable(iterator &it);
    /* ShutdownChild - order that child to leave if the policy allows. */
    void ShutdownChild(iterator &it);
    /* WriteMsgToChild - a message without payload; false on a short write. */
    bool WriteMsgToChild(int fd, ProxyMessage op);
    /* ReachedMaxConnections - whether no further child may be forked. */
    bool ReachedMaxConnections();

    int GetNumProxyChildren() const { return numProxyChildren; }
    void SetNumProxyChildren(int n) { numProxyChildren = n; }
    ChildList &Children() { return childDataList; }
    ServiceLoop *GetServiceLoop() { return serviceLoop; }
    void SetServiceLoop(ServiceLoop *loop) { serviceLoop = loop; }
    /* AdoptChild - take a record (tests and CreatePipes). */
    void AdoptChild(ChildData *child) { childDataList.push_back(child); }

    /* Seam for tests: called instead of fork when set. */
    static int (*ForkHook)();

protected:
    /* ForkExtraChild - one more child beside the one that asked; in the
     * new child serve and exit. */
    bool ForkExtraChild();
    /* RunChild - a child's service life after its fork; never returns. */
    [[noreturn]] void RunChild();
    /* EndProcess - the exit of a monitor or a service child. */
    [[noreturn]] static void EndProcess(int status);

    ServiceLoop *serviceLoop;
    int32_t numProxyChildren;
    ChildList childDataList;
};

}  // namespace zod

#endif
