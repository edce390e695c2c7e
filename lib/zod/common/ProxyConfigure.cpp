/* ProxyConfigure - the worker's configuration steps, the standard settings
 * and the reload.
 *
 * Every standard setting that is present must have exactly one value, else
 * start-up stops with a ZOD_ConfigException carrying the rule's line; the
 * first failing rule throws, and the settings read before it keep their new
 * values.  Every number of the framework's settings, in the proxy's own
 * section and in every policy it pulls in, is read whole and range checked
 * (ConfigNumber) before any setting is applied; 0 selects the default for
 * the timeouts. */
#include "ProxyCommon.h"

#include "ConfigNumber.h"
#include "CoreEvents.h"
#include "FWExceptions.h"
#include "Hash.h"
#include "IJOXHeaderString.h"
#include "logging.h"
#include "getlocation.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <iterator>
#include <string>
#include <syslog.h>
#include <unistd.h>

using evrep::AUD_MAINT;
using evrep::DebugMode;
using evrep::ErrorMode;
using evrep::GW_WARNING;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

namespace {

/* Seconds that still fit an int once turned into milliseconds. */
constexpr long long kMaxSeconds = 2147483;

/* The framework's numeric settings (the agents' scan settings included, so
 * that a bad one stops start-up instead of failing each scan). */
constexpr NumericSetting kFrameworkNumbers[] = {
    {"timeout", 0, kMaxSeconds, 0},
    {"connect-timeout", 0, kMaxSeconds, 0},
    {"idle-timeout", 0, kMaxSeconds, 0},
    {"memory-limit", 0, INT32_MAX, 0},
    {"proxy-refresh-rate", 0, INT32_MAX, 0},
    {"max-connections", 0, 1000000, 0},
    {"source-cache-size", 0, 1 << 20, 0},
    {"iothread-count", 0, 1024, 0},
    {"bind-port", 1, 65535, NumericSetting::kEveryValue},
    {"transparent-port", 1, 65535, NumericSetting::kEveryValue},
    {"authserver", 1, 65535, 1},
    {"ssod", 1, 65535, 1},
    {"cvp-server", 1, 65535, 1},
    {"max-scan-mem", 0, UINT32_MAX, 0},
    {"max-attachment-size", 0, UINT32_MAX, 0},
};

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

/* agent_known - "default" (the built-in notice texts), or a name whose
 * notice files ("<name>_....txt") lie in the message-file directory that
 * applies to the rule's policy. */
bool agent_known(const Policy &policy, const Policy &own, const std::string &name)
{
    if (name == "default")
        return true;
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.')
        return false;
    std::string dir = "/usr/local/etc/dat";
    for (const Policy *p : {&policy, &own}) {
        auto it = p->GetRule("message-file-dir");
        if (it != p->end() && !it->GetValues().empty()) {
            dir = it->GetValues()[0];
            break;
        }
    }
    if (!dir.empty() && dir[0] == '/')
        dir = logclient::location(dir);
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    bool found = false;
    const std::string prefix = name + "_";
    while (dirent *e = readdir(d))
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) {
            found = true;
            break;
        }
    closedir(d);
    return found;
}

/* failunsafe_on - "content-failunsafe" on for the policy (its own line,
 * else the proxy's): the proxy then goes on without a scanning agent. */
bool failunsafe_on(const Policy &policy, const Policy &own)
{
    for (const Policy *p : {&policy, &own}) {
        auto it = p->GetRule("content-failunsafe");
        if (it != p->end())
            return it->IsOn();
    }
    return false;
}

/* check_scan_agents - every "scanning-agent" names one known agent and
 * every "agent-type" is "local" or "cvp"; a misspelt name would otherwise
 * show only when a scan fails, request after request.  With
 * "content-failunsafe" on the proxy goes on without an agent, as it is
 * meant to, and the check is left to the scans. */
