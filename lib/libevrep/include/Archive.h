/* Archive - the byte encoding that carries events, property bags, filters
 * and statistics between the reporting programs and the event dispatcher.
 *
 * Promises: fields follow one another with no tags and no padding, numbers
 * little-endian, 32-bit where the record says int or long whatever the
 * machine's long is; texts are a 32-bit byte count and the bytes, without a
 * terminator.  Decoding is safe against hostile input: every length and
 * count read from the data is checked against the bytes that remain before
 * anything is allocated or looped over, and a short read puts the archive
 * into its failure state instead of running past the end.
 *
 * Refuses: extraction into a caller's buffer without the buffer's size. */
#ifndef EVREP_ARCHIVE_H
#define EVREP_ARCHIVE_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace evrep {

static_assert(std::endian::native == std::endian::little,
              "the event archive is written in the machine's own order, which must be little-endian");
static_assert(sizeof(wchar_t) == 4, "wide text travels as 32-bit characters");

/* CArchive - typed insertion and extraction over two raw operations.
 *
 * Invariant: once a read has come up short (Failed()), the archive stays
 * failed; extractions after that leave their targets untouched. */
class CArchive {
public:
    CArchive() = default;
    CArchive(const CArchive &) = delete;
    CArchive &operator=(const CArchive &) = delete;
    virtual ~CArchive() = default;

    /* Write - append raw bytes; returns the count written. */
    virtual unsigned Write(const void *data, unsigned count) = 0;
    /* Read - take the next raw bytes; returns the count delivered. */
    virtual unsigned Read(void *data, unsigned count) = 0;
    /* Remaining - bytes still available to Read (unbounded by default). */
    virtual std::size_t Remaining() const { return std::numeric_limits<std::size_t>::max(); }

    /* Failed - a read came up short or data were refused as impossible. */
    bool Failed() const { return m_fFailed; }
    /* SetFailed - mark the data as unusable (decoders call this on nonsense). */
    void SetFailed() { m_fFailed = true; }

    /* CanHold - true when count items of at least unit bytes each can still
     * be in the data; marks the archive failed otherwise. */
    bool CanHold(std::uint64_t count, std::uint64_t unit);

    CArchive &operator<<(int v);
    CArchive &operator<<(unsigned int v);
    CArchive &operator<<(short v);
    CArchive &operator<<(unsigned short v);
    CArchive &operator<<(long v);          /* 4 bytes */
    CArchive &operator<<(unsigned long v); /* 4 bytes */
    CArchive &operator<<(char v);
    CArchive &operator<<(unsigned char v);
    CArchive &operator<<(const char *text); /* null writes as empty */
    CArchive &operator<<(const unsigned char *text);
    CArchive &operator<<(const std::string &text);
    CArchive &operator<<(const wchar_t *text);

    CArchive &operator>>(int &v);
    CArchive &operator>>(unsigned int &v);
    CArchive &operator>>(short &v);
    CArchive &operator>>(unsigned short &v);
    CArchive &operator>>(long &v);          /* 4 bytes, sign-extended */
    CArchive &operator>>(unsigned long &v); /* 4 bytes */
    CArchive &operator>>(char &v);
    CArchive &operator>>(unsigned char &v);
    /* newly allocated (new[]), terminated; left unchanged for length < 1 */
    CArchive &operator>>(char **text);
    CArchive &operator>>(unsigned char **text);
    /* replaced only when a non-empty text was read */
    CArchive &operator>>(std::string &text);
    /* newly allocated with malloc (free it); null for length 0 */
    CArchive &operator>>(wchar_t **text);

    /* ReadText - bounded extraction into a caller's buffer of size bytes:
     * the text is cut to size - 1 and terminated; the whole encoded text is
     * consumed.  Returns false when nothing could be read. */
    bool ReadText(char *buffer, std::size_t size);
    /* ReadWideText - the same for wide text; size counts characters. */
    bool ReadWideText(wchar_t *buffer, std::size_t size);
    /* ReadWide - a wide text as a std::wstring; false when the length is 0
     * or the data are short (the target is then left unchanged). */
    bool ReadWide(std::wstring &text);

protected:
    /* Skip - consume count bytes without keeping them. */
    void Skip(std::uint64_t count);

private:
    bool ReadExact(void *data, unsigned count);
    template <typename T>
    CArchive &PutLE(T v);
    bool m_fFailed = false;
};

/* CMemArchive - an archive in memory: growable when made empty, or laid
 * over a buffer of fixed size that belongs to someone else (a transfer).
 *
 * A receiving archive over a fixed buffer expects that buffer's size in
 * bytes: CurrentWritePtr()/BytesLeftToRead() say where the next received
 * bytes go and how many are still missing, Received() records them.  Reads
 * decode from the start of the content; Offset() tracks how much of the
 * content a socket has already sent. */
class CMemArchive : public CArchive {
public:
    CMemArchive();
    /* over a buffer of size bytes: empty, expecting size bytes */
    CMemArchive(char *buffer, unsigned size);
    /* a read-only view of size bytes that are all present (for decoding) */
    CMemArchive(const char *data, unsigned size);
    ~CMemArchive() override;
    CMemArchive(const CMemArchive &) = delete;
    CMemArchive &operator=(const CMemArchive &) = delete;

    unsigned Write(const void *data, unsigned count) override;
    unsigned Read(void *data, unsigned count) override;
    std::size_t Remaining() const override { return Size() - m_nReadPos; }

    /* GetBuffer - the content (bytes written or received so far). */
    const char *GetBuffer() const { return m_fDeleteSelf ? m_growable.data() : m_pFixed; }
    /* Size - the number of content bytes (inline: decoding asks for every field). */
    unsigned Size() const { return m_fDeleteSelf ? static_cast<unsigned>(m_growable.size()) : m_nFilled; }

    /* Offset / SetOffset - how many content bytes a writer has sent. */
    unsigned Offset() const { return m_nOffset; }
    void SetOffset(unsigned offset) { m_nOffset = offset; }

    /* receiving side of a fixed buffer */
    char *CurrentWritePtr() { return m_pCurrentWritePtr; }
    unsigned BytesLeftToRead() const { return m_nBytesLeftToRead; }
    void Received(unsigned count);

    /* ReadPosition - how many content bytes reads have consumed. */
    unsigned ReadPosition() const { return m_nReadPos; }
    /* Rewind - decode again from the start. */
    void Rewind() { m_nReadPos = 0; }

private:
    bool m_fDeleteSelf;           /* growable: memory is ours */
    std::vector<char> m_growable; /* content of a growable archive */
    char *m_pFixed = nullptr;     /* fixed buffer (not owned) */
    unsigned m_nFixedSize = 0;    /* capacity of the fixed buffer */
    unsigned m_nFilled = 0;       /* bytes present in the fixed buffer */
    bool m_fReadOnly = false;
    unsigned m_nOffset = 0;
    unsigned m_nBytesLeftToRead = 0;
    char *m_pCurrentWritePtr = nullptr;
    unsigned m_nReadPos = 0;
};

}  // namespace evrep

#endif
