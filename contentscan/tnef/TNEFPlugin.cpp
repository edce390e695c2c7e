/* TNEFPlugin - the entry points of EFMTtnef.so and its resource table.
 *
 * PluginInit loads "tnef_<language>.xml" from the plug-in directory
 * (version "1.1"); without it the plug-in reports error 2 at level 2 and
 * rulebook does not use it.  The one object is the TNEF container. */
#include <new>
#include <string>

#include "JOXPluginAPI.h"
#include "JOXTNEFMsg.h"
#include "TNEFResources.h"

using joxsdk::GetOSLanguage;
using joxsdk::IJOXError;
using joxsdk::JOXExtensibleComponent;
using joxsdk::JOXResourceTable;

namespace tnef {
JOXResourceTable g_ResourceTable;
}  // namespace tnef

namespace {
char kResourceVersion[] = "1.1";
}  // namespace

/* PluginInit - load the texts; implements interface version 1.0. */
JOX_PLUGIN_EXPORT void PluginInit(unsigned char &major, unsigned char &minor, IJOXError *error,
                                  const wchar_t *directory)
{
    if (error != nullptr)
        error->Clear();
    char language[16] = "";
    char country[16] = "";
    GetOSLanguage(language, country);
    std::wstring path = directory != nullptr ? directory : L"";
    std::string file = std::string("tnef_") + language + ".xml";
    path += L"/" + std::wstring(file.begin(), file.end());
    tnef::g_ResourceTable.Clear();
    if (!JOXResourceTable::Load(&tnef::g_ResourceTable, path.c_str(), kResourceVersion) && error != nullptr)
        error->Set(2, tnef::kErrorContext, L"Failed to load resource xml", IJOXError::JOXERR_ERROR);
    major = 1;
    minor = 0;
}

/* FindFirstObject - the TNEF container prototype. */
JOX_PLUGIN_EXPORT JOXExtensibleComponent *FindFirstObject()
{
    return new (std::nothrow) tnef::JOXTNEFMsg();
}

/* FindNextObject - there is no second object. */
JOX_PLUGIN_EXPORT JOXExtensibleComponent *FindNextObject()
{
    return nullptr;
}
