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
    m_writerLock.lock();
    DrainPending();
    int written = cleanFlush();
    Release();
    return written;
}

void CBWXMLLog::Close()
{
    m_writerLock.lock();
    ShutPending();
    if (IsOpen())
        cleanFlush();
    CloseFile();
    Release();
}

void CBWXMLLog::ShutPending()
{
    {
        std::lock_guard<std::mutex> hold(m_pendingLock);
        m_lPendingHalf.store(0, std::memory_order_relaxed);
    }
    DrainPending();
}

bool CBWXMLLog::HasPending()
{
    std::lock_guard<std::mutex> hold(m_pendingLock);
    return !m_pending.empty();
}

void CBWXMLLog::DrainPending()
{
    {
        std::lock_guard<std::mutex> hold(m_pendingLock);
        if (m_pending.empty())
            return;
        m_pending.swap(m_draining);
        m_pendingEnds.swap(m_drainingEnds);
    }
    std::size_t start = 0;
    for (std::uint32_t end : m_drainingEnds) {
        CommitCounted(m_draining.data() + start, end - start);
        start = end;
    }
    m_draining.clear();
    m_drainingEnds.clear();
}

void CBWXMLLog::Release()
{
    // A reporter that found the lock taken left its record pending after
    // this holder's last look: it is taken here, or by whoever holds the
    // lock now (who looks again in turn before letting go).
    m_writerLock.unlock();
    while (HasPending() && m_writerLock.try_lock()) {
        DrainPending();
        m_writerLock.unlock();
    }
}

void CBWXMLLog::CommitCounted(const char *record, std::size_t n)
{
    CommitRecord(record, n);
    if (m_nEventsSinceFlush < m_nFlushRate) {
        ++m_nEventsSinceFlush;
    } else {
        // Into the file now; onto the disk by the background sync, or by
        // the flush that confirms these events, whichever comes first.
        cleanFlush(Sync::Soon);
        m_nEventsSinceFlush = 0;
    }
}

