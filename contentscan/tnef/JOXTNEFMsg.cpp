/* JOXTNEFMsg - the TNEF container: set-up, part walk, rebuild. */
#include "JOXTNEFMsg.h"

#include <new>

#include "IJOXScanPolicy.h"
#include "JOXScanContext.h"
#include "TNEFResources.h"

using joxsdk::IJOXError;
using joxsdk::IJOXScanContainer;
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

/* narrow - wide text by Latin-1, "?" above. */
std::string narrow(const wchar_t *text)
{
    std::string out;
    for (; text != nullptr && *text != L'\0'; ++text)
        out.push_back(static_cast<unsigned long>(*text) < 256 ? static_cast<char>(*text) : '?');
    return out;
}

}  // namespace

JOXExtensibleComponent *JOXTNEFMsg::Clone()
{
    return new (std::nothrow) JOXTNEFMsg();
}

JOXExtensibleComponent *JOXTNEFMsg::QueryInterface(const char *name)
{
    if (name != nullptr && std::strcmp(name, "JOXTNEFMsg") == 0)
        return jox_as_component(this);
    return IJOXScanContainer::QueryInterface(name);
}

/* InstanceInit - the error object to report in. */
bool JOXTNEFMsg::InstanceInit(IJOXError *error)
{
    m_pError = error;
    return true;
}

/* SetError - one of the plug-in's errors, at level 2. */
void JOXTNEFMsg::SetError(unsigned long id, const char *key)
{
    if (m_pError != nullptr)
        m_pError->Set(id, kErrorContext, Text(key), IJOXError::JOXERR_ERROR);
}

/* CanRepresent - a TNEF stream is claimed at once. */
int JOXTNEFMsg::CanRepresent(IJOXStreamTransport &stream)
{
    return m_parser.IsTNEF(&stream) ? 2 : 0;
}

/* SetupFromStream - parse; a stream that parses only partly keeps the
 * parts found. */
void JOXTNEFMsg::SetupFromStream(IJOXStreamTransport *stream)
{
    m_bSetUp = false;
    try {
        m_strUntitled = Text("UNTITLED");
        m_parser.SetUntitledName(narrow(m_strUntitled.c_str()));
        m_pInput = stream;
        m_parser.SetInputStream(stream);
        m_parser.Parse();
        m_bSetUp = true;
    } catch (...) {
        SetError(1, "EXCEPTION");
    }
}

IJOXScanObject *JOXTNEFMsg::FindFirst(long &position)
{
    position = 0;
    return FindNext(position);
}

IJOXScanObject *JOXTNEFMsg::FindNext(long &position)
{
    int at = static_cast<int>(position);
    JOXTNEFAtt *part = m_parser.GetParts().GetNext(at);
    position = part == nullptr ? -1 : (at < 0 ? m_parser.GetParts().GetCount() : at);
    return part;
}

/* WalkParts - scan the parts in order until one answers 4. */
ScanAction JOXTNEFMsg::WalkParts(IJOXScanPolicy &policy)
{
    ScanAction result = JOX_SCAN_UNCHANGED;
    bool changed = false;
    bool failed = false;
    int ordinal = 0;
    const std::vector<JOXTNEFAtt *> &parts = m_parser.GetParts().Items();
    for (JOXTNEFAtt *part : parts) {
        ScanAction answer;
        {
            JOXScanContext object(policy, "OBJECT", L"", ordinal++);
            answer = part->Scan(policy);
        }
        if (answer == JOX_SCAN_FAILED) {
            SetError(3, "CHILDPLUGINFAILED");
            failed = true;
        }
        if (part->IsModified()) {
            changed = true;
            m_bModified = true;
        }
        if (answer == JOX_SCAN_CHANGED_NOWRITE) {
            result = JOX_SCAN_CHANGED_NOWRITE;
            break;
        }
    }
    if (changed && result != JOX_SCAN_CHANGED_NOWRITE) {
        if (m_pInput->IsReadOnly()) {
            result = JOX_SCAN_CHANGED_NOWRITE;
        } else if (m_parser.Rebuild()) {
            ByteStreamTransport *rebuilt = m_parser.GetOutputStream();
            rebuilt->seek(0);
            IJOXStreamTransport *target = m_pOutput != nullptr ? m_pOutput : m_pInput;
            target->seek(0);
            if (target->CopyData(*rebuilt)) {
                result = JOX_SCAN_CHANGED;
            } else {
                SetError(4, "REBUILDERROR");
                result = JOX_SCAN_FAILED;
            }
        } else {
            SetError(4, "REBUILDERROR");
            result = JOX_SCAN_FAILED;
        }
    }
    // The delegations after a failed part cleared its error: set it again,
    // and do not let the other parts' answers hide the failure.
    if (failed) {
        if (m_pError == nullptr || m_pError->GetID() != 4 || !m_pError->IsError())
            SetError(3, "CHILDPLUGINFAILED");
        result = JOX_SCAN_FAILED;
    }
    return result;
}

/* Scan - the parts under "MAILMSG/TNEF", then the rebuild. */
ScanAction JOXTNEFMsg::Scan(IJOXScanPolicy &policy)
{
    m_bModified = false;
    if (m_pInput == nullptr || !m_bSetUp)
        return JOX_SCAN_FAILED;
    try {
        JOXScanContext message(policy, "MAILMSG", L"", -1);
        JOXScanContext container(policy, "TNEF", L"", -1);
        return WalkParts(policy);
    } catch (...) {
        SetError(1, "EXCEPTIONSCAN");
        return JOX_SCAN_FAILED;
    }
}

}  // namespace tnef
