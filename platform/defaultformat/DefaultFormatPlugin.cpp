/* DefaultFormatPlugin - the fallback format object and its plug-in entry
 * points (EFMTdefault.so). */
#include "DefaultFormatPlugin.h"

#include <new>
#include <string>

#include "JOXPluginAPI.h"

using joxsdk::AttributeType;
using joxsdk::IJOXError;
using joxsdk::IJOXScanner;
using joxsdk::IJOXScanObject;
using joxsdk::IJOXScanPolicy;
using joxsdk::IJOXStreamTransport;
using joxsdk::jox_as_component;
using joxsdk::JOXExtensibleComponent;
using joxsdk::ScanAction;
using enum joxsdk::ScanAction;

namespace defaultformat {

/* Clone - a fresh object with no stream. */
JOXExtensibleComponent *DefaultFormatPlugin::Clone()
{
    return new (std::nothrow) DefaultFormatPlugin();
}

/* QueryInterface - its class name, then the scan-object interfaces. */
JOXExtensibleComponent *DefaultFormatPlugin::QueryInterface(const char *name)
{
    if (name != nullptr && std::strcmp(name, "DefaultFormatPlugin") == 0)
        return jox_as_component(this);
    return IJOXScanObject::QueryInterface(name);
}

/* GetAttribute - it has no named attributes. */
void *DefaultFormatPlugin::GetAttribute(const char *, AttributeType)
{
    return nullptr;
}

/* CanRepresent - anything, as the last resort. */
int DefaultFormatPlugin::CanRepresent(IJOXStreamTransport &)
{
    return 3;
}

/* Scan - every scanner of the policy over the whole stream. */
ScanAction DefaultFormatPlugin::Scan(IJOXScanPolicy &policy)
{
    if (m_pStream == nullptr)
        return JOX_SCAN_FAILED;
    const wchar_t *current = policy.GetCurrentScanContextComponentName();
    std::wstring name = current != nullptr ? current : L"";
    ScanAction answer = JOX_SCAN_UNCHANGED;
    for (IJOXScanner *scanner = policy.GetFirstScanner(); scanner != nullptr;
         scanner = policy.GetNextScanner()) {
        try {
            if (m_pStream->CanSeekTell())
                m_pStream->seek(0);
            scanner->Reset();
            scanner->Scan(*m_pStream, name.c_str());
        } catch (...) {
            // One scanner failing leaves the others their turn; the part
            // counts as not scanned.
            answer = JOX_SCAN_FAILED;
        }
    }
    if (m_pStream->CanSeekTell())
        m_pStream->seek(0);
    return answer;
}

}  // namespace defaultformat

// The plug-in's entry points, looked up by name: outside the namespace.
using defaultformat::DefaultFormatPlugin;

/* PluginInit - nothing to load; implements interface version 1.0. */
JOX_PLUGIN_EXPORT void PluginInit(unsigned char &major, unsigned char &minor, IJOXError *error,
                                  const wchar_t *)
{
    if (error != nullptr)
        error->Clear();
    major = 1;
    minor = 0;
}

/* FindFirstObject - the plug-in's one object. */
JOX_PLUGIN_EXPORT JOXExtensibleComponent *FindFirstObject()
{
    return new (std::nothrow) DefaultFormatPlugin();
}

/* FindNextObject - there is no second object. */
JOX_PLUGIN_EXPORT JOXExtensibleComponent *FindNextObject()
{
    return nullptr;
}
