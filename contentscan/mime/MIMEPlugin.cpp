/* MIMEPlugin - the entry points of EFMTmime.so and its resource table.
 *
 * PluginInit loads "mimemsg_<language>.xml" from the plug-in directory
 * (version "1.3"); without it the plug-in reports error 1 at level 2 and
 * rulebook does not use it.  The one object is the MIME message. */
#include <new>
#include <string>

#include "JOXMIMEMsg.h"
#include "JOXPluginAPI.h"
#include "MIMEResources.h"

using joxsdk::GetOSLanguage;
using joxsdk::IJOXError;
using joxsdk::JOXExtensibleComponent;
using joxsdk::JOXResourceTable;

namespace mimeplugin {
JOXResourceTable g_ResourceTable;
}  // namespace mimeplugin

namespace {
char kResourceVersion[] = "1.3";
}  // namespace

/* PluginInit - load the texts; implements interface version 1.0 only. */
JOX_PLUGIN_EXPORT void PluginInit(unsigned char &major, unsigned char &minor, IJOXError *error,
                                  const wchar_t *directory)
{
    if (error != nullptr)
        error->Clear();
    if (major != 1 || minor != 0) {
        major = 1;
        minor = 0;
        return;
    }
    char language[16] = "";
    char country[16] = "";
    GetOSLanguage(language, country);
    std::string file = std::string("mimemsg_") + language + ".xml";
    std::wstring path = directory != nullptr ? directory : L"";
    path += L"/" + std::wstring(file.begin(), file.end());
    if (!JOXResourceTable::Load(&mimeplugin::g_ResourceTable, path.c_str(), kResourceVersion) &&
        error != nullptr)
        error->Set(1, L"JOX MIME Format Plugin", L"Failed to load resource xml", IJOXError::JOXERR_ERROR);
}

/* FindFirstObject - the message prototype. */
JOX_PLUGIN_EXPORT JOXExtensibleComponent *FindFirstObject()
{
    mimeplugin::JOXMIMEMsg *message = new (std::nothrow) mimeplugin::JOXMIMEMsg();
    return message == nullptr ? nullptr : message->QueryInterface("JOXExtensibleComponent");
}

/* FindNextObject - there is no second object. */
JOX_PLUGIN_EXPORT JOXExtensibleComponent *FindNextObject()
{
    return nullptr;
}
