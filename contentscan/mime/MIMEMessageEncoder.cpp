/* CMIMEMessageEncoder - new content for one part of a parsed message. */
#include "MIMEMessageEncoder.h"

#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <strings.h>

#include "HeaderString.h"
#include "mimekit/DwCoders.h"
#include "mimekit/DwFieldBody.h"
#include "mimekit/DwMime.h"

namespace mimeplugin {

using namespace mimekit;

namespace {

// These numbers are compared against the kit's AsEnum and Type() results; EncodeContentEncoding
// copies data unchanged for every value except kCteQP and kCteBase64.
constexpr int kCte7bit = 2, kCteQP = 5, kCteBase64 = 6;
// SetBody treats kTypeApplication through kTypeVideo as one inclusive range, so it relies on these
// values staying in this order.
constexpr int kTypeText = 2, kTypeApplication = 5, kTypeVideo = 8;

/* SetFieldValue - a field's value from text, parsed again. */
void SetFieldValue(DwHeaders &headers, const DwString &name, const DwString &value)
{
    DwFieldBody &body = headers.FieldBody(name);
    // Parse follows FromString so that the field's parsed form agrees with the new text.
    body.FromString(value);
    body.Parse();
}

/* Latin1 - the Latin-1 narrowing; characters above U+00FF become "?". */
std::string Latin1(const wchar_t *text, size_t n)
{
    // Each wide character becomes exactly one byte, so the output positions match the input; for
    // example, U+00E9 U+20AC gives "\xE9?".
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned long>(text[i]) > 0xFF ? '?' : static_cast<char>(text[i]);
    return out;
}

/* MarkerName - the marker field's name, Latin-1, empty for none. */
std::string MarkerName(const wchar_t *marker)
{
    // A null marker yields an empty name, which makes Mark skip the field.
    return marker == nullptr ? std::string() : Latin1(marker, std::wcslen(marker));
}

}  // namespace

void CMIMEMessageEncoder::SetMessage(DwEntity &entity)
{
    Clear();
    // The entity is only pointed to, not owned; every later setter writes into it, so it must
    // outlive the encoder's use of it.
    m_pEntity = &entity;
}

int CMIMEMessageEncoder::DeclaredEncoding()
{
    DwHeaders &headers = m_pEntity->Headers();
    // A part without a Content-Transfer-Encoding field counts as 7bit.
    return headers.HasContentTransferEncoding() ? headers.ContentTransferEncoding().AsEnum() : kCte7bit;
}

void CMIMEMessageEncoder::SetEncoding(const char *token)
{
    SetFieldValue(m_pEntity->Headers(), "Content-Transfer-Encoding", token);
}

void CMIMEMessageEncoder::WriteBody(const DwString &text)
{
    m_pEntity->Body().FromString(text);
    m_pEntity->Body().Parse();
}

void CMIMEMessageEncoder::Mark(const wchar_t *marker, const char *value)
{
    std::string name = MarkerName(marker);
    if (!name.empty())
        SetFieldValue(m_pEntity->Headers(), DwString(name), value);
    // Headers are assembled even when no marker field is set, so earlier header changes are
    // serialised.
    m_pEntity->Headers().Assemble();
}

/* SetBody - quoted-printable suits only text: a binary part declared so is
 * written as base64 and marked "2". */
void CMIMEMessageEncoder::SetBody(const DwString &data, const wchar_t *marker)
{
    if (m_pEntity == nullptr)
        return;
    int encoding = DeclaredEncoding();
    const char *value = "1";
    DwHeaders &headers = m_pEntity->Headers();
    int type = headers.HasContentType() ? headers.ContentType().Type() : kTypeText;
    // For example, a quoted-printable part whose type falls in the range is rewritten as base64
    // and marked "2", while a quoted-printable text part keeps its encoding and is marked "1".
    if (encoding == kCteQP && type >= kTypeApplication && type <= kTypeVideo) {
        encoding = kCteBase64;
        SetEncoding("base64");
        value = "2";
    }
    // The possibly changed encoding is used here, so the header and the body agree.
    WriteBody(EncodeContentEncoding(data, encoding));
    Mark(marker, value);
}

/* MakePlainText - the charset, when kept, still describes the bytes. */
void CMIMEMessageEncoder::MakePlainText(bool keepCharset, bool create)
{
    DwHeaders &headers = m_pEntity->Headers();
    // Without a Content-Type field nothing changes, unless create asks for one to be made.
    if (!headers.HasContentType() && !create)
        return;
    DwMediaType &type = headers.ContentType();
    DwString charset;
    // The scan runs from the last parameter backwards, so when charset appears twice the last one
    // wins; the match ignores case and needs exactly seven characters.
    if (keepCharset)
        for (int i = type.NumParameters() - 1; i >= 0; --i)
            if (type.ParameterAt(i).Attribute().view().size() == 7 &&
                strncasecmp(type.ParameterAt(i).Attribute().c_str(), "charset", 7) == 0) {
                charset = type.ParameterAt(i).Value();
                break;
            }
    // For example, text/html; charset=UTF-8; format=flowed becomes text/html; charset=UTF-8 when
    // keepCharset is set, and plain text/html when it is not.
    type.DeleteParameterList();
    // A text type keeps its subtype; any other type becomes text with subtype 2.
    if (type.Type() != kTypeText) {
        type.SetType(kTypeText);
        type.SetSubtype(2);
    }
    if (!charset.empty())
        type.SetParamValue("charset", charset);
}

void CMIMEMessageEncoder::SetBodyText(const char *text, const wchar_t *marker)
{
    // Null text counts as empty.
    SetBodyText(text, text == nullptr ? 0 : std::strlen(text), marker);
}

void CMIMEMessageEncoder::SetBodyText(const char *text, size_t n, const wchar_t *marker)
{
    if (m_pEntity == nullptr)
        return;
    DwString data(text != nullptr ? text : "", text != nullptr ? n : 0);
    int encoding = DeclaredEncoding();
    bool eightBit = false;
    for (size_t i = 0; i < data.length() && !eightBit; ++i)
        eightBit = static_cast<unsigned char>(data[i]) >= 0x80;
    // A 7bit part given 8-bit bytes is relabelled 8bit; the value 3 makes EncodeContentEncoding
    // copy the bytes unchanged. A declared quoted-printable or base64 encoding is kept.
    if (encoding == kCte7bit && eightBit) {
        encoding = 3;
        SetEncoding("8bit");
    }
    MakePlainText(true, false);
    // Narrow text of an ASCII part is Latin-1 once it has 8-bit bytes.
    DwHeaders &headers = m_pEntity->Headers();
    // For example, "Caf\xE9" under a missing or us-ascii charset is labelled iso-8859-1, while a
    // charset such as windows-1252 is left alone.
    if (eightBit && headers.HasContentType()) {
        std::string charset = headers.ContentType().ParamValue("charset").str();
        if (charset.empty() || strcasecmp(charset.c_str(), "us-ascii") == 0)
            headers.ContentType().SetParamValue("charset", "iso-8859-1");
    }
    m_pEntity->Headers().Assemble();
    WriteBody(EncodeContentEncoding(data, encoding));
    Mark(marker, "1");
}

void CMIMEMessageEncoder::SetBodyText(const wchar_t *text, const wchar_t *marker)
{
    SetBodyText(text, text == nullptr ? 0 : std::wcslen(text), marker);
}

/* SetBodyText - wide text: a uuencoded text in a part without a type stays
 * narrow; otherwise 7bit ASCII or UTF-8 quoted-printable, labelled. */
void CMIMEMessageEncoder::SetBodyText(const wchar_t *text, size_t n, const wchar_t *marker)
{
    if (m_pEntity == nullptr)
        return;
    if (text == nullptr)
        n = 0;
    std::string narrow = Latin1(text, n);
    DwHeaders &headers = m_pEntity->Headers();
    // Only a part without a Content-Type is checked: "begin " followed later by "\nend" sends the
    // narrowed text through the narrow overload, which follows the declared encoding.
    if (!headers.HasContentType()) {
        size_t begin = narrow.find("begin ");
        if (begin != std::string::npos && narrow.find("\nend", begin) != std::string::npos) {
            SetBodyText(narrow.data(), narrow.size(), marker);
            return;
        }
    }
    // Pure ASCII only reshapes an existing Content-Type; any other text may create one so that it
    // can carry charset=utf-8.
    bool ascii = Is7BitOnly(text, n);
    try {
        // keepCharset is false because the body is re-encoded, so an old charset would no longer
        // describe it.
        MakePlainText(false, !ascii);
        if (!ascii)
            headers.ContentType().SetParamValue("charset", "utf-8");
    } catch (...) {
        // The body is still written; the label is what it can be.
    }
    if (ascii) {
        SetEncoding("7bit");
        // For ASCII text the Latin-1 narrowing equals the text, so it is written as it is.
        WriteBody(DwString(narrow.data(), narrow.size()));
    } else {
        SetEncoding("quoted-printable");
        // EncodeUTF8's line breaks come before quoted-printable encoding.
        WriteBody(EncodeContentEncoding(EncodeUTF8(text, n), kCteQP));
    }
    Mark(marker, "1");
}

void CMIMEMessageEncoder::SetContentDescription(const wchar_t *text)
{
    if (m_pEntity == nullptr)
        return;
    CHeaderString value(text != nullptr ? text : L"");
    SetFieldValue(m_pEntity->Headers(), "Content-Description", value.GetAnsiValue());
}

bool CMIMEMessageEncoder::SetDispositionInline(bool isInline)
{
    if (m_pEntity == nullptr)
        return false;
    // Returns false only when no entity is set.
    m_pEntity->Headers().ContentDisposition().SetDispositionType(isInline ? 2 : 3);
    return true;
}

void CMIMEMessageEncoder::SetName(const wchar_t *name)
{
    if (m_pEntity == nullptr)
        return;
    CHeaderString value(name != nullptr ? name : L"");
    // The same narrowed name goes to both the Content-Type name and the Content-Disposition
    // filename.
    DwString narrow(value.GetAnsiValue());
    m_pEntity->Headers().ContentType().SetName(narrow);
    m_pEntity->Headers().ContentDisposition().SetFilename(narrow);
}

bool CMIMEMessageEncoder::Is7BitOnly(const wchar_t *text)
{
    return Is7BitOnly(text, text == nullptr ? 0 : std::wcslen(text));
}

bool CMIMEMessageEncoder::Is7BitOnly(const wchar_t *text, size_t n)
{
    // Null text with n of zero, or empty text, counts as 7-bit.
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned long>(text[i]) > 0x7F)
            return false;
    return true;
}

