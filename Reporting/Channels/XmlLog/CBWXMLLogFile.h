/* CBWXMLLogFile - one directory of half-hourly XML log files.
 *
 * Promises: the open file always ends with "</BWLOG>" after every write,
 * good or failed; the records waiting are written in one write per flush,
 * which puts them into the kernel's copy of the file (a killed process
 * loses none of them); a flush asked for with Sync::Now returns only when
 * they are on the disk as well (one fdatasync for the batch), one with
 * Sync::Soon leaves that to a background thread that syncs the file once
 * for every batch written while its previous sync ran;
 * a finished file is compressed (gzip level 9) without overwriting an
 * earlier compressed file; files older than the history are removed; a
 * file of ours whose last write was cut short (the process was killed in
 * it) is closed after its last complete record when it is opened again or
 * before it is compressed; any other file that is not one of ours (wrong
 * header or tail) is moved aside, not overwritten.  Records that cannot be written or buffered are counted as
 * lost and the loss is logged.
 * Refuses: nothing is locked here; the owner serialises every call. */
#ifndef XMLLOG_CBWXMLLOGFILE_H
#define XMLLOG_CBWXMLLOGFILE_H

#include "XmlLogSupport.h"
#include "vaultsync.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace xmllog {

/* BackgroundSync - a thread that puts written data of a file on the disk,
 * one fdatasync for all the batches written since its last one.  The
 * thread starts with the first request and is joined by the destructor,
 * after the last request has been synced. */
class BackgroundSync {
public:
    BackgroundSync() = default;
    ~BackgroundSync();
    BackgroundSync(const BackgroundSync &) = delete;
    BackgroundSync &operator=(const BackgroundSync &) = delete;

    /* request - sync fd's file soon (a duplicate of fd is kept for it). */
    void request(int fd, const std::string &name);
    /* cancel - forget a request not begun: its file was synced already. */
    void cancel();

private:
    void run();

    std::mutex m_lock;
    std::condition_variable m_wake;
    int m_fd = -1;
    std::string m_name;
    bool m_fStop = false;
    std::thread m_thread;
};

class CBWXMLLogFile {
public:
    /* When written records must be on the disk: before the flush returns,
     * or soon after, by the background sync. */
    enum class Sync { Now, Soon };
    enum Buftype_t { RECORD_BUFFER = 1, CONTEXT_BUFFER = 2 };

    static constexpr const char *kDeclaration =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>";
    static constexpr const char *kClosingTag = "</BWLOG>";
    static constexpr std::size_t kDefaultBufferLimit = 8u << 20;

    CBWXMLLogFile(const std::string &directory, int historySize,
                  std::size_t bufferLimit = kDefaultBufferLimit);
    virtual ~CBWXMLLogFile();
    CBWXMLLogFile(const CBWXMLLogFile &) = delete;
    CBWXMLLogFile &operator=(const CBWXMLLogFile &) = delete;

    bool IsOpen() const { return m_fOpen; }
    const std::string &fileName() const { return m_szFileName; }
    int lostRecords() const { return m_nLost; }

    /* fileStamp - "%04d%02d%02d%02d%02d" of a GMT time, minutes 00 or 30. */
    static std::string fileStamp(long time);
    /* compressFile - gzip path into path.gz (or a free variant of that
     * name) and remove path; on failure path stays. */
    static bool compressFile(const std::string &path);

    /* AddToBuffer - text into the record being built (type 1) or the
     * context element (type 2); false for empty text or a full buffer. */
    bool AddToBuffer(const char *text, Buftype_t type = RECORD_BUFFER);
    /* LogField - one attribute: a space, name="escaped value". */
    bool LogField(const char *name, const wchar_t *value, Buftype_t type = RECORD_BUFFER);
    bool LogField(const char *name, const char *value, Buftype_t type = RECORD_BUFFER);
    bool LogField(const char *name, long value, Buftype_t type = RECORD_BUFFER);
    /* The same into a buffer of the caller's, which needs no lock of ours. */
    static bool AddTo(xmllog::XMLBuffer &to, const char *text);
    static bool FieldTo(xmllog::XMLBuffer &to, const char *name, const wchar_t *value);
    static bool FieldTo(xmllog::XMLBuffer &to, const char *name, const char *value);
    static bool FieldTo(xmllog::XMLBuffer &to, const char *name, long value);

protected:
    /* OpenFile - open (or create) the file of time's half hour. */
    bool OpenFile(long time);
    /* CloseFile - write what is buffered, sync it, then close. */
    void CloseFile();
    /* WriteBuffer - write the records and the closing tag in one write,
     * on the disk before returning (Now) or soon after (Soon); bytes
     * written, 0 for nothing to write, or -1. */
    int WriteBuffer(Sync sync = Sync::Now);
    /* GenerateLogTemplate - rewrite the file as an empty log. */
    bool GenerateLogTemplate();
    /* DumpTheBuffer - drop the buffered records, counting them as lost. */
    void DumpTheBuffer(const char *cause);
    /* CommitRecord - move the record being built (or the n bytes at
     * record) into the record buffer; the record being built is left
     * empty, its memory kept. */
    void CommitRecord();
    void CommitRecord(const char *record, std::size_t n);
    /* TidyDir - compress leftover files of other half hours. */
    void TidyDir(const std::string &currentStamp);
    /* Age - remove files older than the history. */
    void Age();

    /* The record being built, and the element that describes the host. */
    xmllog::XMLBuffer m_scratch;
    xmllog::XMLBuffer m_contextBuffer;
    bool m_fContextCaptured = false;
    int m_nContextState = 0;  // 0 none, 1 file lacks it, 2 file has it
    bool m_fHeaderValid = false;
    bool m_fExisted = false;

private:
    xmllog::XMLBuffer *target(Buftype_t type);
    bool ApplyContext(std::string &templ);
    void MoveAside();
    /* WriteAll - n bytes of data (then nMore of more) at `at`, whole. */
    bool WriteAll(const char *data, std::size_t n, off_t at);
    bool WriteAll(const char *data, std::size_t n, const char *more, std::size_t nMore, off_t at);
    void Repair(off_t at);

    xmllog::XMLBuffer m_recordBuffer;
    int m_nRecordsInBuffer = 0;
    int m_nLost = 0;
    int m_nHistorySize;
    std::string m_szDirectory;
    bool m_fTidyPending = true;
    CMutex m_fileLock;
    int m_fd = -1;
    bool m_fOpen = false;
    bool m_fOpenFailing = false;
    off_t m_writePos = 0;      // where the closing tag starts
    bool m_fUnsynced = false;  // written, but perhaps not yet on the disk
    std::string m_szFileName;
    BackgroundSync m_syncer;
};

}  // namespace xmllog

#endif
