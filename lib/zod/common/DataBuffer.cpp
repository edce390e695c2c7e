/* DataBuffer - byte buffers, header-line entries and buffer pools of the
 * proxies.  Events carry lengths and offsets only: a buffer may hold a
 * Proxy-Authorization line, and its bytes are not a C string. */
#include "DataBuffer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "CoreEvents.h"
#include "FWExceptions.h"

using evrep::AUD_MAINT;
using evrep::ErrorMode;
using evrep::GW_WARNING;
using evrep::Reason;
using evrep::ReportableEvent;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

namespace {

/* formatted - printf into a string (messages of the exceptions). */
std::string formatted(const char *fmt, long value)
{
    char text[128];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

/* warn - a warning for the maintainers when ErrorMode is on. */
void warn(ReportableEvent id, Reason reason, const char *where, std::initializer_list<EventProp> props)
{
    if (ErrorMode)
        RaiseMgmtEvent(id, GW_WARNING, AUD_MAINT, reason, where, props);
}

}  // namespace

/* headerPool and contentPool: defined in this order so that the header
 * pool is destroyed last. */
BufferPool headerPool;
BufferPool contentPool;

DataBuffer::DataBuffer(uint32_t size) : bytesAllocated(size), parseOffset(0), buffer(nullptr), bytesInUse(0)
{
    buffer = static_cast<char *>(std::calloc(size ? size : 1, 1));
    if (!buffer)
        throw ZOD_ResourceException(errno, formatted("Unable to allocate buffer, size %ld, for pool.", size));
}

DataBuffer::~DataBuffer()
{
    std::free(buffer);
}

/* SetNumBytesInUse - count len valid bytes, keeping the invariant. */
void DataBuffer::SetNumBytesInUse(uint32_t len)
{
    bytesInUse = len <= bytesAllocated ? len : bytesAllocated;
    if (parseOffset > bytesInUse)
        parseOffset = bytesInUse;
}

/* SetNumBytesAllocated - resize in place with the C allocator. */
int DataBuffer::SetNumBytesAllocated(uint32_t len)
{
    if (len == 0) {
        warn(EVENT_SYS_ERROR, Reason_BadValue, "SetNumBytesAllocated",
             {EventProp(EPROP_ATTRIBUTE, "Length"), EventProp(EPROP_DELTA, len)});
        return 1;
    }
    if (len == bytesAllocated)
        return 0;
    char *grown = static_cast<char *>(std::realloc(buffer, len));
    if (!grown) {
        int err = errno;
        warn(EVENT_SYS_NOMEMORY, Reason_OutOfMemory, "SetNumBytesAllocated",
             {EventProp(EPROP_ERROR_CODE, err), EventProp(EPROP_SIZE, len)});
        return 2;
    }
    if (len > bytesAllocated)
        std::memset(grown + bytesAllocated, 0, len - bytesAllocated);
    buffer = grown;
    bytesAllocated = len;
    if (bytesInUse > len)
        bytesInUse = len;
    if (parseOffset > bytesInUse)
        parseOffset = bytesInUse;
    return 0;
}

/* GetChar - next unread byte. */
int DataBuffer::GetChar(char *c)
{
    if (parseOffset >= bytesInUse || !c)
        return 1;
    *c = buffer[parseOffset++];
    return 0;
}

/* SetChar - overwrite the next unread byte. */
int DataBuffer::SetChar(const char *c)
{
    if (parseOffset == 0 || !c || parseOffset >= bytesInUse)
        return 1;
    buffer[parseOffset] = *c;
    return 0;
}

/* IgnoreTo - skip to one stop byte. */
uint32_t DataBuffer::IgnoreTo(char stop)
{
    uint32_t start = parseOffset;
    const void *hit = std::memchr(buffer + parseOffset, stop, bytesInUse - parseOffset);
    parseOffset = hit ? static_cast<uint32_t>(static_cast<const char *>(hit) - buffer) : bytesInUse;
    return parseOffset - start;
}

/* IgnoreTo - skip to any byte of the set or a zero byte. */
uint32_t DataBuffer::IgnoreTo(const char *stopSet)
{
    uint32_t start = parseOffset;
    while (parseOffset < bytesInUse) {
        char c = buffer[parseOffset];
        if (c == '\0' || (stopSet && std::strchr(stopSet, c)))
            break;
        ++parseOffset;
    }
    return parseOffset - start;
}

/* ReadTo - skip to the set and keep what was skipped. */
uint32_t DataBuffer::ReadTo(const char *stopSet, std::string &out)
{
    uint32_t start = parseOffset;
    uint32_t n = IgnoreTo(stopSet);
    out.append(buffer + start, n);
    return n;
}

/* SkipChars - skip a run of c. */
uint32_t DataBuffer::SkipChars(char c)
{
    uint32_t start = parseOffset;
    while (parseOffset < bytesInUse && buffer[parseOffset] == c)
        ++parseOffset;
    return parseOffset - start;
}

/* RemoveData - close a gap before the cursor. */
int DataBuffer::RemoveData(uint32_t start, uint32_t len)
{
    if (start >= bytesInUse) {
        warn(EVENT_SYS_ERROR, Reason_Range, "RemoveData",
             {EventProp(EPROP_ATTRIBUTE, "Start location"), EventProp(EPROP_INDEX, bytesInUse),
              EventProp(EPROP_DELTA, start), EventProp(EPROP_SIZE, bytesInUse)});
        return 1;
    }
    if (len > bytesInUse - start) {
        warn(EVENT_SYS_ERROR, Reason_Unknown, "RemoveData",
             {EventProp(EPROP_ATTRIBUTE, "Length"), EventProp(EPROP_INDEX, bytesInUse),
              EventProp(EPROP_DELTA, start), EventProp(EPROP_COUNT, len), EventProp(EPROP_SIZE, bytesInUse)});
        return 2;
    }
    std::memmove(buffer + start, buffer + start + len, bytesInUse - start - len);
    bytesInUse -= len;
    if (parseOffset >= start + len)
        parseOffset -= len;
    else if (parseOffset > start)
        parseOffset = start;
    return 0;
}

/* InsertData - open a gap and fill it. */
int DataBuffer::InsertData(uint32_t offset, const char *data, uint32_t len)
{
    if (offset > bytesInUse || (len && !data)) {
        warn(EVENT_SYS_ERROR, Reason_Range, "InsertData",
             {EventProp(EPROP_ATTRIBUTE, "Start location"), EventProp(EPROP_INDEX, len),
              EventProp(EPROP_DELTA, offset), EventProp(EPROP_SIZE, bytesInUse)});
        return 1;
    }
    if (len == 0)
        return 0;
    if (len > UINT32_MAX - bytesInUse)
        throw ZOD_ResourceException(
            2, formatted("Unable to allocate enough space to insert new data.  insertLen=%ld\n", len));
    if (bytesInUse + len > bytesAllocated) {
        int rc = SetNumBytesAllocated(bytesInUse + len);
        if (rc != 0)
            throw ZOD_ResourceException(
                rc, formatted("Unable to allocate enough space to insert new data.  insertLen=%ld\n", len));
    }
    std::memmove(buffer + offset + len, buffer + offset, bytesInUse - offset);
    std::memcpy(buffer + offset, data, len);
    bytesInUse += len;
    if (offset <= parseOffset)
        parseOffset += len;
    return 0;
}

/* Move - shift the line after an edit in front of it. */
int HeaderLine::Move(const DataBuffer &buf, int64_t delta)
{
    int64_t moved = static_cast<int64_t>(headerOffset) + delta;
    if (moved < 0 || moved + headerLen > buf.NumBytesAllocated()) {
        if (ErrorMode)
            RaiseMgmtEvent(EVENT_DEBUG, GW_WARNING, AUD_MAINT, Reason_Range, "Move",
                           {EventProp(EPROP_DELTA, static_cast<long>(moved)),
                            EventProp(EPROP_COUNT, headerLen),
                            EventProp(EPROP_SIZE, buf.NumBytesAllocated())});
        return -1;
    }
    headerOffset = static_cast<uint32_t>(moved);
    return 0;
}

/* GetString - copy of the line (clamped to the data in use). */
std::string HeaderLine::GetString(const DataBuffer &buf) const
{
    if (headerOffset >= buf.NumBytesInUse())
        return {};
    uint32_t len = headerLen;
    if (len > buf.NumBytesInUse() - headerOffset)
        len = buf.NumBytesInUse() - headerOffset;
    return std::string(buf.GetBuffer() + headerOffset, len);
}

BufferPool::BufferPool() : bufferSize(4080), batchSize(120) {}

BufferPool::~BufferPool()
{
    std::lock_guard guard(bufferPoolLock);
    for (DataBuffer *buf : bufferPool)
        delete buf;
    bufferPool.clear();
}

/* SetBufferSize - size of buffers made from now on. */
void BufferPool::SetBufferSize(uint32_t size)
{
    if (size)
        bufferSize = size;
}

/* SetBatchSize - buffers made per growth. */
void BufferPool::SetBatchSize(uint32_t size)
{
    if (size)
        batchSize = size;
}

/* IncreasePoolSize - one batch; the buffers made before a failure stay. */
void BufferPool::IncreasePoolSize()
{
    for (uint32_t i = 0; i < batchSize; ++i) {
        DataBuffer *buf = new (std::nothrow) DataBuffer(bufferSize);
        if (!buf)
            throw ZOD_ResourceException(
                ENOMEM, formatted("Unable to allocate buffer, size %ld, for pool.", bufferSize));
        bufferPool.push_back(buf);
    }
}

/* GetBufferFromPool - pop a buffer, growing the pool when it is empty.
 * A failed growth is logged outside the lock and answered with null. */
DataBuffer *BufferPool::GetBufferFromPool()
{
    std::unique_lock hold(bufferPoolLock);
    try {
        if (bufferPool.empty())
            IncreasePoolSize();
    } catch (ZOD_FWException &e) {
        hold.unlock();
        e.LogException();
        return nullptr;
    } catch (std::bad_alloc &) {
        hold.unlock();
        ZOD_ResourceException(ENOMEM, formatted("Unable to allocate buffer, size %ld, for pool.", bufferSize))
            .LogException();
        return nullptr;
    }
    DataBuffer *buf = bufferPool.back();
    bufferPool.pop_back();
    return buf;
}

/* ReturnBufferToPool - reset and keep, or delete one that cannot shrink. */
void BufferPool::ReturnBufferToPool(DataBuffer *buf)
{
    if (!buf)
        return;
    std::lock_guard guard(bufferPoolLock);
    if (buf->NumBytesAllocated() > bufferSize && buf->SetNumBytesAllocated(bufferSize) != 0) {
        delete buf;
        return;
    }
    buf->SetNumBytesInUse(0);
    buf->SetParseOffset(0);
    buf->GetBuffer()[0] = '\0';
    try {
        bufferPool.push_back(buf);
    } catch (std::bad_alloc &) {
        delete buf;
    }
}

/* FreeCount - free buffers held now. */
size_t BufferPool::FreeCount()
{
    std::lock_guard guard(bufferPoolLock);
    return bufferPool.size();
}

}  // namespace zod
