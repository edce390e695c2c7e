/* log - the logging front end of the mail-side programs and their contexts.
 *
 * Every message goes through SendLog with a syslog priority and an event id.
 * The program's "logging" setting sends it to syslog ("normal"), as one
 * 1616-byte DaemonMsg datagram to the log daemon ("slf"), to both ("both") or
 * nowhere ("none").  The record also carries facts of the service context
 * (service type, protocol, program name) and of the connection context
 * (ports, addresses, user, connection id, policy).
 *
 * Promises: text from outside (messages, user, policy, event path) reaches
 * syslog and the record only with control bytes, bytes above 126 and "%"
 * escaped (and "," in the record, which is the log daemon's field
 * separator); "%m" shows the error that was current when the front end was
 * called.  Logging failures never reach the caller.
 * Refuses: nothing; a missing context or log data goes to syslog alone.
 *
 * Single-threaded: the log object and the contexts are process-wide. */
#ifndef FWALL_LOG_H
#define FWALL_LOG_H

#include <cstdarg>
#include <string>

#include "fwall/cfg.h"
#include "tally.h"
#include "tally_events.h"

namespace zozu {

/* RVSendLog - the scanning layer's logging hook (declared alike by the
 * scanning layer): a message with this event id at notice priority, with the
 * default log data and the process-wide contexts. */
void RVSendLog(EVENT_T eventType, const char *format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zozu

namespace fwall {

/* Logging flags. */
constexpr int LOG_FLAG_SYSLOG = 0x1;
constexpr int LOG_FLAG_SLF = 0x10;
constexpr int LOG_FLAG_DEFAULT = LOG_FLAG_SYSLOG;

constexpr int LOG_PRIORITY_NOTICE = 5;

/* UNIQUE_DATA_T - the per-message facts a caller adds to a record. */
struct UNIQUE_DATA_T {
    int iStructSize;        // sizeof(UNIQUE_DATA_T)
    int iVersion;           // 1
    int eventId;            // ReportableEvent number of the message
    const char *operation;  // at most 20 characters used; null: none
    int byteCount;          // -1: none
    int bytesIn;            // -1: none
    int bytesOut;           // -1: none
    const char *readyText;  // sent instead of formatting when set
    int lineNum;            // table line of a configuration message
    char virusName[64];
    char eventPath[256];
};

/* DefaultUniqueData - the default copy each caller starts from. */
UNIQUE_DATA_T DefaultUniqueData(int eventId = EVNT_UNKNOWN);

/* CServiceContext - what the program is: service type, protocol, name and
 * its own copy of its settings. */
class CServiceContext {
public:
    CServiceContext();
    virtual ~CServiceContext();
    CServiceContext(const CServiceContext &) = delete;
    CServiceContext &operator=(const CServiceContext &) = delete;

    virtual const char *GetProxyName() const;
    /* SetProxyName - at most 4094 characters kept; null empties it. */
    virtual void SetProxyName(const char *name);
    virtual cfgrec *GetProxyConfList() const;
    /* SetProxyConfList - keep a copy of list (the old copy is freed). */
    virtual void SetProxyConfList(cfgrec *list);

    SERVICE_T GetServiceType() const { return m_serviceType; }
    void SetServiceType(SERVICE_T type) { m_serviceType = type; }
    PROT_T GetProtocol() const { return m_protocol; }
    void SetProtocol(PROT_T protocol) { m_protocol = protocol; }

protected:
    SERVICE_T m_serviceType = SVC_OTHER;
    PROT_T m_protocol = PROT_IP;

private:
    char m_name[4096] = {};
    cfgrec *m_confList = nullptr;
};

/* CServiceContextG - the program's own context: its name is proxy_name and
 * its settings proxy_confp, both process-wide and never copied. */
class CServiceContextG : public CServiceContext {
public:
    CServiceContextG() = default;
    const char *GetProxyName() const override;
    void SetProxyName(const char *name) override;
    cfgrec *GetProxyConfList() const override;
    void SetProxyConfList(cfgrec *list) override;
};

/* CConnectionContext - the connection a message is about. */
class CConnectionContext {
public:
    CConnectionContext() = default;
    virtual ~CConnectionContext() = default;
    CConnectionContext(const CConnectionContext &) = delete;
    CConnectionContext &operator=(const CConnectionContext &) = delete;

    virtual const char *GetSrcIPAddress() const;
    /* SetSrcIPAddress - at most 15 characters kept; null empties it. */
    virtual void SetSrcIPAddress(const char *address);

    int GetSrcPort() const { return m_srcPort; }
    void SetSrcPort(int port) { m_srcPort = port; }
    int GetDstPort() const { return m_dstPort; }
    void SetDstPort(int port) { m_dstPort = port; }
    int GetMappedDstPort() const { return m_mappedDstPort; }
    void SetMappedDstPort(int port) { m_mappedDstPort = port; }
    const char *GetDstIPAddress() const { return m_dstIP; }
    void SetDstIPAddress(const char *address);
    const char *GetUser() const { return m_user; }
    void SetUser(const char *user);
    /* SetID - at most 32 characters kept. */
    void SetID(const char *id);
    /* SetPolicy - at most 63 characters kept. */
    void SetPolicy(const char *policy);
    /* GetID, GetPolicy - copy out, cut to size, always terminated. */
    void GetID(char *buffer, int size) const;
    void GetPolicy(char *buffer, int size) const;

private:
    int m_srcPort = 0;
    int m_dstPort = 0;
    int m_mappedDstPort = 0;
    char m_dstIP[16] = {};
    char m_user[64] = {};
    char m_srcIP[16] = {};
    char m_id[33] = {};
    char m_policy[64] = {};
};

/* CConnectionContextG - keeps the source address in proxy_riaddr. */
class CConnectionContextG : public CConnectionContext {
public:
    const char *GetSrcIPAddress() const override;
    void SetSrcIPAddress(const char *address) override;
};

/* CLogBase - the log daemon's socket and the logging flags. */
class CLogBase {
public:
    CLogBase();
    virtual ~CLogBase();
    CLogBase(const CLogBase &) = delete;
    CLogBase &operator=(const CLogBase &) = delete;

    /* OpenLogFile - open the datagram socket; 0 or the error number. */
    int OpenLogFile();
    /* SendLogStruct - send one record; waits while the receiver is full. */
    void SendLogStruct(DaemonMsg *record);
    int Flags() const { return m_flags; }
    /* SetFullWait - how many one-second waits a full receiver gets before
     * a record is dropped (default 60). */
    void SetFullWait(int seconds);

protected:
    logclient::tally_xmit_t m_xmit;
    int m_flags = LOG_FLAG_DEFAULT;
};

/* Log - the program's logger. */
class Log : public CLogBase {
public:
    Log(const char *identity, CServiceContext *context, int options, int facility);
    ~Log() override;

    /* CheckLogConfig - flags of the "logging" line of settings (or of the
     * section "default_logging" without settings). */
    static int CheckLogConfig(cfgrec *settings);
    void SendLog(CServiceContext *service, CConnectionContext *connection, UNIQUE_DATA_T *data, int priority,
                 const char *format, ...) __attribute__((format(printf, 6, 7)));
    void vSendLog(CServiceContext *service, CConnectionContext *connection, UNIQUE_DATA_T *data, int priority,
                  const char *format, va_list args);
    /* SendLogFormatted - build the record from text and send it. */
    void SendLogFormatted(CServiceContext *service, CConnectionContext *connection, UNIQUE_DATA_T *data,
                          int priority, const char *text);

private:
    std::string m_identity;
    int m_options = 0;
    int m_facility = 0;
};

/* jox_vsyslog - "%m" replaced, formatted into 2048 bytes, escaped, to syslog. */
void jox_vsyslog(int priority, const char *format, va_list args);

/* Process-wide contexts and logger. */
extern CServiceContext *servContext;
extern CConnectionContext *connContext;
extern Log *logObj;

/* SendLog - log one message (syslog alone without a service context). */
void SendLog(CServiceContext *service, CConnectionContext *connection, UNIQUE_DATA_T *data, int priority,
             const char *format, ...) __attribute__((format(printf, 5, 6)));
void vSendLog(CServiceContext *service, CConnectionContext *connection, UNIQUE_DATA_T *data, int priority,
              const char *format, va_list args);
/* LogEvent - a notice with this event id and table line (0: none) through
 * the process-wide contexts. */
void LogEvent(int eventId, int line, const char *format, ...) __attribute__((format(printf, 3, 4)));
void impDebugSendLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* G_OpenLog - replace logObj with a new Log. */
void G_OpenLog(const char *identity, CServiceContext *context, int options, int facility);
void G_CloseLog();

CServiceContext *InitServiceContext();
CServiceContext *InitServiceContextG();
CConnectionContext *InitConnectionContext();
CConnectionContext *InitConnectionContextG();
/* CopyConnectionContext - ports, addresses and user of context. */
CConnectionContext *CopyConnectionContext(const CConnectionContext *context);
void DestroyServiceContext(CServiceContext *context);
void DestroyConnectionContext(CConnectionContext *context);

/* Null-safe accessors. */
SERVICE_T GetServiceType(const CServiceContext *c);
void SetServiceType(CServiceContext *c, SERVICE_T type);
PROT_T GetProtocol(const CServiceContext *c);
void SetProtocol(CServiceContext *c, PROT_T protocol);
const char *GetProxyName(const CServiceContext *c);
void SetProxyName(CServiceContext *c, const char *name);
cfgrec *GetProxyConfList(const CServiceContext *c);
void SetProxyConfList(CServiceContext *c, cfgrec *list);
int GetSrcPort(const CConnectionContext *c);
void SetSrcPort(CConnectionContext *c, int port);
int GetDstPort(const CConnectionContext *c);
void SetDstPort(CConnectionContext *c, int port);
int GetMappedDstPort(const CConnectionContext *c);
void SetMappedDstPort(CConnectionContext *c, int port);
const char *GetDstIPAddress(const CConnectionContext *c);
void SetDstIPAddress(CConnectionContext *c, const char *address);
const char *GetUser(const CConnectionContext *c);
void SetUser(CConnectionContext *c, const char *user);
const char *GetSrcIPAddress(const CConnectionContext *c);
void SetSrcIPAddress(CConnectionContext *c, const char *address);
void SetPolicy(CConnectionContext *c, const char *policy);
void SetConnectionID(CConnectionContext *c, const char *id);

}  // namespace fwall

#endif
