/* ProxyConfigure - the worker's configuration steps, the standard settings
 * and the reload.
 *
 * Every standard setting that is present must have exactly one value, else
 * start-up stops with a ZOD_ConfigException carrying the rule's line; the
 * first failing rule throws, and the settings read before it keep their new
 * values.  Numbers are read with atoi, so a word reads as 0, and 0 selects
 * the default for the timeouts; "header-timeout" alone is read strictly (a
 * whole number in range, else start-up stops naming it and its value). */
#include "ProxyCommon.h"

#include "CoreEvents.h"
#include "FWExceptions.h"
#include "Hash.h"
#include "IJOXHeaderString.h"
#include "logging.h"

#include <cstdlib>
#include <syslog.h>
#include <unistd.h>

namespace {

/* one_value - the single value of a present rule; false when absent;
 * throws the rule's message and line when the count is not one. */
bool one_value(Policy &rules, const char *attr, const char *message, std::string &out)
{
    auto it = rules.GetRule(attr);
    if (it == rules.end())
        return false;
    if (it->GetValues().size() != 1)
        throw ZOD_ConfigException(-1, message, it->GetLineNum());
    out = it->GetValues()[0];
    return true;
}

/* whole_seconds - the single value of a present rule as a whole number
 * of seconds within [low, high]; false when absent; anything else throws
 * a message naming the setting and the value, with the rule's line. */
bool whole_seconds(Policy &rules, const char *attr, int low, int high, int &out)
{
    std::string v;
    if (!one_value(rules, attr, (std::string("'") + attr + "' needs one argument").c_str(), v))
        return false;
    auto it = rules.GetRule(attr);
    long n = -1;
    bool digits = !v.empty() && v.size() <= 9;
    for (char c : v)
        digits = digits && c >= '0' && c <= '9';
    if (digits)
        n = std::strtol(v.c_str(), nullptr, 10);
    if (!digits || n < low || n > high)
        throw ZOD_ConfigException(-1,
                                  std::string("'") + attr + "' must be a whole number of seconds from " +
                                      std::to_string(low) + " to " + std::to_string(high) + ", not '" + v + "'",
                                  it->GetLineNum());
    out = static_cast<int>(n);
    return true;
}

/* ExclusiveSection - StdVaultsync held exclusively until released. */
class ExclusiveSection {
public:
    ExclusiveSection() { ProxyCommon::StdVaultsync.ExclStart(); }
    ~ExclusiveSection() { release(); }
    ExclusiveSection(const ExclusiveSection &) = delete;
    ExclusiveSection &operator=(const ExclusiveSection &) = delete;
    void release()
    {
        if (held) {
            held = false;
            ProxyCommon::StdVaultsync.ExclFinish();
        }
    }

private:
    bool held = true;
};

}  // namespace

/* ProxyCommon::ProxyMain - configure, then become the monitor. */
int ProxyCommon::ProxyMain(int, char **)
{
    if (ConfigureProxy() != 0)
        return -1;
    return StartMonitor();
}

/* ProxyCommon::ConfigureProxy - load, standard settings, protocol hook. */
int ProxyCommon::ConfigureProxy()
{
    try {
        MasterConfig->Load();
        {
            ExclusiveSection excl;
            GetStandardConfig();
        }
        if (ProxyInit() != 0)
            return -1;
    } catch (ZOD_ConfigException &e) {
        if (ErrorMode)
            RaiseMgmtEvent(EVENT_CONFIG_ERROR, GW_WARNING, AUD_MAINT, Reason_Exception,
                           "ProxyCommon::ProxyMain", {});
        e.LogException();
        return -1;
    }
    return 0;
}

