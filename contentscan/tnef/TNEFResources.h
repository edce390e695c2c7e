/* TNEFResources - the TNEF plug-in's texts, loaded once by PluginInit from
 * "tnef_<language>.xml" in the plug-in directory. */
#ifndef TNEF_TNEFRESOURCES_H
#define TNEF_TNEFRESOURCES_H

#include "JOXResourceTable.h"

namespace tnef {

extern joxsdk::JOXResourceTable g_ResourceTable;

/* Text - the text of a key; empty when the key is missing. */
inline const wchar_t *Text(const char *key)
{
    return joxsdk::JOXResourceTable::GetString(&g_ResourceTable, key);
}

constexpr const wchar_t *kErrorContext = L"TNEF Message Handler";

}  // namespace tnef

#endif
