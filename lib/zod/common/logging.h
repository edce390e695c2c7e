/* logging - the proxy framework's log: SendLog, the event levels, and the
 * per-process log object with its two delivery threads.
 *
 * Any thread may call SendLog.  A record is written when the log routes
 * records to the log daemon ("logging" slf or both) and the event's level is
 * within the log level of the rule that admitted the connection; it becomes
 * one 1616-byte DaemonMsg that the LogConn thread sends to the log daemon
 * (and, with "log-syslog yes", to syslog).  A full queue makes the writer
 * wait only until the LogConn thread takes a record, and that thread never
 * blocks on the log daemon: a daemon that stops reading costs dropped,
 * counted records, not stalled connections.
 * Texts are always data: never used as a format string.
 * Refuses: priority masks above LOG_ALL. */
#ifndef ZOD_LOGGING_H
#define ZOD_LOGGING_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DaemonMsg.h"
#include "LogQueue.h"
#include "LogSpecific.h"
#include "tally.h"

namespace zod {

#ifndef LOG_ALL
#define LOG_ALL 255
#endif

/* One entry of the level table: an event and the lowest log level that
 * writes it (0 to 5). */
struct EvntLevel {
    int32_t event;
    int32_t level;
};
constexpr int EVNT_TABLE_SIZE = 387;
extern EvntLevel evnt_table[EVNT_TABLE_SIZE];

/* MaxLogQueue - records waiting for the log daemon (512); a program's main
 * may set it before the log object exists. */
extern int32_t MaxLogQueue;

/* LogConnectionFacts - what a record takes from the connection that the
 * calling thread serves. */
struct LogConnectionFacts {
    LogSpecific details;  // the connection's StoredRuleInfo
    int32_t connId = 0;
    std::string srcAddr;
    std::string destAddr;
    std::string user;
    uint16_t srcPort = 0;
    uint16_t destPort = 0;
};

/* LogEnvironment - what the log needs of the rest of the framework: the
 * proxy's name and settings, the connection a thread serves, the queue
 * bound, and a way to report a malformed setting.  The framework's own is
 * the default; tests install theirs. */
class LogEnvironment {
public:
    virtual ~LogEnvironment() = default;
    /* ProxyName - the proxy's name, empty while it is not known. */
    virtual std::string ProxyName() = 0;
    /* ConfigValues - the values of key in the lines of section; false when
     * there is no such rule.  line gets the rule's line number. */
    virtual bool ConfigValues(const std::string &section, const std::string &key,
                              std::vector<std::string> &values, int &line) = 0;
    /* ActiveConnection - facts of the calling thread's connection; false
     * when the thread serves none. */
    virtual bool ActiveConnection(LogConnectionFacts &facts) = 0;
    /* MaxLogQueue - bound of the record queue (0 counts as 1). */
    virtual int32_t MaxLogQueue() = 0;
    /* ReportBadConfig - a logging key with count values instead of one. */
    virtual void ReportBadConfig(const std::string &key, int count, int line, bool fromLogCommon) = 0;
};

/* MakeFrameworkLogEnvironment - the framework's own view, which the process
 * object (Proxy) installs; defined a layer up, with the connections. */
std::shared_ptr<LogEnvironment> MakeFrameworkLogEnvironment();

/* LogCommon - the log interface; one instance per process. */
class LogCommon {
public:
    explicit LogCommon(int mask);
    virtual ~LogCommon();
    LogCommon(const LogCommon &) = delete;
    LogCommon &operator=(const LogCommon &) = delete;

    /* OpenLog - open the syslog identity; nothing here. */
    virtual int OpenLog(const char *name);
    /* WriteLog - write one record (the format's arguments in args). */
    virtual int WriteLog(int priority, events event, const LogSpecific &details, const char *format,
                         va_list args) = 0;
    /* SysLog - queue one text for syslog. */
    virtual void SysLog(int priority, const char *format, va_list args) = 0;
    /* FormatEventInfo - the formatted text, at most 1023 characters. */
    virtual void FormatEventInfo(std::string &out, const char *format, va_list args);
    /* ReadLogConfig - LogFlags from "log-enabled" and "logging". */
    virtual void ReadLogConfig();

