/* MIMEProtocol - the protocol base, the chain and the composite decoder.
 *
 * The composite decoder keeps the protocol that answered the last question
 * and asks it first next time; a protocol that throws while decoding hands
 * the part on to the protocols after it in the chain. */
#include "MIMEProtocol.h"

#include "MIMEHeaderDecoder.h"
#include "MIMEProtocolBasic.h"
#include "MIMEProtocolICU.h"
#include "MIMEProtocolJapanese.h"
#include "MIMEProtocolTextFile.h"
#include "mimekit/DwCoders.h"
#include "mimekit/DwMime.h"

namespace mimecharset {

namespace {
const char kBadConversionA[] = "Error in attempt to convert MIME text, badly formed or unrecognised encoding";
const wchar_t kBadConversionW[] =
    L"Error in attempt to convert MIME text, badly formed or unrecognised encoding";
}  // namespace

const DwString CMIMEProtocol::UNSPECIFIED_CHARACTER_SET(">unspecified<");
const DwString CMIMEProtocol::TEXT_PLAIN("TEXT/PLAIN >unspecified<");

const wchar_t *CBadMIMEConversionException::GetMessageW() const
{
    return kBadConversionW;
}
const char *CBadMIMEConversionException::GetMessageA() const
{
    return kBadConversionA;
}
CBadMIMEConversionException::~CBadMIMEConversionException() = default;

CMIMEProtocol::~CMIMEProtocol() = default;

/* SetMessage - the virtual Clear, then bind. */
void CMIMEProtocol::SetMessage(DwEntity &part)
{
    Clear();
    m_pEntity = &part;
}

DwEntity *CMIMEProtocol::GetMessagePart() const
{
    return m_pEntity;
}

/* Clear - forget the part. */
void CMIMEProtocol::Clear()
{
    m_pEntity = nullptr;
}

/* GetBody - the bound part's body. */
DwBody &CMIMEProtocol::GetBody() const
{
    if (m_pEntity == nullptr)
        throw CBadMIMEConversionException();
    return m_pEntity->Body();
}

/* GetCharSetName - the last non-empty charset parameter of a text part, in
 * lower case; ">unspecified<" without Content-Type, "" for other types,
 * "TEXT/PLAIN >unspecified<" or "us-ascii" for text without a charset. */
DwString CMIMEProtocol::GetCharSetName()
{
    if (m_pEntity == nullptr || !m_pEntity->Headers().HasContentType())
        return UNSPECIFIED_CHARACTER_SET;
    mimekit::DwMediaType &type = m_pEntity->Headers().ContentType();
    if (type.Type() != mimekit::DwMime::kTypeText)
        return DwString();
    for (int i = type.NumParameters() - 1; i >= 0; --i) {
        const mimekit::DwParameter &param = type.ParameterAt(i);
        if (mimekit::DwStrcasecmp(param.Attribute(), "charset") == 0 && !param.Value().empty()) {
            DwString name = param.Value();
            name.ConvertToLowerCase();
            return name;
        }
    }
    return type.Subtype() == mimekit::DwMime::kSubtypePlain ? TEXT_PLAIN : DwString("us-ascii");
}

/* DecodeContentEncoding - the kit's decoders; their errors go unreported
 * and their partial output is taken, as a body must still be scanned. */
DwString CMIMEProtocol::DecodeContentEncoding(const DwString &text, int encoding)
{
    DwString result;
    if (encoding == mimekit::DwMime::kCteQuotedPrintable)
        mimekit::DwDecodeQuotedPrintable(text, result);
    else if (encoding == mimekit::DwMime::kCteBase64)
        mimekit::DwDecodeBase64(text, result);
    else
        result = text;
    return result;
}

/* TransferEncoding - the Content-Transfer-Encoding number, 7bit when absent. */
int CMIMEProtocol::TransferEncoding() const
{
    if (m_pEntity == nullptr || !m_pEntity->Headers().HasContentTransferEncoding())
        return mimekit::DwMime::kCte7bit;
    return m_pEntity->Headers().ContentTransferEncoding().AsEnum();
}

/* TransferDecodedBody - the body's text, transfer decoding undone. */
DwString CMIMEProtocol::TransferDecodedBody()
{
    return DecodeContentEncoding(GetBody().AsString(), TransferEncoding());
}

/* DeleteMIMEProtocol - through the virtual destructor. */
void DeleteMIMEProtocol(CMIMEProtocol *protocol)
{
    delete protocol;
}

/* GetNext - advance the cursor; null at or past the end. */
CMIMEProtocol *CMIMEProtocolList::GetNext()
{
    ++m_cursor;
    return m_cursor < m_protocols.size() ? m_protocols[m_cursor].get() : nullptr;
}

/* GetFirst - cursor to the start; null for an empty chain. */
CMIMEProtocol *CMIMEProtocolList::GetFirst()
{
    m_cursor = 0;
    return m_protocols.empty() ? nullptr : m_protocols[0].get();
}

/* Add - append; the chain owns it. */
void CMIMEProtocolList::Add(CMIMEProtocol *protocol)
{
    m_protocols.emplace_back(protocol);
}

CMIMEProtocolList::~CMIMEProtocolList() = default;

/* CMD_Impl - the chain and the protocol that answered last. */
struct CMD_Impl : CMIMEProtocolList {
    CMIMEProtocol *current = nullptr;
};

/* CCompositeMessageDecoder - build the chain in priority order. */
CCompositeMessageDecoder::CCompositeMessageDecoder(bool full) : m_impl(std::make_unique<CMD_Impl>())
{
    if (full)
        AddProtocol(new CMIMEProtocolExtraASCII());
    else
        AddProtocol(new CMIMEProtocolUS_ASCII());
    AddProtocol(new CMIMEProtocolUTF8());
    AddProtocol(new CMIMEProtocolUTF7());
    AddProtocol(new CMIMEProtocolSJIS());
    AddProtocol(new CMIMEProtocolJIS());
    AddProtocol(new CMIMEProtocolEUC());
    AddProtocol(new CMIMEProtocolISO2022jp());
    if (CMIMEProtocolIBMICU::CheckICUInstalledOK())
        AddProtocol(new CMIMEProtocolIBMICU());
    if (full)
        AddProtocol(new CMIMEProtocolTextFile());
}

CCompositeMessageDecoder::~CCompositeMessageDecoder() = default;

/* Size - the current protocol's; 0 without one. */
unsigned CCompositeMessageDecoder::Size()
{
    return m_impl->current != nullptr ? m_impl->current->Size() : 0;
}

/* Select - keep the current protocol when it still answers yes, else walk
 * the chain from the start. */
bool CCompositeMessageDecoder::Select(bool unicode)
{
    auto asks = [unicode](CMIMEProtocol *p) { return unicode ? p->CanDecodeUnicode() : p->CanDecodeASCII(); };
    if (m_impl->current != nullptr && asks(m_impl->current))
        return true;
    m_impl->current = nullptr;
    for (CMIMEProtocol *p = m_impl->GetFirst(); p != nullptr; p = m_impl->GetNext()) {
        if (asks(p)) {
            m_impl->current = p;
            return true;
        }
    }
    return false;
}

bool CCompositeMessageDecoder::CanDecodeUnicode()
{
    return Select(true);
}

bool CCompositeMessageDecoder::CanDecodeASCII()
{
    return Select(false);
}

/* DecodeBodyUnicode - the chosen protocol's text, or a later one's. */
const wchar_t *CCompositeMessageDecoder::DecodeBodyUnicode()
{
    if (!Select(true))
        throw CBadMIMEConversionException();
    try {
        return m_impl->current->DecodeBodyUnicode();
    } catch (const CBadMIMEConversionException &) {
        return TryDecodeNextBodyUnicode();
    }
}

/* DecodeBodyASCII - the chosen protocol's text, or a later one's. */
const char *CCompositeMessageDecoder::DecodeBodyASCII()
{
    if (!Select(false))
        throw CBadMIMEConversionException();
    try {
        return m_impl->current->DecodeBodyASCII();
    } catch (const CBadMIMEConversionException &) {
        return TryDecodeNextBodyASCII();
    }
}

/* SetMessage - rebind the decoder and every protocol of the chain. */
void CCompositeMessageDecoder::SetMessage(DwEntity &part)
{
    CMIMEProtocol::SetMessage(part);
    for (CMIMEProtocol *p = m_impl->GetFirst(); p != nullptr; p = m_impl->GetNext())
        p->SetMessage(part);
    m_impl->current = nullptr;
}

/* Clear - forget the current protocol and the part (protocols keep theirs). */
void CCompositeMessageDecoder::Clear()
{
    m_impl->current = nullptr;
    CMIMEProtocol::Clear();
}

/* AddProtocol - bind (when there is a part) and append. */
void CCompositeMessageDecoder::AddProtocol(CMIMEProtocol *p)
{
    if (p == nullptr)
        return;
    if (GetMessagePart() != nullptr)
        p->SetMessage(*GetMessagePart());
    m_impl->Add(p);
    m_impl->current = nullptr;
}

/* TryDecodeNextBodyASCII - walk on from the cursor. */
const char *CCompositeMessageDecoder::TryDecodeNextBodyASCII()
{
    for (;;) {
        m_impl->current = m_impl->GetNext();
        if (m_impl->current == nullptr)
            throw CBadMIMEConversionException();
        if (!m_impl->current->CanDecodeASCII())
            continue;
        try {
            const char *text = m_impl->current->DecodeBodyASCII();
            if (text != nullptr)
                return text;
        } catch (const CBadMIMEConversionException &) {
        }
    }
}

/* TryDecodeNextBodyUnicode - walk on from the cursor. */
const wchar_t *CCompositeMessageDecoder::TryDecodeNextBodyUnicode()
{
    for (;;) {
        m_impl->current = m_impl->GetNext();
        if (m_impl->current == nullptr)
            throw CBadMIMEConversionException();
        if (!m_impl->current->CanDecodeUnicode())
            continue;
        try {
            const wchar_t *text = m_impl->current->DecodeBodyUnicode();
            if (text != nullptr)
                return text;
        } catch (const CBadMIMEConversionException &) {
        }
    }
}

}  // namespace mimecharset
