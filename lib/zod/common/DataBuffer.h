/* DataBuffer - the proxies' byte buffers, header-line index entries and
 * buffer pools.
 *
 * A DataBuffer is a growable block of raw bytes (never NUL-terminated) with
 * a read cursor; the parsers work on it in place.  After every successful
 * operation parseOffset <= bytesInUse <= bytesAllocated.  A HeaderLine says
 * where one line of a header block lies in its buffer.  A BufferPool hands
 * out recycled buffers under a lock and takes them back, shrinking oversized
 * ones so that a busy child neither allocates per request nor keeps huge
 * blocks.
 *
 * Ownership: a buffer taken from a pool belongs to the taker until it gives
 * it back with ReturnBufferToPool.  Buffers, lines in use and pools are
 * neither copied nor moved.  Failures are result codes (with a warning
 * event under ErrorMode) except allocation failures in construction,
 * insertion and pool growth, which throw ZOD_ResourceException.
 * Refuses: reporting buffer contents in events (they may hold credentials);
 * only lengths are reported. */
#ifndef ZOD_DATABUFFER_H
#define ZOD_DATABUFFER_H

#include <cstdint>
#include <string>
#include <vector>

#include <mutex>

namespace zod {

class DataBuffer {
public:
    /* DataBuffer - a zero-filled block of size bytes; throws on failure. */
    explicit DataBuffer(uint32_t size);
    ~DataBuffer();
    DataBuffer(const DataBuffer &) = delete;
    DataBuffer &operator=(const DataBuffer &) = delete;

    uint32_t NumBytesAllocated() const { return bytesAllocated; }
    uint32_t NumBytesInUse() const { return bytesInUse; }
    uint32_t NumBytesNotInUse() const { return bytesAllocated - bytesInUse; }
    uint32_t GetParseOffset() const { return parseOffset; }
    /* SetParseOffset - move the cursor; clamped to the data in use. */
    void SetParseOffset(uint32_t offset) { parseOffset = offset <= bytesInUse ? offset : bytesInUse; }
    /* SetNumBytesInUse - count len valid bytes (clamped to the block);
     * the cursor follows when it would pass them. */
    void SetNumBytesInUse(uint32_t len);
    char *GetBuffer() { return buffer; }
    const char *GetBuffer() const { return buffer; }

    /* SetNumBytesAllocated - resize to exactly len bytes: 0 done, 1 len is
     * 0, 2 the resize failed (the old block stays). */
    int SetNumBytesAllocated(uint32_t len);
    /* GetChar - the byte at the cursor, advancing it: 0, or 1 at the end. */
    int GetChar(char *c);
    /* SetChar - overwrite the next unread byte: 0, or 1 when the cursor is
     * 0, there is no unread byte, or c is null. */
    int SetChar(const char *c);
    /* IgnoreTo - advance to the stop byte (not consumed); bytes passed. */
    uint32_t IgnoreTo(char stop);
    /* IgnoreTo - advance to any byte of the set or a zero byte. */
    uint32_t IgnoreTo(const char *stopSet);
    /* ReadTo - IgnoreTo(stopSet), appending the bytes passed to out. */
    uint32_t ReadTo(const char *stopSet, std::string &out);
    /* SkipChars - advance over a run of c; the run's length. */
    uint32_t SkipChars(char c);
    /* RemoveData - delete len bytes at start: 0, 1 start at or past the
     * end, 2 the range runs past the end. */
    int RemoveData(uint32_t start, uint32_t len);
    /* InsertData - insert len bytes at offset, growing the block when
     * needed (throws when it cannot): 0, or 1 offset past the end. */
    int InsertData(uint32_t offset, const char *data, uint32_t len);

private:
    uint32_t bytesAllocated;
    uint32_t parseOffset;
    char *buffer;
    uint32_t bytesInUse;
};

/* HeaderLine - offset and length (line end included) of one line. */
class HeaderLine {
public:
    HeaderLine(uint32_t offset, uint32_t length) : headerOffset(offset), headerLen(length) {}

    uint32_t GetOffset() const { return headerOffset; }
    uint32_t GetLength() const { return headerLen; }
    void SetLength(uint32_t length) { headerLen = length; }
    uint32_t GetEnd() const { return headerOffset + headerLen; }
    /* Move - shift by delta within buf's block: 0, or -1 (unchanged). */
    int Move(const DataBuffer &buf, int64_t delta);
    /* GetString - the line's bytes, line end included. */
    std::string GetString(const DataBuffer &buf) const;

private:
    uint32_t headerOffset;
    uint32_t headerLen;
};

/* BufferPool - a locked stack of free buffers of one size. */
class BufferPool {
public:
    BufferPool();
    virtual ~BufferPool();
    BufferPool(const BufferPool &) = delete;
    BufferPool &operator=(const BufferPool &) = delete;

    /* SetBufferSize, SetBatchSize - store the value; 0 is ignored. */
    void SetBufferSize(uint32_t size);
    void SetBatchSize(uint32_t size);
    uint32_t GetBufferSize() const { return bufferSize; }
    uint32_t GetBatchSize() const { return batchSize; }
    /* GetBufferFromPool - a free buffer, or null when none can be made
     * (the failure has been logged). */
    DataBuffer *GetBufferFromPool();
    /* ReturnBufferToPool - take a buffer back (null ignored). */
    void ReturnBufferToPool(DataBuffer *buf);
    /* FreeCount - number of free buffers held (for tests and statistics). */
    size_t FreeCount();

private:
    /* IncreasePoolSize - push batchSize new buffers; throws on failure. */
    void IncreasePoolSize();

    std::mutex bufferPoolLock;
    std::vector<DataBuffer *> bufferPool;
    uint32_t bufferSize;
    uint32_t batchSize;
};

/* The process-wide pools: header blocks (and protocol lines) and message
 * bodies; a proxy sizes them at start-up. */
extern BufferPool headerPool;
extern BufferPool contentPool;

}  // namespace zod

#endif