/* ProxyCommon::GetStandardConfig - the standard settings of the own section. */
void ProxyCommon::GetStandardConfig()
{
    Policy &rules = *MasterConfig->GetProxyRules();
    std::string v;

    Rule jp;
    unsigned int flags = 0;
    if (MasterConfig->GetProxyRule("jp-encoding", jp) && !jp.IsOn())
        flags = 3;
    InitialiseWideCODECLibrary(flags);

    if (one_value(rules, "timeout", "'timeout' needs argument", v)) {
        int t = atoi(v.c_str());
        ProxyTimeout = t == 0 ? DefaultTimeout : t;
    }
    ProxyConnectTimeout = ProxyTimeout;
    if (one_value(rules, "connect-timeout", "'connect-timeout' needs argument", v)) {
        int t = atoi(v.c_str());
        ProxyConnectTimeout = t == 0 ? ProxyTimeout : t;
    }
    if (one_value(rules, "memory-limit", "'memory limit' needs argument", v))
        ProxyMemoryLimit = static_cast<int32_t>(atol(v.c_str()));
    ProxyRefreshRate = 0;
    if (one_value(rules, "proxy-refresh-rate", "'proxy-refresh-rate' needs argument", v))
        ProxyRefreshRate = static_cast<int32_t>(atol(v.c_str()));
    if (one_value(rules, "idle-timeout", "'idle-timeout' needs one argument", v)) {
        int t = atoi(v.c_str());
        ProxyIdleTimeout = t == 0 ? 600 : t;
    }
    // A client that opens a connection and dribbles its header holds no
    // worker, but it may not wait for ever either.
    ProxyHeaderTimeout = DefaultHeaderTimeout;
    whole_seconds(rules, "header-timeout", 1, MaxHeaderTimeout, ProxyHeaderTimeout);
    if (one_value(rules, "tmp-directory", "'tmp-directory' needs argument", v))
        ProxyTmpDirectory = v;
    if (one_value(rules, "max-connections", "'max-connections' needs an argument", v)) {
        int n = atoi(v.c_str());
        ProxyConnectLimit = n;
        if (n != 0) {
            auto limit = static_cast<unsigned>(n);
            MaxThreads = limit > static_cast<unsigned>(MAX_THREADS_LIMIT) ? MAX_THREADS_LIMIT
                                                                         : static_cast<int16_t>(n);
            if (MaxPermThreads > MaxThreads)
                MaxPermThreads = MaxThreads;
        }
    }
    if (one_value(rules, "source-cache-size", "'source-cache-size' needs an argument", v)) {
        int n = atoi(v.c_str());
        if (n < 32) {
            MasterConfig->SetSrcCacheSize(32, 5);
        } else {
            int bits = 0;
            unsigned long size = round_to_next_power_of_2(static_cast<unsigned long>(n), &bits);
            MasterConfig->SetSrcCacheSize(static_cast<uint32_t>(size), bits);
        }
    }
    MasterConfig->CreateSrcCache();

    if (ProxyFirstTime) {
        ProxyFirstTime = false;
        LoadSvcBindings();
        auto it = rules.GetRule("iothread-count");
        if (it != rules.end()) {
            if (it->GetValues().size() != 1) {
                if (ErrorMode)
                    RaiseMgmtEvent(EVENT_CONFIG_BADCONFIG, GW_WARNING, AUD_MAINT, Reason_ArgCount,
                                   "ProxyCommon::GetStandardConfig",
                                   {{EPROP_ATTRIBUTE, "iothread-count"}});
                throw ZOD_ConfigException(-1, "'iothread-count' needs an argument",
                                          it->GetLineNum());
            }
            CfgIOThreads = atoi(it->GetValues()[0].c_str());
        }
        if (DebugMode)
            SendLog(LOG_NOTICE, EVNT_SVC_INFO, "Config io threads set to %d, max is %d",
                    static_cast<int>(CfgIOThreads), static_cast<int>(MaxIOThreads));
    } else if (log) {
        try {
            log->ReadLogConfig();
        } catch (...) {
            if (ErrorMode)
                RaiseMgmtEvent(EVENT_CONFIG_ERROR, GW_WARNING, AUD_MAINT, Reason_UnknownException,
                               "ProxyCommon::GetStandardConfig", {});
        }
    }

    char host[256] = "";
    if (gethostname(host, sizeof host - 1) == 0)
        ProxyHostName = host;
}

/* ProxyCommon::ConfigUpdate - load a new configuration and make it the master. */
int ProxyCommon::ConfigUpdate()
{
    if (!MasterConfig) {
        if (ErrorMode)
            RaiseMgmtEvent(EVENT_CONFIG_ERROR, GW_WARNING, AUD_MAINT, Reason_NullPtr,
                           "ProxyCommon::ConfigUpdate",
                           {{EPROP_ATTRIBUTE, "Reconfigure before configure"}});
        return 0;
    }
    ProxyConfig *fresh = nullptr;
    try {
        fresh = new ProxyConfig();
        fresh->Load();
        ProxyConfig *old;
        {
            LockGuard g(ConfigUpdateLock);
            old = MasterConfig;
            MasterConfig = fresh;
        }
        fresh = nullptr; /* the master now */
        old->Dereference();
        ExclusiveSection excl;
        GetStandardConfig();
        return 0;
    } catch (ZOD_ConfigException &) {
        delete fresh;
        throw;
    } catch (...) {
        delete fresh;
        if (ErrorMode)
            RaiseMgmtEvent(EVENT_CONFIG_ERROR, GW_WARNING, AUD_MAINT, Reason_UnknownException,
                           "ProxyCommon::ConfigUpdate", {});
        return -1;
    }
}
