/* process - the SMTP daemon's start-up and the set-up of its serving
 * processes, policies and connections.
 *
 * The start-up runs once, before any listener exists: it reads the
 * program's section of the zazazed-table, checks every setting of the
 * program and its policies, loads the virus engine and the mail transport
 * settings.  The listening daemon of the firewall-support library then
 * hands each connection to a serving process, which sets itself up once
 * and serves one connection after another (with "child-limit" 1) until its
 * message volume passes "max-mbytes-per-process".
 *
 * Promises: a bad setting ends the start-up with the setting, its value
 * and its line.  The scan-policy loader and the policies are loaded before
 * the listeners fork; a policy change shuts the scanning side down so that
 * it is set up afresh for the new policy at its first message.  A serving
 * process ignores SIGPIPE, so a client that goes away ends its connection
 * and nothing else. */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "IJOXHeaderString.h"
#include "Reporter.h"
#include "cvrex.h"
#include "disposition.h"
#include "scanpolicy.h"
#include "email/EmailAddr.h"
#include "email/ExtSocket.h"
#include "email/Routing.h"
#include "email/settings.h"
#include "fwall/access.h"
#include "fwall/daemon.h"
#include "fwall/log.h"
#include "fwall/segv.h"
#include "version/version.h"
#include "zozu/occs.h"
#include "zozu/occs_cfg.h"

