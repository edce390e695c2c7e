/* CBWXMLLogFile - the file side of the XML log: opening, template, writes
 * that keep the file well-formed, compression, tidying and ageing. */
#include "CBWXMLLogFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>
#include <vector>

namespace xmllog {

namespace {

const int kAlert = LOG_DAEMON | LOG_ALERT;
const std::size_t kDeclLen = 54;
const std::size_t kTagLen = 8;
const std::size_t kKeptBatchBytes = 256u << 10;

/* exists - whether a directory entry of that name exists (no follow). */
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

/* rename_noreplace - rename unless the target exists. */
bool rename_noreplace(const std::string &from, const std::string &to)
{
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

/* Shape - what an existing log file looks like at its end. */
enum class Shape {
    Foreign,  // not one of our logs
    Whole,    // ends with the closing tag
    Torn      // a write of records was cut short (the process was killed)
};

/* examine - the shape of fd's file; for a whole file `end` is where its
 * closing tag starts, for a torn one where its last complete element
 * ends.  A batch goes out as one write over the old closing tag, so a cut
 * write leaves the file ending inside the batch: after some complete
 * records ("/>" and a line feed: attribute values never hold a raw line
 * feed or '>'), then at most the start of one more element.  Anything
 * else at the end (a NUL, a line of other text) is not a cut write. */
Shape examine(int fd, off_t &end)
{
    static const std::string head = std::string(CBWXMLLogFile::kDeclaration) + "\n<BWLOG>\n";
    const off_t headLen = static_cast<off_t>(head.size());
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kDeclLen + kTagLen))
        return Shape::Foreign;
    std::string first(head.size(), '\0');
    ssize_t got = pread(fd, first.data(), first.size(), 0);
    if (got < static_cast<ssize_t>(kDeclLen) || first.compare(0, kDeclLen, head, 0, kDeclLen) != 0)
        return Shape::Foreign;
    char tail[kTagLen];
    if (pread(fd, tail, kTagLen, st.st_size - static_cast<off_t>(kTagLen)) == static_cast<ssize_t>(kTagLen) &&
        std::memcmp(tail, CBWXMLLogFile::kClosingTag, kTagLen) == 0) {
        end = st.st_size - static_cast<off_t>(kTagLen);
        return Shape::Whole;
    }
    if (got != static_cast<ssize_t>(head.size()) || first != head)
        return Shape::Foreign;
    // Back from the end to the last line feed; what follows it must be
    // empty or the start of an element.
    char block[4096];
    off_t stop = st.st_size;
    off_t lineEnd = -1;
    bool sawNul = false;
    char firstOfTail = 0;
    while (lineEnd < 0 && stop > headLen - 1) {
        off_t from = std::max(headLen - 1, stop - static_cast<off_t>(sizeof block));
        std::size_t n = static_cast<std::size_t>(stop - from);
        if (pread(fd, block, n, from) != static_cast<ssize_t>(n))
            return Shape::Foreign;
        for (std::size_t i = n; i-- > 0;) {
            if (block[i] == '\n') {
                lineEnd = from + static_cast<off_t>(i);
                break;
            }
            sawNul = sawNul || block[i] == '\0';
            firstOfTail = block[i];
        }
        stop = from;
    }
    if (lineEnd < 0 || sawNul || (lineEnd + 1 < st.st_size && firstOfTail != '<'))
        return Shape::Foreign;
    if (lineEnd > headLen - 1) {
        char close[2];
        if (pread(fd, close, 2, lineEnd - 2) != 2 || close[0] != '/' || close[1] != '>')
            return Shape::Foreign;
    }
    end = lineEnd + 1;
    return Shape::Torn;
}

/* mend - close a torn file after its last complete element, on the disk. */
bool mend(int fd, off_t end, const std::string &name)
{
    const char *tag = CBWXMLLogFile::kClosingTag;
    bool good = pwrite(fd, tag, kTagLen, end) == static_cast<ssize_t>(kTagLen) &&
                ftruncate(fd, end + static_cast<off_t>(kTagLen)) == 0 && fdatasync(fd) == 0;
    if (good)
        xmllog::log(kAlert, "XML Channel closed '%s' after its last complete record (a write was cut short)",
                    name.c_str());
    else
        xmllog::log(kAlert, "XML Channel could not repair '%s' : %s", name.c_str(), std::strerror(errno));
    return good;
}

/* mend_file - close path after its last complete element when a write of
 * ours was cut short there; other files are left as they are. */
void mend_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    off_t end = 0;
    if (examine(fd, end) == Shape::Torn)
        mend(fd, end, path);
    close(fd);
}

