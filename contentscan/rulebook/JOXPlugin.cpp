/* JOXPlugin, JOXPluginContainer - discovery and loading of plug-in files. */
#include "JOXPlugin.h"

#include <cwchar>

#include "JOXBaseError.h"
#include "JOXRulebookErrors.h"

using joxsdk::IJOXError;
using joxsdk::JOXBaseError;
using joxsdk::JOXDynamicLibrary;
using joxsdk::JOXExtensibleComponent;
using joxsdk::JOXFileStruct;
using joxsdk::JOXFindObjectFunc;
using joxsdk::JOXOSWrapper;
using joxsdk::JOXPluginInitFunc;

namespace rulebook {

namespace {

/* release_quietly - drop a reference held on a plug-in object; a throwing
 * Release leaves the object to the plug-in. */
void release_quietly(JOXExtensibleComponent *object)
{
    // Any exception from a plug-in's Release is swallowed here, so the destructor, Enumerate and
    // the catch handlers that call this never pass it on.
    try {
        object->Release();
    } catch (...) {
    }
}

/* plugin_error - clear and raise a plug-in error carrying the file path. */
void plugin_error(IJOXError &error, unsigned long id, const char *key, const std::wstring &path)
{
    raise(error, id, "PL_MODNAME", key);
    // The path goes on every plug-in error, so a caller holding only the error can still tell
    // which file failed.
    attribute(error, "ATT_PLUGINPATH", path.c_str());
}

}  // namespace

/* JOXPlugin - load one file and keep the objects of the component type. */
JOXPlugin::JOXPlugin(const wchar_t *path, const wchar_t *directory, const char *componentType,
                     IJOXError &error)
    : m_pLibrary(std::make_unique<JOXDynamicLibrary>()), m_strPath(path != nullptr ? path : L"")
{
    // Clearing first means the level checks below see only what happened while loading this file.
    error.Clear();
    // On failure m_bLoaded stays false and m_objects stays empty, so the destructor has nothing to
    // release.
    if (!m_pLibrary->Open(m_strPath.c_str())) {
        plugin_error(error, PL_ERR_PLUGINLOADFAILURE, "ERR_PLUGINLOADFAILURE", m_strPath);
        if (m_pLibrary->GetErrorString()[0] != L'\0')
            attribute(error, "ATT_OSERROR", m_pLibrary->GetErrorString());
        return;
    }
    // All three entry points must resolve; if any is missing, nothing in the file is called.
    m_pFindFirst = reinterpret_cast<JOXFindObjectFunc>(m_pLibrary->GetFunc("FindFirstObject"));
    m_pFindNext = reinterpret_cast<JOXFindObjectFunc>(m_pLibrary->GetFunc("FindNextObject"));
    auto init = reinterpret_cast<JOXPluginInitFunc>(m_pLibrary->GetFunc("PluginInit"));
    if (m_pFindFirst == nullptr || m_pFindNext == nullptr || init == nullptr) {
        plugin_error(error, PL_ERR_NOPLUGINENTRYPOINT, "ERR_NOPLUGINENTRYPOINT", m_strPath);
        return;
    }
    // 1.0 is the only version the check after PluginInit accepts.
    unsigned char major = 1;
    unsigned char minor = 0;
    // An exception from PluginInit becomes an error, and control still falls through to the level
    // check.
    try {
        init(major, minor, &error, directory != nullptr ? directory : L"");
    } catch (...) {
        raise(error, PL_ERR_PLUGIN_API_EXCEPTION, "PL_MODNAME", "ERR_PLUGIN_API_EXCEPTION");
        attribute(error, "ATT_PLUGINAPI", L"PluginInit");
        attribute(error, "ATT_PLUGINPATH", m_strPath.c_str());
    }
    if (major != 1 || minor != 0)
        plugin_error(error, PL_ERR_BADPLUGINVER, "ERR_BADPLUGINVER", m_strPath);
    // Only a level of JOXERR_ERROR or above stops the load; a warning from PluginInit lets
    // enumeration go on.
    if (error.IsError() && error.GetLevel() >= IJOXError::JOXERR_ERROR)
        return;
    Enumerate(componentType, error);
    if (error.IsError() && error.GetLevel() >= IJOXError::JOXERR_ERROR)
        return;
    // The file opened, but no object answered componentType, so IsLoaded stays false and
    // GetPlugins drops it.
    if (!m_bLoaded)
        plugin_error(error, PL_ERR_PLUGINHASNOOBJECTS, "ERR_PLUGINHASNOOBJECTS", m_strPath);
}

/* Enumerate - ask the plug-in for its objects until it answers null. */
void JOXPlugin::Enumerate(const char *componentType, IJOXError &error)
{
    // The first call goes through FindFirstObject and every later call through FindNextObject; api
    // names the call that was made, so the exception attribute points at the right one.
    const wchar_t *api = L"FindFirstObject";
    JOXFindObjectFunc next = m_pFindFirst;
    for (;;) {
        JOXExtensibleComponent *object = nullptr;
        try {
            object = next();
        } catch (...) {
            raise(error, PL_ERR_PLUGIN_API_EXCEPTION, "PL_MODNAME", "ERR_PLUGIN_API_EXCEPTION");
            attribute(error, "ATT_PLUGINAPI", api);
            attribute(error, "ATT_PLUGINPATH", m_strPath.c_str());
            return;
        }
        // A null answer is the only normal end of the walk.
        if (object == nullptr)
            return;
        api = L"FindNextObject";
        next = m_pFindNext;
        try {
            // A kept object keeps the reference it was created with, and a rejected one is
            // released at once. If QueryInterface throws, the object is released and the loop asks
            // for the next object; the constructor's level check sees the error afterwards.
            if (object->QueryInterface(componentType) != nullptr) {
                m_objects.push_back(object);
                m_bLoaded = true;
            } else {
                release_quietly(object);
            }
        } catch (...) {
            plugin_error(error, PL_ERR_PLUGIN_OBJECT_EXCEPTION, "ERR_PLUGIN_OBJECT_EXCEPTION", m_strPath);
            release_quietly(object);
        }
    }
}

/* ~JOXPlugin - release the prototypes before the code goes away. */
JOXPlugin::~JOXPlugin()
{
    // The prototypes are released before the library is reset, because their Release code lives in
    // that library.
    for (long i = 0; i < m_objects.size(); ++i)
        release_quietly(m_objects[i]);
    m_objects.clear();
    m_pLibrary.reset();
}

/* FindFirstObject - the first prototype. */
JOXExtensibleComponent *JOXPlugin::FindFirstObject(long &position)
{
    // The position is a plain index into m_objects.
    position = 0;
    return position < m_objects.size() ? m_objects[position] : nullptr;
}

/* FindNextObject - the next prototype, null past the end. */
JOXExtensibleComponent *JOXPlugin::FindNextObject(long &position)
{
    // The position never passes size. With 2 objects the calls give index 0, then 1, then 2 with
    // null, and 2 with null again.
    if (position < m_objects.size())
        ++position;
    return position < m_objects.size() ? m_objects[position] : nullptr;
}

/* HasComponentType - whether a prototype answers the name. */
bool JOXPlugin::HasComponentType(const char *name)
{
    for (long i = 0; i < m_objects.size(); ++i) {
        try {
            // A prototype that throws counts as no match, and the search goes on.
            if (m_objects[i]->QueryInterface(name) != nullptr)
                return true;
        } catch (...) {
        }
    }
    return false;
}

/* JOXPluginContainer - scan a directory at once. */
JOXPluginContainer::JOXPluginContainer(const wchar_t *directory, const wchar_t *prefix,
                                       const char *componentType, IJOXError &error)
{
    // The bool result is not kept; callers read the outcome from error.
    GetPlugins(directory, prefix, componentType, error);
}

/* ~JOXPluginContainer - unload every plug-in. */
JOXPluginContainer::~JOXPluginContainer()
{
    // The container owns these pointers, and each delete unloads its file.
    for (long i = 0; i < m_plugins.size(); ++i)
        delete m_plugins[i];
    m_plugins.clear();
}

/* GetPlugins - the directory scan. */
bool JOXPluginContainer::GetPlugins(const wchar_t *directory, const wchar_t *prefix,
                                    const char *componentType, IJOXError &error)
{
    error.Clear();
    int failures = 0;
    std::wstring base = directory != nullptr ? directory : L"";
    JOXFileStruct entry;
    // A result of -1 skips the loop and leads to the no-plugins error below.
    long handle = JOXOSWrapper::findfirst(base.c_str(), entry);
    if (handle != -1) {
        bool more = true;
        for (; more; more = JOXOSWrapper::findnext(handle, entry) != -1) {
            // Names starting with '.' are skipped, which covers "." and "..".
            if (entry.name[0] == L'.')
                continue;
            if (!JOXOSWrapper::IsADynamicLibrary(entry.name) || !FileNameHasPrefix(entry.name, prefix))
                continue;
            std::wstring path = base + L"/" + entry.name;
            // Each file gets its own error object, so one file's trouble does not overwrite the
            // caller's error unless it is fatal.
            JOXBaseError own;
            auto plugin = std::make_unique<JOXPlugin>(path.c_str(), base.c_str(), componentType, own);
            // A plug-in is kept only with no error at any level, so even a warning discards it.
            if (plugin->IsLoaded() && !own.IsError()) {
                m_plugins.push_back(plugin.release());
                continue;
            }
            plugin.reset();
            // A fatal error is copied to the caller and the scan stops with false; plug-ins loaded
            // before it stay in m_plugins.
            if (own.IsError() && own.GetLevel() >= IJOXError::JOXERR_ERROR) {
                copy_error(own, error);
                JOXOSWrapper::findclose(handle);
                return false;
            }
            // Only the first non-fatal failure raises the warning, and every failure sets
            // ATT_PLUGINPATH again.
            if (failures == 0)
                raise(error, PL_ERR_PLUGINSFAILED, "PL_MODNAME", "ERR_PLUGINSFAILED",
                      IJOXError::JOXERR_WARNING);
            error.SetAttribute(L"ATT_PLUGINPATH", path.c_str());
            ++failures;
        }
        JOXOSWrapper::findclose(handle);
    }
    // This is also reached when findfirst failed. Any earlier warning is cleared and replaced, yet
    // the result is still true.
    if (m_plugins.size() == 0) {
        error.Clear();
        raise(error, PL_ERR_NOPLUGINSFOUND, "PL_MODNAME", "ERR_NOPLUGINSFOUND");
    }
    return true;
}

/* FindFirstPlugin - the first plug-in in discovery order. */
JOXPlugin *JOXPluginContainer::FindFirstPlugin(long &position)
{
    position = 0;
    return position < m_plugins.size() ? m_plugins[position] : nullptr;
}

/* FindNextPlugin - the next plug-in, null past the end. */
JOXPlugin *JOXPluginContainer::FindNextPlugin(long &position)
{
    if (position < m_plugins.size())
        ++position;
    return position < m_plugins.size() ? m_plugins[position] : nullptr;
}

/* HasComponentType - whether any plug-in has an object of that name. */
bool JOXPluginContainer::HasComponentType(const char *name)
{
    // Returns on the first plug-in that matches, in discovery order.
    for (long i = 0; i < m_plugins.size(); ++i)
        if (m_plugins[i]->HasComponentType(name))
            return true;
    return false;
}

/* FileNameHasPrefix - case-sensitive prefix test. */
bool JOXPluginContainer::FileNameHasPrefix(const wchar_t *name, const wchar_t *prefix)
{
    if (prefix == nullptr || name == nullptr || name[0] == L'\0')
        return true;
    // The compare covers only the prefix length, and it is case-sensitive. For example,
    // "ESCANx.so" with "ESCAN" compares 5 characters and matches, while "escanx.so" fails; an
    // empty prefix always matches.
    return std::wcsncmp(name, prefix, std::wcslen(prefix)) == 0;
}

}  // namespace rulebook
