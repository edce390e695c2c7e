/* JOXTNEFAtt - scanning one part of a TNEF stream. */
#include "JOXTNEFAtt.h"

#include <new>

#include "IJOXScanPolicy.h"
#include "JOXScanContext.h"
#include "LZRTFStream.h"
#include "TNEFResources.h"

using joxsdk::IJOXScanObject;
using joxsdk::IJOXScanPolicy;
using joxsdk::IJOXStreamTransport;
using joxsdk::jox_as_component;
using joxsdk::JOXExtensibleComponent;
using joxsdk::JOXScanContext;
using joxsdk::ScanAction;
using enum joxsdk::ScanAction;

namespace tnef {

namespace {

constexpr int kMaxDescription = 2000;

/* widen - Latin-1 text as wide text. */
std::wstring widen(const std::string &text)
{
    std::wstring out;
    for (char c : text)
        out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

JOXExtensibleComponent *JOXTNEFAtt::Clone()
{
    return new (std::nothrow) JOXTNEFAtt();
}

JOXExtensibleComponent *JOXTNEFAtt::QueryInterface(const char *name)
{
    if (name != nullptr && std::strcmp(name, "JOXTNEFAtt") == 0)
        return jox_as_component(this);
    return IJOXScanObject::QueryInterface(name);
}

/* LoadData - the part's bytes (decoded for compressed RTF) into a data
 * stream of its own, positioned at 0. */
bool JOXTNEFAtt::LoadData()
{
    m_pData = std::make_unique<ByteStreamTransport>();
    if (m_pInput == nullptr || m_nSize < 0)
        return false;
    if (m_bCompressed) {
        if (!m_pInput->seek(m_nFilePos))
            return false;
        LZRTFStream decoder(m_pInput, m_nSize, m_pData.get());
        decoder.UnLZFU();
        m_pData->seteof();
        m_pData->SetReadOnly(true);
    } else {
        m_pData->reserve(m_nSize);
        if (m_nSize > 0 && !m_pData->CopyData(*m_pInput, m_nFilePos, m_nSize))
            return false;
    }
    m_pData->seek(0);
    return true;
}

/* ReplaceByWarning - the policy's description of what it found (or the
 * resource text) becomes the part's content, named "warning.txt". */
void JOXTNEFAtt::ReplaceByWarning(IJOXScanPolicy &policy)
{
    wchar_t description[kMaxDescription + 1] = L"";
    std::wstring text;
    if (policy.GetInfectionDescription(description, kMaxDescription + 1, nullptr))
        text = description;
    else
        text = Text("WARNINGMSG");
    std::string narrow;
    for (wchar_t c : text)
        narrow.push_back(static_cast<unsigned long>(c) < 256 ? static_cast<char>(c) : '?');
    m_pData->SetReadOnly(false);
    m_pData->clear();
    m_pData->seek(0);
    m_pData->write(reinterpret_cast<const unsigned char *>(narrow.data()), static_cast<long>(narrow.size()));
    m_pData->seteof();
    m_pData->SetRecommendedBase(IJOXStreamTransport::RB_NARROW);
    SetFilename(kWarningName);
    m_bReplaced = true;
}

/* Scan - hand the part to the policy and keep what it made of it. */
ScanAction JOXTNEFAtt::Scan(IJOXScanPolicy &policy)
{
    if (!LoadData()) {
        m_pData.reset();
        return JOX_SCAN_FAILED;
    }
    const char *type = "BINFILE";
    IJOXStreamTransport::RecommendedBaseType base = IJOXStreamTransport::RB_BINARY;
    if (m_bBody) {
        type = "BODY";
        base = IJOXStreamTransport::RB_NARROW;
    } else if (m_bSubject) {
        type = "SUBJ";
        base = IJOXStreamTransport::RB_NARROW;
    } else if (m_bTNEF) {
        type = "MAILMSG";
    }
    m_pData->SetRecommendedBase(base);

    ScanAction answer = JOX_SCAN_UNCHANGED;
    {
        bool attachment = !m_bBody && !m_bSubject;
        JOXScanContext att(policy, attachment ? "ATT" : "", L"", -1);
        std::wstring name = widen(m_strFileName);
        JOXScanContext part(policy, type, name.c_str(), -1);
        ScanAction delegated = policy.DelegateStream(*m_pData, m_bTNEF ? "JOXTNEFMsg" : nullptr);
        if (m_bSubject) {
            m_pData.reset();
            return JOX_SCAN_UNCHANGED;
        }
        switch (delegated) {
        case JOX_SCAN_FAILED:
            answer = JOX_SCAN_FAILED;
            m_pData.reset();
            break;
        case JOX_SCAN_CHANGED:
        case JOX_SCAN_CHANGED_WRITE:
            answer = JOX_SCAN_CHANGED;
            m_bModified = true;
            break;
        case JOX_SCAN_CHANGED_NOWRITE:
            // The delegate changed the part but could not write it: the
            // stream cannot be rebuilt with it, so the caller must know.
            answer = JOX_SCAN_CHANGED_NOWRITE;
            m_bModified = true;
            m_pData.reset();
            break;
        case JOX_SCAN_REPLACE_WARNING:
            m_bModified = true;
            if (!m_bTNEF && !m_bCompressed)
                ReplaceByWarning(policy);
            break;
        default:
            m_pData.reset();
            break;
        }
    }
    // Compressed RTF is decoded for scanning only and never written back.
    if (m_bCompressed && m_bModified)
        answer = JOX_SCAN_CHANGED_NOWRITE;
    return answer;
}

}  // namespace tnef
