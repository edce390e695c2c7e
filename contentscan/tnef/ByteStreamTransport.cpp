/* ByteStreamTransport - the in-memory stream of the TNEF plug-in. */
#include "ByteStreamTransport.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

using joxsdk::IJOXStreamTransport;

namespace tnef {

/* CByteBuffer - an empty buffer with its first block (none when that fails). */
CByteBuffer::CByteBuffer()
{
    m_pData = static_cast<char *>(std::malloc(kInitialCapacity));
    m_nCapacity = m_pData != nullptr ? kInitialCapacity : 0;
}

CByteBuffer::~CByteBuffer()
{
    std::free(m_pData);
}

/* Read - nothing at or past the end. */
unsigned long CByteBuffer::Read(unsigned long position, char *target, unsigned long n) const
{
    if (position >= m_nSize || target == nullptr)
        return 0;
    unsigned long count = n < m_nSize - position ? n : m_nSize - position;
    std::memcpy(target, m_pData + position, count);
    return count;
}

/* Write - grow first; a failed growth copies nothing. */
bool CByteBuffer::Write(unsigned long position, const char *source, unsigned long n)
{
    if (n > std::numeric_limits<unsigned long>::max() - position)
        return false;
    unsigned long end = position + n;
    if (end > m_nCapacity) {
        if (!Resize(end))
            return false;
    } else if (end > m_nSize) {
        m_nSize = end;
    }
    if (n > 0)
        std::memcpy(m_pData + position, source, n);
    return true;
}

/* Reserve - reallocate to exactly n bytes when that is more than we have. */
bool CByteBuffer::Reserve(unsigned long n)
{
    if (n <= m_nCapacity)
        return true;
    char *grown = static_cast<char *>(std::realloc(m_pData, n));
    if (grown == nullptr)
        return false;
    m_pData = grown;
    m_nCapacity = n;
    return true;
}

/* Resize - beyond the capacity the block becomes 1.2 times the size asked
 * for, so that a run of small appends reallocates rarely. */
bool CByteBuffer::Resize(unsigned long n)
{
    if (n > m_nCapacity) {
        double wanted = std::round(1.2 * static_cast<double>(n));
        if (wanted >= static_cast<double>(std::numeric_limits<long>::max()))
            return false;
        if (!Reserve(static_cast<unsigned long>(wanted)))
            return false;
    }
    m_nSize = n;
    return true;
}

/* Clear - drop the block and start with a fresh one. */
void CByteBuffer::Clear()
{
    std::free(m_pData);
    m_pData = static_cast<char *>(std::malloc(kInitialCapacity));
    m_nCapacity = m_pData != nullptr ? kInitialCapacity : 0;
    m_nSize = 0;
}

/* get - the byte at the position. */
bool ByteStreamTransport::get(unsigned char &c)
{
    if (m_nPosition >= m_buffer.Size())
        return false;
    c = static_cast<unsigned char>(m_buffer.Data()[m_nPosition++]);
    return true;
}

/* put - one byte at the position. */
bool ByteStreamTransport::put(unsigned char c)
{
    if (m_bReadOnly)
        return false;
    char byte = static_cast<char>(c);
    if (!m_buffer.Write(m_nPosition, &byte, 1))
        return false;
    ++m_nPosition;
    return true;
}

/* read - up to n bytes from the position. */
long ByteStreamTransport::read(unsigned char *buffer, long n)
{
    if (n <= 0 || m_nPosition >= m_buffer.Size())
        return 0;
    unsigned long count =
        m_buffer.Read(m_nPosition, reinterpret_cast<char *>(buffer), static_cast<unsigned long>(n));
    m_nPosition += count;
    return static_cast<long>(count);
}

/* write - n bytes at the position. */
long ByteStreamTransport::write(const unsigned char *buffer, long n)
{
    if (m_bReadOnly || n <= 0)
        return 0;
    if (!m_buffer.Write(m_nPosition, reinterpret_cast<const char *>(buffer), static_cast<unsigned long>(n)))
        return 0;
    m_nPosition += static_cast<unsigned long>(n);
    return n;
}

/* seek - anywhere up to the size (the append position). */
bool ByteStreamTransport::seek(long position)
{
    if (static_cast<unsigned long>(position) > m_buffer.Size())
        return false;
    m_nPosition = static_cast<unsigned long>(position);
    return true;
}

/* seteof - cut at the position. */
bool ByteStreamTransport::seteof()
{
    if (m_bReadOnly)
        return false;
    return setsize(tell());
}

bool ByteStreamTransport::setsize(long n)
{
    if (m_bReadOnly || n < 0 || !m_buffer.Resize(static_cast<unsigned long>(n)))
        return false;
    if (m_nPosition > m_buffer.Size())
        m_nPosition = m_buffer.Size();
    return true;
}

bool ByteStreamTransport::reserve(long n)
{
    return n >= 0 && m_buffer.Reserve(static_cast<unsigned long>(n));
}

bool ByteStreamTransport::clear()
{
    if (m_bReadOnly)
        return false;
    m_buffer.Clear();
    return true;
}

/* CopyData - copy length bytes of source from start in 1024-byte blocks;
 * a source that ends early gives what it has. */
bool ByteStreamTransport::CopyData(IJOXStreamTransport &source, long start, long length)
{
    if (m_bReadOnly || !CanSeekTell())
        return false;
    // Reading from wherever a failed seek left the source would copy the
    // wrong bytes.
    if (start < 0 || !source.seek(start))
        return false;
    unsigned char block[1024];
    long got = source.read(block, sizeof block);
    if (got <= 0)
        return false;
    long copied = 0;
    while (got > 0 && copied < length) {
        long take = copied + got < length ? got : length - copied;
        if (write(block, take) < take)
            return false;
        copied += take;
        if (copied >= length)
            break;
        got = source.read(block, sizeof block);
    }
    SetRecommendedBase(source.GetRecommendedBase());
    return true;
}

}  // namespace tnef
