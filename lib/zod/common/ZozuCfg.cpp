/* ZozuCfg - the scanning layer's settings readers; see ZozuCfg.h. */
#include "ZozuCfg.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "zozu/ScanEvent.h"
#include "zozu/logging.h"

using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

using zozu::impDebugSendLogNoop;
using zozu::RVSendLog;
using zozu::ScanEvent;

namespace {

/* check_list - CheckFromList of key, guarded against exceptions. */
int check_list(LibConfig *cfg, const char *key, const char **list, int count, int *index)
{
    // Any exception from CheckFromList becomes -1, so the readers built on this keep their
    // default.
    try {
        return cfg->CheckFromList(key, list, count, index);
    } catch (...) {
        return -1;
    }
}

}  // namespace

int getSingleString(LibConfig *pLibConfig, char **pp_value, const char *parameterName,
                    const char *defaultValue, const char *fname)
{
    // The output is cleared before the config check, so a caller may free *pp_value after every
    // return.
    if (!pp_value)
        return -1;
    *pp_value = nullptr;
    if (!pLibConfig)
        return -1;
    try {
        char *value = nullptr;
        // Any non-zero result of GetText, whether the key is absent or unreadable, falls through
        // to the default.
        if (pLibConfig->GetText(parameterName, 0, &value) == 0) {
            *pp_value = value;
            return 0;
        }
        impDebugSendLogNoop("%s: %s not set", fname, parameterName);
        // With no default, an absent key yields 0 and a null text. The quarantine directory reader
        // works this way, so its callers must test for null.
        if (!defaultValue)
            return 0;
        *pp_value = strdup(defaultValue);
        return *pp_value ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

int ZozuCfg_scanning_agent(LibConfig *cfg, char **pp)
{
    return getSingleString(cfg, pp, "scanning-agent", "default", "ZozuCfg_scanning_agent");
}

int ZozuCfg_agent_type(LibConfig *cfg, ZOZU_AGENT_T *p)
{
    if (!cfg || !p)
        return -1;
    // The word order must match ZOZU_AGENT_T: "local" gives index 0 (E_ZOZU_AGT_QDA) and "cvp"
    // gives 1 (E_ZOZU_AGT_CVP). On failure *p keeps whatever the caller put there.
    static const char *words[] = {"local", "cvp"};
    int index = -1;
    int r = check_list(cfg, "agent-type", words, 2, &index);
    if (r == 0)
        *p = static_cast<ZOZU_AGENT_T>(index);
    return r;
}

int ZozuCfg_content_failunsafe(LibConfig *cfg, ZOZU_FAILUNSAFE_T *p)
{
    if (!p)
        return -1;
    *p = E_FAILUNSAFE_OFF_NOT_SAFE_TO_CONTINUE;
    if (!cfg)
        return -1;
    int flag = 0;
    int r;
    try {
        r = cfg->GetOnOff("content-failunsafe", &flag);
    } catch (...) {
        return -1;
    }
    if (r == 0) {
        *p = flag ? E_FAILUNSAFE_ON_OK_TO_CONTINUE : E_FAILUNSAFE_OFF_NOT_SAFE_TO_CONTINUE;
        // Turning this on is both logged and raised as an event, since connections then go on when
        // scanning does not work, as the message says.
        if (flag) {
            RVSendLog(
                static_cast<EVENT_T>(4),
                "content-failunsafe is ON: connections will continue even if scanning is dysfunctional.");
            ScanEvent(EVENT_CI_IGNORED, Reason_Unavailable, "ZozuCfg_content_failunsafe")
                .Set(EPROP_ATTRIBUTE, "content-failunsafe")
                .Raise();
        }
    }
    return r;
}

int ZozuCfg_badcontent_handling(LibConfig *cfg, ZOZU_BADCONTENT_HANDLING_T *p)
{
    if (!p)
        return -1;
    *p = E_REJECT;
    if (!cfg)
        return -1;
    int position = 0;
    int r;
    try {
        r = cfg->CheckForText("badcontent-handling", "repair", &position);
    } catch (...) {
        return -1;
    }
    if (r == 0 && position != 0)
        *p = E_REPAIR;
    return r;
}

int ZozuCfg_dat_file_dir(LibConfig *cfg, char **pp)
{
    return getSingleString(cfg, pp, "dat-file-dir", "/usr/local/etc/dat", "ZozuCfg_dat_file_dir");
}

int ZozuCfg_message_file_dir(LibConfig *cfg, char **pp)
{
    return getSingleString(cfg, pp, "message-file-dir", "/usr/local/etc/dat", "ZozuCfg_message_file_dir");
}

int ZozuCfg_tmp_dir(LibConfig *cfg, char **pp)
{
    return getSingleString(cfg, pp, "tmp-directory", "/tmp", "ZozuCfg_tmp_dir");
}

int ZozuCfg_quarantine_dir(LibConfig *cfg, char **pp)
{
    return getSingleString(cfg, pp, "virus-quarantine-dir", nullptr, "ZozuCfg_quarantine_dir");
}

int ZozuCfg_allowLockedCab(LibConfig *cfg, char **pp)
{
    return getSingleString(cfg, pp, "allow-locked-cab", "no", "ZozuCfg_allowLockedCab");
}

int ZozuCfg_useEngineApplicationParam(LibConfig *cfg, char **pp)
{
    return getSingleString(cfg, pp, "engine-application-param", "yes", "ZozuCfg_useEngineApplicationParam");
}

int ZozuCfg_scan_files(LibConfig *cfg, ZOZU_SCAN_LEVEL_T *p)
{
    if (!p)
        return -1;
    *p = LEV_SCAN_STD_COMP;
    if (!cfg)
        return -1;
    // The word order must match ZOZU_SCAN_LEVEL_T, so "comp-standard" gives index 1, the same
    // level as the default.
    static const char *words[] = {"standard", "comp-standard", "all"};
    int index = -1;
    int r = check_list(cfg, "scan-files", words, 3, &index);
    if (r == 0)
        *p = static_cast<ZOZU_SCAN_LEVEL_T>(index);
    return r;
}

int ZozuCfg_heuristic_level(LibConfig *cfg, ZOZU_HEURISTICS_LEVEL_T *p)
{
    if (!p)
        return -1;
    *p = E_HEURISTICS_NONE;
    if (!cfg)
        return -1;
    static const char *words[] = {"off", "macro", "program", "both"};
    int index = -1;
    // An absent or unknown value keeps E_HEURISTICS_NONE, and the reader returns 0 in every case
    // after the config check.
    if (check_list(cfg, "scan-heuristics", words, 4, &index) == 0)
        *p = static_cast<ZOZU_HEURISTICS_LEVEL_T>(index);
    return 0;
}

int ZozuCfg_max_scan_mem(LibConfig *cfg, unsigned long *p)
{
    if (!p)
        return -1;
    *p = 51200;
    if (!cfg)
        return -1;
    unsigned long kib = 0;
    int r;
    try {
        r = cfg->GetUnsignedLong("max-scan-mem", 0, &kib);
    } catch (...) {
        r = -1;
    }
    if (r == 0) {
        // Capped at 2097151 KiB, the shift gives 2147482624 bytes, just under 2^31. An allowed
        // value such as 4096 KiB becomes 4194304 bytes.
        if (kib > ZOZU_MAX_SCAN_MEM_KIB) {
            // Times 1024 this would wrap in 32 bits and give a tiny or
            // nonsensical cache; the largest one the buffer can hold is meant.
            RVSendLog(EVNT_CI_ERROR, "cfgerr: max-scan-mem %lu KiB is too large - using %lu KiB", kib,
                      ZOZU_MAX_SCAN_MEM_KIB);
            ScanEvent(EVENT_CONFIG_BADCONFIG, Reason_Range, "ZozuCfg_max_scan_mem")
                .Set(EPROP_ATTRIBUTE, "max-scan-mem")
                .Set(EPROP_SIZE, static_cast<long>(kib))
                .Raise();
            kib = ZOZU_MAX_SCAN_MEM_KIB;
        }
        *p = kib << 10;
    }
    // Returns 0 even when the key is absent or unreadable, leaving the default.
    return 0;
}

int ZozuCfg_cvp_server(LibConfig *cfg, char **ppServerName, unsigned long *pulHostIP, unsigned long *pulPort)
{
    if (!ppServerName || !pulHostIP || !pulPort)
        return -1;
    *pulHostIP = 0;
    *pulPort = 0;
    *ppServerName = nullptr;
    if (!cfg)
        return -1;
    int r;
    try {
        // Value 0 of "cvp-server" is the host name and value 1 the port. If the port read fails,
        // the name already read stays in *ppServerName.
        r = cfg->GetText("cvp-server", 0, ppServerName);
        if (r != 0)
            return r;
        r = cfg->GetUnsignedLong("cvp-server", 1, pulPort);
        if (r != 0)
            return r;
    } catch (...) {
        return -1;
    }
    // getaddrinfo is safe on worker threads, unlike gethostbyname.
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    // A name that does not resolve now is not an error: the reader returns 0 with a host IP of 0.
    if (getaddrinfo(*ppServerName, nullptr, &hints, &res) != 0 || !res)
        return 0;  // the agent resolves the name again when it connects
    // The first IPv4 address is taken, in network byte order as sin_addr holds it.
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            *pulHostIP = reinterpret_cast<struct sockaddr_in *>(ai->ai_addr)->sin_addr.s_addr;
            break;
        }
    }
    freeaddrinfo(res);
    // A resolved name still fails when it gave no IPv4 address or the port is 0.
    return (*pulHostIP != 0 && *pulPort != 0) ? 0 : -1;
}