/* list_dir - the names of the directory's entries ("." and ".." left out). */
std::vector<std::string> list_dir(const std::string &dir, bool &ok)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    ok = d != nullptr;
    if (!d)
        return names;
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
            names.emplace_back(e->d_name);
    }
    closedir(d);
    return names;
}

}  // namespace

/* ~BackgroundSync - sync what was asked for, then end the thread. */
BackgroundSync::~BackgroundSync()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_fStop = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        close(m_fd);
}

void BackgroundSync::request(int fd, const std::string &name)
{
    int copy = dup(fd);
    if (copy < 0) {
        // Without a descriptor of its own the thread cannot wait: sync here.
        if (fdatasync(fd) != 0)
            log(kAlert, "XML Channel could not write '%s' to the disk : %s", name.c_str(),
                std::strerror(errno));
        return;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_fd >= 0)
        close(m_fd);  // one sync serves both batches
    m_fd = copy;
    m_name = name;
    if (!m_thread.joinable()) {
        try {
            m_thread = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            m_fd = -1;
            if (fdatasync(copy) != 0)
                log(kAlert, "XML Channel could not write '%s' to the disk : %s", name.c_str(),
                    std::strerror(errno));
            close(copy);
            return;
        }
    }
    m_wake.notify_one();
}

void BackgroundSync::cancel()
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

/* run - sync each file asked for, one at a time, until stopped. */
void BackgroundSync::run()
{
    // Signals are for the threads of the program that loaded us.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        m_wake.wait(hold, [this] { return m_fd >= 0 || m_fStop; });
        if (m_fd < 0)
            return;  // stopped with nothing left to sync
        int fd = m_fd;
        std::string name = m_name;
        m_fd = -1;
        hold.unlock();
        if (fdatasync(fd) != 0)
            log(kAlert, "XML Channel could not write '%s' to the disk : %s", name.c_str(),
                std::strerror(errno));
        close(fd);
        hold.lock();
    }
}

CBWXMLLogFile::CBWXMLLogFile(const std::string &directory, int historySize, std::size_t bufferLimit)
    : m_recordBuffer(bufferLimit), m_nHistorySize(historySize), m_szDirectory(directory)
{}

/* ~CBWXMLLogFile - close the open file with its closing tag. */
CBWXMLLogFile::~CBWXMLLogFile()
{
    CloseFile();
}

std::string CBWXMLLogFile::fileStamp(long time)
{
    time_t t = static_cast<time_t>(time);
    struct tm g {};
    gmtime_r(&t, &g);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d", g.tm_year + 1900, g.tm_mon + 1, g.tm_mday,
                  g.tm_hour, g.tm_min < 30 ? 0 : 30);
    return stamp;
}

/* target - the buffer of a buffer type, or null. */
xmllog::XMLBuffer *CBWXMLLogFile::target(Buftype_t type)
{
    return type == RECORD_BUFFER ? &m_scratch : type == CONTEXT_BUFFER ? &m_contextBuffer : nullptr;
}

bool CBWXMLLogFile::AddToBuffer(const char *text, Buftype_t type)
{
    xmllog::XMLBuffer *to = target(type);
    return to && AddTo(*to, text);
}

bool CBWXMLLogFile::LogField(const char *name, const wchar_t *value, Buftype_t type)
{
    xmllog::XMLBuffer *to = target(type);
    return to && FieldTo(*to, name, value);
}

bool CBWXMLLogFile::LogField(const char *name, const char *value, Buftype_t type)
{
    xmllog::XMLBuffer *to = target(type);
    return to && FieldTo(*to, name, value);
}

bool CBWXMLLogFile::LogField(const char *name, long value, Buftype_t type)
{
    xmllog::XMLBuffer *to = target(type);
    return to && FieldTo(*to, name, value);
}

bool CBWXMLLogFile::AddTo(xmllog::XMLBuffer &to, const char *text)
{
    if (!text || !*text)
        return false;
    return to.AddToBuffer(reinterpret_cast<const unsigned char *>(text), std::strlen(text));
}

/* The attribute is escaped straight into the buffer: no text of its own
 * to allocate and copy for each field of each record. */
bool CBWXMLLogFile::FieldTo(xmllog::XMLBuffer &to, const char *name, const wchar_t *value)
{
    return to.AddWith([&](std::string &out) {
        out.append(" ").append(name).append("=\"");
        xmllog::escapeWide(out, value);
        out += '"';
    });
}

