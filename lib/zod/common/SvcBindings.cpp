/* SvcBindings - the proxy's listening addresses and ports.
 *
 * Collected once per worker from "-port" (already added by the command
 * line), "bind-address", "bind-port" and, with transparent proxying on,
 * "transparent-port".  Each binding is an AF_INET record in network byte
 * order, owned by SvcBindings.  A "bind-address" whose address does not
 * read as an IPv4 address, or whose port names no service, and a port
 * value that is not a whole number from 1 to 65535, stop start-up with
 * their line number here rather than failing later at bind time. */
#include "ProxyCommon.h"

#include "ConfigNumber.h"
#include "CoreEvents.h"
#include "FWExceptions.h"
#include "NetAddr.h"
#include "logging.h"
#include "qfx_util.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

using evrep::AUD_ADMIN;
using evrep::AUD_MAINT;
using evrep::DebugMode;
using evrep::DetailMode;
using evrep::ErrorMode;
using evrep::GW_INFORMATIONAL;
using evrep::GW_WARNING;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

namespace {

/* trace - a binding trace at debug level 1. */
template <typename... Args>
void trace(const char *format, Args... args)
{
    if (DebugMode != 1)
        return;
    if constexpr (sizeof...(Args) == 0)
        SendLog(LOG_NOTICE, EVNT_SVC_INFO, "%s", format);
    else
        SendLog(LOG_NOTICE, EVNT_SVC_INFO, format, args...);
}

/* arg_count_event - the wrong-number-of-values event. */
void arg_count_event(const char *attr, long count, bool withCount)
{
    if (!ErrorMode)
        return;
    if (withCount)
        RaiseMgmtEvent(EVENT_CONFIG_BADCONFIG, GW_WARNING, AUD_MAINT, Reason_ArgCount,
                       "ProxyCommon::LoadSvcBindings", {{EPROP_ATTRIBUTE, attr}, {EPROP_COUNT, count}});
    else
        RaiseMgmtEvent(EVENT_CONFIG_BADCONFIG, GW_WARNING, AUD_MAINT, Reason_ArgCount,
                       "ProxyCommon::LoadSvcBindings", {{EPROP_ATTRIBUTE, attr}});
}

/* add_port_rules - every non-zero value of every rule attr, all addresses. */
void add_port_rules(Policy &rules, const char *attr, const char *message, bool withEvent)
{
    for (auto it = rules.GetRule(attr); it != rules.end(); it = rules.GetRule(attr, it + 1)) {
        if (it->GetValues().empty()) {
            if (withEvent)
                arg_count_event(attr, 0, false);
            throw ZOD_ConfigException(-1, message, it->GetLineNum());
        }
        // Each value is a whole port number; a word or 99999 stops start-up
        // rather than binding some other port.
        for (size_t i = 0; i < it->GetValues().size(); ++i)
            ProxyCommon::AddSvcBinding(0, ConfigPort(*it, i));
    }
}

/* rule_on - whether the first rule attr is on. */
bool rule_on(Policy &rules, const char *attr)
{
    auto it = rules.GetRule(attr);
    return it != rules.end() && it->IsOn();
}

}  // namespace

/* ProxyCommon::CheckDupSvcBinding - a binding with this address and port. */
bool ProxyCommon::CheckDupSvcBinding(unsigned long addr, uint16_t port)
{
    for (sockaddr_in *b : SvcBindings)
        if (b->sin_addr.s_addr == static_cast<in_addr_t>(addr) && b->sin_port == htons(port))
            return true;
    return false;
}

bool ProxyCommon::CheckDupSvcBinding(sockaddr_in &binding)
{
    for (sockaddr_in *b : SvcBindings)
        if (b->sin_addr.s_addr == binding.sin_addr.s_addr && b->sin_port == binding.sin_port)
            return true;
    return false;
}

