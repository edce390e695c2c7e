/* Proxy - the process object of a protocol proxy: command line, daemon
 * and watchdog, the switch to an unprivileged identity, the descriptor
 * limit.
 *
 * A protocol program's main sets the tuning globals, constructs exactly
 * one Proxy (or a subclass overriding ProxyInit) and calls Start.  Without
 * "-debug" the launcher forks a watchdog in a session of its own and exits
 * once the proxy has come up: 0 after a good start, 1 and the reason on
 * standard error after a bad one.  The watchdog restarts its worker
 * whenever it ends (after a pause when it ended within seconds); a worker
 * that fails its first start is not restarted.  With "-debug" ProxyMain
 * runs in the foreground.
 *
 * Promises: the identity switch drops supplementary groups first and
 * checks every call; a crash ends only the crashing process.
 * Refuses: a "directory" rule (reported, nothing changed). */
#ifndef ZOD_PROXY_H
#define ZOD_PROXY_H

#include "ProxyCommon.h"

#include <functional>
#include <memory>
#include <string>

namespace zod {

class Connection;
class MTSafe;
class ProxyMonitor;

class Proxy : public ProxyCommon {
public:
    Proxy();
    ~Proxy() override;

    void SetProxyName(std::string &path) override;
    int ProxyInit() override;
    /* Start - run the proxy; returns only in a process that is ending:
     * 0 after an orderly end, -1 when start-up failed. */
    virtual int Start(int argc, char **argv);
    /* StartAsService - daemonise, keep a watchdog; ProxyMain's result in
     * the worker. */
    virtual int StartAsService(int argc, char **argv);
    /* CreateNewConnection - the protocol's connection factory: a new
     * Connection subclass for an accepted socket of the given service, or
     * null, which closes the socket unserved (the framework's own
     * answer). */
    virtual Connection *CreateNewConnection(SERVICE_TYPE type);
    /* StartMonitor - become the monitor of the service children. */
    int StartMonitor() override;

    /* SetUidAndGid - the configured group and user; throws
     * ZOD_ConfigException. */
    static void SetUidAndGid();
    /* CheckUidAndGid - the same rules checked without switching, and
     * whether this process may switch at all: a monitor calls it before it
     * forks, so that a table no child could use fails start-up instead of
     * ending every child as soon as it is forked; throws
     * ZOD_ConfigException. */
    static void CheckUidAndGid();
    /* MapUID, MapGID - id of a name or number; -1 when unknown. */
    static int MapUID(std::string name);
    static int MapGID(std::string name);

    /* RestartPauseSeconds - the watchdog's pause after a worker that lived
     * less than RestartQuickSeconds (1 and 5). */
    static int RestartPauseSeconds;
    static int RestartQuickSeconds;

    MTSafe *safeUtil;
    static Proxy *ProxyInstance;

private:
    std::unique_ptr<ProxyMonitor> monitor;

    /* RunWatchdog - fork workers for ever; returns in a worker. */
    int RunWatchdog(int argc, char **argv, int reportFd);
    /* BecomeWorker - the worker's start: log object, then ProxyMain. */
    int BecomeWorker(int argc, char **argv);
};

/* SetFdLimit - raise RLIMIT_NOFILE to n; 0 or the setrlimit failure. */
int SetFdLimit(int n);

/* RunProxy - a protocol program's main after its tuning: set the version
 * banner, name the subsystem (its version is the banner) to the event
 * library, make the one proxy and Start it; the exit status, 0 or 1. */
int RunProxy(const char *subsystem, const std::function<std::unique_ptr<Proxy>()> &make, int argc,
             char **argv);

}  // namespace zod

extern "C" {
/* ProxyStart, ProxyStop, ProxyUpdateConfig - drive the one proxy object
 * from a host program: ProxyMain, Shutdown, ConfigUpdate. */
int ProxyStart(int argc, char **argv);
int ProxyStop();
int ProxyUpdateConfig();
}

#endif
