/* JOXMIMEMsg - the mail view: sender, recipients, subject, body texts and
 * disclaimers. */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "HeaderString.h"
#include "JOXDwStringStreamTransport.h"
#include "JOXMIMEAtt.h"
#include "JOXMIMEMsg.h"
#include "MIMEMessageEncoder.h"
#include "MIMEProtocol.h"
#include "MIMEProtocolBasic.h"
#include "MIMEResources.h"
#include "mimekit/DwFieldBody.h"

using joxsdk::IJOXScanObject;
using joxsdk::IJOXStreamTransport;
using joxsdk::JOXDwStringStreamTransport;

namespace mimeplugin {

using namespace mimekit;
using mimecharset::CCompositeMessageDecoder;
using mimecharset::CMIMEProtocolDefault;

namespace {

/* CopyOut - at most size - 1 characters and a NUL; nothing for size < 1. */
void CopyOut(const std::wstring &text, wchar_t *buffer, long size)
{
    // Writes nothing when there is no buffer or no room even for the terminator, so callers that
    // pass size 0 get their buffer left untouched.
    if (buffer == nullptr || size < 1)
        return;
    // Truncates so that the NUL always fits. For example, size 5 with the text "abcdefg" copies
    // "abcd" and puts the NUL at index 4.
    size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    std::wmemcpy(buffer, text.data(), n);
    buffer[n] = L'\0';
}

/* Narrow - Latin-1 narrowing ("?" above U+00FF). */
std::string Narrow(const std::wstring &text)
{
    // Each wide character becomes exactly one byte, so the result has the same length. Values up
    // to 0xFF keep their low byte.
    std::string out(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i)
        out[i] = static_cast<unsigned long>(text[i]) > 0xFF ? '?' : static_cast<char>(text[i]);
    return out;
}

std::wstring Widen(const char *bytes, size_t n)
{
    // Each byte is zero-extended, which reads the bytes as Latin-1. This undoes Narrow for any
    // text whose characters are all at or below 0xFF.
    std::wstring out(n, L'\0');
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
    return out;
}

/* The HTML 4 entity names of U+00A0 to U+00FF. */
const char *const ISOlat1Lookup[96] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",
    "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",
    "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12",
    "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil",
    "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde",
    "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",
    "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",
    "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",
    "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
    "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};

}  // namespace

int JOXMIMEMsg::GetSize(long &size)
{
    size = static_cast<long>(Message().AsString().length());
    return 0;
}

int JOXMIMEMsg::GetSender(wchar_t *buffer, int size)
{
    // Answers 4 and leaves the buffer as it was when there is no From field. Otherwise the raw
    // field body is decoded with the message's primary charset.
    DwField *field = Message().Headers().FindField("From");
    if (field == nullptr)
        return 4;
    CHeaderString value(field->FieldBodyStr().c_str(), GetPrimaryCharSet());
    CopyOut(value.WideText(), buffer, size);
    return 0;
}

int JOXMIMEMsg::GetSubject(wchar_t *buffer, long size)
{
    // The buffer is cleared first, so a message without a Subject still answers 0 and yields an
    // empty string. GetSender answers 4 in that case instead.
    if (buffer != nullptr && size >= 1)
        buffer[0] = L'\0';
    DwField *field = Message().Headers().FindField("Subject");
    if (field != nullptr) {
        CHeaderString value(field->FieldBodyStr().c_str(), GetPrimaryCharSet());
        CopyOut(value.WideText(), buffer, size);
    }
    return 0;
}

int JOXMIMEMsg::GetRecipients(wchar_t *buffer, int size)
{
    std::wstring joined;
    // Without a To header nothing is appended, and an empty string is copied out.
    if (Message().Headers().HasTo()) {
        DwAddressList &list = Message().Headers().To();
        for (int i = 0; i < list.NumAddresses(); ++i) {
            std::string text = list.AddressAt(i).AsString().str();
            // Strips the surrounding blanks and line breaks from each address's text. An address
            // made only of whitespace becomes empty.
            size_t first = text.find_first_not_of(" \t\r\n");
            size_t last = text.find_last_not_of(" \t\r\n");
            text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
            CHeaderString value(text.c_str(), GetPrimaryCharSet());
            // The addresses are joined by single spaces, which is the same separator SetRecipients
            // splits on.
            if (!joined.empty())
                joined.push_back(L' ');
            joined += value.WideText();
        }
    }
    CopyOut(joined, buffer, size);
    return 0;
}

void JOXMIMEMsg::SetFieldText(const char *name, const wchar_t *text)
{
    // A null text counts as empty. The wide text is stored in the form CHeaderString gives as its
    // ANSI value.
    CHeaderString value(text != nullptr ? text : L"");
    DwFieldBody &body = Message().Headers().FieldBody(name);
    body.FromString(value.GetAnsiValue());
    // The body is replaced and re-parsed, and then the header block is assembled so that the
    // message text shows the new value. Nothing is written to a stream here; only the modified
    // flag is raised.
    body.Parse();
    Message().Headers().Assemble();
    m_bModified = true;
}

int JOXMIMEMsg::SetSender(wchar_t *text)
{
    SetFieldText("From", text);
    return 0;
}

int JOXMIMEMsg::SetSubject(wchar_t *text)
{
    SetFieldText("Subject", text);
    return 0;
}

/* SetRecipients - every space-separated piece is an address (addr-spec or
 * "name <addr>" written without spaces); empty pieces are skipped.  A piece
 * that is no valid mailbox answers 4 and leaves the To field as it was. */
int JOXMIMEMsg::SetRecipients(wchar_t *text)
{
    std::wstring all = text != nullptr ? text : L"";
    std::vector<std::string> pieces;
    size_t from = 0;
    // Using `<=` lets a string that ends in a space produce a final empty piece, which the
    // `empty()` test drops. For example, "a@x  b@y" yields "a@x", "" and "b@y", and the empty one
    // is skipped.
    while (from <= all.size()) {
        size_t space = all.find(L' ', from);
        std::wstring piece =
            all.substr(from, space == std::wstring::npos ? std::wstring::npos : space - from);
        if (!piece.empty()) {
            CHeaderString value(piece.c_str());
            pieces.emplace_back(value.GetAnsiValue());
        }
        if (space == std::wstring::npos)
            break;
        from = space + 1;
    }
    // Every piece is parsed and checked before the To list is touched. A bad third address
    // therefore returns before any existing recipient is deleted.
    std::vector<std::unique_ptr<DwMailbox>> mailboxes;
    for (const std::string &piece : pieces) {
        auto mailbox = std::make_unique<DwMailbox>(DwString(piece.data(), piece.size()));
        mailbox->Parse();
        // A mailbox that parses but has an empty local part is rejected as well.
        if (!mailbox->IsValid() || mailbox->LocalPart().empty())
            return 4;
        mailboxes.push_back(std::move(mailbox));
    }
    DwAddressList &list = Message().Headers().To();
    // The list is replaced, not merged. An empty or all-space input leaves To with no addresses
    // and still answers 0.
    list.DeleteAll();
    for (auto &mailbox : mailboxes)
        list.AddAddress(std::move(mailbox));
    Message().Headers().Assemble();
    m_bModified = true;
    return 0;
}

/* ---- body texts and disclaimers ---------------------------------------- */

bool JOXMIMEMsg::ConvertToHTML(const std::wstring &in, std::wstring &out)
{
    out.clear();
    bool kept = true;
    // `wcslen` stops at the first embedded NUL, so anything after it is not converted.
    size_t n = std::wcslen(in.c_str());
    for (size_t i = 0; i < n; ++i) {
        unsigned long c = static_cast<unsigned long>(in[i]);
        if (c == '\r') {
            out += L"<BR>";
            // A CR LF pair becomes a single `<BR>`. A lone CR or a lone LF also becomes one.
            if (i + 1 < n && in[i + 1] == L'\n')
                ++i;
        } else if (c == '\n') {
            out += L"<BR>";
        } else if (c == '&') {
            out += L"&amp;";
        } else if (c == '<') {
            out += L"&lt;";
        } else if (c == '>') {
            out += L"&gt;";
        } else if (c == '"') {
            out += L"&quot;";
        } else if (c <= 0x7F) {
            out.push_back(static_cast<wchar_t>(c));
        } else if (c <= 0x9F) {
            // C1 control characters are dropped. The false result reports that something was lost,
            // but the rest of the output is still built.
            kept = false;
        } else if (c <= 0xFF) {
            // Characters from 0xA0 to 0xFF become named entities indexed from 0xA0. For example,
            // 0xA0 gives index 0, which is "&nbsp;".
            std::string name = std::string("&") + ISOlat1Lookup[c - 0xA0] + ";";
            out += std::wstring(name.begin(), name.end());
        } else {
            char ref[32];
            // Anything above 0xFF becomes a decimal character reference. For example, 0x20AC gives
            // "&#8364;".
            std::snprintf(ref, sizeof ref, "&#%lu;", c);
            out += std::wstring(ref, ref + std::strlen(ref));
        }
    }
    return kept;
}

void JOXMIMEMsg::AppendUnicodeToBody(DwEntity &part, const std::wstring &body, const std::wstring &text)
{
    try {
        // The new body is the old body, a blank line, the disclaimer and a closing CR LF.
        std::wstring all = body + L"\r\n\r\n" + text + L"\r\n";
        CMIMEMessageEncoder encoder(&part);
        encoder.SetBodyText(all.data(), all.size(), Text("XJOXMODIFIED"));
    } catch (...) {
        // The part keeps what the encoder wrote; the other parts go on.
    }
}

void JOXMIMEMsg::AppendASCIIToBody(DwEntity &part, const std::string &body, const std::string &text)
{
    // This narrow variant has no catch. An encoder exception propagates to the caller, and
    // AppendToBodyText releases the current child and rethrows it.
    std::string all = body + "\r\n\r\n" + text + "\r\n";
    CMIMEMessageEncoder encoder(&part);
    encoder.SetBodyText(all.data(), all.size(), Text("XJOXMODIFIED"));
}

void JOXMIMEMsg::AppendToPlainText(DwEntity &part, const wchar_t *text)
{
    std::wstring disclaimer = text != nullptr ? text : L"";
    std::wstring markerName = Text("DISCLAIMERHDR");
    std::string marker = Narrow(markerName);
    // Sets the configured marker header to "1" when its name is not empty, then assembles the
    // headers. It is called only just before a body is rewritten, so a part that cannot be decoded
    // stays unmarked.
    auto mark = [&]() {
        if (!marker.empty()) {
            DwFieldBody &body = part.Headers().FieldBody(DwString(marker.data(), marker.size()));
            body.FromString("1");
            body.Parse();
        }
        part.Headers().Assemble();
    };
    // Any character above U+00FF forces the Unicode path even when the body decodes as ASCII,
    // because Narrow would turn those characters into "?".
    bool wide = std::any_of(disclaimer.begin(), disclaimer.end(),
                            [](wchar_t c) { return static_cast<unsigned long>(c) > 0xFF; });
    CCompositeMessageDecoder decoder(true);
    decoder.SetMessage(part);
    // The decoders are tried in order: charset-aware ASCII first, then Unicode, then the raw
    // fallback.
    if (decoder.CanDecodeASCII()) {
        const char *bytes = decoder.DecodeBodyASCII();
        std::string body(bytes, decoder.Size());
        mark();
        if (wide)
            AppendUnicodeToBody(part, Widen(body.data(), body.size()), disclaimer);
        else
            AppendASCIIToBody(part, body, Narrow(disclaimer));
        return;
    }
    if (decoder.CanDecodeUnicode()) {
        const wchar_t *chars = decoder.DecodeBodyUnicode();
        std::wstring body(chars, decoder.Size());
        mark();
        AppendUnicodeToBody(part, body, disclaimer);
        return;
    }
    // The raw default protocol is tried only when the disclaimer is pure 7-bit, so no charset
    // choice is needed. Otherwise the part is left unchanged and unmarked.
    if (CMIMEMessageEncoder::Is7BitOnly(disclaimer.c_str())) {
        CMIMEProtocolDefault raw;
        raw.SetMessage(part);
        if (raw.CanDecodeASCII()) {
            const char *bytes = raw.DecodeBodyASCII();
            std::string body(bytes, raw.Size());
            mark();
            AppendASCIIToBody(part, body, Narrow(disclaimer));
        }
    }
}

void JOXMIMEMsg::AppendToHTMLText(DwEntity &part, const wchar_t *html)
{
    std::string body;
    CCompositeMessageDecoder decoder(true);
    decoder.SetMessage(part);
    if (decoder.CanDecodeASCII()) {
        const char *bytes = decoder.DecodeBodyASCII();
        body.assign(bytes, decoder.Size());
    } else {
        CMIMEProtocolDefault raw;
        raw.SetMessage(part);
        if (!raw.CanDecodeASCII())
            return;
        const char *bytes = raw.DecodeBodyASCII();
        body.assign(bytes, raw.Size());
    }
    // The lowercased copy has the same length as the body, so a position found in it can be used
    // directly to insert into the body.
    std::string lower = body;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The block goes before the last `</body>`, or before the last `</html>` if there is no
    // `</body>`. When neither tag exists, the part is left alone.
    size_t at = lower.rfind("</body>");
    if (at == std::string::npos)
        at = lower.rfind("</html>");
    if (at == std::string::npos)
        return;
    // When called from AppendToBodyText, the HTML comes from ConvertToHTML and holds only ASCII,
    // so Narrow loses nothing here.
    body.insert(at, "\n<DIV><P><HR>\n" + Narrow(html != nullptr ? html : L"") + "\n</P></DIV>\n");
    CMIMEMessageEncoder encoder(&part);
    encoder.SetBodyText(body.data(), body.size(), Text("XJOXMODIFIED"));
}

void JOXMIMEMsg::AddDisclaimerToEntity(DwEntity &part, const wchar_t *text, const wchar_t *html)
{
    // A part without a Content-Type is treated like subtype 2 and goes to the plain-text appender.
    // Subtype 5 goes to the HTML appender, and any other subtype is left untouched.
    int subtype = part.Headers().HasContentType() ? part.Headers().ContentType().Subtype() : 2;
    if (subtype == 2)
        AppendToPlainText(part, text);
    else if (subtype == 5)
        AppendToHTMLText(part, html);
}

/* AppendToBodyText - every body part gets the disclaimer; a message with a
 * TNEF attachment also gains a plain-text attachment holding it. */
int JOXMIMEMsg::AppendToBodyText(const wchar_t *text)
{
    std::wstring disclaimer = text != nullptr ? text : L"";
    std::wstring html;
    // The HTML form is built once for all parts. The flag reporting dropped characters is ignored.
    ConvertToHTML(disclaimer, html);
    bool tnef = false;
    long position = 0;
    // Each child returned by FindFirst or FindNext holds a reference, which is released after use
    // on both the normal path and the exception path.
    for (IJOXScanObject *child = FindFirst(position); child != nullptr; child = FindNext(position)) {
        auto *part = reinterpret_cast<JOXMIMEAtt *>(child->QueryInterface("JOXMIMEAtt"));
        try {
            if (part->IsBody()) {
                AddDisclaimerToEntity(*part->GetEntity(), disclaimer.c_str(), html.c_str());
            } else {
                // Non-body parts are searched for the TNEF type as a case-insensitive substring of
                // the raw Content-Type value.
                DwField *field = part->GetEntity()->Headers().FindField("Content-Type");
                std::string type = field != nullptr ? field->FieldBodyStr().str() : std::string();
                std::transform(type.begin(), type.end(), type.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                if (type.find("application/ms-tnef") != std::string::npos)
                    tnef = true;
            }
        } catch (...) {
            child->Release();
            throw;
        }
        child->Release();
    }
    if (tnef) {
        // The extra part is added after the loop, so the walk never visits it. It gets the
        // disclaimer through the plain-text path, a name from the resources and a non-inline
        // disposition.
        auto extra = std::make_unique<DwBodyPart>();
        AppendToPlainText(*extra, disclaimer.c_str());
        CMIMEMessageEncoder encoder(extra.get());
        encoder.SetName(Text("TNEFPLAINTXTFILENAME"));
        encoder.SetDispositionInline(false);
        extra->Assemble();
        Message().Body().AddBodyPart(std::move(extra));
    }
    // The result of writing the message out is ignored; this method always answers 0.
    MakeModification();
    return 0;
}

/* InternalManipBodyText - the body texts are the sub-parts of a multipart
 * first part, else the one first part, else the message itself. */
int JOXMIMEMsg::InternalManipBodyText(ManipBodyTextParam kind, int *index, IJOXStreamTransport *stream)
{
    DwBody &body = Message().Body();
    DwEntity *single = m_pMessage;
    DwBody *alternatives = nullptr;
    // For example, a message whose first part holds two sub-parts counts 2, with indexes 0 and 1.
    // A first part without sub-parts counts 1. A message with no parts uses the message itself.
    if (body.NumBodyParts() > 0) {
        if (body.BodyPartAt(0).Body().NumBodyParts() > 0)
            alternatives = &body.BodyPartAt(0).Body();
        else
            single = &body.BodyPartAt(0);
    }
    if (kind == BODYTEXT_COUNT) {
        if (index != nullptr)
            *index = alternatives != nullptr ? alternatives->NumBodyParts() : 1;
        return 0;
    }
    // Any kind other than count, get or set answers 6.
    if (kind != BODYTEXT_GET && kind != BODYTEXT_SET)
        return 6;
    DwEntity *entity = single;
    if (alternatives != nullptr) {
        // The index is checked only for the sub-part case. A single body ignores it.
        if (index == nullptr || *index < 0 || *index >= alternatives->NumBodyParts())
            return 6;
        entity = &alternatives->BodyPartAt(*index);
    }
    if (stream == nullptr)
        return 5;
    if (kind == BODYTEXT_GET) {
        // GET copies the whole entity text, including its headers, to the caller's stream.
        JOXDwStringStreamTransport text(entity->AsString(), IJOXStreamTransport::RB_NARROW, kPadded);
        return stream->CopyData(text) ? 0 : 5;
    }
    JOXDwStringStreamTransport copy(IJOXStreamTransport::RB_NARROW, kPadded);
    // SET reads the caller's stream completely before replacing the entity, so a failed read
    // answers 5 and leaves the entity unchanged. It does not call MakeModification.
    if (!copy.CopyData(*stream))
        return 5;
    entity->FromString(copy.Content());
    entity->Parse();
    m_bModified = true;
    return 0;
}

int JOXMIMEMsg::GetNumberofBodyTextTypes()
{
    int count = 0;
    // The count kind always answers 0 and fills `count`, so the ignored result loses nothing.
    InternalManipBodyText(BODYTEXT_COUNT, &count, nullptr);
    return count;
}

int JOXMIMEMsg::GetBodyText(int type, IJOXStreamTransport &out)
{
    // `type` is passed by address only for the shared signature; it is only read.
    return InternalManipBodyText(BODYTEXT_GET, &type, &out);
}

int JOXMIMEMsg::SetBodyText(int type, IJOXStreamTransport &in)
{
    return InternalManipBodyText(BODYTEXT_SET, &type, &in);
}

}  // namespace mimeplugin
