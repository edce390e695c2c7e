/* JOXDwStringStreamTransport - the in-memory stream over a kit string. */
#include "JOXDwStringStreamTransport.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>

namespace joxsdk {

JOXDwStringStreamTransport::JOXDwStringStreamTransport(const DwString &text, RecommendedBaseType base,
                                                       EndPadding padding)
    : m_content(text.data(), text.length()), m_base(base), m_padding(padding)
{}

JOXDwStringStreamTransport::JOXDwStringStreamTransport(RecommendedBaseType base, EndPadding padding)
    : m_base(base), m_padding(padding)
{}

JOXDwStringStreamTransport::~JOXDwStringStreamTransport()
{
    close();
}

/* get - the byte at the position. */
bool JOXDwStringStreamTransport::get(unsigned char &c)
{
    if (m_bHandedOut || m_nPosition >= size())
        return false;
    c = static_cast<unsigned char>(m_content[static_cast<size_t>(m_nPosition)]);
    ++m_nPosition;
    return true;
}

/* put - one byte at the position, as write does. */
bool JOXDwStringStreamTransport::put(unsigned char c)
{
    return write(&c, 1) == 1;
}

/* read - up to n bytes from the position. */
long JOXDwStringStreamTransport::read(unsigned char *buffer, long n)
{
    if (m_bHandedOut || n <= 0 || buffer == nullptr)
        return 0;
    long count = std::min(n, size() - m_nPosition);
    if (count <= 0)
        return 0;
    std::memcpy(buffer, m_content.data() + m_nPosition, static_cast<size_t>(count));
    m_nPosition += count;
    return count;
}

/* write - n bytes over or after the content at the position. */
long JOXDwStringStreamTransport::write(const unsigned char *buffer, long n)
{
    if (m_bHandedOut || m_bReadOnly || n <= 0 || buffer == nullptr)
        return 0;
    const char *bytes = reinterpret_cast<const char *>(buffer);
    size_t at = static_cast<size_t>(m_nPosition);
    size_t count = static_cast<size_t>(n);
    if (at >= m_content.size()) {
        m_content.append(bytes, count);
        if (m_padding == EndPadding::TwoNuls)
            m_content.append(2, '\0');
    } else {
        m_content.replace(at, std::min(count, m_content.size() - at), bytes, count);
    }
    m_nPosition += n;
    return n;
}

/* seek - to p, clamped to [0, size]. */
bool JOXDwStringStreamTransport::seek(long position)
{
    if (m_bHandedOut)
        return false;
    m_nPosition = std::max(0L, std::min(position, size()));
    return true;
}

/* seteof - cut the content at the position. */
bool JOXDwStringStreamTransport::seteof()
{
    if (m_bHandedOut || m_bReadOnly)
        return false;
    m_content.resize(static_cast<size_t>(m_nPosition));
    return true;
}

void JOXDwStringStreamTransport::SetString(const DwString &text)
{
    m_content.assign(text.data(), text.length());
    m_nPosition = 0;
    m_bHandedOut = false;
}

void JOXDwStringStreamTransport::SetString(const wchar_t *text)
{
    SetWideString(text, text == nullptr ? 0 : std::wcslen(text));
}

void JOXDwStringStreamTransport::SetWideString(const wchar_t *text, size_t n)
{
    m_content.assign(n == 0 ? "" : reinterpret_cast<const char *>(text), n * sizeof(wchar_t));
    m_nPosition = 0;
    m_bHandedOut = false;
}

JOXDwStringStreamTransport::DwString JOXDwStringStreamTransport::GetString()
{
    m_bHandedOut = true;
    return Content();
}

/* GetWideString - four NUL bytes are appended on every call, as a wide
 * terminator; the text is valid until the content changes. */
const wchar_t *JOXDwStringStreamTransport::GetWideString()
{
    m_bHandedOut = true;
    m_content.append(sizeof(wchar_t), '\0');
    size_t n = m_content.size() / sizeof(wchar_t);
    m_wide.assign(n, L'\0');
    std::memcpy(m_wide.data(), m_content.data(), n * sizeof(wchar_t));
    return m_wide.c_str();
}

}  // namespace joxsdk
