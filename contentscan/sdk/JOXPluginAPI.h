/* JOXPluginAPI - the binary interface of an EFMT or ESCAN plug-in file.
 *
 * A plug-in exports, as plain C names, "PluginInit" (called once after
 * loading with the host's interface version 1.0; the plug-in leaves the
 * version it implements, 1.0, in major and minor and reports failures in
 * the error), "FindFirstObject" and "FindNextObject" (each answers a new
 * object with a count of 1, or null when there are no more). */
#ifndef JOX_PLUGINAPI_H
#define JOX_PLUGINAPI_H

#include "IJOXError.h"
#include "JOXExtensibleComponent.h"

namespace joxsdk {

#define JOX_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
typedef void (*JOXPluginInitFunc)(unsigned char &major, unsigned char &minor, IJOXError *error,
                                  const wchar_t *pluginDirectory);
typedef JOXExtensibleComponent *(*JOXFindObjectFunc)();
}

}  // namespace joxsdk

#endif
