/* IJOXScanner, IJOXScanResult - a scanner plug-in object and one finding.
 *
 * A scanner reports findings to the policy it was given with
 * AddScanResult; the policy owns every result added.  The multi-valued
 * attribute "E_ACTION" of a result carries the actions it asks for.
 * IsCleaned: 1 not cleaned, 2 cleaned, 5 content replaced.
 * The dispatch order is binary contract. */
#ifndef JOX_IJOXSCANNER_H
#define JOX_IJOXSCANNER_H

#include "IJOXScanPolContextElement.h"
#include "IJOXStreamTransport.h"
#include "JOXExtensibleComponent.h"
#include "XMLLoading.h"

namespace joxsdk {

class IJOXScanPolicy;
class IJOXScanResult;

class IJOXScanner : public virtual JOXExtensibleComponent {
public:
    JOXExtensibleComponent *QueryInterface(const char *name) override
    {
        if (name != nullptr && std::strcmp(name, "IJOXScanner") == 0)
            return jox_as_component(this);
        return JOXExtensibleComponent::QueryInterface(name);
    }
    virtual void Reset() = 0;
    virtual void Scan(IJOXStreamTransport &stream, const wchar_t *name) = 0;
    virtual void SetScanPolicy(IJOXScanPolicy *policy) = 0;
    virtual bool GetDescription(wchar_t *buffer, int size, IJOXScanResult *result) = 0;
    virtual XMLLoading *GetXMLLoadingObject(const wchar_t *element) = 0;
    virtual bool AlwaysLoaded() = 0;
};

class IJOXScanResult : public JOXExtensibleComponent {
public:
    JOXExtensibleComponent *QueryInterface(const char *name) override
    {
        if (name != nullptr && std::strcmp(name, "IJOXScanResult") == 0)
            return jox_as_component(this);
        return JOXExtensibleComponent::QueryInterface(name);
    }
    virtual void Init() = 0;
    virtual void GetInfectionList(wchar_t *buffer, int size, wchar_t separator) = 0;
    virtual int IsCleaned() = 0;
    virtual int InfectedItems() = 0;
    virtual const char *GetScannerClassName() = 0;
    virtual bool GetScanErrorStatus() = 0;
    virtual void SetScanPolContext(IJOXScanPolContextElement *context) = 0;
    virtual IJOXScanPolContextElement *GetScanPolContext() = 0;
    virtual bool HasNamedAttribute(const wchar_t *name) = 0;
    virtual bool IsNamedAttributeMultiVal(const wchar_t *name) = 0;
    virtual unsigned int GetNamedAttributeValCount(const wchar_t *name) = 0;
    virtual bool GetNamedAttributeValue(const wchar_t *name, wchar_t *buffer, unsigned int &size,
                                        unsigned int index) = 0;
};

}  // namespace joxsdk

#endif
