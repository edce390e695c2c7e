/* MIMEHeaderDecoder - RFC 2047 words, raw JIS, raw UTF-7 and raw 8-bit
 * header values.
 *
 * Unencoded text is widened byte by byte (Latin-1), so a value that cannot
 * be decoded still reaches the rules with every byte it had. */
#include "MIMEHeaderDecoder.h"

#include <cstring>

#include "MIMEProtocolBasic.h"
#include "MIMEProtocolICU.h"
#include "MIMEProtocolJapanese.h"
#include "mimekit/DwMime.h"

namespace mimecharset {

namespace {
constexpr size_t npos = std::string_view::npos;

/* Widen - Latin-1 bytes appended as wide characters. */
void Widen(std::string_view bytes, std::wstring &out)
{
    for (char c : bytes)
        out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
}

/* IsBlank - RFC 2047's linear white space between words. */
bool IsBlank(std::string_view s)
{
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return false;
    return true;
}
}  // namespace

const char *const CEmbeddedTextIdentifier::JIS_START[] = {"\x1b(B", "\x1b(J", "\x1b$@", "\x1b$B"};

CEmbeddedTextIdentifier::CEmbeddedTextIdentifier(const char *text)
    : m_text(text != nullptr ? std::string_view(text) : std::string_view())
{}

CEmbeddedTextIdentifier::CEmbeddedTextIdentifier(const char *text, size_t length)
    : m_text(text != nullptr ? std::string_view(text, length) : std::string_view())
{}

CEmbeddedTextIdentifier::~CEmbeddedTextIdentifier() = default;

bool CEmbeddedTextIdentifier::ContainsUnicodeBigFile()
{
    return m_bigEndian = m_text.size() >= 2 && m_text.substr(0, 2) == "\xFE\xFF";
}

bool CEmbeddedTextIdentifier::ContainsUnicodeLittleFile()
{
    return m_littleEndian = m_text.size() >= 2 && m_text.substr(0, 2) == "\xFF\xFE";
}

bool CEmbeddedTextIdentifier::ContainsUTF8File()
{
    return m_utf8 = m_text.size() >= 3 && m_text.substr(0, 3) == "\xEF\xBB\xBF";
}

/* ContainsJis - the designations searched from the first ESC on. */
bool CEmbeddedTextIdentifier::ContainsJis()
{
    size_t esc = m_text.find('\x1b');
    if (esc == npos)
        return m_containsJis;
    m_containsJis = false;
    for (int i = 0; i < JIS_TOKEN_COUNT && !m_containsJis; ++i)
        m_containsJis = m_text.find(JIS_START[i], esc) != npos;
    return m_containsJis;
}

bool CEmbeddedTextIdentifier::ContainsUTF7()
{
    size_t p = FindFirstUTF7(m_text, 0, npos);
    if (p != npos) {
        m_containsUTF7 = true;
        m_firstUTF7 = p;
    }
    return m_containsUTF7;
}

bool CEmbeddedTextIdentifier::TestUTF7Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

/* FindFirstUTF7 - a "+" whose following characters up to the bounding "-"
 * all belong to the UTF-7 alphabet. */
size_t CEmbeddedTextIdentifier::FindFirstUTF7(std::string_view text, size_t from, size_t end)
{
    for (;;) {
        size_t p = text.find('+', from);
        if (p == npos)
            return npos;
        if (end == npos || end < p) {
            end = text.find('-', p + 1);
            if (end == npos)
                return npos;
        }
        size_t q = p + 1;
        while (q < end && TestUTF7Char(text[q]))
            ++q;
        if (q >= end || text[q] == '-')
            return p;
        from = q;
    }
}

const char CMIMEProtocolHeaderDecoder::TOKEN_START[] = "=?";
bool CMIMEProtocolHeaderDecoder::g_RawUTF7Enabled = true;
bool CMIMEProtocolHeaderDecoder::g_RawJISEnabled = true;
bool CMIMEProtocolHeaderDecoder::g_Raw8BitEnabled = true;

CMIMEProtocolHeaderDecoder::CMIMEProtocolHeaderDecoder(const char *text, const char *defaultCharset)
    : CEmbeddedTextIdentifier(text), m_defaultCharset(defaultCharset != nullptr ? defaultCharset : "")
{
    CMIMEProtocolHeaderDecoder::EvaluateDataType();
}

CMIMEProtocolHeaderDecoder::~CMIMEProtocolHeaderDecoder() = default;

/* EvaluateDataType - at most one class, in order of precedence. */
void CMIMEProtocolHeaderDecoder::EvaluateDataType()
{
    const size_t n = m_text.size();
    m_encodedWords = n > 9 && m_text.find(TOKEN_START) != npos;
    if (g_RawJISEnabled && !m_encodedWords && n > 7)
        ContainsJis();
    if (g_RawUTF7Enabled && !m_encodedWords && !m_containsJis && n > 2)
        ContainsUTF7();
    if (g_Raw8BitEnabled && !m_defaultCharset.empty() && !m_encodedWords && !m_containsJis &&
        !m_containsUTF7 && n > 1)
        m_8bit = Contains8Bit();
}

bool CMIMEProtocolHeaderDecoder::IsUnicodeHeader()
{
    return m_encodedWords || m_containsJis || m_containsUTF7 || m_8bit;
}

bool CMIMEProtocolHeaderDecoder::IsSimpleHeader()
{
    return !IsUnicodeHeader();
}

bool CMIMEProtocolHeaderDecoder::Contains8Bit()
{
    for (char c : m_text)
        if (static_cast<unsigned char>(c) & 0x80)
            return true;
    return false;
}

/* DecodeHeaderString - by the class found at construction. */
const wchar_t *CMIMEProtocolHeaderDecoder::DecodeHeaderString()
{
    if (m_encodedWords)
        DecodeBySections();
    else if (m_containsJis)
        DecodeJis();
    else if (m_containsUTF7)
        DecodeUTF7();
    else if (m_8bit)
        DecodeCharSet();
    else
        m_result.SetAnsiValue(std::string(m_text).c_str());
    return m_result.GetWideValue();
}

/* DecodeJis - the whole value as JIS; kept narrow when that fails. */
void CMIMEProtocolHeaderDecoder::DecodeJis()
{
    std::wstring wide;
    if (CreateJISToWide(m_text.data(), m_text.size(), wide))
        m_result.SetWideValue(wide.c_str(), static_cast<unsigned>(wide.size()));
    else
        m_result.SetAnsiValue(std::string(m_text).c_str());
}

/* DecodeUTF7 - each run converted; a run that fails is kept as written. */
void CMIMEProtocolHeaderDecoder::DecodeUTF7()
{
    std::wstring out;
    size_t pos = 0;
    size_t run = m_firstUTF7;
    while (run != npos) {
        Widen(m_text.substr(pos, run - pos), out);
        size_t dash = m_text.find('-', run + 1);
        size_t end = dash == npos ? m_text.size() : dash + 1;
        std::string_view piece = m_text.substr(run, end - run);
        try {
            out += CMIMEProtocolUTF7::ConvertFromUTF7(std::string(piece));
        } catch (const CBadMIMEConversionException &) {
            Widen(piece, out);
        }
        pos = end;
        run = pos < m_text.size() ? FindFirstUTF7(m_text, pos, npos) : npos;
    }
    Widen(m_text.substr(pos), out);
    m_result.SetWideValue(out.c_str(), static_cast<unsigned>(out.size()));
}

/* DecodeCharSet - raw 8-bit bytes in the default charset, through ICU. */
void CMIMEProtocolHeaderDecoder::DecodeCharSet()
{
    std::string text(m_text);
    if (m_defaultCharset.empty() || !CMIMEProtocolIBMICU::CheckICUInstalledOK() ||
        !CMIMEProtocolIBMICU::DecodeCharset(text.c_str(), m_defaultCharset.c_str(), &m_result))
        m_result.SetAnsiValue(text.c_str());
}

/* DecodeWord - narrow results are widened, wide ones taken whole; a part no
 * protocol claims gets its transfer encoding undone alone. */
void CMIMEProtocolHeaderDecoder::DecodeWord(CEncodedHeaderTriplet &word, std::wstring &out)
{
    mimekit::DwBodyPart &part = word.GetAsMessagePart();
    m_decoder.SetMessage(part);
    if (m_decoder.CanDecodeASCII()) {
        const char *text = m_decoder.DecodeBodyASCII();
        Widen(std::string_view(text, m_decoder.Size()), out);
    } else if (m_decoder.CanDecodeUnicode()) {
        const wchar_t *text = m_decoder.DecodeBodyUnicode();
        out.append(text, m_decoder.Size());
    } else {
        CMIMEProtocolDefault plain;
        plain.SetMessage(part);
        const char *text = plain.DecodeBodyASCII();
        Widen(std::string_view(text, plain.Size()), out);
    }
    m_decoder.Clear();
}

/* DecodeBySections - words decoded, text between them kept, except white
 * space that only separates two words. */
void CMIMEProtocolHeaderDecoder::DecodeBySections()
{
    std::wstring out;
    size_t cursor = 0;
    bool afterWord = false;
    for (;;) {
        size_t start = m_text.find(TOKEN_START, cursor);
        if (start == npos)
            break;
        std::string_view gap = m_text.substr(cursor, start - cursor);
        CEncodedHeaderTriplet word(m_text, start);
        size_t after = word.SeparateSections();
        if (after == npos) {
            Widen(m_text.substr(cursor), out);
            cursor = m_text.size();
            break;
        }
        if (!(afterWord && IsBlank(gap)))
            Widen(gap, out);
        DecodeWord(word, out);
        afterWord = true;
        cursor = after;
    }
    if (cursor < m_text.size())
        Widen(m_text.substr(cursor), out);
    m_result.SetWideValue(out.c_str(), static_cast<unsigned>(out.size()));
}

CEncodedHeaderTriplet::CEncodedHeaderTriplet(std::string_view text, size_t start)
    : m_text(text), m_start(start)
{}

CEncodedHeaderTriplet::~CEncodedHeaderTriplet() = default;

/* SeparateSections - charset, encoding letter, then the encoded text. */
size_t CEncodedHeaderTriplet::SeparateSections()
{
    size_t p = ExtractCharSet(m_start);
    if (p != npos)
        p = ExtractEncoding(p);
    if (p != npos)
        p = ExtractRawValue(p);
    return p;
}

/* ExtractCharSet - the text after "=?" up to the next "?" (its position). */
size_t CEncodedHeaderTriplet::ExtractCharSet(size_t p)
{
    size_t open = m_text.find(CMIMEProtocolHeaderDecoder::TOKEN_START, p);
    size_t from = open == npos ? p : open + 2;
    size_t q = m_text.find('?', from);
    if (q == npos)
        return npos;
    m_charset = std::string(m_text.substr(from, q - from));
    return q;
}

/* ExtractEncoding - "?X?": the letter, and the position of the second "?". */
size_t CEncodedHeaderTriplet::ExtractEncoding(size_t p)
{
    if (m_text.size() - p <= 2 || m_text[p] != '?' || m_text[p + 2] != '?')
        return npos;
    char c = m_text[p + 1];
    m_encoding = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
    return p + 2;
}

/* ExtractRawValue - the text up to "?=" (an unclosed word takes the rest,
 * less its last character); short Q text has "_" made a space. */
size_t CEncodedHeaderTriplet::ExtractRawValue(size_t p)
{
    if (p >= m_text.size() || m_text[p] != '?')
        return npos;
    size_t close = m_text.find("?=", p + 1);
    size_t after;
    if (close == npos) {
        size_t rest = m_text.size() - (p + 1);
        m_raw = std::string(m_text.substr(p + 1, rest == 0 ? 0 : rest - 1));
        after = m_text.size();
    } else {
        m_raw = std::string(m_text.substr(p + 1, close - (p + 1)));
        after = close + 2;
    }
    if (m_encoding == 'Q' && m_raw.size() < 76) {
        std::string spaced;
        spaced.reserve(m_raw.size() + 8);
        for (char c : m_raw) {
            if (c == '_')
                spaced += "=20";
            else
                spaced += c;
        }
        m_raw.swap(spaced);
    }
    return after;
}

/* GetAsMessagePart - a text/plain part with the word's charset. */
mimekit::DwBodyPart &CEncodedHeaderTriplet::GetAsMessagePart()
{
    m_part = mimekit::DwBodyPart();
    mimekit::DwBodyPart &part = m_part;
    mimekit::DwHeaders &headers = part.Headers();
    mimekit::DwMediaType &type = headers.ContentType();
    type.SetName("<EncodedHeaderTriplet>");
    headers.ContentDisposition().SetDispositionType(mimekit::DwMime::kDispTypeInline);
    headers.ContentDisposition().SetFilename("<EncodedHeaderTriplet>");
    type.DeleteParameterList();
    type.SetType(mimekit::DwMime::kTypeText);
    type.SetSubtype(mimekit::DwMime::kSubtypePlain);
    try {
        type.SetParamValue("charset", DwString(m_charset.data(), m_charset.size()));
    } catch (...) {
        // A charset the kit cannot hold: the part goes without one.
    }
    int cte = m_encoding == 'Q'   ? mimekit::DwMime::kCteQuotedPrintable
              : m_encoding == 'B' ? mimekit::DwMime::kCteBase64
                                  : mimekit::DwMime::kCteUnknown;
    headers.ContentTransferEncoding().FromEnum(cte);
    part.Assemble();
    part.Body().FromString(DwString(m_raw.data(), m_raw.size()));
    part.Body().Parse();
    return m_part;
}

}  // namespace mimecharset
