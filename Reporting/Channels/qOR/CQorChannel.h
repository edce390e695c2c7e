/* CQorChannel - the console channel's writer: it turns scan events into the
 * console agent's three records and hands them to the agent's entry point
 * ForwardJOXMessage in "libqorlink.so" of the installation directory.
 *
 * Promises: only scan events whose id has a console event id are forwarded;
 * texts reach the records as UTF-8, cut at a character boundary to leave
 * each field terminated; every byte the records do not name is zero.
 * Refuses: everything while the agent or the text converter is missing
 * (ready() says so, error() says why). */
#ifndef QOR_CQORCHANNEL_H
#define QOR_CQORCHANNEL_H

#include "GWEvent.h"
#include "Reporter.h"
#include "qorlink.h"

#include <iconv.h>

#include <mutex>
#include <string>

namespace qor {

/* the agent library, below the installation directory: opened by its full
 * path, so that no library of that name elsewhere on the loader's search
 * path runs inside the dispatcher instead */
inline constexpr char kAgentLibrary[] = "/usr/local/lib/libqorlink.so";

/* CLoadLibrary - a library opened with dlopen and closed with it. */
class CLoadLibrary {
public:
    CLoadLibrary(const char *name, int mode);
    ~CLoadLibrary();
    CLoadLibrary(const CLoadLibrary &) = delete;
    CLoadLibrary &operator=(const CLoadLibrary &) = delete;

    /* GetSym - the address of a symbol, null when absent or not loaded. */
    void *GetSym(const char *name);
    bool loaded() const { return m_fLoaded; }
    /* error - why the library or the last symbol was not found. */
    const std::string &error() const { return m_szError; }

private:
    void *m_hLibrary = nullptr;
    bool m_fLoaded = false;
    std::string m_szError;
};

/* CEventInterface - the agent library and its entry point. */
class CEventInterface {
public:
    explicit CEventInterface(const char *libraryName);

    /* IsOK - the entry point was found. */
    bool IsOK() const { return m_pfnForward != nullptr; }
    /* ForwardJOXMessage - the agent's answer (0 accepted); 1 without agent. */
    int ForwardJOXMessage(tagJOXAPPID appId, int consoleEventId, tagJOXSTANDARDMIB *standard,
                          tagZELSTANDARDMIB *suite, tagAPPSTANDARDMIB *application);
    /* error - why the entry point is missing, "" when it is there. */
    const std::string &error() const { return m_szError; }

private:
    CLoadLibrary m_library;
    ForwardJOXMessageFn m_pfnForward = nullptr;
    std::string m_szError;
};

/* ConsoleRecords - the three records of one console message. */
struct ConsoleRecords {
    tagJOXSTANDARDMIB standard;
    tagZELSTANDARDMIB suite;
    tagAPPSTANDARDMIB application;
};

/* ConsoleEventId - the console's id for a scan event; -1: not forwarded. */
int ConsoleEventId(const evrep::GW_EVENT &event);
/* SeverityClass - the console's class of an event's severity bits. */
int32_t SeverityClass(uint32_t severity);
/* FillRecords - clear the records and fill them from a scan event; texts
 * are converted to UTF-8 through toUtf8 (a WCHAR_T to UTF-8 descriptor). */
void FillRecords(const evrep::GW_EVENT &event, int consoleEventId, iconv_t toUtf8, ConsoleRecords &records);

/* CQorChannel - the writer; report() takes scan events, ignores others. */
class CQorChannel : public evrep::AbstractReporter {
public:
    explicit CQorChannel(const char *libraryName);
    ~CQorChannel() override;
    CQorChannel(const CQorChannel &) = delete;
    CQorChannel &operator=(const CQorChannel &) = delete;

    void report(const evrep::GW_EVENT &event) override;
    /* WriteScan - forward one scan event; true when the agent accepted it. */
    bool WriteScan(const evrep::GW_EVENT &event);
    /* WriteStats, WriteManagement - the console takes neither: false. */
    bool WriteStats(const evrep::GW_EVENT &) { return false; }
    bool WriteManagement(const evrep::GW_EVENT &) { return false; }

    /* ready - the agent's entry point and the converter are there. */
    bool ready() const { return m_eventInterface.IsOK() && m_conversionID != reinterpret_cast<iconv_t>(-1); }
    /* error - why the writer is not ready, "" when it is. */
    std::string error() const;

private:
    CEventInterface m_eventInterface;
    iconv_t m_conversionID;
    /* report may run on the dispatcher thread and the main thread at once;
     * one iconv descriptor must not be used by two threads */
    std::mutex m_lock;
};

}  // namespace qor

#endif
