/* CMutableString - Latin-1 narrow/wide text holder. */
#include "CMutableString.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cwchar>

namespace joxsdk {

CMutableString::CMutableString() = default;

CMutableString::CMutableString(const char *text)
{
    SetAnsiValue(text);
}

CMutableString::CMutableString(const wchar_t *text)
{
    SetWideValue(text);
}

/* CMutableString - copies hold the other string's wide value and length. */
CMutableString::CMutableString(const CMutableString &other)
{
    CMutableString &source = const_cast<CMutableString &>(other);
    SetWideValue(source.GetWideValue(), source.GetLength());
}

/* operator= - always held wide afterwards. */
CMutableString &CMutableString::operator=(const CMutableString &other)
{
    if (this == &other)
        return *this;
    CMutableString &source = const_cast<CMutableString &>(other);
    std::wstring wide(source.GetWideValue(),
                      source.GetLength() == 0 ? 0 : wcsnlen(source.GetWideValue(), source.GetLength()));
    SetWideValue(wide.c_str(), source.GetLength());
    return *this;
}

CMutableString::~CMutableString()
{
    ClearValue();
}

unsigned int CMutableString::GetLength() const
{
    return m_nLength;
}

bool CMutableString::IsConversionLoss()
{
    return m_bConversionLoss;
}

/* ContainsUnicode - whether a wide-set value has characters above U+00FF. */
bool CMutableString::ContainsUnicode()
{
    if (m_state != INIT_WIDE)
        return false;
    if (m_strAnsi.empty())
        GetAnsiValue();
    return m_bConversionLoss;
}

/* GetAnsiValue - the narrow form, rebuilt from a wide value. */
const char *CMutableString::GetAnsiValue()
{
    if (m_state == INIT_WIDE) {
        m_strAnsi.assign(m_nLength + 1, '\0');
        std::wstring wide = m_strWide;
        wide.resize(m_nLength + 1, L'\0');
        WStringToAnsiString(wide, m_strAnsi, m_nLength + 1, m_bConversionLoss);
        m_strAnsi.resize(m_nLength);
    }
    return m_strAnsi.c_str();
}

/* GetWideValue - the wide form, rebuilt from a narrow value. */
const wchar_t *CMutableString::GetWideValue()
{
    if (m_state == INIT_ANSI) {
        m_strWide.assign(m_strAnsi.size(), L'\0');
        AnsiStringToWString(m_strAnsi, m_strWide, static_cast<unsigned int>(m_strAnsi.size()));
    }
    return m_strWide.c_str();
}

/* ClearValue - no value. */
void CMutableString::ClearValue()
{
    m_state = INIT_NONE;
    m_strAnsi.clear();
    m_strWide.clear();
    m_nLength = 0;
    m_bConversionLoss = false;
}

void CMutableString::SetValue(const char *text)
{
    SetAnsiValue(text);
}
void CMutableString::SetValue(const char *text, unsigned int length)
{
    SetAnsiValue(text, length);
}
void CMutableString::SetValue(const wchar_t *text)
{
    SetWideValue(text);
}
void CMutableString::SetValue(const wchar_t *text, unsigned int length)
{
    SetWideValue(text, length);
}

/* SetAnsiValue - hold a narrow text; null leaves the string cleared. */
void CMutableString::SetAnsiValue(const char *text)
{
    ClearValue();
    if (text == nullptr)
        return;
    m_strAnsi = text;
    m_state = INIT_ANSI;
    m_nLength = static_cast<unsigned int>(m_strAnsi.size());
}

/* SetAnsiValue - hold exactly length characters (padded with zeros or cut). */
void CMutableString::SetAnsiValue(const char *text, unsigned int length)
{
    ClearValue();
    if (text != nullptr)
        m_strAnsi.assign(text, strnlen(text, length));
    m_strAnsi.resize(length, '\0');
    m_state = INIT_ANSI;
    m_nLength = length;
}

/* SetWideValue - hold a wide text; null leaves the string cleared. */
void CMutableString::SetWideValue(const wchar_t *text)
{
    ClearValue();
    if (text == nullptr)
        return;
    m_strWide = text;
    m_state = INIT_WIDE;
    m_nLength = static_cast<unsigned int>(m_strWide.size());
}

/* SetWideValue - hold exactly length characters (padded with zeros or cut). */
void CMutableString::SetWideValue(const wchar_t *text, unsigned int length)
{
    ClearValue();
    if (text != nullptr)
        m_strWide.assign(text, wcsnlen(text, length));
    m_strWide.resize(length, L'\0');
    m_state = INIT_WIDE;
    m_nLength = length;
}

const wchar_t *CMutableString::Get_TValue()
{
    return GetWideValue();
}

/* AmendWideValue - replace the cached wide form; state and length stay. */
void CMutableString::AmendWideValue(const wchar_t *text)
{
    if (m_state == INIT_WIDE)
        m_strWide.clear();
    if (text != nullptr)
        m_strWide = text;
}

/* AnsiStringToWString - Latin-1 widening into a caller-sized string. */
void AnsiStringToWString(const std::string &in, std::wstring &out, unsigned int n)
{
    size_t count = std::min<size_t>(n, in.size());
    if (out.size() < count)
        out.resize(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<wchar_t>(static_cast<unsigned char>(in[i]));
}

/* WStringToAnsiString - Latin-1 narrowing, "?" for what does not fit. */
void WStringToAnsiString(const std::wstring &in, std::string &out, unsigned int n, bool &loss)
{
    loss = false;
    size_t count = std::min<size_t>(n, in.size());
    if (out.size() < count)
        out.resize(count);
    for (size_t i = 0; i < count; ++i) {
        auto code = static_cast<unsigned long>(in[i]);
        if (code < 256) {
            out[i] = static_cast<char>(code);
        } else {
            out[i] = '?';
            loss = true;
        }
    }
}

/* strlower - the C library's lower-casing, byte by byte. */
void strlower(char *text)
{
    if (text == nullptr)
        return;
    for (; *text != '\0'; ++text)
        *text = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
}

}  // namespace joxsdk
