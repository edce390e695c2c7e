/* JOXStreamIterator - character views of an IJOXStreamTransport.
 *
 * Scanners read a transport as narrow or wide characters through these
 * iterators; positions are counted in the iterator's characters.  An
 * iterator keeps a reference to its transport and owns nothing.
 * The wide iterator's get/put move 16-bit little-endian units while its
 * read/write/seek/tell/size work in 32-bit characters of the machine's
 * order: the two widths are part of the class's contract. */
#ifndef JOX_STREAMITERATOR_H
#define JOX_STREAMITERATOR_H

#include <algorithm>
#include <cstdint>

#include "IJOXStreamTransport.h"

namespace joxsdk {

/* StreamBuffer - one 4096-character window of a stream.  m_pCursor points
 * into m_Buffer, or into the transport's own memory when the transport
 * lets its bytes be read in place; either way read-only for the reader. */
template <class T>
struct StreamBuffer {
    static constexpr long kSize = 4096;
    T m_Buffer[kSize];
    T *m_pCursor;   // first character of the window
    long m_nStart;  // stream position of the window's first character
    long m_nCount;  // characters the window holds (0 at the end)
    StreamBuffer() : m_Buffer(), m_pCursor(m_Buffer), m_nStart(0), m_nCount(0) {}
    StreamBuffer(const StreamBuffer &) = delete;
    StreamBuffer &operator=(const StreamBuffer &) = delete;
};

template <class T>
class JOXBaseStreamIterator {
public:
    virtual ~JOXBaseStreamIterator() = default;
    virtual bool get(T &c) = 0;
    virtual bool put(T c) = 0;
    virtual long read(T *buffer, long n) = 0;
    virtual long write(const T *buffer, long n) = 0;
    virtual bool seek(long position) = 0;
    virtual long tell() = 0;
    virtual long size() = 0;
    virtual bool seteof() = 0;
    virtual bool ReadBuffer(StreamBuffer<T> &buffer, long position) = 0;
};

template <class T>
class JOXStreamIterator : public JOXBaseStreamIterator<T> {
public:
    explicit JOXStreamIterator(IJOXStreamTransport &stream)
        : m_stream(stream), m_contiguous(dynamic_cast<IJOXContiguousBytes *>(&stream))
    {}
    JOXStreamIterator(const JOXStreamIterator &) = delete;
    JOXStreamIterator &operator=(const JOXStreamIterator &) = delete;

    /* ReadBuffer - fill the window holding position; the position of the
     * iterator itself is left where it was.  A transport holding its bytes
     * in one block, suitably aligned, is pointed at instead of copied. */
    bool ReadBuffer(StreamBuffer<T> &buffer, long position) override
    {
        long start = position < 0 ? 0 : (position / StreamBuffer<T>::kSize) * StreamBuffer<T>::kSize;
        buffer.m_pCursor = buffer.m_Buffer;
        buffer.m_nStart = start;
        buffer.m_nCount = 0;
        if (m_contiguous != nullptr) {
            long bytes = 0;
            const unsigned char *data = m_contiguous->ContiguousBytes(bytes);
            if (data != nullptr && reinterpret_cast<uintptr_t>(data) % alignof(T) == 0) {
                long chars = bytes / static_cast<long>(sizeof(T));
                if (start < chars) {
                    buffer.m_pCursor = const_cast<T *>(reinterpret_cast<const T *>(data)) + start;
                    buffer.m_nCount = std::min(chars - start, StreamBuffer<T>::kSize);
                }
                return true;
            }
        }
        long here = this->tell();
        if (this->seek(start)) {
            long got = this->read(buffer.m_Buffer, StreamBuffer<T>::kSize);
            buffer.m_nCount = got > 0 ? got : 0;
        }
        this->seek(here);
        return true;
    }

protected:
    IJOXStreamTransport &m_stream;

private:
    IJOXContiguousBytes *m_contiguous;  // the same transport, when it offers its bytes in place
};

template <class T>
class JOXCharacterStreamIterator : public JOXStreamIterator<T> {
public:
    explicit JOXCharacterStreamIterator(IJOXStreamTransport &stream) : JOXStreamIterator<T>(stream) {}
    virtual bool IsWide() = 0;
};

/* JOXCharStreamIterator - bytes as narrow characters, one to one. */
class JOXCharStreamIterator : public JOXCharacterStreamIterator<char> {
public:
    explicit JOXCharStreamIterator(IJOXStreamTransport &stream) : JOXCharacterStreamIterator<char>(stream) {}
    bool get(char &c) override
    {
        unsigned char byte = 0;
        if (!m_stream.get(byte))
            return false;
        c = static_cast<char>(byte);
        return true;
    }
    bool put(char c) override { return m_stream.put(static_cast<unsigned char>(c)); }
    long read(char *buffer, long n) override
    {
        return m_stream.read(reinterpret_cast<unsigned char *>(buffer), n);
    }
    long write(const char *buffer, long n) override
    {
        return m_stream.write(reinterpret_cast<const unsigned char *>(buffer), n);
    }
    bool seek(long position) override { return m_stream.seek(position); }
    long tell() override { return m_stream.tell(); }
    long size() override { return m_stream.size(); }
    bool seteof() override { return m_stream.seteof(); }
    bool IsWide() override { return false; }
};

/* JOXWideCharStreamIterator - bytes as wide characters (see the header). */
class JOXWideCharStreamIterator : public JOXCharacterStreamIterator<wchar_t> {
public:
    explicit JOXWideCharStreamIterator(IJOXStreamTransport &stream)
        : JOXCharacterStreamIterator<wchar_t>(stream)
    {}
    bool get(wchar_t &c) override
    {
        unsigned char low = 0, high = 0;
        if (!m_stream.get(low) || !m_stream.get(high))
            return false;
        c = static_cast<wchar_t>(low + 256 * high);
        return true;
    }
    bool put(wchar_t c) override
    {
        auto value = static_cast<unsigned long>(c);
        bool first = m_stream.put(static_cast<unsigned char>(value & 0xFF));
        bool second = m_stream.put(static_cast<unsigned char>((value >> 8) & 0xFF));
        return first && second;
    }
    long read(wchar_t *buffer, long n) override
    {
        if (n <= 0)
            return 0;
        return m_stream.read(reinterpret_cast<unsigned char *>(buffer),
                             n * static_cast<long>(sizeof(wchar_t))) /
               static_cast<long>(sizeof(wchar_t));
    }
    long write(const wchar_t *buffer, long n) override
    {
        if (n <= 0)
            return 0;
        return m_stream.write(reinterpret_cast<const unsigned char *>(buffer),
                              n * static_cast<long>(sizeof(wchar_t))) /
               static_cast<long>(sizeof(wchar_t));
    }
    bool seek(long position) override { return m_stream.seek(position * static_cast<long>(sizeof(wchar_t))); }
    long tell() override { return m_stream.tell() / static_cast<long>(sizeof(wchar_t)); }
    long size() override { return m_stream.size() / static_cast<long>(sizeof(wchar_t)); }
    bool seteof() override { return m_stream.seteof(); }
    bool IsWide() override { return true; }
};

static_assert(sizeof(wchar_t) == 4, "wide text is 32-bit");

}  // namespace joxsdk

#endif
