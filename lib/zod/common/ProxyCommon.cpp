/* ProxyCommon - the process object's state, accessors and active list.
 *
 * Settings accessors are static so that any thread can read them without a
 * pointer to the process object; with no process object they give the
 * defaults (empty texts, 0). */
#include "ProxyCommon.h"

#include "CoreEvents.h"
#include "FWExceptions.h"
#include "logging.h"

#include <algorithm>
#include <syslog.h>

using evrep::AUD_MAINT;
using evrep::ErrorMode;
using evrep::GW_WARNING;
using evrep::Reporter;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

ProxyCommon *ProxyCommon::MyInstance = nullptr;
ProxyConfig *ProxyCommon::MasterConfig = nullptr;
RWLock ProxyCommon::StdVaultsync;
std::vector<sockaddr_in *> ProxyCommon::SvcBindings;
bool ProxyCommon::ProxyFirstTime = true;

namespace {

/* SharedSection - StdVaultsync held shared for one read. */
class SharedSection {
public:
    SharedSection() { ProxyCommon::StdVaultsync.SharedStart(); }
    ~SharedSection() { ProxyCommon::StdVaultsync.SharedFinish(); }
    SharedSection(const SharedSection &) = delete;
    SharedSection &operator=(const SharedSection &) = delete;
};

std::string g_empty;

}  // namespace

ProxyCommon::ProxyCommon()
    : log(nullptr), m_pIPCsender(nullptr), ProxyTimeout(DefaultTimeout), ProxyConnectTimeout(DefaultTimeout),
      ProxyIdleTimeout(600), ProxyHeaderTimeout(DefaultHeaderTimeout), ProxyConnectLimit(0),
      ProxyMemoryLimit(0), ProxyRefreshRate(0)
{
    MyInstance = this;
    ProxyFirstTime = true;
    MasterConfig = new ProxyConfig();
    ClearSvcBindings();
}

ProxyCommon::~ProxyCommon()
{
    if (MyInstance == this) {
        delete MasterConfig;
        MasterConfig = nullptr;
        ClearSvcBindings();
        MyInstance = nullptr;
    }
}

/* ProxyCommon::SetProxyName - the base keeps the name it has. */
void ProxyCommon::SetProxyName(std::string &) {}

/* ProxyCommon::ProxyInit - no protocol start-up in the base. */
int ProxyCommon::ProxyInit()
{
    return 0;
}

/* ProxyCommon::Shutdown - delete the process object. */
void ProxyCommon::Shutdown()
{
    delete this;
}

/* ProxyCommon::StartMonitor - none at this layer: the process tree's
 * Proxy brings the monitor. */
int ProxyCommon::StartMonitor()
{
    syslog(LOG_NOTICE, "%s", "ProxyMain: this program has no service monitor");
    return -1;
}

/* ProxyCommon::GetCurrentConfig - the master configuration, referenced. */
ProxyConfig *ProxyCommon::GetCurrentConfig()
{
    if (!MyInstance)
        return nullptr;
    std::lock_guard g(MyInstance->ConfigUpdateLock);
    ProxyConfig *cfg = MasterConfig;
    if (cfg)
        cfg->Reference();
    return cfg;
}

/* ConfigHold::ConfigHold - GetCurrentConfig's reference, held. */
ConfigHold::ConfigHold() : cfg(ProxyCommon::GetCurrentConfig()) {}

std::string &ProxyCommon::GetProxyName()
{
    return MyInstance ? MyInstance->ProxyName : (g_empty.clear(), g_empty);
}

std::string &ProxyCommon::GetProxyHostName()
{
    return MyInstance ? MyInstance->ProxyHostName : (g_empty.clear(), g_empty);
}

std::string &ProxyCommon::GetProxyTmpDirectory()
{
    return MyInstance ? MyInstance->ProxyTmpDirectory : (g_empty.clear(), g_empty);
}

int ProxyCommon::GetProxyTimeout()
{
    if (!MyInstance)
        return DefaultTimeout;
    SharedSection s;
    return MyInstance->ProxyTimeout;
}

int ProxyCommon::GetProxyConnectTimeout()
{
    return MyInstance ? MyInstance->ProxyConnectTimeout : DefaultTimeout;
}

int ProxyCommon::GetProxyIdleTimeout()
{
    if (!MyInstance)
        return 600;
    SharedSection s;
    return MyInstance->ProxyIdleTimeout;
}

int ProxyCommon::GetProxyHeaderTimeout()
{
    if (!MyInstance)
        return DefaultHeaderTimeout;
    SharedSection s;
    return MyInstance->ProxyHeaderTimeout;
}

int ProxyCommon::GetProxyConnectLimit()
{
    if (!MyInstance)
        return 0;
    SharedSection s;
    return MyInstance->ProxyConnectLimit;
}

int ProxyCommon::GetProxyMemoryLimit()
{
    return MyInstance ? MyInstance->ProxyMemoryLimit : 0;
}

int ProxyCommon::GetProxyRefreshRate()
{
    return MyInstance ? MyInstance->ProxyRefreshRate : 0;
}

/* ProxyCommon::AddActiveConn - append to the active list. */
void ProxyCommon::AddActiveConn(Connection *conn)
{
    if (!MyInstance)
        return;
    std::lock_guard g(MyInstance->ActiveConnLock);
    MyInstance->ActiveConn.push_back(conn);
}

/* ProxyCommon::DelActiveConn - remove from the active list. */
void ProxyCommon::DelActiveConn(Connection *conn)
{
    if (!MyInstance)
        return;
    std::lock_guard g(MyInstance->ActiveConnLock);
    auto &list = MyInstance->ActiveConn;
    auto it = std::find(list.begin(), list.end(), conn);
    if (it != list.end())
        list.erase(it);
}

/* ProxyCommon::GetActiveConnCount - size of the active list. */
int ProxyCommon::GetActiveConnCount()
{
    if (!MyInstance)
        return 0;
    std::lock_guard g(MyInstance->ActiveConnLock);
    return static_cast<int>(MyInstance->ActiveConn.size());
}

/* ProxyCommon::CreateLogObject - a log with every priority, then reporting.
 * Log objects own threads: every process that carries on after a fork
 * makes its own. */
void ProxyCommon::CreateLogObject()
{
    try {
        if (MyInstance && MyInstance->log)
            MyInstance->log->ReadLogConfig();
        else if (MyInstance)
            MyInstance->log = new Log(255);
        Reporter::startup();
    } catch (...) {
        if (ErrorMode)
            RaiseMgmtEvent(EVENT_CONFIG_ERROR, GW_WARNING, AUD_MAINT, Reason_UnknownException,
                           "ProxyCommon::CreateLogObject", {});
    }
}

/* ProxyCommon::DestroyLogObject - no logging threads may cross a fork. */
void ProxyCommon::DestroyLogObject()
{
    if (MyInstance) {
        delete MyInstance->log;
        MyInstance->log = nullptr;
    }
    Reporter::shutdown();
}

/* ProxyCommon::IsLogObjectActive - whether a log object exists. */
bool ProxyCommon::IsLogObjectActive()
{
    return MyInstance && MyInstance->log;
}

}  // namespace zod