int ZozuCfg_content_ftpchk(LibConfig *cfg, int *pStor, int *pRetr)
{
    if (!pStor || !pRetr)
        return -1;
    *pStor = -1;
    *pRetr = -1;
    if (!cfg)
        return -1;
    try {
        // "stor" is read first; when that read fails, *pRetr keeps -1.
        int r = cfg->CheckForText("content-ftpchk", "stor", pStor);
        if (r != 0)
            return r;
        return cfg->CheckForText("content-ftpchk", "retr", pRetr);
    } catch (...) {
        return -1;
    }
}

int ZozuCfg_kill_attach(LibConfig *cfg, int *p)
{
    if (!p)
        return -1;
    *p = 0;
    if (!cfg)
        return -1;
    try {
        return cfg->GetOnOff("strip-attachments", p);
    } catch (...) {
        return -1;
    }
}

int ZozuCfg_max_attach_sz(LibConfig *cfg, unsigned long *p)
{
    if (!p)
        return -1;
    *p = 0;
    if (!cfg)
        return -1;
    try {
        // The result of GetUnsignedLong is ignored, and the reader returns 0 in every case after
        // the config check. The value is read as KiB, so 100 becomes 102400 bytes.
        cfg->GetUnsignedLong("max-attachment-size", 0, p);
    } catch (...) {
    }
    *p *= 1024;
    return 0;
}

}  // namespace zod
