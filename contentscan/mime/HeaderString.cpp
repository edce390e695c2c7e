/* CHeaderString - header values between their held and decoded forms. */
#include "HeaderString.h"

#include <cstring>

#include "MIMEHeaderDecoder.h"
#include "MIMEMessageEncoder.h"

using joxsdk::CMutableString;

namespace mimeplugin {

CHeaderString::CHeaderString() = default;

CHeaderString::CHeaderString(const wchar_t *text) : CMutableString(text) {}

CHeaderString::CHeaderString(const char *text, const char *charset)
    : CMutableString(text), m_strDefaultCharset(charset != nullptr ? charset : "")
{}

CHeaderString::~CHeaderString() = default;

unsigned int CHeaderString::GetLength() const
{
    return CMutableString::GetLength();
}

/* ContainsUnicode - whether the value goes through header coding. */
bool CHeaderString::ContainsUnicode()
{
    if (m_state == INIT_WIDE && m_strAnsi.empty())
        GetAnsiValue();
    else if (m_state == INIT_ANSI && m_strWide.empty())
        GetWideValue();
    return m_bEncoded;
}

/* GetAnsiValue - a wide value with characters above 0x7F as encoded words. */
const char *CHeaderString::GetAnsiValue()
{
    if (m_state != INIT_WIDE)
        return m_strAnsi.c_str();
    std::wstring wide(m_strWide.c_str());
    if (CMIMEMessageEncoder::Is7BitOnly(wide.c_str())) {
        m_bEncoded = false;
        return CMutableString::GetAnsiValue();
    }
    m_bEncoded = true;
    m_strAnsi = EncodedRepresentation(wide);
    return m_strAnsi.c_str();
}

/* GetWideValue - a narrow value decoded; a simple value widened. */
const wchar_t *CHeaderString::GetWideValue()
{
    if (m_state != INIT_ANSI)
        return m_strWide.c_str();
    mimecharset::CMIMEProtocolHeaderDecoder decoder(m_strAnsi.c_str(), m_strDefaultCharset.c_str());
    if (decoder.IsSimpleHeader()) {
        m_bEncoded = false;
        return CMutableString::GetWideValue();
    }
    m_bEncoded = true;
    const wchar_t *decoded = decoder.DecodeHeaderString();
    m_strWide.assign(decoded, decoder.DecodedLength());
    return m_strWide.c_str();
}

std::wstring CHeaderString::WideText()
{
    GetWideValue();
    return m_strWide;
}

char *CHeaderString::NewRFC2047EncodedRepresentation(const wchar_t *const &text)
{
    std::string out = EncodedRepresentation(text != nullptr ? std::wstring(text) : std::wstring());
    char *copy = new char[out.size() + 1];
    std::memcpy(copy, out.c_str(), out.size() + 1);
    return copy;
}

/* EncodedRepresentation - plain runs as they stand, other runs of at most
 * 17 characters as one "=?utf-8?B?...?=" word; two words are separated by a
 * space, with a fold before it once the value would pass 70 bytes. */
std::string CHeaderString::EncodedRepresentation(const std::wstring &text)
{
    std::string out;
    const size_t n = text.size();
    auto at = [&](size_t k) -> wchar_t { return k < n ? text[k] : L'\0'; };
    size_t i = 0;
    while (true) {
        while (i < n && static_cast<unsigned long>(text[i]) <= 0x7F && text[i] != L'=' && at(i + 1) != L'?') {
            out.push_back(static_cast<char>(text[i]));
            ++i;
        }
        if (i >= n)
            break;
        size_t j = i + 1;
        while (j < n &&
               (static_cast<unsigned long>(text[j]) > 0x7F || text[j] == L'=' || text[j] == L'?' ||
                text[j] == L' ') &&
               j - i <= 16)
            ++j;
        std::wstring run = text.substr(i, j - i);
        mimekit::DwString b64 =
            CMIMEMessageEncoder::EncodeContentEncoding(CMIMEMessageEncoder::EncodeUTF8(run.c_str()), 6);
        std::string word = b64.str();
        while (!word.empty() && (word.back() == '\n' || word.back() == '\r'))
            word.pop_back();
        if (out.size() >= 16 && out.compare(out.size() - 2, 2, "?=") == 0) {
            if (out.size() + word.size() > 70)
                out += "\r\n";
            out.push_back(' ');
        }
        out += "=?utf-8?B?";
        out += word;
        out += "?=";
        i = j;
    }
    return out;
}

}  // namespace mimeplugin
