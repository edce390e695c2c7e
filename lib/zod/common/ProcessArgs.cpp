/* ProcessArgs - the proxy's command line.
 *
 * Consumes ProxyArgs: the program path names the proxy; "-port"/"-daemon"
 * add a binding for all addresses, "-runas"/"-as" choose the table section,
 * "-version" prints the banner and exits, "-debug" sets the debug level.
 * Other words are skipped and stay in the list.  A "-debug" level is taken
 * only from a numeric argument, so "-debug -port 80" keeps level 9 and
 * still binds port 80. */
#include "ProxyCommon.h"

#include "CoreEvents.h"
#include "NetAddr.h"
#include "logging.h"

#include <cstdio>
#include <cstdlib>
#include <syslog.h>

using evrep::AUD_MAINT;
using evrep::DebugMode;
using evrep::ErrorMode;
using evrep::GW_WARNING;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

namespace {

/* bad_arg_event - an option without a usable value. */
void bad_arg_event(const char *attr)
{
    if (ErrorMode)
        RaiseMgmtEvent(EVENT_CONFIG_BADCONFIG, GW_WARNING, AUD_MAINT, Reason_ArgCount,
                       "ProxyCommon::ProcessArgs", {{EPROP_ATTRIBUTE, attr}});
}

}  // namespace

/* ProxyCommon::ProcessArgs - walk the options of ProxyArgs. */
int ProxyCommon::ProcessArgs()
{
    if (ProxyArgs.empty())
        return -1;
    std::string path = ProxyArgs.front();
    SetProxyName(path);
    ProxyArgs.pop_front();

    auto it = ProxyArgs.begin();
    while (it != ProxyArgs.end()) {
        const std::string word = *it;
        if (word == "-port" || word == "-daemon") {
            it = ProxyArgs.erase(it);
            if (it == ProxyArgs.end()) {
                bad_arg_event("-port || -daemon");
                return -1;
            }
            std::optional<uint16_t> port = IsUDPService() ? StrToUDPPort(*it) : StrToTCPPort(*it);
            if (!port)
                bad_arg_event(word.c_str());
            else
                AddSvcBinding(0, *port);
            ++it;
        } else if (word == "-runas" || word == "-as") {
            it = ProxyArgs.erase(it);
            if (it == ProxyArgs.end()) {
                bad_arg_event("-runas");
                return -1;
            }
            ProxyName = *it;
            ++it;
        } else if (word == "-version") {
            if (ProxyName.empty())
                ProxyName = "proxy-init";
            printf("%-12.12s / %s%d\n", ProxyName.c_str(), ver_str, static_cast<int>(patchlevel));
            fflush(stdout);
            exit(0);
        } else if (word == "-debug") {
            it = ProxyArgs.erase(it);
            DebugMode = 9;
            if (it != ProxyArgs.end() && IsAllDigits(*it) && !it->empty()) {
                DebugMode = atoi(it->c_str());
                ++it;
            }
            SendLog(LOG_NOTICE, EVNT_SVC_INFO, "%s", "Running with -debug");
        } else {
            ++it;
        }
    }
    if (log)
        log->ReadLogConfig();
    return 0;
}

}  // namespace zod
