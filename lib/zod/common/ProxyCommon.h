/* ProxyCommon - the process object's base: the standard settings of the
 * running process, the master configuration, the service bindings and the
 * list of active connections.
 *
 * One instance per process (MyInstance).  The master configuration pointer
 * is exchanged under ConfigUpdateLock; the standard settings are written
 * under StdVaultsync held exclusively and the timeouts and connection limit
 * read under it held shared.  The bindings are collected once per worker on
 * its main thread and only read afterwards.  Start-up, the monitor and the
 * log object belong to the process tree built on this class. */
#ifndef ZOD_PROXYCOMMON_H
#define ZOD_PROXYCOMMON_H

#include <mutex>
#include "ProxyConfig.h"
#include "ProxyGlobals.h"
#include "RWLock.h"

#include <cstdint>
#include <list>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace evrep {
class CIPCSender;
}

namespace zod {

class Connection;
class Log;
class ProxyMonitor;

class ProxyCommon {
public:
    ProxyCommon();
    virtual ~ProxyCommon();
    ProxyCommon(const ProxyCommon &) = delete;
    ProxyCommon &operator=(const ProxyCommon &) = delete;

    /* SetProxyName - set ProxyName from a program path (nothing here). */
    virtual void SetProxyName(std::string &path);
    /* ProcessArgs - consume the command line; 0, or -1 to stop start-up. */
    virtual int ProcessArgs();
    /* GetStandardConfig - read the standard settings; the caller holds
     * StdVaultsync exclusively; throws only ZOD_ConfigException. */
    virtual void GetStandardConfig();
    /* ProxyInit - the protocol's start-up hook; 0 lets start-up go on. */
    virtual int ProxyInit();
    /* LoadSvcBindings - collect the bindings of the table; throws
     * ZOD_ConfigException. */
    virtual void LoadSvcBindings();
    /* ProxyMain - load, configure, initialise, then become the monitor;
     * -1 when start-up fails. */
    virtual int ProxyMain(int argc, char **argv);
    /* Shutdown - delete the process object. */
    virtual void Shutdown();
    /* ConfigUpdate - reload; 0, or -1 on an unexpected failure; a
     * ZOD_ConfigException passes to the caller. */
    virtual int ConfigUpdate();

    /* ConfigureProxy - ProxyMain's configuration steps: load, standard
     * settings, ProxyInit; 0, or -1 (reported and logged) on failure. */
    int ConfigureProxy();

    static ProxyConfig *GetCurrentConfig();
    static std::string &GetProxyName();
    static std::string &GetProxyHostName();
    static int GetProxyTimeout();
    static int GetProxyConnectTimeout();
    static int GetProxyIdleTimeout();
    /* GetProxyHeaderTimeout - "header-timeout": the seconds a new client
     * has to complete its first header (for protocols that wait for one). */
    static int GetProxyHeaderTimeout();
    static int GetProxyConnectLimit();
    static int GetProxyMemoryLimit();
    static int GetProxyRefreshRate();
    static std::string &GetProxyTmpDirectory();
    static void AddActiveConn(Connection *conn);
    static void DelActiveConn(Connection *conn);
    static int GetActiveConnCount();

    /* CreateLogObject - the process's log object (or re-read its settings)
     * and event reporting; failures are reported, never thrown. */
    static void CreateLogObject();
    /* DestroyLogObject - delete the log object and stop event reporting. */
    static void DestroyLogObject();
    /* IsLogObjectActive - whether the process has a log object. */
    static bool IsLogObjectActive();

    /* Service bindings */
    static void AddSvcBinding(unsigned long addr, uint16_t port);
    static void AddSvcBinding(sockaddr_in &binding);
    static bool CheckDupSvcBinding(unsigned long addr, uint16_t port);
    static bool CheckDupSvcBinding(sockaddr_in &binding);
    static std::vector<sockaddr_in *> *GetSvcBindings();
    /* ClearSvcBindings - delete every binding. */
    static void ClearSvcBindings();

    Log *log;
    evrep::CIPCSender *m_pIPCsender;
    std::mutex ConfigUpdateLock;
    std::string ProxyName;
    std::string ProxyHostName;
    int32_t ProxyTimeout;
    int32_t ProxyConnectTimeout;
    int32_t ProxyIdleTimeout;
    int32_t ProxyHeaderTimeout;
    std::string ProxyTmpDirectory;
    int32_t ProxyConnectLimit;
    int32_t ProxyMemoryLimit;
    int32_t ProxyRefreshRate;
    std::list<Connection *> ActiveConn;
    std::mutex ActiveConnLock;
    std::list<std::string> ProxyArgs;

    static ProxyCommon *MyInstance;
    static ProxyConfig *MasterConfig;
    static RWLock StdVaultsync;
    static std::vector<sockaddr_in *> SvcBindings;
    static bool ProxyFirstTime;

protected:
    /* StartMonitor - create the monitor and run it (ProxyMain's last step);
     * the process object of the process tree (Proxy) brings one, this
     * class alone has none and returns -1. */
    virtual int StartMonitor();
};

}  // namespace zod

#endif