void check_scan_agents(ProxyConfig &config)
{
    const Policy &own = *config.GetProxyRules();
    for (const Policy *policy : config.GetPolicies()) {
        if (failunsafe_on(*policy, own))
            continue;
        for (const Rule &rule : *policy) {
            const std::vector<std::string> &v = rule.GetValues();
            if (v.empty())
                continue;  // the readers report a missing value themselves
            if (rule.GetAttribute() == "scanning-agent") {
                if (!agent_known(*policy, own, v[0]))
                    throw ZOD_ConfigException(-1,
                                              "'scanning-agent' value '" + PrintableText(v[0]) +
                                                  "' names no known scanning agent",
                                              rule.GetLineNum());
            } else if (rule.GetAttribute() == "agent-type") {
                if (v[0] != "local" && v[0] != "cvp")
                    throw ZOD_ConfigException(
                        -1, "'agent-type' value '" + PrintableText(v[0]) + "' is not one of local, cvp",
                        rule.GetLineNum());
            }
        }
    }
}

/* whole_seconds - the single value of a present rule as a whole number
 * of seconds within [low, high]; false when absent; anything else throws
 * a message naming the setting and the value, with the rule's line. */
bool whole_seconds(Policy &rules, const char *attr, int low, int high, int &out)
{
    std::string v;
    if (!one_value(rules, attr, (std::string("'") + attr + "' needs one argument").c_str(), v))
        return false;
    out = static_cast<int>(ConfigNumber(*rules.GetRule(attr), 0, low, high));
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

    for (const Policy *policy : MasterConfig->GetPolicies())
        CheckNumericSettings(*policy, kFrameworkNumbers, std::size(kFrameworkNumbers));
    check_scan_agents(*MasterConfig);

    Rule jp;
    unsigned int flags = 0;
    if (MasterConfig->GetProxyRule("jp-encoding", jp) && !jp.IsOn())
        flags = 3;
    InitialiseWideCODECLibrary(flags);

    if (one_value(rules, "timeout", "'timeout' needs argument", v)) {
        int t = std::stoi(v);
        ProxyTimeout = t == 0 ? DefaultTimeout : t;
    }
    ProxyConnectTimeout = ProxyTimeout;
    if (one_value(rules, "connect-timeout", "'connect-timeout' needs argument", v)) {
        int t = std::stoi(v);
        ProxyConnectTimeout = t == 0 ? ProxyTimeout : t;
    }
    if (one_value(rules, "memory-limit", "'memory limit' needs argument", v))
        ProxyMemoryLimit = static_cast<int32_t>(std::stol(v));
    ProxyRefreshRate = 0;
    if (one_value(rules, "proxy-refresh-rate", "'proxy-refresh-rate' needs argument", v))
        ProxyRefreshRate = static_cast<int32_t>(std::stol(v));
    if (one_value(rules, "idle-timeout", "'idle-timeout' needs one argument", v)) {
        int t = std::stoi(v);
        ProxyIdleTimeout = t == 0 ? 600 : t;
    }
    // A client that opens a connection and dribbles its header holds no
    // worker, but it may not wait for ever either.
    ProxyHeaderTimeout = DefaultHeaderTimeout;
    whole_seconds(rules, "header-timeout", 1, MaxHeaderTimeout, ProxyHeaderTimeout);
    if (one_value(rules, "tmp-directory", "'tmp-directory' needs argument", v))
        ProxyTmpDirectory = v;
    if (one_value(rules, "max-connections", "'max-connections' needs an argument", v)) {
        int n = std::stoi(v);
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
        int n = std::stoi(v);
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
                                   "ProxyCommon::GetStandardConfig", {{EPROP_ATTRIBUTE, "iothread-count"}});
                throw ZOD_ConfigException(-1, "'iothread-count' needs an argument", it->GetLineNum());
            }
            CfgIOThreads = std::stoi(it->GetValues()[0]);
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
                           "ProxyCommon::ConfigUpdate", {{EPROP_ATTRIBUTE, "Reconfigure before configure"}});
        return 0;
    }
    ProxyConfig *fresh = nullptr;
    try {
        fresh = new ProxyConfig();
        fresh->Load();
        ProxyConfig *old;
        {
            std::lock_guard g(ConfigUpdateLock);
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

}  // namespace zod
