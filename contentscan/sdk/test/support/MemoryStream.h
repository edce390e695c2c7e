/* MemoryStream - a plain in-memory IJOXStreamTransport for tests and test
 * plug-ins: a byte vector with a position, a read-only switch and a base.
 * It offers its bytes in place (IJOXContiguousBytes) unless told not to,
 * so that tests can take readers through both of their paths. */
#ifndef JOX_TEST_MEMORYSTREAM_H
#define JOX_TEST_MEMORYSTREAM_H

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "IJOXStreamTransport.h"

class MemoryStream : public joxsdk::IJOXStreamTransport, public joxsdk::IJOXContiguousBytes {
public:
    MemoryStream() = default;
    explicit MemoryStream(const std::string &bytes, RecommendedBaseType base = RB_NARROW)
        : m_bytes(bytes.begin(), bytes.end()), m_base(base)
    {}
    /* The text is stored as its raw wchar_t bytes in host order, so 3 characters give 3 *
       sizeof(wchar_t) bytes; empty text skips the copy. */
    explicit MemoryStream(const std::wstring &text) : m_base(RB_WIDE)
    {
        m_bytes.resize(text.size() * sizeof(wchar_t));
        if (!text.empty())
            std::memcpy(m_bytes.data(), text.data(), m_bytes.size());
    }
    MemoryStream(const MemoryStream &) = delete;
    MemoryStream &operator=(const MemoryStream &) = delete;

    bool get(unsigned char &c) override
    {
        /* At or past the end nothing is read and the position stays where it is. */
        if (m_pos >= static_cast<long>(m_bytes.size()))
            return false;
        c = m_bytes[static_cast<size_t>(m_pos++)];
        return true;
    }
    bool put(unsigned char c) override { return write(&c, 1) == 1; }
    long read(unsigned char *buffer, long n) override
    {
        /* The count is limited to the bytes left after the position and never drops below zero:
           with 10 bytes, position 8 and n 5 it is 2, and a negative n gives 0. */
        long count = std::max(0L, std::min(n, static_cast<long>(m_bytes.size()) - m_pos));
        if (count > 0)
            std::memcpy(buffer, m_bytes.data() + m_pos, static_cast<size_t>(count));
        m_pos += count;
        return count;
    }
    long write(const unsigned char *buffer, long n) override
    {
        /* Read-only streams and non-positive counts write nothing and answer 0, which put turns
           into false. */
        if (m_bReadOnly || n <= 0)
            return 0;
        /* Writing past the end grows the vector to exactly position plus n; writing inside it
           overwrites in place. */
        if (m_pos + n > static_cast<long>(m_bytes.size()))
            m_bytes.resize(static_cast<size_t>(m_pos + n));
        std::memcpy(m_bytes.data() + m_pos, buffer, static_cast<size_t>(n));
        m_pos += n;
        return n;
    }
    bool close() override { return true; }
    bool CanSeekTell() override { return true; }
    bool CanReportLength() override { return true; }
    bool seek(long position) override
    {
        /* Seeking is clamped rather than refused: -4 lands at 0, any position beyond the size
           lands at the end, and the call always answers true. */
        m_pos = std::clamp(position, 0L, static_cast<long>(m_bytes.size()));
        return true;
    }
    long tell() override { return m_pos; }
    long size() override { return static_cast<long>(m_bytes.size()); }
    bool seteof() override
    {
        if (m_bReadOnly)
            return false;
        /* The bytes are cut at the current position, which stays unchanged and becomes the new
           size. */
        m_bytes.resize(static_cast<size_t>(m_pos));
        return true;
    }
    void SetRecommendedBase(RecommendedBaseType base) override { m_base = base; }
    RecommendedBaseType GetRecommendedBase() override { return m_base; }
    bool IsReadOnly() override { return m_bReadOnly; }
    void SetReadOnly(bool readOnly) override { m_bReadOnly = readOnly; }

    std::string Bytes() const { return std::string(m_bytes.begin(), m_bytes.end()); }

    /* ContiguousBytes - the bytes in place, unless SetInPlace(false). */
    const unsigned char *ContiguousBytes(long &size) override
    {
        /* The size is set even when the bytes are withheld, so the caller learns the length either
           way. */
        size = static_cast<long>(m_bytes.size());
        return m_bInPlace ? m_bytes.data() : nullptr;
    }
    /* SetInPlace - whether ContiguousBytes answers the bytes. */
    void SetInPlace(bool inPlace) { m_bInPlace = inPlace; }

private:
    std::vector<unsigned char> m_bytes;
    long m_pos = 0;
    RecommendedBaseType m_base = RB_NARROW;
    bool m_bReadOnly = false;
    bool m_bInPlace = true;
};

#endif
