/* CBWXMLLog - the event log: one XML element per event, written to the
 * file of the event's half hour.
 *
 * Promises: ProcessEvent, Flush and Close may be called from different
 * threads at once.  Each record is formatted outside the writer lock, which
 * serialises the record buffer, the counters and the file.  A thread that
 * finds the writer lock taken leaves its record in the pending batch and
 * returns; the thread holding the lock takes the pending records over (in
 * the order they came) before it lets go, and looks again after, so no
 * record is left behind and a reporter is never put to sleep by another's
 * write.  Flush and Close take the pending records first.
 * A change of half hour (forwards or back) closes and compresses the
 * finished file and opens the next; a record at most kLateSeconds older
 * than the open file's half hour goes into the open file.  Every file starts with the CONTEXT element of the first
 * event the process recorded.  The records of every flush-rate batch are in
 * the file when ProcessEvent returns and on the disk shortly after; Flush
 * and Close return only when everything recorded is on the disk.
 * Refuses: events with neither a management nor a scan context (false). */
#ifndef XMLLOG_CBWXMLLOG_H
#define XMLLOG_CBWXMLLOG_H

#include "CBWXMLLogFile.h"
#include "GWEvent.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace xmllog {

class CBWXMLLog : public CBWXMLLogFile {
public:
    CBWXMLLog(const std::string &directory, int flushRate, int historySize,
              std::size_t bufferLimit = kDefaultBufferLimit);
    ~CBWXMLLog() override;

    /* ProcessEvent - record one event; false when it cannot be recorded. */
    bool ProcessEvent(const evrep::GW_EVENT &event);
    /* Flush - write the buffered records; the bytes written, or -1. */
    int Flush();
    /* Close - write what is buffered and close the file. */
    void Close();
    /* IsOpenLocked - whether a log file is open (taking the writer lock). */
    bool IsOpenLocked();

    /* propLabelTags - attribute names of the property ids 0 to 30. */
    static const char *const propLabelTags[31];

private:
    bool Open(long time);
    int cleanFlush(Sync sync = Sync::Now);
    void CaptureContext(const evrep::GW_EVENT &event);
    static void LogCommon(xmllog::XMLBuffer &to, const evrep::GW_EVENT &event);
    static bool Format(xmllog::XMLBuffer &to, const evrep::GW_EVENT &event);

    /* A record this much older than the open file's half hour still goes
     * into it: records are stamped on several threads, and one stamped
     * just before the half hour can reach the writer just after one
     * stamped just after it. */
    static constexpr long kLateSeconds = 5;

    /* CommitCounted - a record into the record buffer, and the flush-rate
     * write when it is due (writer lock held). */
    void CommitCounted(const char *record, std::size_t n);
    /* DrainPending - commit the pending records in order (writer lock held). */
    void DrainPending();
    /* ShutPending - leave no record pending for the open file from now on,
     * and commit those that are (writer lock held): before the file closes. */
    void ShutPending();
    /* Release - let go of the writer lock, then commit what was left
     * pending meanwhile, as long as nobody else holds the lock. */
    void Release();
    bool HasPending();

    /* Past this many pending bytes a reporter waits for the writer lock
     * instead (a slow disk then slows the reporters down, as before). */
    static constexpr std::size_t kPendingLimit = 1u << 20;

    std::mutex m_writerLock;
    std::mutex m_pendingLock;
    std::string m_pending;  // records left by reporters that found the writer lock taken
    std::vector<std::uint32_t> m_pendingEnds;
    std::string m_draining;  // writer lock: the pending batch being committed
    std::vector<std::uint32_t> m_drainingEnds;
    /* The half hour whose records may be left pending: the file is open
     * and has its context; 0 when records must go the whole way. */
    std::atomic<long> m_lPendingHalf{0};
    int m_nFlushRate;
    int m_nEventsSinceFlush = 0;
    long m_lCurrentHalfHour = 0;
};

}  // namespace xmllog

#endif
