/* MIMEProtocolBasic - transfer decoding alone, ASCII, UTF-7 and UTF-8.
 *
 * UTF-8 is checked strictly (continuation bytes, overlong forms,
 * surrogates, the range to U+10FFFF): a body that is not UTF-8 goes on to
 * the next protocol rather than being read into wrong characters here. */
#include "MIMEProtocolBasic.h"

#include <cstring>

#include "mimekit/DwCoders.h"
#include "mimekit/DwMime.h"

namespace mimecharset {

CMIMEProtocolDefault::~CMIMEProtocolDefault() = default;

unsigned CMIMEProtocolDefault::Size()
{
    return static_cast<unsigned>(m_decoded.size());
}

bool CMIMEProtocolDefault::CanDecodeUnicode()
{
    return false;
}

bool CMIMEProtocolDefault::CanDecodeASCII()
{
    return TestASCII();
}

const wchar_t *CMIMEProtocolDefault::DecodeBodyUnicode()
{
    return nullptr;
}

/* DecodeBodyASCII - the transfer-decoded body; Size() bytes. */
const char *CMIMEProtocolDefault::DecodeBodyASCII()
{
    m_decoded = DecodeDefault(GetBody().AsString());
    return m_decoded.c_str();
}

/* Clear - forget the text, then the part. */
void CMIMEProtocolDefault::Clear()
{
    m_decoded.clear();
    CMIMEProtocol::Clear();
}

/* DecodeDefault - the part's transfer encoding undone. */
DwString CMIMEProtocolDefault::DecodeDefault(const DwString &text)
{
    return DecodeContentEncoding(text, TransferEncoding());
}

/* TestASCII - untyped or text, and not labelled as a UTF. */
bool CMIMEProtocolDefault::TestASCII()
{
    if (m_pEntity == nullptr)
        return false;
    if (m_pEntity->Headers().HasContentType() &&
        m_pEntity->Headers().ContentType().Type() != mimekit::DwMime::kTypeText)
        return false;
    DwString name = GetCharSetName();
    return name != "utf-16" && name != "utf-8" && name != "utf-7" && name != "utf-2";
}

/* TestASCII - labelled us-ascii or iso-8859-1, or untyped. */
bool CMIMEProtocolUS_ASCII::TestASCII()
{
    if (m_pEntity == nullptr)
        return false;
    DwString name = GetCharSetName();
    return name == "us-ascii" || name == "iso-8859-1" || name == UNSPECIFIED_CHARACTER_SET;
}

const char CMIMEProtocolUTF7::ModifiedBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

CMIMEProtocolUTF7::~CMIMEProtocolUTF7()
{
    Clear();
}

unsigned CMIMEProtocolUTF7::Size()
{
    return static_cast<unsigned>(m_decoded.size());
}

bool CMIMEProtocolUTF7::CanDecodeUnicode()
{
    return TestUTF7();
}

bool CMIMEProtocolUTF7::CanDecodeASCII()
{
    return false;
}

/* DecodeBodyUnicode - decoded once per binding. */
const wchar_t *CMIMEProtocolUTF7::DecodeBodyUnicode()
{
    if (!m_haveDecoded) {
        DwString body = TransferDecodedBody();
        m_decoded = ConvertFromUTF7(body.str());
        m_haveDecoded = true;
    }
    return m_decoded.c_str();
}

const char *CMIMEProtocolUTF7::DecodeBodyASCII()
{
    throw CBadMIMEConversionException();
}

/* Clear - forget the text, then the part. */
void CMIMEProtocolUTF7::Clear()
{
    m_decoded.clear();
    m_haveDecoded = false;
    CMIMEProtocol::Clear();
}

bool CMIMEProtocolUTF7::TestUTF7()
{
    return m_pEntity != nullptr && GetCharSetName() == "utf-7";
}

/* EndOfSection - membership of c in set (a NUL byte is in no set). */
bool CMIMEProtocolUTF7::EndOfSection(char c, const char *set, bool outside)
{
    bool in = c != '\0' && std::strchr(set, c) != nullptr;
    return outside ? !in : in;
}

/* ConvertFromUTF7 - direct runs and "+...-" base64 runs of UTF-16 units.
 * Zero units are dropped; a surrogate pair becomes one character and a lone
 * surrogate U+FFFD, since neither half is a character by itself. */
std::wstring CMIMEProtocolUTF7::ConvertFromUTF7(const std::string &text)
{
    const size_t n = text.size();
    std::wstring out;
    out.reserve(n);
    size_t p = 0;
    while (p < n) {
        while (p < n && !EndOfSection(text[p], "+", false)) {
            unsigned char b = static_cast<unsigned char>(text[p]);
            if (b & 0x80)
                throw CBadMIMEConversionException();
            out.push_back(static_cast<wchar_t>(b));
            ++p;
        }
        if (p >= n)
            break;
        ++p;  // the "+"
        if (p < n && text[p] == '-') {
            out.push_back(L'+');
            ++p;
            continue;
        }
        size_t start = p;
        while (p < n && !EndOfSection(text[p], ModifiedBase64, true))
            ++p;
        std::string run = text.substr(start, p - start);
        if (p < n && text[p] == '-')
            ++p;
        if (run.empty())
            continue;
        while (run.size() % 4 != 0)
            run.push_back('=');
        DwString bytes;
        if (mimekit::DwDecodeBase64(DwString(run.data(), run.size()), bytes) != 0 || bytes.size() % 2 != 0)
            throw CBadMIMEConversionException();
        uint32_t high = 0;  // a pending high surrogate
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            uint32_t unit =
                (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
            if (high != 0) {
                if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    out.push_back(static_cast<wchar_t>(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00)));
                    high = 0;
                    continue;
                }
                out.push_back(L'\uFFFD');
                high = 0;
            }
            if (unit == 0)
                continue;
            if (unit >= 0xD800 && unit <= 0xDBFF)
                high = unit;
            else if (unit >= 0xDC00 && unit <= 0xDFFF)
                out.push_back(L'\uFFFD');
            else
                out.push_back(static_cast<wchar_t>(unit));
        }
        if (high != 0)
            out.push_back(L'\uFFFD');
    }
    return out;
}

