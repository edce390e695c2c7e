/* BufferedStream - a read-only, random-access view of a part's text
 * through two 4096-character windows over a character iterator.
 *
 * The forward scan of the search engine and the short backward reads of
 * its candidate checks usually hit a window that is already filled.
 * Positions are characters of the iterator's width.  The iterator is not
 * owned and must outlive the stream.  get and read stop at the end of the
 * text; put is not offered. */
#ifndef CFENGINE_BUFFEREDSTREAM_H
#define CFENGINE_BUFFEREDSTREAM_H

#include <algorithm>
#include <cstring>
#include <memory>

#include "JOXStreamIterator.h"

namespace cfengine {

template <class T>
class BufferedStream {
public:
    explicit BufferedStream(joxsdk::JOXBaseStreamIterator<T> &iterator)
        : m_Iterator(&iterator), m_Buffers(std::make_unique<joxsdk::StreamBuffer<T>[]>(2))
    {}
    virtual ~BufferedStream() = default;
    BufferedStream(const BufferedStream &) = delete;
    BufferedStream &operator=(const BufferedStream &) = delete;

    /* get - the character at the position, then advance; false at the end. */
    bool get(T &c)
    {
        joxsdk::StreamBuffer<T> *window = &m_Buffers[m_Current];
        if (!Holds(*window, m_Position)) {
            int other = (m_Current + 1) % 2;
            window = &m_Buffers[other];
            if (!Holds(*window, m_Position))
                ReadBuffer(*window, m_Position);
            m_Current = other;
            if (!Holds(*window, m_Position))
                return false;
        }
        c = window->m_pCursor[m_Position - window->m_nStart];
        ++m_Position;
        return true;
    }

    /* read - up to n characters from the position; answers the count. */
    long read(T *buffer, long n)
    {
        long copied = 0;
        while (copied < n) {
            joxsdk::StreamBuffer<T> *window = GetBuffer(m_Position);
            if (!Holds(*window, m_Position))
                break;
            long offset = m_Position - window->m_nStart;
            long take = std::min(n - copied, window->m_nCount - offset);
            std::memcpy(buffer + copied, window->m_pCursor + offset, static_cast<size_t>(take) * sizeof(T));
            copied += take;
            m_Position += take;
        }
        return copied;
    }

    bool seek(long position)
    {
        m_Position = position;
        return true;
    }
    long tell() const { return m_Position; }

    /* size - the iterator's size, asked until it is known to be non-zero. */
    long size()
    {
        if (m_SizeCache == 0)
            m_SizeCache = m_Iterator->size();
        return m_SizeCache;
    }

    bool seteof()
    {
        bool done = m_Iterator->seteof();
        m_SizeCache = m_Iterator->size();
        if (m_Position > m_SizeCache)
            m_Position = m_SizeCache - 1;
        return done;
    }

    /* GetBuffer - the window holding p; else the window after the current
     * one is refilled at p (the current one stays current). */
    virtual joxsdk::StreamBuffer<T> *GetBuffer(long p)
    {
        if (Holds(m_Buffers[m_Current], p))
            return &m_Buffers[m_Current];
        int other = (m_Current + 1) % 2;
        if (!Holds(m_Buffers[other], p))
            ReadBuffer(m_Buffers[other], p);
        return &m_Buffers[other];
    }

    bool ReadBuffer(joxsdk::StreamBuffer<T> &window, long p) { return m_Iterator->ReadBuffer(window, p); }

    /* GuessSize - no estimate. */
    void GuessSize(long &s)
    {
        s = 0x7FFFFFFF;
        m_GuessSize = &s;
    }

    long readbytes(void *, long) { return 0; }

    joxsdk::JOXBaseStreamIterator<T> *Iterator() const { return m_Iterator; }

    static bool Holds(const joxsdk::StreamBuffer<T> &window, long p)
    {
        return window.m_nCount > 0 && p >= window.m_nStart && p < window.m_nStart + window.m_nCount;
    }

private:
    joxsdk::JOXBaseStreamIterator<T> *m_Iterator;
    std::unique_ptr<joxsdk::StreamBuffer<T>[]> m_Buffers;  // two windows (16 KiB each for wide text)
    int m_Current = 0;
    long m_Position = 0;
    long m_SizeCache = 0;
    long *m_GuessSize = nullptr;
};

}  // namespace cfengine

#endif
