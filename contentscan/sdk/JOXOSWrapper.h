/* JOXOSWrapper, JOXDynamicLibrary - the SDK's few platform calls.
 *
 * JOXOSWrapper: directory scans (a handle per open scan, -1 for none),
 * the shared-object name test, plain (not atomic: the SDK is single-
 * threaded) counters and case-insensitive comparison.
 * JOXDynamicLibrary: a shared object loaded with immediate binding; it
 * unloads the object when destroyed and keeps the loader's message after a
 * failed Open. */
#ifndef JOX_OSWRAPPER_H
#define JOX_OSWRAPPER_H

#include <string>

namespace joxsdk {

struct JOXFileStruct {
    static constexpr size_t kMaxName = 499;
    wchar_t name[kMaxName + 1];
};

class JOXOSWrapper {
public:
    static long findfirst(const wchar_t *directory, JOXFileStruct &entry);
    static long findnext(long handle, JOXFileStruct &entry);
    static int findclose(long handle);
    static bool IsADynamicLibrary(const wchar_t *fileName);
    static long InterlockedIncrement(long *value);
    static long InterlockedDecrement(long *value);
    static wchar_t towlower(wchar_t c);
    /* _strnicmp - compare at most n characters ignoring case; equal strings
     * shorter than n compare as 0. */
    static int _strnicmp(const char *a, const char *b, unsigned int n);
};

class JOXDynamicLibrary {
public:
    JOXDynamicLibrary() = default;
    virtual ~JOXDynamicLibrary();
    JOXDynamicLibrary(const JOXDynamicLibrary &) = delete;
    JOXDynamicLibrary &operator=(const JOXDynamicLibrary &) = delete;

    bool Open(const wchar_t *path);
    void *GetFunc(const char *name);
    bool Close();
    bool IsOpen() const { return m_bOpen; }
    const wchar_t *GetErrorString() const { return m_strError.c_str(); }

private:
    void *m_hLibrary = nullptr;
    bool m_bOpen = false;
    std::wstring m_strError;
};

}  // namespace joxsdk

#endif
