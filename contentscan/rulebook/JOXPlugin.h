/* JOXPlugin, JOXPluginContainer - plug-in files of the plug-in directory.
 *
 * A JOXPlugin loads one shared object, enters it through "PluginInit",
 * "FindFirstObject" and "FindNextObject", and keeps as prototypes the
 * objects that answer the wanted interface (each holding the reference it
 * was created with).  Destroying it releases the prototypes, then unloads
 * the file.  A JOXPluginContainer holds the plug-ins of one prefix in
 * discovery order and owns them.  Every call into a plug-in is guarded:
 * an exception becomes an error id, never a crash of the host. */
#ifndef RULEBOOK_JOXPLUGIN_H
#define RULEBOOK_JOXPLUGIN_H

#include <memory>
#include <string>

#include "IJOXError.h"
#include "JOXExtensibleComponent.h"
#include "JOXOSWrapper.h"
#include "JOXPluginAPI.h"
#include "JOXVector.h"

namespace rulebook {

class JOXPlugin {
public:
    JOXPlugin(const wchar_t *path, const wchar_t *directory, const char *componentType,
              joxsdk::IJOXError &error);
    ~JOXPlugin();
    JOXPlugin(const JOXPlugin &) = delete;
    JOXPlugin &operator=(const JOXPlugin &) = delete;

    bool IsLoaded() const { return m_bLoaded; }
    joxsdk::JOXExtensibleComponent *FindFirstObject(long &position);
    joxsdk::JOXExtensibleComponent *FindNextObject(long &position);
    bool HasComponentType(const char *name);
    const std::wstring &GetPath() const { return m_strPath; }

private:
    void Enumerate(const char *componentType, joxsdk::IJOXError &error);

    bool m_bLoaded = false;
    std::unique_ptr<joxsdk::JOXDynamicLibrary> m_pLibrary;
    joxsdk::JOXFindObjectFunc m_pFindFirst = nullptr;
    joxsdk::JOXFindObjectFunc m_pFindNext = nullptr;
    joxsdk::JOXExtensibleComponentList m_objects;
    std::wstring m_strPath;
};

class JOXPluginList : public joxsdk::JOXVector<JOXPlugin *> {};

class JOXPluginContainer {
public:
    JOXPluginContainer() = default;
    JOXPluginContainer(const wchar_t *directory, const wchar_t *prefix, const char *componentType,
                       joxsdk::IJOXError &error);
    ~JOXPluginContainer();
    JOXPluginContainer(const JOXPluginContainer &) = delete;
    JOXPluginContainer &operator=(const JOXPluginContainer &) = delete;

    /* GetPlugins - load every matching file; false when one failed at level 2. */
    bool GetPlugins(const wchar_t *directory, const wchar_t *prefix, const char *componentType,
                    joxsdk::IJOXError &error);
    JOXPlugin *FindFirstPlugin(long &position);
    JOXPlugin *FindNextPlugin(long &position);
    bool HasComponentType(const char *name);
    long GetCount() { return m_plugins.size(); }

    /* FileNameHasPrefix - case-sensitive; a null prefix or empty name passes. */
    static bool FileNameHasPrefix(const wchar_t *name, const wchar_t *prefix);

private:
    JOXPluginList m_plugins;
};

}  // namespace rulebook

#endif
