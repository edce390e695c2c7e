/* MIMEProtocolTextFile - the extra-ASCII and text-file protocols.
 *
 * An unlabelled text is read as Shift-JIS only when every byte of it is
 * well-formed Shift-JIS with a character in the table; anything else is a
 * Latin-1 text, not a Japanese one with holes in it. */
#include "MIMEProtocolTextFile.h"

#include "MIMEHeaderDecoder.h"
#include "MIMEProtocolJapanese.h"

namespace mimecharset {

CMIMEProtocolExtraASCII::CMIMEProtocolExtraASCII()
{
    CMIMEProtocolExtraASCII::Clear();
}

CMIMEProtocolExtraASCII::~CMIMEProtocolExtraASCII()
{
    CMIMEProtocolExtraASCII::Clear();
}

/* Size - the wide result's length, or the narrow one's. */
unsigned CMIMEProtocolExtraASCII::Size()
{
    if (!m_text.empty())
        return static_cast<unsigned>(m_text.size());
    if (TestContent()) {
        if (!m_delegate)
            DecodeBodyUnicode();
        return static_cast<unsigned>(m_text.size());
    }
    return CMIMEProtocolDefault::Size();
}

bool CMIMEProtocolExtraASCII::CanDecodeUnicode()
{
    return TestContent();
}

/* CanDecodeASCII - labelled ASCII or Latin-1, or untyped plain text. */
bool CMIMEProtocolExtraASCII::CanDecodeASCII()
{
    if (m_pEntity == nullptr)
        return false;
    DwString name = GetCharSetName();
    if (name == "us-ascii" || name == "iso-8859-1")
        return true;
    if (name == UNSPECIFIED_CHARACTER_SET)
        return !TestContent();
    return false;
}

/* DecodeBodyUnicode - through a UTF-7, JIS or Shift-JIS delegate. */
const wchar_t *CMIMEProtocolExtraASCII::DecodeBodyUnicode()
{
    if (!m_delegate) {
        TestContent();
        if (m_containsUTF7)
            m_delegate = std::make_unique<CMIMEProtocolUTF7>();
        else if (m_containsJIS)
            m_delegate = std::make_unique<CMIMEProtocolJIS>();
        else
            m_delegate = std::make_unique<CMIMEProtocolSJIS>();
    }
    return DecodeThroughDelegate();
}

/* DecodeThroughDelegate - bind the delegate to our part and take its text. */
const wchar_t *CMIMEProtocolExtraASCII::DecodeThroughDelegate()
{
    if (m_pEntity == nullptr)
        throw CBadMIMEConversionException();
    m_delegate->SetMessage(*m_pEntity);
    const wchar_t *text = m_delegate->DecodeBodyUnicode();
    m_text.assign(text, m_delegate->Size());
    return m_text.c_str();
}

/* Clear - flags, text and delegate, then the part. */
void CMIMEProtocolExtraASCII::Clear()
{
    m_containsUTF7 = m_containsJIS = m_tested = false;
    m_text.clear();
    m_delegate.reset();
    CMIMEProtocolDefault::Clear();
}

/* TestContent - only untyped bodies are looked into; a uuencoded file is
 * left alone, as its lines are full of "+" and "-". */
bool CMIMEProtocolExtraASCII::TestContent()
{
    if (!m_tested && m_pEntity != nullptr) {
        m_tested = true;
        if (!m_pEntity->Headers().HasContentType()) {
            const DwString &raw = GetBody().AsString();
            size_t begin = raw.find("begin ");
            bool uuencoded = begin != DwString::npos && raw.find("\nend", begin) != DwString::npos;
            if (!uuencoded) {
                CEmbeddedTextIdentifier id(raw.data(), raw.size());
                m_containsJIS = id.ContainsJis();
                if (!m_containsJIS)
                    m_containsUTF7 = id.ContainsUTF7();
            }
        }
    }
    return m_containsUTF7 || m_containsJIS;
}

CMIMEProtocolTextFile::CMIMEProtocolTextFile()
{
    CMIMEProtocolTextFile::Clear();
}

CMIMEProtocolTextFile::~CMIMEProtocolTextFile()
{
    CMIMEProtocolTextFile::Clear();
}

bool CMIMEProtocolTextFile::IsTextFile()
{
    return m_pEntity != nullptr && GetCharSetName() == TEXT_PLAIN;
}

bool CMIMEProtocolTextFile::CanDecodeUnicode()
{
    return IsTextFile() || CMIMEProtocolExtraASCII::CanDecodeUnicode();
}

bool CMIMEProtocolTextFile::CanDecodeASCII()
{
    return !IsTextFile() && CMIMEProtocolExtraASCII::CanDecodeASCII();
}

/* TestContent - the transfer-decoded body, whatever its Content-Type. */
bool CMIMEProtocolTextFile::TestContent()
{
    if (!m_fileTested && m_pEntity != nullptr) {
        m_fileTested = true;
        DwString body = TransferDecodedBody();
        CEmbeddedTextIdentifier id(body.data(), body.size());
        if (!(m_utf8file = id.ContainsUTF8File()) && !(m_utf16be = id.ContainsUnicodeBigFile()) &&
            !(m_utf16le = id.ContainsUnicodeLittleFile()) && !(m_containsJIS = id.ContainsJis()))
            m_containsUTF7 = id.ContainsUTF7();
    }
    return m_utf8file || m_utf16be || m_utf16le || m_containsJIS || m_containsUTF7;
}

/* DecodeBodyUnicode - by mark, embedded text, strict Shift-JIS; Latin-1
 * when none of them reads the body. */
const wchar_t *CMIMEProtocolTextFile::DecodeBodyUnicode()
{
    try {
        if (!m_delegate) {
            TestContent();
            if (m_utf8file)
                m_delegate = std::make_unique<CMIMEProtocolUTF8>();
        }
        if (m_delegate) {
            DecodeThroughDelegate();
        } else if (m_utf16be || m_utf16le) {
            DecodeAsRawUnicode(m_utf16be);
        } else if (m_containsUTF7 || m_containsJIS) {
            CMIMEProtocolExtraASCII::DecodeBodyUnicode();
        } else {
            DwString body = TransferDecodedBody();
            std::wstring decoded;
            if (!CreateSJISToWide(body.data(), body.size(), decoded, true))
                throw CBadMIMEConversionException();
            m_text.swap(decoded);
        }
    } catch (const CBadMIMEConversionException &) {
        const char *narrow = CMIMEProtocolDefault::DecodeBodyASCII();
        unsigned n = CMIMEProtocolDefault::Size();
        m_text.clear();
        m_text.reserve(n);
        for (unsigned i = 0; i < n; ++i)
            m_text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(narrow[i])));
    }
    return m_text.c_str();
}

/* DecodeAsRawUnicode - whole pairs of bytes; a final odd byte is ignored;
 * surrogate pairs are joined, lone halves become U+FFFD. */
void CMIMEProtocolTextFile::DecodeAsRawUnicode(bool bigEndian)
{
    DwString body = TransferDecodedBody();
    const auto *s = reinterpret_cast<const unsigned char *>(body.data());
    const size_t units = body.size() / 2;
    std::wstring out;
    out.reserve(units);
    auto unit = [&](size_t i) -> uint32_t {
        return bigEndian ? (s[2 * i] << 8) | s[2 * i + 1] : (s[2 * i + 1] << 8) | s[2 * i];
    };
    for (size_t i = 0; i < units; ++i) {
        uint32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            u = 0xFFFD;
        }
        out.push_back(static_cast<wchar_t>(u));
    }
    m_text.swap(out);
}

/* Clear - its own flags, then the base's. */
void CMIMEProtocolTextFile::Clear()
{
    m_utf16be = m_utf16le = m_utf8file = m_fileTested = false;
    CMIMEProtocolExtraASCII::Clear();
}

}  // namespace mimecharset
