/* Archive - typed encoding over raw byte operations, and the in-memory
 * archive.  Every extraction either delivers a whole field or leaves its
 * target as it was and marks the archive failed; lengths from the data are
 * checked against what remains before anything is allocated. */
#include "Archive.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

namespace evrep {

/* CanHold - room check for count items of at least unit bytes each. */
bool CArchive::CanHold(std::uint64_t count, std::uint64_t unit)
{
    if (Failed())
        return false;
    std::size_t left = Remaining();
    if (unit != 0 && count > left / unit) {
        SetFailed();
        return false;
    }
    return true;
}

/* ReadExact - all count bytes or none (and the failure state). */
bool CArchive::ReadExact(void *data, unsigned count)
{
    if (Failed())
        return false;
    if (count > Remaining()) {
        SetFailed();
        return false;
    }
    if (Read(data, count) != count) {
        SetFailed();
        return false;
    }
    return true;
}

/* Skip - consume count bytes in bounded pieces. */
void CArchive::Skip(std::uint64_t count)
{
    char scratch[256];
    while (count > 0 && !Failed()) {
        unsigned piece = static_cast<unsigned>(std::min<std::uint64_t>(count, sizeof scratch));
        if (!ReadExact(scratch, piece))
            return;
        count -= piece;
    }
}

/* PutLE - write a number as its little-endian bytes. */
template <typename T>
CArchive &CArchive::PutLE(T v)
{
    Write(&v, sizeof v);
    return *this;
}

CArchive &CArchive::operator<<(int v)
{
    return PutLE<std::int32_t>(v);
}
CArchive &CArchive::operator<<(unsigned int v)
{
    return PutLE<std::uint32_t>(v);
}
CArchive &CArchive::operator<<(short v)
{
    return PutLE<std::int16_t>(v);
}
CArchive &CArchive::operator<<(unsigned short v)
{
    return PutLE<std::uint16_t>(v);
}
CArchive &CArchive::operator<<(long v)
{
    return PutLE<std::int32_t>(static_cast<std::int32_t>(v));
}
CArchive &CArchive::operator<<(unsigned long v)
{
    return PutLE<std::uint32_t>(static_cast<std::uint32_t>(v));
}
CArchive &CArchive::operator<<(char v)
{
    return PutLE<char>(v);
}
CArchive &CArchive::operator<<(unsigned char v)
{
    return PutLE<unsigned char>(v);
}

/* operator<<(const char *) - u32 byte count, then the bytes. */
CArchive &CArchive::operator<<(const char *text)
{
    std::uint32_t len = text ? static_cast<std::uint32_t>(std::strlen(text)) : 0;
    PutLE(len);
    if (len)
        Write(text, len);
    return *this;
}

/* operator<<(const unsigned char *) - as 8-bit text. */
CArchive &CArchive::operator<<(const unsigned char *text)
{
    return *this << reinterpret_cast<const char *>(text);
}

/* operator<<(std::string) - u32 byte count, then the bytes (embedded NULs kept). */
CArchive &CArchive::operator<<(const std::string &text)
{
    std::uint32_t len = static_cast<std::uint32_t>(text.size());
    PutLE(len);
    if (len)
        Write(text.data(), len);
    return *this;
}

/* operator<<(const wchar_t *) - u32 byte count (4 per character), then the
 * characters as 4-byte little-endian values. */
CArchive &CArchive::operator<<(const wchar_t *text)
{
    std::size_t chars = text ? std::wcslen(text) : 0;
    std::uint32_t bytes = static_cast<std::uint32_t>(chars * 4);
    PutLE(bytes);
    if (bytes)
        Write(text, bytes);
    return *this;
}

#define EVREP_GET(T, U, v)                                                                                   \
    do {                                                                                                     \
        T raw;                                                                                               \
        if (ReadExact(&raw, sizeof raw))                                                                     \
            v = static_cast<U>(raw);                                                                         \
        return *this;                                                                                        \
    } while (0)

CArchive &CArchive::operator>>(int &v)
{
    EVREP_GET(std::int32_t, int, v);
}
CArchive &CArchive::operator>>(unsigned int &v)
{
    EVREP_GET(std::uint32_t, unsigned int, v);
}
CArchive &CArchive::operator>>(short &v)
{
    EVREP_GET(std::int16_t, short, v);
}
CArchive &CArchive::operator>>(unsigned short &v)
{
    EVREP_GET(std::uint16_t, unsigned short, v);
}
CArchive &CArchive::operator>>(long &v)
{
    EVREP_GET(std::int32_t, long, v);
}
CArchive &CArchive::operator>>(unsigned long &v)
{
    EVREP_GET(std::uint32_t, unsigned long, v);
}
CArchive &CArchive::operator>>(char &v)
{
    EVREP_GET(char, char, v);
}
CArchive &CArchive::operator>>(unsigned char &v)
{
    EVREP_GET(unsigned char, unsigned char, v);
}

#undef EVREP_GET

/* operator>>(char **) - i32 length; below 1 leaves the target alone;
 * otherwise a new[] text of length + 1 bytes, terminated. */
CArchive &CArchive::operator>>(char **text)
{
    std::int32_t len = 0;
    if (!text || !ReadExact(&len, sizeof len) || len < 1)
        return *this;
    if (static_cast<std::size_t>(len) > Remaining()) {
        SetFailed();
        return *this;
    }
    char *p = new (std::nothrow) char[static_cast<std::size_t>(len) + 1];
    if (!p) {
        Skip(static_cast<std::uint32_t>(len));
        return *this;
    }
    if (!ReadExact(p, static_cast<unsigned>(len))) {
        delete[] p;
        return *this;
    }
    p[len] = '\0';
    *text = p;
    return *this;
}

/* operator>>(unsigned char **) - as the 8-bit form. */
CArchive &CArchive::operator>>(unsigned char **text)
{
    return *this >> reinterpret_cast<char **>(text);
}

/* operator>>(std::string &) - through the allocating form. */
CArchive &CArchive::operator>>(std::string &text)
{
    char *p = nullptr;
    *this >> &p;
    if (p) {
        text.assign(p);
        delete[] p;
    }
    return *this;
}

/* operator>>(wchar_t **) - u32 byte count; 0 gives null; otherwise a
 * malloc'ed text of (count rounded down to 4) + 4 bytes, terminated at
 * character count / 4. */
CArchive &CArchive::operator>>(wchar_t **text)
{
    if (!text)
        return *this;
    *text = nullptr;
    std::uint32_t bytes = 0;
    if (!ReadExact(&bytes, sizeof bytes) || bytes == 0)
        return *this;
    if (bytes > Remaining()) {
        SetFailed();
        return *this;
    }
    std::size_t alloc = (static_cast<std::size_t>(bytes) & ~std::size_t{3}) + 4;
    auto *p = static_cast<wchar_t *>(std::malloc(alloc));
    if (!p) {
        Skip(bytes);
        return *this;
    }
    std::memset(p, 0, alloc);
    if (!ReadExact(p, bytes)) {
        std::free(p);
        return *this;
    }
    p[bytes / 4] = L'\0';
    *text = p;
    return *this;
}

/* ReadText - bounded 8-bit extraction into a caller's buffer. */
bool CArchive::ReadText(char *buffer, std::size_t size)
{
    std::int32_t len = 0;
    if (!buffer || size == 0 || !ReadExact(&len, sizeof len))
        return false;
    if (len < 1) {
        buffer[0] = '\0';
        return true;
    }
    if (static_cast<std::size_t>(len) > Remaining()) {
        SetFailed();
        return false;
    }
    std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(len), size - 1);
    if (!ReadExact(buffer, static_cast<unsigned>(keep)))
        return false;
    buffer[keep] = '\0';
    Skip(static_cast<std::size_t>(len) - keep);
    return !Failed();
}

