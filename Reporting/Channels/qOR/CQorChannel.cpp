/* CQorChannel - the agent library, the console id mapping, the records and
 * the writer of the console channel. */
#include "CQorChannel.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

using evrep::GW_COMMON_CONTEXT;
using evrep::GW_EVENT;
using evrep::GW_SCAN_CONTEXT;

namespace qor {

/* ---- the agent library ---------------------------------------------- */

/* CLoadLibrary - open the library now; loaded() tells whether it came. */
CLoadLibrary::CLoadLibrary(const char *name, int mode)
{
    m_hLibrary = dlopen(name, mode);
    m_fLoaded = m_hLibrary != nullptr;
    if (!m_fLoaded) {
        const char *why = dlerror();
        m_szError = why ? why : std::string("cannot load ") + name;
    }
}

/* ~CLoadLibrary - close the library when it was opened. */
CLoadLibrary::~CLoadLibrary()
{
    if (m_fLoaded)
        dlclose(m_hLibrary);
}

/* GetSym - dlsym when loaded, else null. */
void *CLoadLibrary::GetSym(const char *name)
{
    if (!m_fLoaded)
        return nullptr;
    dlerror();
    void *symbol = dlsym(m_hLibrary, name);
    if (!symbol) {
        const char *why = dlerror();
        m_szError = why ? why : std::string(name) + " is null";
    }
    return symbol;
}

/* CEventInterface - load the agent and find its entry point. */
CEventInterface::CEventInterface(const char *libraryName) : m_library(libraryName, RTLD_LAZY)
{
    m_pfnForward = reinterpret_cast<ForwardJOXMessageFn>(m_library.GetSym("ForwardJOXMessage"));
    if (!m_pfnForward)
        m_szError = m_library.error();
}

/* ForwardJOXMessage - the agent's answer; 1 (not accepted) without it. */
int CEventInterface::ForwardJOXMessage(tagJOXAPPID appId, int consoleEventId, tagJOXSTANDARDMIB *standard,
                                       tagZELSTANDARDMIB *suite, tagAPPSTANDARDMIB *application)
{
    if (!IsOK())
        return 1;
    return m_pfnForward(appId, consoleEventId, standard, suite, application);
}

/* ---- the records ------------------------------------------------------ */

namespace {

/* putText - copy at most N-1 bytes and leave the field terminated. */
template <std::size_t N>
void putText(char (&field)[N], const char *text)
{
    std::size_t n = strnlen(text, N - 1);
    std::memcpy(field, text, n);
    field[n] = '\0';
}

/* putUtf8 - a text through its UTF-8 accessor into at most N-1 bytes.  A
 * text too long for the field keeps the whole characters that fit (the
 * converter stops before a character that does not); a text that cannot be
 * converted leaves the field zero. */
template <std::size_t N, typename Get>
void putUtf8(char (&field)[N], Get get)
{
    unsigned int room = N - 1;
    errno = 0;
    if (!get(field, &room) && errno != E2BIG)
        std::memset(field, 0, N);
    field[N - 1] = '\0';
}

/* putTime - the moment as "%Y %m %d %H:%M:%S", in UTC or local time. */
template <std::size_t N>
void putTime(char (&field)[N], time_t when, bool utc)
{
    struct tm parts {};
    if ((utc ? gmtime_r(&when, &parts) : localtime_r(&when, &parts)) != nullptr)
        std::strftime(field, N, "%Y %m %d %H:%M:%S", &parts);
}

}  // namespace

/* ConsoleEventId - the console's id for a scan event's id; -1: none. */
int ConsoleEventId(const GW_EVENT &event)
{
    const GW_SCAN_CONTEXT *scan = event.getScanContext();
    if (!scan)
        return -1;
    switch (static_cast<int>(event.m_EventID)) {
    case 18100:
        return 1503;
    case 18101:
    case 18002:
    case 18003:
    case 18004:
    case 18005:
    case 1505:
    case 1506:
        return 1506;
    case 1504:
        return std::strcmp(scan->getAnsiScanRuleType(""), "URL") == 0 ? 4600 : 0;
    default:
        return -1;
    }
}

/* SeverityClass - critical 4, warning 1, detection or attention 3, else 0. */
int32_t SeverityClass(uint32_t severity)
{
    if (severity & 128)
        return 4;
    if (severity & 32)
        return 1;
    if (severity & (16 | 64))
        return 3;
    return 0;
}

/* FillRecords - the three records of a scan event, every other byte zero. */
void FillRecords(const GW_EVENT &event, int consoleEventId, iconv_t toUtf8, ConsoleRecords &r)
{
    std::memset(&r, 0, sizeof r);
    const GW_COMMON_CONTEXT &host = event.m_CommonContext;

    r.standard.version = 1;
    putText(r.standard.productName, "Brackwell Qvlnz");
    putText(r.standard.productVersion, "V2.1");
    putTime(r.standard.gmtTime, static_cast<time_t>(host.m_tmGMT), true);
    putTime(r.standard.localTime, static_cast<time_t>(host.m_tmGMT), false);
    r.standard.severityClass = SeverityClass(event.m_EventContext.m_Severity);
    putUtf8(r.standard.computerName,
            [&](char *buf, unsigned int *room) { return host.getUTF8ComputerName(toUtf8, buf, room); });
    putUtf8(r.standard.ipAddress,
            [&](char *buf, unsigned int *room) { return host.getUTF8IPAddress(toUtf8, buf, room); });

    r.suite.version = 1;
    r.suite.consoleEventId = consoleEventId;
    if (const GW_SCAN_CONTEXT *scan = event.getScanContext()) {
        putUtf8(r.suite.engineVersion,
                [&](char *buf, unsigned int *room) { return scan->getUTF8EngineVersion(toUtf8, buf, room); });
        putUtf8(r.suite.datVersion,
                [&](char *buf, unsigned int *room) { return scan->getUTF8DatVersion(toUtf8, buf, room); });
        r.suite.actionTaken = static_cast<int32_t>(scan->m_ActionTaken);
        putUtf8(r.suite.scanRule,
                [&](char *buf, unsigned int *room) { return scan->getUTF8ScanRule(toUtf8, buf, room); });
        putUtf8(r.suite.scanRuleType,
                [&](char *buf, unsigned int *room) { return scan->getUTF8ScanRuleType(toUtf8, buf, room); });
        putUtf8(r.suite.scannedObject,
                [&](char *buf, unsigned int *room) { return scan->getUTF8ScannedObject(toUtf8, buf, room); });
        putUtf8(r.suite.user,
                [&](char *buf, unsigned int *room) { return scan->getUTF8User(toUtf8, buf, room); });
    }
    std::string platform = host.getAnsiOSPlatform("");
    std::string version = host.getAnsiOSVersion("");
    std::string os = platform + " " + version;
    putText(r.suite.operatingSystem,
            os.size() < sizeof r.suite.operatingSystem ? os.c_str() : platform.c_str());

    r.application.version = 1;
    r.application.applicationId = JOXAPP_GATEWAY;
}

/* ---- the writer ------------------------------------------------------- */

/* CQorChannel - load the agent and open the converter. */
CQorChannel::CQorChannel(const char *libraryName)
    : m_eventInterface(libraryName), m_conversionID(iconv_open("UTF-8", "WCHAR_T"))
{}

/* ~CQorChannel - close the converter; the agent library closes with its holder. */
CQorChannel::~CQorChannel()
{
    if (m_conversionID != reinterpret_cast<iconv_t>(-1))
        iconv_close(m_conversionID);
}

/* error - why the writer cannot forward. */
std::string CQorChannel::error() const
{
    if (!m_eventInterface.IsOK())
        return std::string("console agent not available: ") + m_eventInterface.error();
    if (m_conversionID == reinterpret_cast<iconv_t>(-1))
        return "cannot convert texts to UTF-8";
    return "";
}

/* report - scan events go to WriteScan, the console takes nothing else. */
void CQorChannel::report(const GW_EVENT &event)
{
    if (event.m_iUnionDiscriminant == GW_EVENT::SCAN_CONTEXT)
        WriteScan(event);
}

/* WriteScan - map the id, fill the records, forward; true when accepted. */
bool CQorChannel::WriteScan(const GW_EVENT &event)
{
    if (m_conversionID == reinterpret_cast<iconv_t>(-1) || !event.getScanContext())
        return false;
    int consoleEventId = ConsoleEventId(event);
    if (consoleEventId < 0)
        return false;
    // Three records of 8 KiB together: kept off the dispatcher thread's stack.
    auto records = std::make_unique<ConsoleRecords>();
    {
        std::lock_guard<std::mutex> hold(m_lock);
        FillRecords(event, consoleEventId, m_conversionID, *records);
    }
    return m_eventInterface.ForwardJOXMessage(JOXAPP_GATEWAY, consoleEventId, &records->standard,
                                              &records->suite, &records->application) == 0;
}

}  // namespace qor