/* ProxyCommon::AddSvcBinding - append unless an equal binding exists. */
void ProxyCommon::AddSvcBinding(unsigned long addr, uint16_t port)
{
    if (CheckDupSvcBinding(addr, port)) {
        if (DetailMode)
            RaiseMgmtEvent(EVENT_SVC_INFO, GW_INFORMATIONAL, AUD_ADMIN, Reason_Duplicate,
                           "ProxyCommon::AddSvcBindingg",
                           {{EPROP_ATTRIBUTE, "Service definitions"},
                            {EPROP_IPADDRESS, static_cast<long>(static_cast<uint32_t>(addr))},
                            {EPROP_PORT, static_cast<int>(port)}});
        return;
    }
    auto *b = new sockaddr_in;
    memset(b, 0, sizeof *b);
    b->sin_family = AF_INET;
    b->sin_port = htons(port);
    b->sin_addr.s_addr = static_cast<in_addr_t>(addr);
    SvcBindings.push_back(b);
}

/* ProxyCommon::AddSvcBinding - append a copy without the duplicate test. */
void ProxyCommon::AddSvcBinding(sockaddr_in &binding)
{
    SvcBindings.push_back(new sockaddr_in(binding));
}

std::vector<sockaddr_in *> *ProxyCommon::GetSvcBindings()
{
    return &SvcBindings;
}

/* ProxyCommon::ClearSvcBindings - delete every binding. */
void ProxyCommon::ClearSvcBindings()
{
    for (sockaddr_in *b : SvcBindings)
        delete b;
    SvcBindings.clear();
}

/* ProxyCommon::LoadSvcBindings - the bindings of the own section. */
void ProxyCommon::LoadSvcBindings()
{
    Policy &rules = *MasterConfig->GetProxyRules();
    bool haveOverride = false;
    int overridePort = 0;
    if (SvcBindings.size() == 1) {
        haveOverride = true;
        overridePort = ntohs(SvcBindings[0]->sin_port);
        if (rules.GetRule("bind-address") != rules.end()) {
            trace("LoadSvcBinding:: -port cmdline OVERRIDE but use bind-addess IP");
            ClearSvcBindings();
        }
    }

    for (auto it = rules.GetRule("bind-address"); it != rules.end();
         it = rules.GetRule("bind-address", it + 1)) {
        const std::vector<std::string> &values = it->GetValues();
        int port = 0;
        switch (values.size()) {
        case 0:
            arg_count_event("bind-address", 0, false);
            throw ZOD_ConfigException(-1, "bind-address needs at least 1 argument", it->GetLineNum());
        case 1:
            if (!haveOverride) {
                trace("LoadSvcBinding:: NO -port on cmdline or specified as part of bind-address");
                throw ZOD_ConfigException(-1, "Missing bind-address IP Port & NO -port on cmdline",
                                          it->GetLineNum());
            }
            port = overridePort;
            trace("LoadSvcBinding:: Use port from -port command line IP=%s port=%d", values[0].c_str(), port);
            break;
        case 2:
            // A number is a port from 1 to 65535 (never wrapped, never 0);
            // a word names a service.
            if (!values[1].empty() && IsAllDigits(values[1]))
                port = ConfigPort(*it, 1);
            else if (auto named = IsUDPService() ? StrToUDPPort(values[1]) : StrToTCPPort(values[1]))
                port = *named;
            else
                port = -1;
            if (haveOverride) {
                port = overridePort;
                trace("LoadSvcBinding:: -port command line OVERRIDE IP=%s port=%d", values[0].c_str(), port);
            } else if (port == -1) {
                throw ZOD_ConfigException(-1, "bind-address port is not a known service", it->GetLineNum());
            }
            break;
        default:
            arg_count_event("bind-address", static_cast<long>(values.size()), true);
            throw ZOD_ConfigException(-1, "Too many bind-address arguments", it->GetLineNum());
        }
        struct in_addr in;
        if (inet_aton(values[0].c_str(), &in) == 0)
            throw ZOD_ConfigException(-1, "bind-address is not an IPv4 address", it->GetLineNum());
        trace("LoadSvcBinding:: adding IP=%s port=%d", values[0].c_str(), port);
        AddSvcBinding(in.s_addr, static_cast<uint16_t>(port));
    }

    add_port_rules(rules, "bind-port", "bind-port needs at least 1 argument", true);

    if (rule_on(rules, "transparent-inbound") || rule_on(rules, "transparent-outbound")) {
        add_port_rules(rules, "transparent-port", "transparent-port needs at least 1 argument", false);
        qfx_init();
    }

    if (SvcBindings.empty())
        throw ZOD_ConfigException(-1, "Missing bind-address rule(s)", 0);
}

}  // namespace zod
