/* JOXBaseMIME - the shared base of the MIME objects and the header scans. */
#include "JOXBaseMIME.h"

#include <cstdio>
#include <strings.h>

#include "HeaderString.h"
#include "JOXDwStringStreamTransport.h"
#include "JOXScanContext.h"
#include "MIMEResources.h"
#include "mimekit/DwFieldBody.h"

using joxsdk::IJOXError;
using joxsdk::IJOXScanPolicy;
using joxsdk::IJOXStreamTransport;
using joxsdk::jox_as_component;
using joxsdk::JOXDwStringStreamTransport;
using joxsdk::JOXExtensibleComponent;
using joxsdk::JOXScanContext;

namespace mimeplugin {

using namespace mimekit;

/* QueryInterface - "JOXBaseMIME", then the root. */
JOXExtensibleComponent *JOXBaseMIME::QueryInterface(const char *name)
{
    if (name != nullptr && std::strcmp(name, "JOXBaseMIME") == 0)
        return jox_as_component(this);
    return JOXExtensibleComponent::QueryInterface(name);
}

/* Release - count - 1, deleting the object at 0. */
long JOXBaseMIME::Release()
{
    long count = --m_nRefCount;
    if (count == 0)
        delete this;
    return count;
}

/* GetCharSet - the last charset parameter of a text type, lower case. */
void GetCharSet(DwHeaders &headers, DwString &charset)
{
    charset = DwString();
    if (!headers.HasContentType() || headers.ContentType().Type() != 2)
        return;
    DwMediaType &type = headers.ContentType();
    for (int i = type.NumParameters() - 1; i >= 0; --i) {
        const DwString &attribute = type.ParameterAt(i).Attribute();
        if (attribute.length() == 7 && strncasecmp(attribute.data(), "charset", 7) == 0) {
            std::string value = type.ParameterAt(i).Value().str();
            for (char &c : value)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            charset = DwString(value.data(), value.size());
            return;
        }
    }
}

/* GetAttFilename - the type's name, else the disposition's filename. */
void JOXBaseMIME::GetAttFilename(DwHeaders &headers, DwString &name)
{
    name = DwString();
    if (headers.HasContentType())
        name = headers.ContentType().Name();
    if (name.empty() && headers.HasContentDisposition())
        name = headers.ContentDisposition().Filename();
}

/* IsTextAttachment - no Content-Type, or a text type. */
bool JOXBaseMIME::IsTextAttachment(DwEntity &entity)
{
    DwHeaders &headers = entity.Headers();
    return !headers.HasContentType() || headers.ContentType().Type() == 2;
}

/* GenerateChecksum - a rotation of the low 24 bits over the bytes at even
 * positions (sign-extended), up to the first NUL. */
void JOXBaseMIME::GenerateChecksum()
{
    m_strChecksum.clear();
    if (m_pEntity == nullptr)
        return;
    const DwString &text = m_pEntity->AsString();
    size_t n = std::strlen(text.c_str());
    uint32_t v = 0;
    for (size_t i = 0; i < n; i += 2) {
        v = ((v << 1) & 0xFFFFFFu) | ((v >> 23) & 1u);
        v ^= static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(text[i])));
    }
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "SMTP_MESSAGEPART:CRC(%lx).SMTP_MESSAGEPART:CRC(%lX)",
                  static_cast<unsigned long>(v), static_cast<unsigned long>(v));
    m_strChecksum = buffer;
}

/* RaiseConversionError - error 2 with the current scan context. */
void JOXBaseMIME::RaiseConversionError(IJOXScanPolicy &policy)
{
    IJOXError *error = policy.GetError();
    if (error == nullptr)
        return;
    std::wstring context = policy.GetCurrentScanContext() != nullptr ? policy.GetCurrentScanContext() : L"";
    error->Set(2, Text("MIMEMSG_MODNAME"), Text("ERR_BADMIMECONVERSION"), IJOXError::JOXERR_ERROR);
    error->SetAttribute(Text("ATT_SCANCONTEXT"), context.c_str());
}

/* ScanField - one decoded header text to "DefaultFormatPlugin". */
int JOXBaseMIME::ScanField(IJOXScanPolicy &policy, const char *type, const char *key, const DwString &text,
                           bool always)
{
    JOXDwStringStreamTransport transport(IJOXStreamTransport::RB_NARROW, kPadded);
    JOXScanContext context(policy, type, type != nullptr ? Text(key) : L"", -1);
    if (text.empty() && !always)
        return 0;
    transport.SetRecommendedBase(IJOXStreamTransport::RB_WIDE);
    CHeaderString value(text.c_str(), m_strPrimaryCharset.c_str());
    std::wstring wide = value.WideText();
    transport.SetWideString(wide.data(), wide.size());
    transport.SetReadOnly(!m_bCanModify);
    return policy.DelegateStream(transport, "DefaultFormatPlugin");
}

/* ScanFullHdr - the whole header block, even when empty. */
int JOXBaseMIME::ScanFullHdr(IJOXScanPolicy &policy)
{
    DwString text = m_pEntity != nullptr ? m_pEntity->Headers().AsString() : DwString();
    return ScanField(policy, "HDR", "FNAMEMSGHDR", text, true);
}

/* ScanFilename - the part's file name (its caller pushes the context). */
int JOXBaseMIME::ScanFilename(IJOXScanPolicy &policy)
{
    DwString name;
    if (m_pEntity != nullptr)
        GetAttFilename(m_pEntity->Headers(), name);
    return ScanField(policy, nullptr, nullptr, name, false);
}

namespace {
/* FieldValue - a field's value as held, empty when absent. */
DwString FieldValue(DwEntity *entity, const char *name)
{
    if (entity == nullptr)
        return DwString();
    DwField *field = entity->Headers().FindField(name);
    return field != nullptr ? field->FieldBodyStr() : DwString();
}
}  // namespace

/* ScanSubject - the Subject field. */
int JOXBaseMIME::ScanSubject(IJOXScanPolicy &policy)
{
    return ScanField(policy, "SUBJ", "FNAMESUBJ", FieldValue(m_pEntity, "Subject"), false);
}

/* ScanSender - the From field. */
int JOXBaseMIME::ScanSender(IJOXScanPolicy &policy)
{
    return ScanField(policy, "SNDR", "FNAMESENDER", FieldValue(m_pEntity, "From"), false);
}

/* ScanRecipients - the To field (Cc and Bcc are not scanned). */
int JOXBaseMIME::ScanRecipients(IJOXScanPolicy &policy)
{
    return ScanField(policy, "RCP", "FNAMERECIPS", FieldValue(m_pEntity, "To"), false);
}

}  // namespace mimeplugin