CMIMEProtocolUTF8::~CMIMEProtocolUTF8()
{
    Clear();
}

unsigned CMIMEProtocolUTF8::Size()
{
    return static_cast<unsigned>(m_decoded.size());
}

bool CMIMEProtocolUTF8::CanDecodeUnicode()
{
    return TestUTF8();
}

bool CMIMEProtocolUTF8::CanDecodeASCII()
{
    return false;
}

/* DecodeBodyUnicode - decoded once per binding; malformed text throws. */
const wchar_t *CMIMEProtocolUTF8::DecodeBodyUnicode()
{
    if (!m_haveDecoded) {
        DwString body = TransferDecodedBody();
        std::wstring decoded;
        if (!DecodeUTF8(body.data(), body.size(), decoded))
            throw CBadMIMEConversionException();
        m_decoded.swap(decoded);
        m_haveDecoded = true;
    }
    return m_decoded.c_str();
}

const char *CMIMEProtocolUTF8::DecodeBodyASCII()
{
    throw CBadMIMEConversionException();
}

/* Clear - forget the text, then the part. */
void CMIMEProtocolUTF8::Clear()
{
    m_decoded.clear();
    m_haveDecoded = false;
    CMIMEProtocol::Clear();
}

/* TestUTF8 - labelled utf-8, utf-2 or unicode-1-1. */
bool CMIMEProtocolUTF8::TestUTF8()
{
    if (m_pEntity == nullptr)
        return false;
    DwString name = GetCharSetName();
    return !name.empty() && (name == "utf-8" || name == "utf-2" || name == "unicode-1-1");
}

/* DecodeUTF8 - well-formed UTF-8 only (the Unicode table of well-formed
 * byte sequences). */
bool CMIMEProtocolUTF8::DecodeUTF8(const char *text, size_t n, std::wstring &out)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    out.clear();
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(static_cast<wchar_t>(b));
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
            if (b == 0xE0)
                lo = 0xA0;
            else if (b == 0xED)
                hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
            if (b == 0xF0)
                lo = 0x90;
            else if (b == 0xF4)
                hi = 0x8F;
        } else {
            return false;
        }
        if (n - i < len)
            return false;
        if (s[i + 1] < lo || s[i + 1] > hi)
            return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += len;
    }
    return true;
}

}  // namespace mimecharset