bool CBWXMLLogFile::FieldTo(xmllog::XMLBuffer &to, const char *name, const char *value)
{
    return to.AddWith([&](std::string &out) {
        out.append(" ").append(name).append("=\"");
        xmllog::escapeNarrow(out, value);
        out += '"';
    });
}

bool CBWXMLLogFile::FieldTo(xmllog::XMLBuffer &to, const char *name, long value)
{
    char digits[24];
    auto done = std::to_chars(digits, digits + sizeof digits - 1, value);
    *done.ptr = '\0';
    return FieldTo(to, name, digits);
}

bool CBWXMLLogFile::WriteAll(const char *data, std::size_t n, off_t at)
{
    return WriteAll(data, n, nullptr, 0, at);
}

bool CBWXMLLogFile::WriteAll(const char *data, std::size_t n, const char *more, std::size_t nMore, off_t at)
{
    iovec parts[2] = {{const_cast<char *>(data), n}, {const_cast<char *>(more), nMore}};
    iovec *next = parts;
    int count = 2;
    std::size_t done = 0;  // bytes of *next already written
    for (;;) {
        while (count > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --count;
        }
        if (count == 0)
            return true;
        next->iov_base = static_cast<char *>(next->iov_base) + done;
        next->iov_len -= done;
        ssize_t w = pwritev(m_fd, next, count, at);
        if (w < 0 && errno == EINTR) {
            done = 0;
            continue;
        }
        if (w <= 0)
            return false;
        at += w;
        done = static_cast<std::size_t>(w);
    }
}

/* MoveAside - keep a file that is not one of our logs under a new name,
 * so that a fresh log can take its place without destroying it. */
void CBWXMLLogFile::MoveAside()
{
    for (int n = 0; n < 1000; ++n) {
        std::string aside = m_szFileName + (n ? ".bad" + std::to_string(n) : ".bad");
        if (rename_noreplace(m_szFileName, aside)) {
            xmllog::log(kAlert, "XML Channel moved '%s' aside to '%s'", m_szFileName.c_str(), aside.c_str());
            return;
        }
        if (errno != EEXIST)
            break;
    }
    xmllog::log(kAlert, "XML Channel could not move '%s' aside : %s", m_szFileName.c_str(),
                std::strerror(errno));
}

bool CBWXMLLogFile::OpenFile(long time)
{
    std::string stamp = fileStamp(time);
    Age();  // first, so that files about to go are not compressed in vain
    if (m_fTidyPending)
        TidyDir(stamp);
    m_szFileName = m_szDirectory + "Log" + stamp + ".xml";
    m_fHeaderValid = false;
    m_fileLock.Create(m_szFileName);
    m_fExisted = exists(m_szFileName);

    // No O_SYNC: each flush syncs its whole batch once (WriteBuffer).
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    m_fd = open(m_szFileName.c_str(), flags, 0644);
    if (m_fd < 0) {
        // Opening is tried again with later events: say so once per outage.
        if (!m_fOpenFailing)
            xmllog::log(kAlert, "XML Channel could not open log file '%s' : %s", m_szFileName.c_str(),
                        std::strerror(errno));
        m_fOpenFailing = true;
        m_fileLock.Destroy();
        return false;
    }
    m_fOpenFailing = false;
    m_fOpen = true;
    if (!m_fExisted)
        return true;

    // An existing file is appended to when it starts with our declaration
    // and ends with our closing tag, or when a write of ours was cut short
    // at its end (it is closed after its last complete record first);
    // anything else is kept aside and a fresh file started.
    off_t end = 0;
    Shape shape = examine(m_fd, end);
    if (shape == Shape::Torn && mend(m_fd, end, m_szFileName))
        shape = Shape::Whole;
    if (shape == Shape::Whole) {
        m_fHeaderValid = true;
        m_writePos = end;
        return true;
    }
    xmllog::log(kAlert, "XML Channel '%s' does not have correct header", m_szFileName.c_str());
    close(m_fd);
    m_fd = -1;
    MoveAside();
    m_fExisted = false;
    m_fd = open(m_szFileName.c_str(), flags | O_EXCL, 0644);
    if (m_fd < 0) {
        xmllog::log(kAlert, "XML Channel could not open log file '%s' : %s", m_szFileName.c_str(),
                    std::strerror(errno));
        m_fOpen = false;
        m_fileLock.Destroy();
        return false;
    }
    return true;
}

