/* BufStream - memory cache with a private spill file; see BufStream.h.
 *
 * The spill file's name is the stream's name, which the engine agent makes
 * unique in its temporary directory.  A name that is already taken is never
 * reopened: whatever sits there (a stale file, or a link planted to make us
 * truncate another file) is left alone and the content goes to a new file
 * made from the name and a random suffix. */
#include "zozu/BufStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "zozu/ScanEvent.h"
#include "zozu/logging.h"

using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zozu {

namespace {

/* error_text - the system's text for an error number. */
const char *error_text(int err)
{
    return strerror(err);
}

/* The cache of the last BufStream that ended on this thread, kept for the
 * next one: memory the process has just been given costs a page fault per
 * page on first touch, and a connection thread scans one object after
 * another.  Only caches up to kSpareMax bytes are kept. */
constexpr long long kSpareMax = 4ll << 20;
// Owns at most one block from calloc or realloc; copying is deleted so the block has a single
// owner, and the thread's exit frees it.
struct Spare {
    unsigned char *data = nullptr;
    long long size = 0;
    Spare() = default;
    Spare(const Spare &) = delete;
    Spare &operator=(const Spare &) = delete;
    ~Spare() { std::free(data); }
};
thread_local Spare t_spare;

}  // namespace

BufStream::BufStream(int) : std::fstream() {}

// The spill file is closed and removed first. The cache then replaces the thread's spare only when
// it holds at most 4 MiB and is larger than the spare: a 1 MiB cache replaces a 512 KiB spare,
// which is freed, while a 6 MiB cache, or one no larger than the spare, is not kept as the spare.
BufStream::~BufStream()
{
    killPhysical();
    if (pBuf && memCapacity <= kSpareMax && memCapacity > t_spare.size) {
        std::free(t_spare.data);
        t_spare.data = pBuf.release();
        t_spare.size = memCapacity;
    }
}

// memAlloc, the count of content bytes held in memory before the spill file takes over, is fixed
// by the first open as maxSize capped at INT32_MAX; later opens keep it.
void BufStream::open(const char *name, int mode, int prot)
{
    clear();
    if (memAlloc == 0)
        memAlloc = static_cast<int32_t>(std::min<long long>(maxSize, INT32_MAX));
    try {
        fName = name ? name : "";
        haveName = name != nullptr;
    } catch (const std::bad_alloc &) {
        size_t len = name ? std::strlen(name) : 0;
        ScanEvent ev(EVENT_SYS_NOMEMORY, Reason_CreateFailed, "open");
        ev.Set(EPROP_SIZE, static_cast<long>(len));
        if (len <= 99)
            ev.Set(EPROP_FILENAME, name);
        ev.Raise();
        RVSendLog(EVNT_CI_ERROR, "%s failed to allocate memory for fName", "BufStream::open: ");
        close();
        setstate(std::ios::failbit);
        return;
    }
    // Positions, sizes and counts start from zero and any size set for the previous content is
    // forgotten; the cache and any spill file are not touched here.
    openMode = mode;
    openProt = prot;
    fileSize = expectedFileSize = pPos = gPos = 0;
    gCount = pCount = 0;
    isOpen = 1;
    fEOF = 0;
    bHaveSetSize = false;
}

// Only the state is reset: the cache memory and any open spill file stay until the destructor.
BufStream &BufStream::close()
{
    clear();
    fName.clear();
    haveName = false;
    fileSize = pPos = gPos = 0;
    isOpen = 0;
    return *this;
}

// physicalPos caches the descriptor's offset so a sequential run of reads or writes skips lseek;
// after an I/O error it is -1, which never equals a valid offset and forces the next call to seek.
bool BufStream::seekPhysical(off_t offset, const char *location, const char *text)
{
    if (physicalPos == offset)
        return true;
    if (lseek(physicalFd, offset, SEEK_SET) == static_cast<off_t>(-1)) {
        int err = errno;
        RVSendLog(EVNT_CI_ERROR, text, pPhysicalName.c_str(), error_text(err));
        ScanEvent(EVENT_CI_ERROR, Reason_ReadError, location)
            .Set(EPROP_FILENAME, pPhysicalName.c_str())
            .Set(EPROP_ERROR_CODE, error_text(err))
            .Raise();
        return false;
    }
    physicalPos = offset;
    return true;
}

// Makes the first end bytes of the cache, capped at memAlloc, exist and read as written or zero;
// memHeld counts the bytes prepared so far and memCapacity the bytes allocated. Example: memHeld
// 100000 and end 100500 give want of at least 200000 (kFirstHold if larger), cut to memAlloc; with
// a set size of 5000000 and memAlloc 1000000, want is 1000000 at once.
bool BufStream::reserve(long long end)
{
    end = std::min<long long>(end, memAlloc);
    if (end <= memHeld)
        return true;
    // Grow at least twofold, so that content arriving in small blocks is
    // copied a bounded number of times; a known expected size is taken at once.
    long long want = std::max<long long>({end, memHeld * 2, kFirstHold});
    if (bHaveSetSize)
        want = std::max(want, std::min<long long>(expectedFileSize, memAlloc));
    want = std::min<long long>(want, memAlloc);
    // A spare is taken only by a stream with no cache yet; whatever it held beyond memHeld is
    // zeroed below.
    if (!pBuf && t_spare.data) {
        pBuf.reset(t_spare.data);
        memCapacity = t_spare.size;
        t_spare.data = nullptr;
        t_spare.size = 0;
    }
    if (want > memCapacity) {
        void *grown = pBuf ? std::realloc(pBuf.get(), static_cast<size_t>(want))
                           : std::calloc(1, static_cast<size_t>(want));
        if (!grown) {
            ScanEvent(EVENT_SYS_NOMEMORY, Reason_OutOfMemory, "reserve")
                .Set(EPROP_SIZE, static_cast<long>(want))
                .Raise();
            RVSendLog(EVNT_CI_ERROR, "%s failed to allocate memory for pBuf", "BufStream::reserve: ");
            return false;
        }
        if (!pBuf)
            memHeld = want;  // calloc's memory is zero already
        (void)pBuf.release();
        // realloc has already freed or kept the old block, so pBuf gave it up without freeing it
        // before taking the new one; letting reset hand the old pointer to the deleter would free
        // it a second time.
        pBuf.reset(static_cast<unsigned char *>(grown));
        memCapacity = want;
    }
    // Bytes that were never written read as zeros, as in a file that was
    // made longer, and nothing a former content left in a reused cache shows.
    if (want > memHeld)
        std::memset(pBuf.get() + memHeld, 0, static_cast<size_t>(want - memHeld));
    memHeld = want;
    return true;
}

// Bytes at positions below memAlloc go to the cache and the rest to the spill file at pPos minus
// memAlloc. Example: memAlloc 1000, pPos 900 and length 300 put 100 bytes in memory and 200 at
// offset 0 of the file, leaving pPos 1200 and pCount 300.
BufStream &BufStream::write(const unsigned char *data, int length)
{
    clear();
    pCount = 0;
    if (length < 0) {
        setstate(std::ios::failbit);
        return *this;
    }
    long long len = length;
    // With a size set, the write is cut to what is left of it; once that size is reached, further
    // writes store nothing and report pCount 0 without failing.
    if (bHaveSetSize) {
        long long room = expectedFileSize - pPos;
        if (room < 1)
            return *this;
        len = std::min(len, room);
    }
    if (!data) {
        setstate(std::ios::failbit);
        return *this;
    }
    if (pPos < memAlloc) {
        long long n = std::min<long long>(len, memAlloc - pPos);
        if (!reserve(pPos + n)) {
            setstate(std::ios::failbit);
            return *this;
        }
        std::memcpy(pBuf.get() + pPos, data, static_cast<size_t>(n));
        pCount += static_cast<int>(n);
        pPos += n;
        fileSize = std::max(fileSize, pPos);
        data += n;
        len -= n;
    }
    if (len > 0) {
        if (physicalFd < 0 && openPhysical() != 0) {
            setstate(std::ios::failbit);
            return *this;
        }
        if (!seekPhysical(static_cast<off_t>(pPos - memAlloc), "write",
                          "Error: Unable to seek in temp file %s - %s")) {
            setstate(std::ios::failbit);
            return *this;
        }
        ssize_t w;
        do {
            w = ::write(physicalFd, data, static_cast<size_t>(len));
        } while (w < 0 && errno == EINTR);
        if (w < 0) {
            int err = errno;
            RVSendLog(EVNT_CI_ERROR, "Error: Unable to write to temp file %s - %s", pPhysicalName.c_str(),
                      error_text(err));
            ScanEvent(EVENT_CI_ERROR, Reason_WriteError, "write")
                .Set(EPROP_FILENAME, pPhysicalName.c_str())
                .Set(EPROP_ERROR_CODE, error_text(err))
                .Raise();
            physicalPos = -1;  // the offset is no longer known
            setstate(std::ios::failbit);
            return *this;
        }
        pPos += w;
        pCount += static_cast<int>(w);
        physicalPos += w;
        fileSize = std::max(fileSize, pPos);
        // A short write keeps what was written in the positions and counts but fails the stream.
        if (w != len) {
            int err = errno;
            RVSendLog(EVNT_CI_ERROR,
                      "Error: Wrote wrong number of bytes to temp file - wanted %d - wrote %d - %s",
                      static_cast<int>(len), static_cast<int>(w), error_text(err));
            ScanEvent(EVENT_CI_ERROR, Reason_WriteError, "write")
                .Set(EPROP_ERROR_CODE, error_text(err))
                .Set(EPROP_COUNT, static_cast<long>(len))
                .Set(EPROP_INDEX, static_cast<long>(w))
                .Raise();
            setstate(std::ios::failbit);
        }
    }
    if (bHaveSetSize && pPos >= expectedFileSize)
        FixSize();
    return *this;
}

// Mirrors write: positions below memAlloc come from the cache, the rest from the spill file. A
// read past the end is cut to what remains and fails after copying: with fileSize 10, gPos 8 and
// length 5, two bytes arrive, gCount is 2 and failbit is set.
BufStream &BufStream::read(unsigned char *buffer, int length)
{
    clear();
    gCount = 0;
    if (!buffer || length < 0) {
        setstate(std::ios::failbit);
        return *this;
    }
    if (gPos > fileSize) {
        setstate(std::ios::failbit);
        return *this;
    }
    long long len = length;
    if (gPos + len > fileSize) {
        setstate(std::ios::failbit);
        len = fileSize - gPos;
    }
    if (gPos < memAlloc && len > 0) {
        long long n = std::min<long long>(len, memAlloc - gPos);
        // reserve makes the range exist in the cache, so bytes counted by setSize but never
        // written read as zeros.
        if (!reserve(gPos + n)) {
            setstate(std::ios::failbit);
            return *this;
        }
        std::memcpy(buffer, pBuf.get() + gPos, static_cast<size_t>(n));
        gCount += static_cast<int>(n);
        gPos += n;
        buffer += n;
        len -= n;
    }
    if (len <= 0)
        return *this;
    // Content lies beyond memAlloc but nothing was ever spilled, as when setSize declared more
    // than was written.
    if (physicalFd < 0) {
        RVSendLog(EVNT_CI_ERROR, "Error: No data in temp file - need %d bytes", static_cast<int>(len));
        ScanEvent(EVENT_CI_ERROR, Reason_NotFound, "read").Set(EPROP_FILENAME, nameOrEmpty()).Raise();
        setstate(std::ios::failbit);
        return *this;
    }
    if (!seekPhysical(static_cast<off_t>(gPos - memAlloc), "read",
                      "Error: Unable to seek/read in temp file %s - %s")) {
        setstate(std::ios::failbit);
        return *this;
    }
    ssize_t r;
    do {
        r = ::read(physicalFd, buffer, static_cast<size_t>(len));
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        int err = errno;
        RVSendLog(EVNT_CI_ERROR, "Error: Unable to read temp file %s - %s", pPhysicalName.c_str(),
                  error_text(err));
        ScanEvent(EVENT_CI_ERROR, Reason_ReadError, "read")
            .Set(EPROP_FILENAME, pPhysicalName.c_str())
            .Set(EPROP_ERROR_CODE, error_text(err))
            .Raise();
        physicalPos = -1;
        setstate(std::ios::failbit);
        return *this;
    }
    gPos += r;
    gCount += static_cast<int>(r);
    physicalPos += r;
    if (r != len) {
        ScanEvent(EVENT_CI_ERROR, Reason_ReadError, "read")
            .Set(EPROP_FILENAME, pPhysicalName.c_str())
            .Set(EPROP_COUNT, static_cast<long>(len))
            .Set(EPROP_INDEX, static_cast<long>(r))
            .Raise();
        setstate(std::ios::failbit);
    }
    return *this;
}

// pos is pPos or gPos, passed by reference; a target before the start clamps to 0 and fails, while
// one past fileSize is accepted: a read from there fails and a write extends the content.
BufStream &BufStream::seekTo(long long &pos, long long offset, std::ios::seekdir dir)
{
    clear();
    long long base = dir == std::ios::cur ? pos : dir == std::ios::end ? fileSize : 0;
    long long target = base + offset;
    if (target < 0) {
        pos = 0;
        setstate(std::ios::failbit);
    } else {
        pos = target;
    }
    return *this;
}

BufStream &BufStream::seekp(long long position)
{
    return seekTo(pPos, position, std::ios::beg);
}

BufStream &BufStream::seekg(long long position)
{
    return seekTo(gPos, position, std::ios::beg);
}

BufStream &BufStream::seekp(long long offset, std::ios::seekdir dir)
{
    return seekTo(pPos, offset, dir);
}

BufStream &BufStream::seekg(long long offset, std::ios::seekdir dir)
{
    return seekTo(gPos, offset, dir);
}

// Writes go straight to the cache or the spill file, so flushing only clears the state.
BufStream &BufStream::flush()
{
    clear();
    return *this;
}

// fileSize takes the expected size at once, so the declared length counts as content before it is
// written, and writes past it are cut off.
BufStream &BufStream::setSize(long long size)
{
    fileSize = expectedFileSize = size;
    bHaveSetSize = true;
    return *this;
}

// Shrinks the content only: a size at or above fileSize, or below zero, leaves it, and any size
// from setSize is dropped either way.
BufStream &BufStream::cutSize(long long size)
{
    if (size >= 0 && size < fileSize)
        fileSize = size;
    bHaveSetSize = false;
    expectedFileSize = 0;
    return *this;
}

// Sizes below 1024 are raised to 1024; the value counts only until an open fixes memAlloc.
void BufStream::setMaxSize(long long size)
{
    maxSize = size < 1024 ? 1024 : size;
}

BufStream &BufStream::setName(const char *name)
{
    clear();
    try {
        fName = name ? name : "";
        haveName = name != nullptr;
    } catch (const std::bad_alloc &) {
        close();
        setstate(std::ios::failbit);
    }
    return *this;
}

// The copy is the caller's to free; null when no name was set.
char *BufStream::getName() const
{
    return haveName ? strdup(fName.c_str()) : nullptr;
}

// Copies at most size - 1 characters and terminates them: a 10-character name into a 4-byte buffer
// gives its first 3 characters.
char *BufStream::getName(char *buffer, size_t size) const
{
    if (!haveName || !buffer || size == 0)
        return nullptr;
    size_t n = std::min(fName.size(), size - 1);
    std::memcpy(buffer, fName.data(), n);
    buffer[n] = '\0';
    return buffer;
}

// Creates the spill file exclusively, without following a link and readable only by the owner.
// With no name set, errno is made ENOENT so the failure takes the plain error path, not the
// taken-name path.
int BufStream::openPhysical()
{
    const char *who = "BufStream::openPhysical():";
    std::string used = fName;
    int fd = haveName
                 ? ::open(fName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_TRUNC | O_CLOEXEC, 0600)
                 : -1;
    if (!haveName)
        errno = ENOENT;
    // mkostemp replaces the six X characters with a unique suffix, creates the file with mode 0600
    // and writes the name it chose back into used.
    if (fd < 0 && (errno == EEXIST || errno == ELOOP)) {
        // Someone else's file (or link) holds the name: leave it alone.
        used = fName + ".XXXXXX";
        fd = mkostemp(used.data(), O_CLOEXEC);
        RVSendLog(EVNT_CI_ERROR, "Error: %s temp file exists - using new name %s", who, used.c_str());
        ScanEvent(EVENT_CI_ERROR, Reason_Duplicate, "openPhysical")
            .Set(EPROP_FILENAME, fName.c_str())
            .Raise();
    }
    if (fd < 0) {
        int err = errno;
        RVSendLog(EVNT_CI_ERROR, "Error: %s Unable to open temp file %s - %s", who, used.c_str(),
                  error_text(err));
        ScanEvent(EVENT_CI_ERROR, Reason_OpenError, "openPhysical")
            .Set(EPROP_FILENAME, used.c_str())
            .Set(EPROP_ERROR_CODE, error_text(err))
            .Raise();
        return -1;
    }
    // The descriptor is of no use without its name, which is what killPhysical removes, so a
    // failed copy closes and unlinks the new file.
    try {
        pPhysicalName = used;
    } catch (const std::bad_alloc &) {
        RVSendLog(EVNT_CI_ERROR, "Error: %s Unable to dupe temp file name %s - %s", who, used.c_str(),
                  error_text(ENOMEM));
        ScanEvent(EVENT_CI_ERROR, Reason_OutOfMemory, "openPhysical")
            .Set(EPROP_FILENAME, used.c_str())
            .Raise();
        ::close(fd);
        ::unlink(used.c_str());
        return -1;
    }
    physicalFd = fd;
    physicalPos = 0;
    return 0;
}

// A failed unlink is reported but the name is dropped anyway, so removal is never tried again for
// that file.
void BufStream::killPhysical()
{
    if (physicalFd >= 0) {
        ::close(physicalFd);
        physicalFd = -1;
        if (::unlink(pPhysicalName.c_str()) != 0) {
            int err = errno;
            RVSendLog(EVNT_CI_ERROR, "Error: Unable to remove temp file %s - %s", pPhysicalName.c_str(),
                      error_text(err));
            ScanEvent(EVENT_CI_ERROR, Reason_CannotRelease, "killPhysical")
                .Set(EPROP_FILENAME, pPhysicalName.c_str())
                .Set(EPROP_ERROR_CODE, error_text(err))
                .Raise();
        }
    }
    pPhysicalName.clear();
}

}  // namespace zozu
