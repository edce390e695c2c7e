/* ByteStreamTransport - an IJOXStreamTransport over a growable byte array.
 *
 * The TNEF plug-in keeps decoded parts, replacement texts and rebuilt
 * streams in memory with it.  CByteBuffer grows by a fifth beyond what a
 * write needs, so appending stays linear; an allocation that fails leaves
 * the buffer as it was and the write answers failure.  A read-only
 * transport refuses every write, cut and slice copy and still reads.
 * Positions never pass the size: seek beyond it fails. */
#ifndef TNEF_BYTESTREAMTRANSPORT_H
#define TNEF_BYTESTREAMTRANSPORT_H

#include "IJOXStreamTransport.h"

namespace tnef {

class CByteBuffer {
public:
    static constexpr unsigned long kInitialCapacity = 100;

    CByteBuffer();
    ~CByteBuffer();
    CByteBuffer(const CByteBuffer &) = delete;
    CByteBuffer &operator=(const CByteBuffer &) = delete;

    char *Data() { return m_pData; }
    unsigned long Size() const { return m_nSize; }
    unsigned long Capacity() const { return m_nCapacity; }

    /* Read - copy up to n bytes from position; answers the count. */
    unsigned long Read(unsigned long position, char *target, unsigned long n) const;
    /* Write - copy n bytes to position, growing as needed. */
    bool Write(unsigned long position, const char *source, unsigned long n);
    /* Resize - set the size, reallocating beyond the capacity. */
    bool Resize(unsigned long n);
    /* Reserve - make room for n bytes without changing the size. */
    bool Reserve(unsigned long n);
    /* Clear - start again with a fresh initial block. */
    void Clear();

private:
    char *m_pData = nullptr;
    unsigned long m_nSize = 0;
    unsigned long m_nCapacity = 0;
};

class ByteStreamTransport : public joxsdk::IJOXStreamTransport, public joxsdk::IJOXContiguousBytes {
public:
    ByteStreamTransport() = default;
    ~ByteStreamTransport() override = default;
    ByteStreamTransport(const ByteStreamTransport &) = delete;
    ByteStreamTransport &operator=(const ByteStreamTransport &) = delete;

    bool get(unsigned char &c) override;
    bool put(unsigned char c) override;
    long read(unsigned char *buffer, long n) override;
    long write(const unsigned char *buffer, long n) override;
    bool close() override { return true; }
    bool CanSeekTell() override { return true; }
    bool CanReportLength() override { return true; }
    bool seek(long position) override;
    long tell() override { return static_cast<long>(m_nPosition); }
    long size() override { return static_cast<long>(m_buffer.Size()); }
    bool seteof() override;
    void SetRecommendedBase(RecommendedBaseType base) override { m_base = base; }
    RecommendedBaseType GetRecommendedBase() override { return m_base; }
    bool IsReadOnly() override { return m_bReadOnly; }
    void SetReadOnly(bool readOnly) override { m_bReadOnly = readOnly; }
    using joxsdk::IJOXStreamTransport::CopyData;

    bool IsOpen() const { return true; }
    /* setsize - cut or grow to n bytes; a position beyond n moves to n. */
    bool setsize(long n);
    /* reserve - room for n bytes ahead of time (size unchanged). */
    bool reserve(long n);
    /* clear - empty the buffer; the position is left for the caller. */
    bool clear();
    /* CopyData - append a slice of source at this stream's position. */
    bool CopyData(joxsdk::IJOXStreamTransport &source, long start, long length);

    /* Data - the bytes in use (valid until the next write). */
    const char *Data() { return m_buffer.Data(); }
    /* ContiguousBytes - the same bytes, for readers that look in place. */
    const unsigned char *ContiguousBytes(long &size) override
    {
        size = static_cast<long>(m_buffer.Size());
        return reinterpret_cast<const unsigned char *>(m_buffer.Data());
    }
    unsigned long Capacity() const { return m_buffer.Capacity(); }

private:
    bool m_bReadOnly = false;
    RecommendedBaseType m_base = RB_NARROW;
    unsigned long m_nPosition = 0;
    CByteBuffer m_buffer;
};

}  // namespace tnef

#endif