bool CBWXMLLogFile::ApplyContext(std::string &templ)
{
    if (m_fContextCaptured && m_contextBuffer.getLength()) {
        templ.append(m_contextBuffer.getContent(), m_contextBuffer.getLength());
        m_nContextState = 2;
    } else {
        m_nContextState = 1;
    }
    return true;
}

bool CBWXMLLogFile::GenerateLogTemplate()
{
    if (!m_fOpen)
        return false;
    std::string templ = std::string(kDeclaration) + "\n<BWLOG>\n";
    ApplyContext(templ);
    off_t body = static_cast<off_t>(templ.size());
    templ += kClosingTag;
    if (!WriteAll(templ.data(), templ.size(), 0) || ftruncate(m_fd, static_cast<off_t>(templ.size())) != 0) {
        m_fHeaderValid = false;
        if (m_nContextState == 2)
            m_nContextState = 1;
        return false;
    }
    m_fHeaderValid = true;
    m_writePos = body;
    return true;
}

void CBWXMLLogFile::DumpTheBuffer(const char *cause)
{
    int inBuffer = m_nRecordsInBuffer;
    m_recordBuffer.reset();
    if (m_nLost == 0)
        xmllog::log(kAlert, "XML Channel could not write due to %s", cause);
    if ((inBuffer + m_nLost) / 10000 != m_nLost / 10000)
        xmllog::log(kAlert, "XML Channel has lost another 10000 records due to %s", cause);
    m_nLost += inBuffer;
    m_nRecordsInBuffer = 0;
}

void CBWXMLLogFile::CommitRecord()
{
    CommitRecord(m_scratch.getContent(), m_scratch.getLength());
    m_scratch.clear();  // its memory serves the next record
}

void CBWXMLLogFile::CommitRecord(const char *record, std::size_t n)
{
    if (n == 0)
        return;
    if (m_recordBuffer.AddToBuffer(reinterpret_cast<const unsigned char *>(record), n)) {
        ++m_nRecordsInBuffer;
    } else {
        if (m_nLost == 0)
            xmllog::log(kAlert, "XML Channel record buffer is full; dropping records");
        ++m_nLost;
    }
}

/* Repair - put the closing tag back at `at` and cut the file there. */
void CBWXMLLogFile::Repair(off_t at)
{
    WriteAll(kClosingTag, kTagLen, at);
    if (ftruncate(m_fd, at + static_cast<off_t>(kTagLen)) != 0)
        xmllog::log(kAlert, "XML Channel could not repair '%s' : %s", m_szFileName.c_str(),
                    std::strerror(errno));
}

int CBWXMLLogFile::WriteBuffer(Sync sync)
{
    if (!m_fOpen)
        return 0;
    if (m_recordBuffer.getLength() == 0) {
        // Batches written for a background sync that has not run yet are
        // put on the disk now, when that is asked for.
        if (sync == Sync::Now && m_fUnsynced) {
            m_syncer.cancel();
            if (fdatasync(m_fd) != 0)
                xmllog::log(kAlert, "XML Channel could not write '%s' to the disk : %s", m_szFileName.c_str(),
                            std::strerror(errno));
            m_fUnsynced = false;
        }
        return 0;
    }
    if (!m_fHeaderValid) {
        DumpTheBuffer("no disk space");
        return -1;
    }
    if (!m_fileLock.Lock())
        return 0;  // the records stay for the next flush
    // The records and the closing tag in one write over the old tag: the
    // file ended with that tag, so the write leaves it exactly as long as
    // it must be.
    const off_t at = m_writePos;
    const std::size_t size = m_recordBuffer.getLength() + kTagLen;
    int saved = 0;
    bool whole = WriteAll(m_recordBuffer.getContent(), m_recordBuffer.getLength(), kClosingTag, kTagLen, at);
    if (!whole)
        saved = errno;
    if (whole && sync == Sync::Now) {
        m_syncer.cancel();  // this sync covers what it was asked for
        whole = fdatasync(m_fd) == 0;
        if (!whole)
            saved = errno;
    }
    m_fileLock.Unlock();

    if (whole) {
        m_writePos = at + static_cast<off_t>(m_recordBuffer.getLength());
        // The memory of a usual batch is kept for the next one; that of
        // an unusually large one goes back.
        if (m_recordBuffer.getLength() > kKeptBatchBytes)
            m_recordBuffer.reset();
        else
            m_recordBuffer.clear();
        m_nRecordsInBuffer = 0;
        if (sync == Sync::Soon) {
            m_fUnsynced = true;
            m_syncer.request(m_fd, m_szFileName);
        } else {
            m_fUnsynced = false;
        }
        if (m_nLost)
            xmllog::log(kAlert, "XML Channel has lost %d records", m_nLost);
        m_nLost = 0;
        return static_cast<int>(size);
    }
    DumpTheBuffer(saved == ENOSPC || saved == 0 ? "no disk space" : std::strerror(saved));
    // Put the closing tag back where the records should have gone.
    Repair(at);
    return -1;
}