/* ReadWideText - bounded wide extraction; size counts characters. */
bool CArchive::ReadWideText(wchar_t *buffer, std::size_t size)
{
    std::uint32_t bytes = 0;
    if (!buffer || size == 0 || !ReadExact(&bytes, sizeof bytes))
        return false;
    if (bytes > Remaining()) {
        SetFailed();
        return false;
    }
    std::size_t chars = bytes / 4;
    std::size_t keep = std::min(chars, size - 1);
    if (keep && !ReadExact(buffer, static_cast<unsigned>(keep * 4)))
        return false;
    buffer[keep] = L'\0';
    Skip(bytes - keep * 4);
    return !Failed();
}

/* ReadWide - a wide text into a std::wstring. */
bool CArchive::ReadWide(std::wstring &text)
{
    wchar_t *p = nullptr;
    *this >> &p;
    if (!p)
        return false;
    text.assign(p);
    std::free(p);
    return true;
}

CMemArchive::CMemArchive() : m_fDeleteSelf(true) {}

CMemArchive::CMemArchive(char *buffer, unsigned size)
    : m_fDeleteSelf(false), m_pFixed(buffer), m_nFixedSize(buffer ? size : 0),
      m_nBytesLeftToRead(buffer ? size : 0), m_pCurrentWritePtr(buffer)
{}

CMemArchive::CMemArchive(const char *data, unsigned size)
    : m_fDeleteSelf(false), m_pFixed(const_cast<char *>(data)), m_nFixedSize(data ? size : 0),
      m_nFilled(data ? size : 0), m_fReadOnly(true)
{}

CMemArchive::~CMemArchive() = default;

/* Write - append: grow, or fill the fixed buffer up to its capacity. */
unsigned CMemArchive::Write(const void *data, unsigned count)
{
    if (!data || count == 0)
        return 0;
    if (m_fDeleteSelf) {
        const char *p = static_cast<const char *>(data);
        m_growable.insert(m_growable.end(), p, p + count);
        return count;
    }
    if (m_fReadOnly)
        return 0;
    unsigned room = m_nFixedSize - m_nFilled;
    unsigned n = std::min(room, count);
    std::memcpy(m_pFixed + m_nFilled, data, n);
    Received(n);
    return n;
}

/* Read - next bytes of the content; a short read sets the failure state. */
unsigned CMemArchive::Read(void *data, unsigned count)
{
    unsigned left = Size() - m_nReadPos;
    unsigned n = std::min(left, count);
    if (n)
        std::memcpy(data, GetBuffer() + m_nReadPos, n);
    m_nReadPos += n;
    if (n < count)
        SetFailed();
    return n;
}

/* Received - count more bytes arrived at CurrentWritePtr(). */
void CMemArchive::Received(unsigned count)
{
    if (m_fDeleteSelf || m_fReadOnly)
        return;
    count = std::min(count, m_nFixedSize - m_nFilled);
    m_nFilled += count;
    m_nBytesLeftToRead = m_nFixedSize - m_nFilled;
    m_pCurrentWritePtr = m_pFixed + m_nFilled;
}

}  // namespace evrep