bool CBWXMLLog::IsOpenLocked()
{
    m_writerLock.lock();
    bool open = IsOpen();
    Release();
    return open;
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
void CBWXMLLog::LogCommon(xmllog::XMLBuffer &to, const GW_EVENT &event)
{
    const GW_COMMON_CONTEXT &c = event.m_CommonContext;
    time_t gmt = static_cast<time_t>(c.m_tmGMT);
    struct tm local {};
    long offset = localtime_r(&gmt, &local) ? local.tm_gmtoff : 0;  // the zone's real offset then
    FieldTo(to, "EVENTID", static_cast<long>(event.m_EventID));
    FieldTo(to, "GMTIME", static_cast<long>(c.m_tmGMT));
    FieldTo(to, "LOCALTIME", static_cast<long>(c.m_tmGMT) + offset);
    FieldTo(to, "SEVERITY", static_cast<long>(event.m_EventContext.m_Severity));
    FieldTo(to, "COMPUTERNAME", c.getWideComputerName(L""));
    FieldTo(to, "IPADDRESS", c.getWideIPAddress(L""));
    FieldTo(to, "MACADDRESS", c.getWideMacAddress(L""));
    FieldTo(to, "OSPLATFORM", c.getWideOSPlatform(L""));
    FieldTo(to, "OSVERSION", c.getWideOSVersion(L""));
    FieldTo(to, "SUBSYSTEMNAME", event.m_EventContext.getWideSubSystemName(L""));
    FieldTo(to, "SUBSYSTEMVER", event.m_EventContext.getWideSubSystemVersion(L""));
}

/* Format - the event's element; false for an event of neither context. */
bool CBWXMLLog::Format(xmllog::XMLBuffer &to, const GW_EVENT &event)
{
    if (const GW_MANAGEMENT_CONTEXT *m = event.m_iUnionDiscriminant == GW_EVENT::MANAGEMENT_CONTEXT
                                             ? event.getManagementContext()
                                             : nullptr) {
        AddTo(to, "<MANAGEMENT ");
        LogCommon(to, event);
        FieldTo(to, "REASON", static_cast<long>(m->m_iReasonID));
        for (int id = EPROP_FILENAME; id <= EPROP_NEWVERSION; ++id) {
            char value[512];
            if (event.m_PropertyBag.Get(static_cast<PropEnum>(id), value, sizeof value, ""))
                FieldTo(to, propLabelTags[id], value);
        }
    } else if (const GW_SCAN_CONTEXT *s =
                   event.m_iUnionDiscriminant == GW_EVENT::SCAN_CONTEXT ? event.getScanContext() : nullptr) {
        AddTo(to, "<SCAN ");
        LogCommon(to, event);
        if (event.m_EventID == EVENT_CI_VIRUS_FOUND) {
            FieldTo(to, "DATVERSION", s->getWideDatVersion(L""));
            FieldTo(to, "ENGINEVERSION", s->getWideEngineVersion(L""));
        }
        FieldTo(to, "SCANRULE", s->getWideScanRule(L""));
        FieldTo(to, "SCANRULETYPE", s->getWideScanRuleType(L""));
        FieldTo(to, "SCANNEDOBJECT", s->getWideScannedObject(L""));
        FieldTo(to, "USERNAME", s->getWideUser(L""));
        FieldTo(to, "ACTION", static_cast<long>(s->m_ActionTaken));
    } else {
        return false;
    }
    AddTo(to, "/>\n");
    return true;
}

bool CBWXMLLog::ProcessEvent(const GW_EVENT &event)
{
    // The record is made before the writer lock is taken: threads that
    // report at once format side by side and take turns only to append.
    thread_local xmllog::XMLBuffer t_record;
    t_record.clear();
    if (!Format(t_record, event))
        return false;

    long gmt = static_cast<long>(event.m_CommonContext.m_tmGMT);
    long half = gmt / 1800;
    if (half != 0 && half == m_lPendingHalf.load(std::memory_order_acquire)) {
        bool queued = false;
        {
            std::lock_guard<std::mutex> hold(m_pendingLock);
            // Looked at again under the lock: the half hour may have been
            // shut meanwhile, its pending records committed to its file.
            if (m_pending.size() < kPendingLimit && half == m_lPendingHalf.load(std::memory_order_relaxed)) {
                m_pending.append(t_record.getContent(), t_record.getLength());
                m_pendingEnds.push_back(static_cast<std::uint32_t>(m_pending.size()));
                queued = true;
            }
        }
        if (queued) {
            if (m_writerLock.try_lock()) {
                DrainPending();
                Release();
            }
            return true;
        }
    }

    m_writerLock.lock();
    DrainPending();
    if (half != m_lCurrentHalfHour && IsOpen() && half == m_lCurrentHalfHour - 1 &&
        m_lCurrentHalfHour * 1800 - gmt <= kLateSeconds) {
        // Stamped a moment before the half hour began, but overtaken by a
        // record of the new half hour from another thread: it goes into
        // the open file, not back into the finished one (which would
        // close and compress the new one, and open the old one again).
        half = m_lCurrentHalfHour;
    }
    if (half != m_lCurrentHalfHour) {
        ShutPending();  // what waits for the finished file goes into it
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
    CaptureContext(event);
    if (m_scratch.getLength()) {
        // The host's element goes ahead of the process's first record.
        m_scratch.AddToBuffer(reinterpret_cast<const unsigned char *>(t_record.getContent()),
                              t_record.getLength());
        CommitCounted(m_scratch.getContent(), m_scratch.getLength());
        m_scratch.clear();
    } else {
        CommitCounted(t_record.getContent(), t_record.getLength());
    }
    m_lPendingHalf.store(IsOpen() && m_fContextCaptured ? m_lCurrentHalfHour : 0, std::memory_order_release);
    Release();
    return true;
}

}  // namespace xmllog
