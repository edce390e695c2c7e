/* MIMEResources - the MIME plug-in's texts, loaded once by PluginInit from
 * "mimemsg_<language>.xml" in the plug-in directory; a missing key reads as
 * the empty text. */
#ifndef MIMEPLUGIN_MIMERESOURCES_H
#define MIMEPLUGIN_MIMERESOURCES_H

#include "JOXResourceTable.h"

namespace mimeplugin {

extern joxsdk::JOXResourceTable g_ResourceTable;

/* Text - the text of a key. */
inline const wchar_t *Text(const char *key)
{
    return joxsdk::JOXResourceTable::GetString(&g_ResourceTable, key);
}

}  // namespace mimeplugin

#endif
