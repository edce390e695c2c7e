/* JOXOSWrapper, JOXDynamicLibrary - directory scans and dlopen. */
#include "JOXOSWrapper.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <dirent.h>
#include <dlfcn.h>

#include "JOXResourceTable.h"

namespace joxsdk {

namespace {

/* fill_entry - the entry's name widened byte by byte, cut to 499. */
void fill_entry(const dirent *found, JOXFileStruct &entry)
{
    size_t i = 0;
    for (; found->d_name[i] != '\0' && i < JOXFileStruct::kMaxName; ++i)
        entry.name[i] = static_cast<wchar_t>(static_cast<unsigned char>(found->d_name[i]));
    entry.name[i] = L'\0';
}

}  // namespace

/* findfirst - open a directory scan and read its first entry. */
long JOXOSWrapper::findfirst(const wchar_t *directory, JOXFileStruct &entry)
{
    char narrow[4096];
    if (!wStrToAnsiStr(directory, narrow, sizeof narrow))
        return -1;
    DIR *dir = opendir(narrow);
    if (dir == nullptr)
        return -1;
    const dirent *found = readdir(dir);
    if (found == nullptr) {
        closedir(dir);
        return -1;
    }
    fill_entry(found, entry);
    return static_cast<long>(reinterpret_cast<intptr_t>(dir));
}

/* findnext - the next entry, -1 at the end. */
long JOXOSWrapper::findnext(long handle, JOXFileStruct &entry)
{
    if (handle == -1 || handle == 0)
        return -1;
    DIR *dir = reinterpret_cast<DIR *>(static_cast<intptr_t>(handle));
    const dirent *found = readdir(dir);
    if (found == nullptr)
        return -1;
    fill_entry(found, entry);
    return handle;
}

/* findclose - end a scan. */
int JOXOSWrapper::findclose(long handle)
{
    if (handle == -1 || handle == 0)
        return -1;
    return closedir(reinterpret_cast<DIR *>(static_cast<intptr_t>(handle)));
}

/* IsADynamicLibrary - a name longer than two characters ending "so" or "SO". */
bool JOXOSWrapper::IsADynamicLibrary(const wchar_t *fileName)
{
    if (fileName == nullptr)
        return false;
    size_t length = std::wcslen(fileName);
    if (length <= 2)
        return false;
    const wchar_t *tail = fileName + length - 2;
    return (tail[0] == L's' && tail[1] == L'o') || (tail[0] == L'S' && tail[1] == L'O');
}

long JOXOSWrapper::InterlockedIncrement(long *value)
{
    return ++*value;
}

long JOXOSWrapper::InterlockedDecrement(long *value)
{
    return --*value;
}

wchar_t JOXOSWrapper::towlower(wchar_t c)
{
    return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

/* _strnicmp - upper-cased comparison of at most n characters. */
int JOXOSWrapper::_strnicmp(const char *a, const char *b, unsigned int n)
{
    for (unsigned int i = 0; i < n; ++i) {
        if (a[i] == '\0' && b[i] == '\0')
            return 0;
        if (a[i] == '\0')
            return -1;
        if (b[i] == '\0')
            return 1;
        int ca = std::toupper(static_cast<unsigned char>(a[i]));
        int cb = std::toupper(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return 0;
}

/* ~JOXDynamicLibrary - unload what is still open. */
JOXDynamicLibrary::~JOXDynamicLibrary()
{
    if (m_bOpen)
        Close();
}

/* Open - load with immediate binding; keep the loader's message on failure. */
bool JOXDynamicLibrary::Open(const wchar_t *path)
{
    if (m_bOpen)
        return false;
    char narrow[4096];
    if (!wStrToAnsiStr(path, narrow, sizeof narrow))
        return false;
    m_strError.clear();
    m_hLibrary = dlopen(narrow, RTLD_NOW);
    if (m_hLibrary == nullptr) {
        const char *message = dlerror();
        if (message != nullptr)
            for (const char *p = message; *p != '\0'; ++p)
                m_strError.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
        return false;
    }
    m_bOpen = true;
    return true;
}

/* GetFunc - a symbol's address, null when absent or closed. */
void *JOXDynamicLibrary::GetFunc(const char *name)
{
    if (!m_bOpen || name == nullptr)
        return nullptr;
    return dlsym(m_hLibrary, name);
}

/* Close - unload; the object stays open when the platform refuses. */
bool JOXDynamicLibrary::Close()
{
    if (!m_bOpen)
        return false;
    if (dlclose(m_hLibrary) != 0)
        return false;
    m_hLibrary = nullptr;
    m_bOpen = false;
    return true;
}

}  // namespace joxsdk