using evrep::DetailMode;
using evrep::ErrorMode;
using evrep::GW_EVENT;
using evrep::GW_INFORMATIONAL;
using evrep::ReportableEvent;
using evrep::Reporter;
using enum evrep::GW_ACTION_TAKEN;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace cvrex {

uint64_t maxBytesToProcess = 4194304;
uint64_t totalMsgSize = 0;
long maxbytes = 0;
int maxrecip = 0;
int max_hops = 20;
long MemCacheSize = 0;
const char *bounceSender = nullptr;
char bounceSubject[100];
char postmaster[2048];
bool content_scan = false;
long minimumDeferredMBSize = 0;
int scandotdat = -1;
char hostName[512];

namespace {

/* ProcSettings - the settings of one serving process. */
struct ProcSettings {
    long maxrecip = 0;
    long readTimeout = 500;
    long mbytesPerProcess = 0;
    std::string logRelay;
    std::string logSpam;
    long relayReply = 550;
    long spamReply = 554;
    long maxHops = 20;
    std::string postmaster;
    long minDeferredMB = 0;
};

/* PolicySettings - the settings that a connection's policy selects. */
struct PolicySettings {
    bool contentScan = false;
    long maxbytes = 0;
    std::string returnSender;
    bool hasReturnSender = false;
};

/* refuse - a bad value: event and log line with setting, value and line. */
bool refuse(ReportableEvent event, const char *location, const char *key, const char *value, int line,
            const char *why)
{
    reportConfigError(event, location, Reason_BadValue, key, value, line);
    fwall::LogEvent(EVNT_CONFIG_BADCONFIG, line, "cfgerr: %s %s, line %d: %s", key, value ? value : "", line,
                    why);
    return false;
}

/* lineOf - the table line of key's first rule in settings, or 0. */
int lineOf(const char *key, cfgrec *settings)
{
    cfgrec *r = settings ? fwall::cfg_get(key, settings) : nullptr;
    return r ? r->ln : 0;
}

/* readProcSettings - the serving process's settings from list. */
bool readProcSettings(cfgrec *list, ProcSettings &s)
{
    if (!ReadConfig("maxrecip", s.maxrecip, list, INT_MIN, INT_MAX) ||
        !ReadConfig("smtp-read-timeout", s.readTimeout, list, 1, 86400) ||
        !ReadConfig("max-mbytes-per-process", s.mbytesPerProcess, list, INT_MIN, 1048576) ||
        !ReadConfig("log-relay", s.logRelay, list) || !ReadConfig("log-spam", s.logSpam, list) ||
        !ReadConfig("relay-reply", s.relayReply, list, 0, 999) ||
        !ReadConfig("spam-reply", s.spamReply, list, 0, 999) ||
        !ReadConfig("max-hops", s.maxHops, list, 0, INT_MAX) ||
        !ReadConfig("postmaster", s.postmaster, list) ||
        !ReadConfig("min-deferred-mb-space", s.minDeferredMB, list, 0, INT_MAX))
        return false;
    if (s.relayReply != 250 && s.relayReply != 550)
        return refuse(EVENT_CONFIG_BADCONFIG, "PerProcInit", "relay-reply",
                      std::to_string(s.relayReply).c_str(), lineOf("relay-reply", list), "only 250 or 550");
    if (s.spamReply != 250 && s.spamReply != 251 && s.spamReply != 554)
        return refuse(EVENT_CONFIG_BADCONFIG, "PerProcInit", "spam-reply",
                      std::to_string(s.spamReply).c_str(), lineOf("spam-reply", list),
                      "only 250, 251 or 554");
    if (!s.postmaster.empty()) {
        std::string copy = s.postmaster;
        char *checked = Email::EmailAddr::addrOkay(copy.data(), false);
        if (!checked)
            return refuse(EVENT_CONFIG_BADCONFIG, "PerProcInit", "postmaster", s.postmaster.c_str(),
                          lineOf("postmaster", list), "not a mail address");
        s.postmaster = std::string(checked).substr(0, sizeof postmaster - 1);
    }
    return true;
}

/* readPolicySettings - the policy's settings from list. */
bool readPolicySettings(cfgrec *list, PolicySettings &s)
{
    long wait = 0, onward = 0;
    if (!ReadConfig("content-scan", s.contentScan, list) ||
        !ReadConfig("maxbytes", s.maxbytes, list, 0, LONG_MAX / 1000) ||
        !ReadConfig("max-sender-wait", wait, list, 0, 86400) ||
        !ReadConfig("min-onward-command", onward, list, 0, 86400))
        return false;
    if (cfgrec *r = fwall::cfg_get("return-sender", list)) {
        s.hasReturnSender = true;
        s.returnSender = r->argc > 0 ? r->argv[0] : "";
        if (r->argc > 1) {
            ReadUniqueConfig("return-sender", list);  // ends the process
        }
        const std::string &v = s.returnSender;
        if (!v.empty() && strcasecmp(v.c_str(), "postmaster") != 0 && strcasecmp(v.c_str(), "empty") != 0 &&
            strcasecmp(v.c_str(), "none") != 0)
            return refuse(EVENT_CONFIG_ARGERROR, "PerPolicyInit", "return-sender", v.c_str(), r->ln,
                          "only postmaster, empty or none");
    }
    return true;
}

/* exitHook - reopen the engine's data file in this process. */
void reopenScanDat()
{
    const char *dat = std::getenv("DATDIR");
    if (scandotdat < 0 || !dat)
        return;
    std::string path = std::string(dat) + "/scan.dat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (fd != scandotdat) {
        dup2(fd, scandotdat);
        close(fd);
    }
}

/* checkScanPolicy - a section that turns content scanning on names a scan
 * policy that loads, unless fail-unsafe lets mail pass without it; the
 * policies found here are loaded once, before the listeners fork. */
bool checkScanPolicy(cfgrec *list)
{
    bool on = false;
    ReadConfig("content-scan", on, list);
    if (!on)
        return true;
    std::string name;
    ReadConfig("content-policy", name, list);
    if (!name.empty() && scanPolicy::find(name.c_str()))
        return true;
    int unsafe = 1;
    zozu::ZozuCfg_content_failunsafe(fwall::servContext, fwall::connContext, list, &unsafe);
    if (unsafe == 0)
        return true;
    if (name.empty())
        return refuse(EVENT_CONFIG_BADCONFIG, "PreForkInit", "content-scan", "on",
                      lineOf("content-scan", list), "no scan policy named by content-policy");
    return refuse(EVENT_CONFIG_BADCONFIG, "PreForkInit", "content-policy", name.c_str(),
                  lineOf("content-policy", list), "no such scan policy could be loaded");
}

/* checkScanPolicies - checkScanPolicy of the program and its policies. */
bool checkScanPolicies()
{
    if (!checkScanPolicy(policySettings()))
        return false;
    for (int i = 0; i < fwall::NumPolicies; i++) {
        cfgrec *list = fwall::CFGPolicyList[i];
        if (fwall::cfg_usable(list) && !checkScanPolicy(list))
            return false;
    }
    return true;
}

}  // namespace