    /* SendLog - write a record if the priority mask and the flags allow. */
    void SendLog(int priority, events event, const LogSpecific &details, const char *format, ...)
        __attribute__((format(printf, 5, 6)));
    /* vSendLog - write a record when records go to the log daemon and the
     * event is within the details' log level. */
    void vSendLog(int priority, events event, const LogSpecific &details, const char *format, va_list args);
    /* WithinLogLevel - whether event's level is at most level (< 0: always). */
    static bool WithinLogLevel(events event, int level);

    /* SetPriorityMask - throws ZOD_FWException above LOG_ALL. */
    void SetPriorityMask(int mask);
    int GetPriorityMask() const { return PriorityMask.load(); }
    int GetLogFlags() const { return LogFlags.load(); }
    const std::string &GetOpenLogName() const { return OpenLogName; }
    static LogCommon *GetLogInstance() { return LogInstance.load(); }

    /* SetEnvironment - install a view of the framework (null: the bare view
     * of a program without one). */
    static void SetEnvironment(std::shared_ptr<LogEnvironment> env);
    /* HasEnvironment - whether a view was installed. */
    static bool HasEnvironment();
    static std::shared_ptr<LogEnvironment> Environment();

protected:
    std::atomic<int32_t> PriorityMask;
    std::atomic<int32_t> LogFlags;
    std::string OpenLogName;
    static std::atomic<LogCommon *> LogInstance;
};

/* LogConn - the thread that hands queued records to the log daemon. */
class LogConn : public logclient::CTally {
public:
    LogConn();
    ~LogConn() override;
    LogConn(const LogConn &) = delete;
    LogConn &operator=(const LogConn &) = delete;

    /* ReadLogConfig - the client's route flags from the proxy's lines. */
    static int ReadLogConfig();
    /* QueueLogData - queue a copy; waits while the queue is full. */
    void QueueLogData(const DaemonMsg &record);
    /* StopLogging - deliver what is queued, then end the thread. */
    void StopLogging();

private:
    LogQueue<DaemonMsg> m_queue;
};

/* LogSyslog - the thread that writes queued texts to syslog. */
class LogSyslog {
public:
    struct LogMsg {
        int32_t Priority;
        std::string szMessage;
    };
    LogSyslog();
    ~LogSyslog();
    LogSyslog(const LogSyslog &) = delete;
    LogSyslog &operator=(const LogSyslog &) = delete;

    /* QueueLogData - queue a text; waits while the queue is full. */
    void QueueLogData(int priority, const char *text);
    void StopLogging();

private:
    char szLogBuf[1000] = "";
    LogQueue<LogMsg> logQueue;  // after szLogBuf, which its thread writes
};

/* Log - the process's log object: LogCommon over the two threads. */
class Log : public LogCommon {
public:
    explicit Log(int mask);
    ~Log() override;

    int OpenLog(const char *name) override;
    /* CloseLog - close the syslog identity. */
    virtual int CloseLog();
    int WriteLog(int priority, events event, const LogSpecific &details, const char *format,
                 va_list args) override;
    void SysLog(int priority, const char *format, va_list args) override;
    /* FormatEventData - formatted text, at most 1023 characters, into out[1024]. */
    static void FormatEventData(char *out, const char *format, va_list args);
    /* CreateLogID - "<pid><connid> " or "<pid> " for the calling thread. */
    void CreateLogID();
    std::string GetLogID();
    /* Records given up on because the log daemon did not take them. */
    uint64_t DroppedRecords() const;

private:
    int32_t nPID;
    std::string szLogID;
    std::mutex SyslogLock;
    std::string m_ident;  // syslog keeps the pointer while open
    bool m_syslogOpen = false;
    std::unique_ptr<LogConn> logConn;
    std::unique_ptr<LogSyslog> logSyslog;
};

/* SendLog - write a record with the calling thread's connection details. */
void SendLog(int priority, events event, const char *format, ...) __attribute__((format(printf, 3, 4)));
/* SendLog - write a record with the caller's details. */
void SendLog(int priority, events event, LogSpecific &details, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
/* SendLog - write a record whose line number is lineNum. */
void SendLog(int priority, events event, int lineNum, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace zod

#endif
