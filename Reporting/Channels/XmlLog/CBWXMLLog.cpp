/* CBWXMLLog - turns events into MANAGEMENT and SCAN elements. */
#include "CBWXMLLog.h"

#include <ctime>

using evrep::GW_COMMON_CONTEXT;
using evrep::GW_EVENT;
using evrep::GW_MANAGEMENT_CONTEXT;
using evrep::GW_SCAN_CONTEXT;
using evrep::PropEnum;
using enum evrep::PropEnum;
using enum evrep::ReportableEvent;

namespace xmllog {

const char *const CBWXMLLog::propLabelTags[31] = {
    "PROP_NOPROPERTY",     "PROP_FILENAME",     "PROP_CODE_LOCATION",
    "PROP_DIRECTORY_NAME", "PROP_SERVER",       "PROP_PORT",
    "PROP_HOST",           "PROP_IPADDRESS",    "PROP_ATTRIBUTE",
    "PROP_RULE",           "PROP_COUNT",        "PROP_DELTA",
    "PROP_IDENTITY",       "PROP_ERROR_CODE",   "PROP_STATUS_CODE",
    "PROP_LINE_NUMBER",    "PROP_INDEX",        "PROP_SIZE",
    "PROP_STATE",          "PROP_SENDER",       "PROP_RECIPIENT",
    "PROP_VERSION",        "PROP_NEWVERSION",   "PROP_MAX",
    "PROP_DET_DATVERSION", "PROP_DET_SCANRULE", "PROP_DET_SCANRULETYPE",
    "PROP_DET_SCANNEDOBJ", "PROP_DET_USER",     "PROP_DET_ACTION",
    "PROP_REAL_MAX"};

CBWXMLLog::CBWXMLLog(const std::string &directory, int flushRate, int historySize, std::size_t bufferLimit)
    : CBWXMLLogFile(directory, historySize, bufferLimit), m_nFlushRate(flushRate)
{}

/* ~CBWXMLLog - the open file gets its records and closing tag. */
CBWXMLLog::~CBWXMLLog()
{
    Close();
}

/* Open - open the half hour's file; a new one gets the template. */
bool CBWXMLLog::Open(long time)
{
    if (!OpenFile(time))
        return false;
    if (!m_fHeaderValid)
        GenerateLogTemplate();
    return true;
}

/* cleanFlush - write the records; rebuild a file whose template failed. */
int CBWXMLLog::cleanFlush(Sync sync)
{
    int written = WriteBuffer(sync);
    if (IsOpen() && !m_fHeaderValid)
        GenerateLogTemplate();
    return written;
}

int CBWXMLLog::Flush()
{
    std::lock_guard<std::mutex> hold(m_writerLock);
    return cleanFlush();
}

void CBWXMLLog::Close()
{
    std::lock_guard<std::mutex> hold(m_writerLock);
    if (IsOpen())
        cleanFlush();
    CloseFile();
}

bool CBWXMLLog::IsOpenLocked()
{
    std::lock_guard<std::mutex> hold(m_writerLock);
    return IsOpen();
}

/* CaptureContext - the CONTEXT element, once per process. */
void CBWXMLLog::CaptureContext(const GW_EVENT &event)
{
    if (m_fContextCaptured)
        return;
    const GW_COMMON_CONTEXT &c = event.m_CommonContext;
    bool good = AddToBuffer("<CONTEXT ", CONTEXT_BUFFER);
    LogField("COMPUTERNAME", c.getWideComputerName(L""), CONTEXT_BUFFER);
    LogField("IPADDRESS", c.getWideIPAddress(L""), CONTEXT_BUFFER);
    LogField("MACADDRESS", c.getWideMacAddress(L""), CONTEXT_BUFFER);
    LogField("OSPLATFORM", c.getWideOSPlatform(L""), CONTEXT_BUFFER);
    LogField("OSVERSION", c.getWideOSVersion(L""), CONTEXT_BUFFER);
    LogField("SUBSYSTEMVER", event.m_EventContext.getWideSubSystemVersion(L""), CONTEXT_BUFFER);
    good = AddToBuffer("/>\n", CONTEXT_BUFFER) && good;
    if (!good) {
        m_contextBuffer.reset();
        return;
    }
    m_fContextCaptured = true;
    if (m_nContextState == 1) {
        // The open file was started before any event: its context goes
        // ahead of this first record.
        std::string ctx(m_contextBuffer.getContent(), m_contextBuffer.getLength());
        if (AddToBuffer(ctx.c_str()))
            m_nContextState = 2;
    }
}

/* LogCommon - the attributes every record carries. */
void CBWXMLLog::LogCommon(const GW_EVENT &event)
{
    const GW_COMMON_CONTEXT &c = event.m_CommonContext;
    time_t gmt = static_cast<time_t>(c.m_tmGMT);
    struct tm local {};
    long offset = localtime_r(&gmt, &local) ? local.tm_gmtoff : 0;  // the zone's real offset then
    LogField("EVENTID", static_cast<long>(event.m_EventID));
    LogField("GMTIME", static_cast<long>(c.m_tmGMT));
    LogField("LOCALTIME", static_cast<long>(c.m_tmGMT) + offset);
    LogField("SEVERITY", static_cast<long>(event.m_EventContext.m_Severity));
    LogField("COMPUTERNAME", c.getWideComputerName(L""));
    LogField("IPADDRESS", c.getWideIPAddress(L""));
    LogField("MACADDRESS", c.getWideMacAddress(L""));
    LogField("OSPLATFORM", c.getWideOSPlatform(L""));
    LogField("OSVERSION", c.getWideOSVersion(L""));
    LogField("SUBSYSTEMNAME", event.m_EventContext.getWideSubSystemName(L""));
    LogField("SUBSYSTEMVER", event.m_EventContext.getWideSubSystemVersion(L""));
}

bool CBWXMLLog::ProcessEvent(const GW_EVENT &event)
{
    std::lock_guard<std::mutex> hold(m_writerLock);
    long gmt = static_cast<long>(event.m_CommonContext.m_tmGMT);
    long half = gmt / 1800;
    if (half != m_lCurrentHalfHour) {
        if (IsOpen()) {
            std::string finished = fileName();
            cleanFlush();
            CloseFile();
            compressFile(finished);
        }
        Open(gmt);
        m_lCurrentHalfHour = half;
    } else if (!IsOpen() && half != 0) {
        Open(gmt);  // the last opening failed: try again
    }

    m_scratch.clear();
    if (const GW_MANAGEMENT_CONTEXT *m = event.m_iUnionDiscriminant == GW_EVENT::MANAGEMENT_CONTEXT
                                             ? event.getManagementContext()
                                             : nullptr) {
        CaptureContext(event);
        AddToBuffer("<MANAGEMENT ");
        LogCommon(event);
        LogField("REASON", static_cast<long>(m->m_iReasonID));
        for (int id = EPROP_FILENAME; id <= EPROP_NEWVERSION; ++id) {
            char value[512];
            if (event.m_PropertyBag.Get(static_cast<PropEnum>(id), value, sizeof value, ""))
                LogField(propLabelTags[id], value);
        }
    } else if (const GW_SCAN_CONTEXT *s =
                   event.m_iUnionDiscriminant == GW_EVENT::SCAN_CONTEXT ? event.getScanContext() : nullptr) {
        CaptureContext(event);
        AddToBuffer("<SCAN ");
        LogCommon(event);
        if (event.m_EventID == EVENT_CI_VIRUS_FOUND) {
            LogField("DATVERSION", s->getWideDatVersion(L""));
            LogField("ENGINEVERSION", s->getWideEngineVersion(L""));
        }
        LogField("SCANRULE", s->getWideScanRule(L""));
        LogField("SCANRULETYPE", s->getWideScanRuleType(L""));
        LogField("SCANNEDOBJECT", s->getWideScannedObject(L""));
        LogField("USERNAME", s->getWideUser(L""));
        LogField("ACTION", static_cast<long>(s->m_ActionTaken));
    } else {
        return false;
    }
    AddToBuffer("/>\n");
    CommitRecord();

    if (m_nEventsSinceFlush < m_nFlushRate) {
        ++m_nEventsSinceFlush;
    } else {
        // Into the file now; onto the disk by the background sync, or by
        // the flush that confirms these events, whichever comes first.
        cleanFlush(Sync::Soon);
        m_nEventsSinceFlush = 0;
    }
    return true;
}

}  // namespace xmllog