bool checkStartupSettings()
{
    cfgrec *own = policySettings();
    ProcSettings ps;
    PolicySettings pol;
    if (!readProcSettings(own, ps) || !readPolicySettings(own, pol))
        return false;
    for (int i = 0; i < fwall::NumPolicies; i++) {
        cfgrec *list = fwall::CFGPolicyList[i];
        if (!fwall::cfg_usable(list))
            continue;
        PolicySettings p;
        if (!readPolicySettings(list, p))
            return false;
        // "-policy" lines of a section select sections of their own: every
        // setting a connection can meet is checked here, before any client.
        ProcSettings unused;
        if (!readProcSettings(list, unused))
            return false;
    }
    return true;
}

bool isDiskSpaceAtCriticalLevel(const char *path, long megabytes)
{
    if (!path || !*path || megabytes == 0)
        return false;
    struct statfs st;
    if (statfs(path, &st) != 0)
        return true;
    // Measured in bytes, whatever the file system's block size.
    unsigned long long avail =
        static_cast<unsigned long long>(st.f_bavail) * static_cast<unsigned long long>(st.f_bsize);
    return avail < static_cast<unsigned long long>(megabytes) * 1048576ULL;
}

void markDescriptors()
{
    scandotdat = -1;
    for (int fd = 0; fd < 32; fd++) {
        char link[64], target[4096];
        std::snprintf(link, sizeof link, "/proc/%d/fd/%d", static_cast<int>(getpid()), fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        const char *base = std::strrchr(target, '/');
        if (std::strcmp(base ? base + 1 : target, "scan.dat") == 0) {
            scandotdat = fd;
            return;
        }
    }
}

void cvrex_exit(int status)
{
    ShutDown();
    do_RSET();
    if (status != 0)
        std::fflush(stdout);
    std::exit(status);
}

void fatalClose(const char *host)
{
    argReply(421, R_NOT_AVAILABLE, host);
    cvrex_exit(1);
}

bool PreForkInit(int &argc, char **&argv)
{
    fwall::servContext = fwall::InitServiceContextG();
    fwall::connContext = fwall::InitConnectionContextG();
    fwall::SetServiceType(fwall::servContext, static_cast<SERVICE_T>(21));
    fwall::SetProtocol(fwall::servContext, static_cast<PROT_T>(1));
    fwall::proxy_init_no_daemon(argc, argv);
    std::snprintf(Reporter::c_szSubSystemName, sizeof Reporter::c_szSubSystemName, "%s",
                  version::VREX_SUBSYSTEM_NAME);
    std::snprintf(Reporter::c_szSubSystemVersion, sizeof Reporter::c_szSubSystemVersion, "%s",
                  version::VREX_VERSION);
    if (!checkStartupSettings())
        return false;
    scanPolicy::setDirectories();
    activeScanPolicy::initialise(nullptr);
    if (!checkScanPolicies())
        return false;
    zozu::ZozuPreInit(policySettings());
    Email::mailscanGlobals::initialise(policySettings());
    Email::DomainRelay::initialise(policySettings());
    bool jp = true;
    if (!ReadConfig("jp-encoding", jp, policySettings()))
        return false;
    InitialiseWideCODECLibrary(jp ? 0 : 3);
    markDescriptors();
    return true;
}

bool PerProcInit(bool &logRelay, bool &logSpam, int &relayReply, int &spamReply)
{
    reopenScanDat();
    signal(SIGPIPE, SIG_IGN);
    fwall::SetConnectionID(fwall::connContext, std::to_string(getpid()).c_str());
    Reporter::startup();
    ProcSettings s;
    if (!readProcSettings(policySettings(), s))
        return false;
    maxrecip = static_cast<int>(s.maxrecip);
    channel::readTimeout = s.readTimeout;
    if (s.mbytesPerProcess > 0)
        maxBytesToProcess = static_cast<uint64_t>(s.mbytesPerProcess) * 1048576ULL;
    logRelay = strcasecmp(s.logRelay.c_str(), "reject") == 0;
    logSpam = strcasecmp(s.logSpam.c_str(), "reject") == 0;
    relayReply = static_cast<int>(s.relayReply);
    spamReply = static_cast<int>(s.spamReply);
    max_hops = static_cast<int>(s.maxHops);
    std::snprintf(postmaster, sizeof postmaster, "%s", s.postmaster.c_str());
    minimumDeferredMBSize = s.minDeferredMB;
    return true;
}

bool PerPolicyInit()
{
    cfgrec *list = policySettings();
    ShutDown();
    PolicySettings s;
    if (!readPolicySettings(list, s))
        return false;
    content_scan = s.contentScan;
    std::unique_ptr<std::string> welcome = getFileFromConfig("welcome-msg", list);
    channel::welcomeMsg = welcome ? *welcome : std::string();
    channel::welcomeMsgLines = 0;
    for (size_t i = 0; i < channel::welcomeMsg.size();) {
        size_t j = channel::welcomeMsg.find_first_of("\r\n", i);
        if (j == std::string::npos)
            j = channel::welcomeMsg.size();
        channel::welcomeMsgLines += j > i;
        i = j + 1;
    }
    maxbytes = s.maxbytes * 1000;
    scanner = nullptr;
    if (content_scan) {
        std::string name;
        ReadConfig("content-policy", name, list);
        scanner = name.empty() ? nullptr : scanPolicy::find(name.c_str());
        if (!scanner) {
            int unsafe = 1;
            zozu::ZozuCfg_content_failunsafe(fwall::servContext, fwall::connContext, list, &unsafe);
            if (unsafe != 0) {
                reportWarning(EVENT_SVC_EXIT_ERROR, "PerPolicyInit", Reason_InitFailure, name.c_str());
                fwall::LogEvent(EVNT_CONFIG_BADCONFIG, lineOf("content-policy", list),
                                "cfgerr: content-policy %s, line %d: no such scan policy", name.c_str(),
                                lineOf("content-policy", list));
                return false;
            }
        }
    }
    unsigned mem = 0;
    zozu::ZozuCfg_max_scan_mem(fwall::servContext, fwall::connContext, list, &mem);
    MemCacheSize = static_cast<long>(mem);
    if (s.hasReturnSender) {
        const std::string &v = s.returnSender;
        if (strcasecmp(v.c_str(), "postmaster") == 0)
            bounceSender = postmaster;
        else if (strcasecmp(v.c_str(), "empty") == 0)
            bounceSender = "<>";
        else
            bounceSender = nullptr;
    }
    return true;
}

bool PerConnInit()
{
    if (fwall::permit_src_chk(0) == 0) {
        if (DetailMode) {
            GW_EVENT ev = Reporter::createEvent(GW_EVENT::MANAGEMENT_CONTEXT, GW_INFORMATIONAL, 2,
                                                EVENT_CONN_ACCEPTED, Reason_Null, "PerConnInit", nullptr);
            ev.m_PropertyBag.Set(EPROP_HOST, fwall::proxy_rladdr);
            ev.m_PropertyBag.Set(EPROP_IPADDRESS, fwall::proxy_riaddr);
            Reporter::reportEvent(ev);
        }
        int one = 1;
        setsockopt(0, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        return true;
    }
    if (ErrorMode)
        reportDetection(EVENT_DENIED_SVC_SRC, GW_ACTION_ACCESSDENIED, "host", "source check",
                        fwall::proxy_riaddr, nullptr);
    return false;
}

}  // namespace cvrex
