/* JOXRulebookErrors - the error ids rulebook raises and how it fills them.
 *
 * Contexts are the module titles "PL_MODNAME" (plug-in handling) and
 * "PH_MODNAME" (policy handling) from rulebook's resource table; the
 * description is the text of the error's key and attribute names are the
 * texts of their keys, except where a caller passes a literal name. */
#ifndef RULEBOOK_ERRORS_H
#define RULEBOOK_ERRORS_H

#include <string>

#include "IJOXError.h"

namespace rulebook {

// Raised under "PL_MODNAME".
enum PluginError : unsigned long {
    PL_ERR_NOMEMORY = 1,
    PL_ERR_NOPLUGINENTRYPOINT = 2,
    PL_ERR_PLUGINLOADFAILURE = 3,
    PL_ERR_PLUGINHASNOOBJECTS = 4,
    PL_ERR_PLUGINSFAILED = 5,
    PL_ERR_NOPLUGINSFOUND = 6,
    PL_ERR_BADPLUGINVER = 7,
    PL_ERR_NO_DEFAULT_PLUGIN = 8,
    PL_ERR_PLUGIN_API_EXCEPTION = 9,
    PL_ERR_PLUGIN_OBJECT_EXCEPTION = 10,
    PL_ERR_RESOURCES = 11,
};

// Raised under "PH_MODNAME".
enum PolicyError : unsigned long {
    PH_ERR_DELEGATETOSCANHOST_EXCEPTION = 1,
    PH_ERR_DELEGATETOSCANHOST_NULLHOST = 2,
    PH_ERR_SCAN_EXCEPTION = 3,
    PH_ERR_RELEASE_EXCEPTION = 4,
    PH_ERR_NO_DATA_TO_SCAN = 5,
    PH_ERR_NO_SCANHOST_TO_SCAN = 6,
    PH_ERR_XML_SETTINGS_NOT_LOADED = 7,
    PH_ERR_NO_SCANNERS_LOADED = 8,
    PH_ERR_XML_PARSE_FAILED_WITH_EXCEPTION = 9,
    PH_ERR_XML_PARSE_ERROR = 10,
    PH_ERR_XML_PARSE_WARNING = 11,
    PH_ERR_MAX_PLUGIN_DEPTH_REACHED = 12,
};

/* text - a key's text from rulebook's resource table (empty when missing). */
const wchar_t *text(const char *key);

/* raise - clear the error and set id with module and error texts. */
void raise(joxsdk::IJOXError &error, unsigned long id, const char *moduleKey, const char *errorKey,
           joxsdk::IJOXError::level lvl = joxsdk::IJOXError::JOXERR_ERROR);

/* attribute - add an attribute named by the text of attributeKey. */
void attribute(joxsdk::IJOXError &error, const char *attributeKey, const wchar_t *value);

/* copy_error - make to hold what from holds (id, texts, level, attributes). */
void copy_error(joxsdk::IJOXError &from, joxsdk::IJOXError &to);

/* widen - Latin-1 widening of a narrow text (null gives empty). */
std::wstring widen(const char *text);

}  // namespace rulebook

#endif
