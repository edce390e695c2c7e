/* IJOXScanPolicy, IJOXRulebook - one loaded scan policy and the loader that
 * creates policies.
 *
 * A policy runs one scan at a time: SetInputStream chooses the host,
 * Scan walks the parts, the queries read the results, ReleaseStream makes
 * it idle again.  Scanner class names given to the queries filter the
 * results (null or empty: every scanner).  The dispatch order of both
 * interfaces is binary contract. */
#ifndef JOX_IJOXSCANPOLICY_H
#define JOX_IJOXSCANPOLICY_H

#include <xercesc/util/XercesDefs.hpp>

#include "IJOXError.h"
#include "IJOXScanHost.h"
#include "IJOXScanHostFactory.h"
#include "IJOXScanner.h"
#include "IJOXStreamTransport.h"
#include "JOXExtensibleComponent.h"
#include "JOXTypes.h"

// The Xerces classes are only declared here because the interfaces below use them through pointers
// and references alone, so the full parser headers are not needed.
XERCES_CPP_NAMESPACE_BEGIN
class HandlerBase;
class DOMNode;
XERCES_CPP_NAMESPACE_END

namespace joxsdk {

class IJOXScanPolicy : public JOXExtensibleComponent {
public:
    // Answers this object's address, reinterpreted as the root, for "IJOXScanPolicy", and defers
    // every other name to the root, which answers only "JOXExtensibleComponent"; a null name gets
    // null.
    JOXExtensibleComponent *QueryInterface(const char *name) override
    {
        if (name != nullptr && std::strcmp(name, "IJOXScanPolicy") == 0)
            return jox_as_component(this);
        return JOXExtensibleComponent::QueryInterface(name);
    }
    virtual ScanAction DelegateStream(IJOXStreamTransport &stream, const char *componentType) = 0;
    virtual bool LoadXMLFromStream(IJOXStreamTransport &stream) = 0;
    virtual bool LoadXMLFromFile(const char *path) = 0;
    virtual bool LoadXMLFromDOM(XERCES_CPP_NAMESPACE::DOMNode &element) = 0;
    virtual XERCES_CPP_NAMESPACE::HandlerBase *GetSAXHandler() = 0;
    virtual bool IsLoadedOK() = 0;
    virtual IJOXError *GetError() = 0;
    virtual bool SetInputStream(IJOXStreamTransport &stream, const char *componentType) = 0;
    virtual IJOXScanHost *GetScanHost() = 0;
    virtual void SetOutputStream(IJOXStreamTransport &stream) = 0;
    virtual bool Scan() = 0;
    virtual void ReleaseStream() = 0;
    virtual bool IsInfected(const char *scannerClassName) = 0;
    virtual bool IsScanError(const char *scannerClassName) = 0;
    virtual int IsCleaned(const char *scannerClassName) = 0;
    virtual bool GetInfectionDescription(wchar_t *buffer, int size, const char *scannerClassName) = 0;
    virtual bool GetInfectionNames(wchar_t *buffer, int size, wchar_t separator,
                                   const char *scannerClassName) = 0;
    virtual bool GetInfectedComponentNames(wchar_t *buffer, int size, wchar_t separator,
                                           const char *scannerClassName) = 0;
    // The caller keeps position between this call and FindNextScanResult; each call filters by
    // scannerClassName, so both calls of one walk should pass the same name.
    virtual IJOXScanResult *FindFirstScanResult(long &position, const char *scannerClassName) = 0;
    virtual IJOXScanResult *FindNextScanResult(long &position, const char *scannerClassName) = 0;
    virtual bool DidActionOccur(const wchar_t *action, const char *scannerClassName) = 0;
    // size and count are taken by reference so that the call can report back through them as well
    // as read them.
    virtual bool GetActionList(wchar_t *buffer, unsigned int &size, wchar_t separator, unsigned int &count,
                               const char *scannerClassName) = 0;
    virtual void AddScanResult(IJOXScanResult *result) = 0;
    virtual IJOXScanHostFactory *GetScanHostFactory() = 0;
    // Each pushed level is described by a type, a name and an index, the same three values that a
    // context element answers through GetComponentType, GetComponentName and GetComponentIndex.
    virtual void PushScanContext(const char *type, const wchar_t *name, int index) = 0;
    virtual void PopScanContext() = 0;
    virtual void SetCurrentScanContextComponentName(const wchar_t *name) = 0;
    virtual bool CheckInContext(const char *pattern, bool searchAncestors) = 0;
    virtual const wchar_t *GetCurrentScanContext() = 0;
    virtual const char *GetCurrentScanContextComponentType() = 0;
    virtual const wchar_t *GetCurrentScanContextComponentName() = 0;
    virtual int GetCurrentScanContextComponentIndex() = 0;
    // Unlike the result walk, the scanner walk takes no position argument, so its place is kept
    // inside the policy and two interleaved walks over one policy share it.
    virtual IJOXScanner *GetFirstScanner() = 0;
    virtual IJOXScanner *GetNextScanner() = 0;
    virtual bool HasGeneralSetting(const char *name) = 0;
    virtual const char *GetGeneralSettingStr(const char *name, const char *defaultValue) = 0;
    // The setting comes back through value, with defaultValue as the fallback; the bool answer is
    // separate from the value itself.
    virtual bool GetGeneralSettingInt(const char *name, int &value, int defaultValue) = 0;
    virtual bool GetGeneralSettingBool(const char *name, bool &value, bool defaultValue) = 0;
};

class IJOXRulebook : public JOXExtensibleComponent {
public:
    // The same lookup as the policy's, for the name "IJOXRulebook".
    JOXExtensibleComponent *QueryInterface(const char *name) override
    {
        if (name != nullptr && std::strcmp(name, "IJOXRulebook") == 0)
            return jox_as_component(this);
        return JOXExtensibleComponent::QueryInterface(name);
    }
    // Answers an error object rather than a bool, so the caller can read why the rulebook did not
    // load.
    virtual IJOXError *LoadedOK() = 0;
    virtual IJOXScanPolicy *CreateScanPolicy() = 0;
    virtual IJOXScanHostFactory *GetScanHostFactory() = 0;
    virtual IJOXScanner *GetFirstScanner() = 0;
    virtual IJOXScanner *GetNextScanner() = 0;
};

/* JOXInitRulebookFunc - the type of rulebook's export "JOXInitRulebook". */
extern "C" {
// Declaring the pointer type with C linkage lets it match the unmangled symbol that the host looks
// up by name in the rulebook's shared object.
typedef IJOXRulebook *(*JOXInitRulebookFunc)(const wchar_t *pluginDirectory);
}

}  // namespace joxsdk

#endif