DwString CMIMEMessageEncoder::EncodeUTF8(const wchar_t *text)
{
    return EncodeUTF8(text, text == nullptr ? 0 : std::wcslen(text));
}

/* EncodeUTF8 - standard UTF-8 (characters above U+FFFF in four bytes, a
 * value that is no character as U+FFFD); a line longer than 72 bytes is
 * broken after its last space, or cut with " \r\n" when it has none. */
DwString CMIMEMessageEncoder::EncodeUTF8(const wchar_t *text, size_t n)
{
    std::string out;
    out.reserve(n + n / 2);
    size_t lineStart = 0, breakAt = 0;
    for (size_t i = 0; i < n; ++i) {
        // The check runs before each character, so a line is broken only once it already exceeds
        // 72 bytes; breakAt is the byte just after the line's last space. For example, 80 letters
        // with no space get " \r\n" after the 73rd byte.
        if (out.size() - lineStart > 72) {
            if (breakAt > lineStart) {
                out.insert(breakAt, "\r\n");
                lineStart = breakAt + 2;
            } else {
                out += " \r\n";
                lineStart = out.size();
            }
        }
        unsigned long c = static_cast<unsigned long>(text[i]);
        // For example, 0xD800 becomes U+FFFD and is written as EF BF BD.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        // For example, U+00E9 gives C3 A9, U+20AC gives E2 82 AC and U+1F600 gives F0 9F 98 80.
        if (c <= 0x7F) {
            out.push_back(static_cast<char>(c));
        } else if (c <= 0x7FF) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c <= 0xFFFF) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
        // A newline restarts the 72-byte count and forgets earlier spaces, so a break never
        // reaches back into a previous line.
        if (c == '\n')
            lineStart = breakAt = out.size();
        else if (c == ' ')
            breakAt = out.size();
    }
    return DwString(out.data(), out.size());
}

DwString CMIMEMessageEncoder::EncodeContentEncoding(const DwString &data, int encoding)
{
    DwString out;
    if (encoding == kCteBase64)
        DwEncodeBase64(data, out);
    else if (encoding == kCteQP)
        DwEncodeQuotedPrintable(data, out);
    else
        out = data;
    return out;
}

}  // namespace mimeplugin
