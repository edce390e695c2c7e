/* log - the logging front end (see fwall/log.h).
 *
 * Records go through the log client shared with the proxy framework: its
 * socket handling, address below the installation directory and escaping.
 * A full receiver is given one-second waits, a bounded number of them, so a
 * log daemon that stops reading cannot stall a mail daemon for good. */
#include "fwall/log.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "fwall/access.h"
#include "fwall/daemon.h"

using logclient::daemonmsg_settext;
using logclient::daemonmsg_template;
using logclient::hexescNonAscii;
using logclient::hexescNonAsciiPlus;
using logclient::log_close;
using logclient::log_open;
using logclient::log_transmit;

namespace fwall {

// Read by LogEvent, impDebugSendLog and RVSendLog. While servContext is null, their messages go to
// syslog alone and no logger is created.
CServiceContext *servContext = nullptr;
CConnectionContext *connContext = nullptr;
// Created on first use by vSendLog when still null, replaced by G_OpenLog and deleted by
// G_CloseLog.
Log *logObj = nullptr;

namespace {

constexpr int FULL_WAIT_DEFAULT = 60;  // one-second waits for a full log daemon
// Shared by every CLogBase: SetFullWait on one logger changes the retry count that any later
// OpenLogFile applies.
int g_fullWait = FULL_WAIT_DEFAULT;

/* copy_text - text into a field of size bytes, cut to fit, terminated. */
void copy_text(char *field, size_t size, const char *text)
{
    daemonmsg_settext(field, size, text);
}

/* expand_m - format with every "%m" replaced by the text of err. */
std::string expand_m(const char *format, int err)
{
    // Builds a format string that vsnprintf can use. An existing "%%" pair is copied whole, so
    // "%%m" stays a literal "%m" and is not expanded. Every "%" inside the error text is doubled,
    // so the reason prints literally. For example, "open: %m" with ENOENT becomes "open: "
    // followed by strerror's text.
    std::string out;
    const char *reason = std::strerror(err);
    for (const char *p = format; *p; p++) {
        if (p[0] == '%' && p[1] == '%') {
            out += "%%";
            p++;
        } else if (p[0] == '%' && p[1] == 'm') {
            for (const char *r = reason; *r; r++) {
                out += *r;
                if (*r == '%')
                    out += '%';
            }
            // Skips the 'm' that was just replaced.
            p++;
        } else {
            out += *p;
        }
    }
    return out;
}

/* format_text - the message formatted into size bytes with %m replaced. */
std::string format_text(const char *format, va_list args, int err, size_t size)
{
    // A null format is formatted as an empty message.
    std::string fmt = expand_m(format ? format : "", err);
    std::string text(size, '\0');
    // Log::vSendLog may format the same va_list twice, once for syslog and once for the record, so
    // each pass consumes its own copy.
    va_list copy;
    va_copy(copy, args);
    // Output is cut to size-1 characters; for example, the record text is at most 1023.
    vsnprintf(text.data(), size, fmt.c_str(), copy);
    va_end(copy);
    // Drops the unused zero fill, so the string's length is the text's length.
    text.resize(std::strlen(text.c_str()));
    return text;
}

/* syslog_text - the escaped form of an already formatted message. */
void syslog_text(int priority, const std::string &text)
{
    char escaped[2048];
    // Escaping can lengthen the text; the result is cut to the 2048-byte buffer. It is passed
    // through "%s" so the escaped text is never read as a format.
    hexescNonAscii(escaped, text.c_str(), sizeof escaped);
    syslog(priority, "%s", escaped);
}

/* flags_of_value - the logging flags of one "logging" value; -1 unknown. */
int flags_of_value(const char *value)
{
    // Exact, case-sensitive comparisons; any other value gives -1, which the caller reports.
    if (std::strcmp(value, "slf") == 0)
        return LOG_FLAG_SLF;
    if (std::strcmp(value, "normal") == 0)
        return LOG_FLAG_SYSLOG;
    if (std::strcmp(value, "both") == 0)
        return LOG_FLAG_SYSLOG | LOG_FLAG_SLF;
    if (std::strcmp(value, "none") == 0)
        return 0;
    return -1;
}

}  // namespace

UNIQUE_DATA_T DefaultUniqueData(int eventId)
{
    UNIQUE_DATA_T d;
    // Zeroing leaves operation and readyText null and virusName and eventPath empty until a caller
    // fills them.
    std::memset(&d, 0, sizeof d);
    d.iStructSize = sizeof d;
    d.iVersion = 1;
    d.eventId = eventId;
    d.byteCount = -1;
    d.bytesIn = -1;
    d.bytesOut = -1;
    return d;
}

/* ---- contexts ---- */

CServiceContext::CServiceContext() = default;

CServiceContext::~CServiceContext()
{
    // The context owns its copy of the settings. cfg_free ignores null.
    cfg_free(m_confList);
}

const char *CServiceContext::GetProxyName() const
{
    return m_name;
}

void CServiceContext::SetProxyName(const char *name)
{
    // A 4095-byte limit keeps at most 4094 characters, although m_name holds 4096.
    copy_text(m_name, 4095, name);
}

cfgrec *CServiceContext::GetProxyConfList() const
{
    return m_confList;
}

void CServiceContext::SetProxyConfList(cfgrec *list)
{
    // The old copy is always freed first. When list is null, CFG_FAILED or cannot be copied, the
    // context keeps no settings. The caller keeps ownership of list.
    cfg_free(m_confList);
    m_confList = nullptr;
    if (cfg_usable(list)) {
        cfgrec *copy = cfg_copy(list);
        m_confList = copy == CFG_FAILED ? nullptr : copy;
    }
}

const char *CServiceContextG::GetProxyName() const
{
    return proxy_name;
}

void CServiceContextG::SetProxyName(const char *name)
{
    // Skips a copy of proxy_name onto itself, which would be an overlapping copy.
    if (name != proxy_name)
        copy_text(proxy_name, sizeof proxy_name, name);
}

cfgrec *CServiceContextG::GetProxyConfList() const
{
    return proxy_confp;
}

void CServiceContextG::SetProxyConfList(cfgrec *list)
{
    // Neither copied nor freed: proxy_confp stays owned elsewhere. The base class's own list stays
    // null, so its destructor frees nothing.
    proxy_confp = list;
}

const char *CConnectionContext::GetSrcIPAddress() const
{
    return m_srcIP;
}

void CConnectionContext::SetSrcIPAddress(const char *address)
{
    copy_text(m_srcIP, sizeof m_srcIP, address);
}

void CConnectionContext::SetDstIPAddress(const char *address)
{
    copy_text(m_dstIP, sizeof m_dstIP, address);
}

void CConnectionContext::SetUser(const char *user)
{
    copy_text(m_user, sizeof m_user, user);
}

void CConnectionContext::SetID(const char *id)
{
    copy_text(m_id, sizeof m_id, id);
}

void CConnectionContext::SetPolicy(const char *policy)
{
    copy_text(m_policy, sizeof m_policy, policy);
}

void CConnectionContext::GetID(char *buffer, int size) const
{
    // A null buffer or a size of 0 or less leaves the buffer untouched.
    if (buffer && size > 0)
        copy_text(buffer, static_cast<size_t>(size), m_id);
}

void CConnectionContext::GetPolicy(char *buffer, int size) const
{
    if (buffer && size > 0)
        copy_text(buffer, static_cast<size_t>(size), m_policy);
}

const char *CConnectionContextG::GetSrcIPAddress() const
{
    return proxy_riaddr;
}

void CConnectionContextG::SetSrcIPAddress(const char *address)
{
    // Writes the process-wide peer buffer that the access checks fill, so every G connection
    // context shows the same source address.
    copy_text(proxy_riaddr, sizeof proxy_riaddr, address);
}

CServiceContext *InitServiceContext()
{
    return new CServiceContext();
}
CServiceContext *InitServiceContextG()
{
    return new CServiceContextG();
}
CConnectionContext *InitConnectionContext()
{
    return new CConnectionContext();
}
CConnectionContext *InitConnectionContextG()
{
    return new CConnectionContextG();
}

// Only the ports, addresses and user are copied; the ID and policy start empty. A null context
// gives an empty one. The caller frees the copy with DestroyConnectionContext.
CConnectionContext *CopyConnectionContext(const CConnectionContext *c)
{
    CConnectionContext *n = new CConnectionContext();
    if (c) {
        n->SetSrcPort(c->GetSrcPort());
        n->SetDstPort(c->GetDstPort());
        n->SetMappedDstPort(c->GetMappedDstPort());
        n->SetSrcIPAddress(c->GetSrcIPAddress());
        n->SetDstIPAddress(c->GetDstIPAddress());
        n->SetUser(c->GetUser());
    }
    return n;
}

void DestroyServiceContext(CServiceContext *c)
{
    delete c;
}
void DestroyConnectionContext(CConnectionContext *c)
{
    delete c;
}

SERVICE_T GetServiceType(const CServiceContext *c)
{
    // A null context reads as SVC_UNKNOWN; the other getters give PROT_NOPROTO, -1 or null, and
    // the setters do nothing.
    return c ? c->GetServiceType() : SVC_UNKNOWN;
}
void SetServiceType(CServiceContext *c, SERVICE_T t)
{
    if (c)
        c->SetServiceType(t);
}
PROT_T GetProtocol(const CServiceContext *c)
{
    return c ? c->GetProtocol() : PROT_NOPROTO;
}
void SetProtocol(CServiceContext *c, PROT_T p)
{
    if (c)
        c->SetProtocol(p);
}
const char *GetProxyName(const CServiceContext *c)
{
    return c ? c->GetProxyName() : nullptr;
}
void SetProxyName(CServiceContext *c, const char *n)
{
    if (c)
        c->SetProxyName(n);
}
cfgrec *GetProxyConfList(const CServiceContext *c)
{
    return c ? c->GetProxyConfList() : nullptr;
}
void SetProxyConfList(CServiceContext *c, cfgrec *l)
{
    if (c)
        c->SetProxyConfList(l);
}
int GetSrcPort(const CConnectionContext *c)
{
    return c ? c->GetSrcPort() : -1;
}
void SetSrcPort(CConnectionContext *c, int p)
{
    if (c)
        c->SetSrcPort(p);
}
int GetDstPort(const CConnectionContext *c)
{
    return c ? c->GetDstPort() : -1;
}
void SetDstPort(CConnectionContext *c, int p)
{
    if (c)
        c->SetDstPort(p);
}
int GetMappedDstPort(const CConnectionContext *c)
{
    return c ? c->GetMappedDstPort() : -1;
}
void SetMappedDstPort(CConnectionContext *c, int p)
{
    if (c)
        c->SetMappedDstPort(p);
}
const char *GetDstIPAddress(const CConnectionContext *c)
{
    return c ? c->GetDstIPAddress() : nullptr;
}
void SetDstIPAddress(CConnectionContext *c, const char *a)
{
    if (c)
        c->SetDstIPAddress(a);
}
const char *GetUser(const CConnectionContext *c)
{
    return c ? c->GetUser() : nullptr;
}
void SetUser(CConnectionContext *c, const char *u)
{
    if (c)
        c->SetUser(u);
}
const char *GetSrcIPAddress(const CConnectionContext *c)
{
    return c ? c->GetSrcIPAddress() : nullptr;
}
void SetSrcIPAddress(CConnectionContext *c, const char *a)
{
    if (c)
        c->SetSrcIPAddress(a);
}
void SetPolicy(CConnectionContext *c, const char *p)
{
    if (c)
        c->SetPolicy(p);
}
void SetConnectionID(CConnectionContext *c, const char *id)
{
    if (c)
        c->SetID(id);
}

/* ---- the logger ---- */

CLogBase::CLogBase() = default;

CLogBase::~CLogBase()
{
    log_close(&m_xmit);
}

void CLogBase::SetFullWait(int seconds)
{
    // Negative counts become 0. The current socket's retries change at once; later opens read
    // g_fullWait.
    g_fullWait = seconds < 0 ? 0 : seconds;
    m_xmit.retries = g_fullWait;
}

int CLogBase::OpenLogFile()
{
    // Any socket already held is closed before a new one is opened.
    log_close(&m_xmit);
    int err = log_open(&m_xmit);  // close-on-exec; a failure is written to syslog
    // Gives a full receiver one-second waits. With the default 60, a record can hold the caller
    // for about a minute before it is dropped.
    m_xmit.retries = g_fullWait;
    m_xmit.retryDelayMs = 1000;
    return err;
}

void CLogBase::SendLogStruct(DaemonMsg *record)
{
    // The socket is opened on the first record. If that fails, the process ends with the error
    // number as its status, and errno is set so "%m" names it.
    if (m_xmit.fdOutput < 0) {
        int err = OpenLogFile();
        if (err != 0) {
            errno = err;
            syslog(LOG_ERR, "Failed to open tally socket %m, EXIT FROM SENDLOG.");
            std::exit(err);
        }
    }
    log_transmit(record, DAEMONMSG_SIZE, &m_xmit);
}

Log::Log(const char *identity, CServiceContext *context, int options, int facility)
{
    // With LOG_NDELAY, the socket is opened at construction, and a failure ends the process with
    // status 1.
    if (options & LOG_NDELAY) {
        if (OpenLogFile() != 0) {
            syslog(LOG_ERR, "Failed to create tally socket %m, EXIT FROM SENDLOG");
            std::exit(1);
        }
    }
    // The flags are read before openlog, so syslog is opened only for "normal" or "both". An empty
    // program name is replaced with "unknown" so records always name a source.
    m_flags = CheckLogConfig(context ? context->GetProxyConfList() : nullptr);
    if (context && !*context->GetProxyName())
        context->SetProxyName("unknown");
    if (m_flags & LOG_FLAG_SYSLOG) {
        // LOG_USER is moved to the daemon facility.
        if (facility == LOG_USER)
            facility = LOG_DAEMON;
        if (identity) {
            m_identity = identity;  // syslog keeps the pointer
            openlog(m_identity.c_str(), options, facility);
        }
    }
    m_options = options;
    // Only a value that is a plain, known facility is stored; anything else leaves m_facility at
    // 0.
    if ((facility & ~LOG_FACMASK) == 0 && LOG_FAC(facility) < LOG_NFACILITIES)
        m_facility = facility;
}

Log::~Log()
{
    if (m_flags & LOG_FLAG_SYSLOG)
        closelog();
}

int Log::CheckLogConfig(cfgrec *settings)
{
    // Syslog alone unless a valid "logging" line says otherwise. Without usable settings, the
    // "default_logging" section is read and freed here. For example, "logging both" gives 0x11,
    // and "logging slf extra" is reported but still gives 0x10 from its first value.
    int flags = LOG_FLAG_DEFAULT;
    cfgrec *own = nullptr;
    cfgrec *list = settings;
    if (!cfg_usable(list)) {
        own = cfg_read_no_SendLog("default_logging");
        list = own;
    }
    if (cfg_usable(list)) {
        cfgrec *r = nullptr;
        // Only the first "logging" line of the list counts.
        for (r = list; r && std::strcmp(r->op, "logging") != 0; r = r->next) {
        }
        if (r) {
            if (r->argc != 1)
                syslog(LOG_ERR, "cfgerr: logging keyword expects only one value, line %d", r->ln);
            if (r->argc > 0) {
                int f = flags_of_value(r->argv[0]);
                if (f < 0) {
                    char escaped[256];
                    hexescNonAscii(escaped, r->argv[0], sizeof escaped);
                    syslog(LOG_ERR, "cfgerr: invalid value %s for logging keyword, line %d", escaped, r->ln);
                } else {
                    flags = f;
                }
            }
        }
    }
    cfg_free(own);
    return flags;
}

void Log::SendLog(CServiceContext *service, CConnectionContext *connection, UNIQUE_DATA_T *data, int priority,
                  const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vSendLog(service, connection, data, priority, format, args);
    va_end(args);
}

void Log::vSendLog(CServiceContext *service, CConnectionContext *connection, UNIQUE_DATA_T *data,
                   int priority, const char *format, va_list args)
{
    // errno is saved so "%m" in both passes names the caller's error, and restored so logging
    // never changes errno for the caller.
    int err = errno;
    if (m_flags & LOG_FLAG_SYSLOG)
        syslog_text(priority, format_text(format, args, err, 2048));
    if (m_flags & LOG_FLAG_SLF) {
        // readyText replaces formatting only for the record; syslog still formats the format
        // string.
        if (data && data->readyText)
            SendLogFormatted(service, connection, data, priority, data->readyText);
        else
            SendLogFormatted(service, connection, data, priority,
                             format_text(format, args, err, 1024).c_str());
    }
    errno = err;
}

void Log::SendLogFormatted(CServiceContext *service, CConnectionContext *connection, UNIQUE_DATA_T *data,
                           int priority, const char *text)
{
    // Needs the service context and the data; the connection context is optional.
    if (!service || !data) {
        syslog(LOG_ERR, "Failed to send standard log message: null parameter");
        return;
    }
    DaemonMsg m = daemonmsg_template();
    m.date = static_cast<int32_t>(std::time(nullptr));
    m.priority = priority;
    // "," is escaped as well, because it separates the log daemon's fields.
    hexescNonAsciiPlus(m.eventInfo, text ? text : "", sizeof m.eventInfo, ",");
    m.eventInfoSize = static_cast<uint32_t>(std::strlen(m.eventInfo));
    m.serviceType = service->GetServiceType();
    m.protocol = service->GetProtocol();
    copy_text(m.eventSrc, sizeof m.eventSrc, service->GetProxyName());
    m.pid = static_cast<uint32_t>(getpid());
    if (connection) {
        char buffer[256];
        // 33 is the size of the stored ID, 32 characters plus the terminator.
        connection->GetID(buffer, 33);
        copy_text(m.acConnectionID, sizeof m.acConnectionID, buffer);
        connection->GetPolicy(buffer, sizeof buffer);
        hexescNonAscii(m.acPolicy, buffer, sizeof m.acPolicy);
        m.srcPort = static_cast<uint16_t>(connection->GetSrcPort());
        m.destPort = static_cast<uint16_t>(connection->GetDstPort());
        m.mappedDestPort = static_cast<uint16_t>(connection->GetMappedDstPort());
        copy_text(m.srcAddr, sizeof m.srcAddr, connection->GetSrcIPAddress());
        copy_text(m.destAddr, sizeof m.destAddr, connection->GetDstIPAddress());
        hexescNonAscii(m.user, connection->GetUser(), sizeof m.user);
    }
    m.eventType = static_cast<EVENT_T>(data->eventId);
    // A -1 ("none") becomes all ones in the unsigned field, and likewise for bytesIn and bytesOut.
    m.byteCount = static_cast<uint32_t>(data->byteCount);
    m.lineNum = data->lineNum;
    if (data->operation)
        copy_text(m.operation, sizeof m.operation, data->operation);
    m.iBytesIn = static_cast<uint32_t>(data->bytesIn);
    m.iBytesOut = static_cast<uint32_t>(data->bytesOut);
    copy_text(m.acVirusName, sizeof m.acVirusName, data->virusName);
    hexescNonAscii(m.acEventPath, data->eventPath, sizeof m.acEventPath);
    SendLogStruct(&m);
}

void jox_vsyslog(int priority, const char *format, va_list args)
{
    // errno is read at the call and not restored afterwards.
    syslog_text(priority, format_text(format, args, errno, 2048));
}

void vSendLog(CServiceContext *service, CConnectionContext *connection, UNIQUE_DATA_T *data, int priority,
              const char *format, va_list args)
{
    int err = errno;
    // Without a service context, the message goes to syslog alone and no logger is created.
    if (!service) {
        errno = err;
        jox_vsyslog(priority, format, args);
        errno = err;
        return;
    }
    if (!logObj) {
        // The logger made here has no identity, so it calls no openlog. Its flags come from this
        // service's settings.
        logObj = new (std::nothrow) Log(nullptr, service, 0, LOG_USER);
        if (!logObj) {
            syslog(LOG_ERR, "Failed to create log object");
            std::exit(1);
        }
    }
    // Restored because constructing the logger may have changed errno.
    errno = err;
    logObj->vSendLog(service, connection, data, priority, format, args);
    errno = err;
}

void SendLog(CServiceContext *service, CConnectionContext *connection, UNIQUE_DATA_T *data, int priority,
             const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vSendLog(service, connection, data, priority, format, args);
    va_end(args);
}

void LogEvent(int eventId, int line, const char *format, ...)
{
    UNIQUE_DATA_T data = DefaultUniqueData(eventId);
    // A line of 0 means the message concerns no table line.
    data.lineNum = line;
    va_list args;
    va_start(args, format);
    vSendLog(servContext, connContext, &data, LOG_PRIORITY_NOTICE, format, args);
    va_end(args);
}

void impDebugSendLog(const char *format, ...)
{
    UNIQUE_DATA_T data = DefaultUniqueData(EVNT_DEBUG);
    va_list args;
    va_start(args, format);
    vSendLog(servContext, connContext, &data, LOG_PRIORITY_NOTICE, format, args);
    va_end(args);
}

void G_OpenLog(const char *identity, CServiceContext *context, int options, int facility)
{
    // The old logger goes first: its closelog must not close the new one's syslog.
    G_CloseLog();
    logObj = new (std::nothrow) Log(identity, context, options, facility);
    if (!logObj) {
        syslog(LOG_ERR, "Failed to create log object");
        std::exit(1);
    }
}

void G_CloseLog()
{
    // Deleting a null logger does nothing, so repeated calls are harmless.
    delete logObj;
    logObj = nullptr;
}

}  // namespace fwall

void zozu::RVSendLog(EVENT_T eventType, const char *format, ...)
{
    // The scanning layer's event type is used directly as the event id, always at notice priority.
    fwall::UNIQUE_DATA_T data = fwall::DefaultUniqueData(eventType);
    va_list args;
    va_start(args, format);
    fwall::vSendLog(fwall::servContext, fwall::connContext, &data, fwall::LOG_PRIORITY_NOTICE, format, args);
    va_end(args);
}