void CBWXMLLogFile::CloseFile()
{
    if (!m_fOpen)
        return;
    WriteBuffer(Sync::Now);
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_fOpen = false;
    m_fUnsynced = false;
    m_fileLock.Destroy();
}

bool CBWXMLLogFile::compressFile(const std::string &path)
{
    int in = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        xmllog::log(kAlert, "XML CHANNEL Compression - Could not open '%s'", path.c_str());
        return false;
    }
    char tmpName[4096];
    std::snprintf(tmpName, sizeof tmpName, "%s.gzt", path.c_str());
    unlink(tmpName);  // a leftover of an interrupted compression of ours
    int out = open(tmpName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    gzFile gz = out >= 0 ? gzdopen(out, "wb9") : nullptr;
    if (!gz) {
        xmllog::log(kAlert, "XML CHANNEL Compression - Could not create '%s'", tmpName);
        if (out >= 0) {
            close(out);
            unlink(tmpName);
        }
        close(in);
        return false;
    }
    std::vector<char> block(32768);
    bool good = true;
    for (;;) {
        ssize_t n = read(in, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            xmllog::log(kAlert, "XML CHANNEL Compression - Error reading '%s'", path.c_str());
            good = false;
            break;
        }
        if (n == 0)
            break;
        if (gzwrite(gz, block.data(), static_cast<unsigned>(n)) <= 0) {
            xmllog::log(kAlert, "XML CHANNEL Compression - Error writing to '%s'", tmpName);
            good = false;
            break;
        }
    }
    close(in);
    if (good && (gzflush(gz, Z_FINISH) != Z_OK || fsync(out) != 0)) {
        xmllog::log(kAlert, "XML CHANNEL Compression - Error writing to '%s'", tmpName);
        good = false;
    }
    if (gzclose(gz) != Z_OK && good) {
        xmllog::log(kAlert, "XML CHANNEL Compression - Error writing to '%s'", tmpName);
        good = false;
    }
    if (!good) {
        unlink(tmpName);
        return false;
    }
    // A clock that stepped back can finish a half hour twice: never
    // overwrite the earlier archive, take the next free name instead.
    std::string final = path + ".gz";
    for (int n = 1; !rename_noreplace(tmpName, final); ++n) {
        if (errno != EEXIST || n > 1000) {
            xmllog::log(kAlert, "XML CHANNEL Compression - Could not create '%s'", final.c_str());
            unlink(tmpName);
            return false;
        }
        final = path + "." + std::to_string(n) + ".gz";
    }
    unlink(path.c_str());
    return true;
}

void CBWXMLLogFile::TidyDir(const std::string &currentStamp)
{
    bool ok = false;
    std::string dir = m_szDirectory.empty() ? "./" : m_szDirectory;
    for (const std::string &name : list_dir(dir, ok)) {
        if (name.compare(0, 3, "Log") != 0 || name.find(".gz") != std::string::npos || name.size() < 3 + 12 ||
            name.compare(3, 12, currentStamp, 0, 12) == 0)
            continue;
        struct stat st;
        std::string path = m_szDirectory + name;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            mend_file(path);  // a killed process may have left it torn
            compressFile(path);
        }
    }
    m_fTidyPending = false;
}

void CBWXMLLogFile::Age()
{
    time_t cut = xmllog::now() - static_cast<time_t>(m_nHistorySize + 1) * 86400;
    struct tm g {};
    gmtime_r(&cut, &g);
    long cutoff = (g.tm_year + 1900L) * 10000 + (g.tm_mon + 1) * 100 + g.tm_mday;
    bool ok = false;
    std::string dir = m_szDirectory.empty() ? "./" : m_szDirectory;
    for (const std::string &name : list_dir(dir, ok)) {
        if (name.compare(0, 3, "Log") != 0 || name.size() < 3 + 8)
            continue;
        long date = std::atol(name.substr(3, 8).c_str());
        if (date != 0 && date < cutoff) {
            struct stat st;
            std::string path = m_szDirectory + name;
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                unlink(path.c_str());
        }
    }
}

}  // namespace xmllog
