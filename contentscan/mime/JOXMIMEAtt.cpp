/* JOXMIMEAtt - a part of a MIME message: its scans and its rewriting. */
#include "JOXMIMEAtt.h"

#include <cstring>
#include <string>

#include "HeaderString.h"
#include "JOXDwStringStreamTransport.h"
#include "JOXScanContext.h"
#include "MIMEMessageEncoder.h"
#include "MIMEProtocol.h"
#include "MIMEProtocolBasic.h"
#include "MIMEResources.h"
#include "mimekit/DwFieldBody.h"

using joxsdk::IJOXScanObject;
using joxsdk::IJOXScanPolicy;
using joxsdk::IJOXStreamTransport;
using joxsdk::jox_as_component;
using joxsdk::JOXDwStringStreamTransport;
using joxsdk::JOXExtensibleComponent;
using joxsdk::JOXScanContext;
using joxsdk::ScanAction;
using enum joxsdk::ScanAction;

namespace mimeplugin {

using namespace mimekit;
using mimecharset::CBadMIMEConversionException;
using mimecharset::CCompositeMessageDecoder;
using mimecharset::CMIMEProtocolDefault;

namespace {

/* WholeCharacters - the content as wide text when it is whole 32-bit
 * characters; a delegate that wrote narrow bytes into a wide stream leaves
 * a length or values that are no characters, and is taken at its bytes. */
bool WholeCharacters(const DwString &content, std::wstring &wide)
{
    if (content.length() % sizeof(wchar_t) != 0)
        return false;
    wide.assign(content.length() / sizeof(wchar_t), L'\0');
    std::memcpy(wide.data(), content.data(), content.length());
    for (wchar_t c : wide) {
        unsigned long v = static_cast<unsigned long>(c);
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            return false;
    }
    return true;
}

}  // namespace

/* JOXMIMEAtt - a part object on an empty part of its own. */
JOXMIMEAtt::JOXMIMEAtt() : m_pOwnPart(std::make_unique<DwBodyPart>())
{
    m_pEntity = m_pOwnPart.get();
    GenerateChecksum();
}

/* JOXMIMEAtt - a part of the message; an unnamed part gets its checksum.
 * The name is looked at as held, so that a name that cannot be decoded
 * fails the part's scan (where it is caught), not its construction. */
JOXMIMEAtt::JOXMIMEAtt(DwEntity *entity, PartType type) : JOXBaseMIME(entity), m_partType(type)
{
    DwString name;
    if (m_pEntity != nullptr)
        GetAttFilename(m_pEntity->Headers(), name);
    if (name.empty())
        GenerateChecksum();
}

JOXMIMEAtt::~JOXMIMEAtt() = default;

/* QueryInterface - the object, the scan-object view and the base. */
JOXExtensibleComponent *JOXMIMEAtt::QueryInterface(const char *name)
{
    if (name == nullptr)
        return nullptr;
    if (std::strcmp(name, "JOXMIMEAtt") == 0)
        return jox_as_component(this);
    if (std::strcmp(name, "IJOXScanObject") == 0 || std::strcmp(name, "IJOXScanHost") == 0)
        return IJOXScanObject::QueryInterface(name);
    if (std::strcmp(name, "JOXBaseMIME") == 0)
        return JOXBaseMIME::QueryInterface(name);
    return IJOXScanObject::QueryInterface(name);
}

/* Release - count - 1, deleting the object at 0. */
long JOXMIMEAtt::Release()
{
    long count = --m_nRefCount;
    if (count == 0)
        delete this;
    return count;
}

/* GetName - the file name decoded, without a default charset. */
const wchar_t *JOXMIMEAtt::GetName()
{
    m_strName.clear();
    if (m_pEntity != nullptr) {
        DwString name;
        GetAttFilename(m_pEntity->Headers(), name);
        if (!name.empty()) {
            CHeaderString value(name.c_str(), "");
            m_strName = value.WideText();
        }
    }
    return m_strName.c_str();
}

/* GetType - 1 for a text part, else 0. */
int JOXMIMEAtt::GetType()
{
    return m_pEntity != nullptr && IsTextAttachment(*m_pEntity) ? 1 : 0;
}

/* GetSize - the part's bytes as held. */
long JOXMIMEAtt::GetSize()
{
    return m_pEntity != nullptr ? static_cast<long>(m_pEntity->AsString().length()) : 0;
}

/* IsBody - a text part without a file name; decided once. */
bool JOXMIMEAtt::IsBody()
{
    if (m_nBodyClass == 0) {
        DwString name;
        GetAttFilename(m_pEntity->Headers(), name);
        m_nBodyClass = (name.empty() && IsTextAttachment(*m_pEntity)) ? 2 : 1;
    }
    return m_nBodyClass == 2;
}

/* ShouldScanMIMEType - every part, or those whose type text begins with
 * a listed media type. */
bool JOXMIMEAtt::ShouldScanMIMEType(DwHeaders &headers)
{
    if (m_prefs.GetScanAllMIMETypes() || !headers.HasContentType())
        return true;
    DwField *field = headers.FindField("Content-Type");
    std::string text = field != nullptr ? field->FieldBodyStr().str() : std::string();
    const std::string *types = m_prefs.GetMIMETypesToScan();
    for (int i = 0; i < m_prefs.GetnMIMETypesToScan(); ++i)
        if (text.compare(0, types[i].size(), types[i]) == 0)
            return true;
    return false;
}

/* Scan - header block, file name, then the content. */
ScanAction JOXMIMEAtt::Scan(IJOXScanPolicy &policy)
{
    m_bModified = false;
    if (m_pEntity == nullptr)
        return JOX_SCAN_FAILED;
    if (!ShouldScanMIMEType(m_pEntity->Headers()))
        return JOX_SCAN_UNCHANGED;
    try {
        if (m_partType == MULTIPART_MEMBER)
            ScanFullHdr(policy);
        int named;
        {
            JOXScanContext context(policy, "FNAME", Text("FNAMEATTNAME"), -1);
            named = ScanFilename(policy);
        }
        if (named == JOX_SCAN_REPLACE_WARNING && m_bCanModify)
            return ReplaceWithWarning(policy) ? JOX_SCAN_CHANGED : JOX_SCAN_CHANGED_NOWRITE;
        return ScanContent(policy);
    } catch (const CBadMIMEConversionException &) {
        RaiseConversionError(policy);
        return JOX_SCAN_FAILED;
    }
}

/* ScanContent - decode, delegate and apply the outcome.  What the delegate
 * wrote back as wide text is written as text (UTF-8, labelled), never as
 * its raw 32-bit characters. */
ScanAction JOXMIMEAtt::ScanContent(IJOXScanPolicy &policy)
{
    JOXScanContext part(policy, IsBody() ? "BODY" : "ATT", L"", m_nAttachmentIndex);
    JOXDwStringStreamTransport transport(IJOXStreamTransport::RB_NARROW, kPadded);
    const char *kind = "TXTFILE";
    {
        CCompositeMessageDecoder decoder(true);
        decoder.SetMessage(*m_pEntity);
        if (decoder.CanDecodeASCII()) {
            const char *bytes = decoder.DecodeBodyASCII();
            transport.SetString(DwString(bytes, decoder.Size()));
        } else if (decoder.CanDecodeUnicode()) {
            const wchar_t *text = decoder.DecodeBodyUnicode();
            transport.SetWideString(text, decoder.Size());
            transport.SetRecommendedBase(IJOXStreamTransport::RB_WIDE);
        } else {
            kind = "BINFILE";
            CMIMEProtocolDefault raw;
            raw.SetMessage(*m_pEntity);
            DwString bytes = raw.DecodeDefault(m_pEntity->Body().AsString());
            transport.SetString(bytes);
            transport.SetRecommendedBase(IJOXStreamTransport::RB_BINARY);
        }
    }
    std::wstring name = GetName();
    if (name.empty())
        name = Text(IsTextAttachment(*m_pEntity) ? "FNAMEMSGBODY" : "FNAMEUNTITLED");
    JOXScanContext content(policy, kind, name.c_str(), -1);
    transport.SetReadOnly(!m_bCanModify);
    transport.seek(0);
    ScanAction action = policy.DelegateStream(transport, nullptr);
    switch (action) {
    case JOX_SCAN_FAILED:
        return JOX_SCAN_FAILED;
    case JOX_SCAN_CHANGED:
    case JOX_SCAN_CHANGED_WRITE: {
        if (!m_bCanModify)
            return JOX_SCAN_CHANGED_NOWRITE;
        CMIMEMessageEncoder encoder(m_pEntity);
        DwString content = transport.Content();
        std::wstring wide;
        if (transport.GetRecommendedBase() == IJOXStreamTransport::RB_WIDE &&
            WholeCharacters(content, wide)) {
            encoder.SetBodyText(wide.data(), wide.size(), Text("XJOXMODIFIED"));
        } else {
            encoder.SetBody(content, Text("XJOXMODIFIED"));
        }
        m_pEntity->Assemble();
        m_bModified = true;
        return JOX_SCAN_CHANGED;
    }
    case JOX_SCAN_CHANGED_NOWRITE:
    case JOX_SCAN_REPLACE_WARNING:
        return ReplaceWithWarning(policy) ? JOX_SCAN_CHANGED : JOX_SCAN_CHANGED_NOWRITE;
    default:
        return JOX_SCAN_UNCHANGED;
    }
}

/* ReplaceWithWarning - the policy's description as the part's text. */
bool JOXMIMEAtt::ReplaceWithWarning(IJOXScanPolicy &policy)
{
    if (!m_bCanModify)
        return false;
    bool body = IsBody();
    wchar_t description[2000] = {0};
    policy.GetInfectionDescription(description, 2000, nullptr);
    description[1999] = L'\0';
    RemoveContentFields();
    CMIMEMessageEncoder encoder(m_pEntity);
    std::wstring warning = description;
    if (!body) {
        encoder.SetName(Text("WARNTXTFILENAME"));
        encoder.SetDispositionInline(false);
        if (!CMIMEMessageEncoder::Is7BitOnly(warning.c_str()))
            warning.insert(warning.begin(), L'\xFEFF');
    }
    encoder.SetContentDescription(Text("REPLDESCTXT"));
    encoder.SetBodyText(warning.c_str(), Text("XJOXMODIFIED"));
    m_pEntity->Assemble();
    m_bModified = true;
    return true;
}

/* RemoveContentFields - empty the Content-* fields for the encoder. */
void JOXMIMEAtt::RemoveContentFields()
{
    DwHeaders &headers = m_pEntity->Headers();
    for (const char *name :
         {"Content-Type", "Content-Description", "Content-Transfer-Encoding", "Content-Disposition"}) {
        if (DwField *field = headers.FindField(name)) {
            field->FieldBody().FromString("");
            field->FieldBody().Parse();
        }
    }
    headers.Assemble();
}

}  // namespace mimeplugin
