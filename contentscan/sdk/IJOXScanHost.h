/* IJOXScanHost, IJOXScanObject, IJOXScanContainer - objects that take a
 * byte stream, recognise it and scan it part by part.
 *
 * CanRepresent: 0 cannot, 1 can, 2 can and claims the stream at once,
 * 3 can only as a fallback.  The root is inherited virtually so that a
 * class implementing several interfaces has one count and one identity.
 * The dispatch order is binary contract. */
#ifndef JOX_IJOXSCANHOST_H
#define JOX_IJOXSCANHOST_H

#include "IJOXStreamTransport.h"
#include "JOXExtensibleComponent.h"
#include "JOXTypes.h"

namespace joxsdk {

class IJOXScanPolicy;

class IJOXScanHost : public virtual JOXExtensibleComponent {
public:
    JOXExtensibleComponent *QueryInterface(const char *name) override
    {
        if (name != nullptr && std::strcmp(name, "IJOXScanHost") == 0)
            return jox_as_component(this);
        return JOXExtensibleComponent::QueryInterface(name);
    }
    virtual void *GetAttribute(const char *name, AttributeType type) = 0;
    virtual int CanRepresent(IJOXStreamTransport &stream) = 0;
    virtual void SetupFromStream(IJOXStreamTransport *stream) = 0;
    virtual void SetAlternativeOutputStream(IJOXStreamTransport *stream) = 0;
    virtual bool IsModified() = 0;
    virtual ScanAction Scan(IJOXScanPolicy &policy) = 0;
    virtual const char *GetObjectType() = 0;
};

/* IJOXScanObject - a leaf scan object. */
class IJOXScanObject : public IJOXScanHost {
public:
    JOXExtensibleComponent *QueryInterface(const char *name) override
    {
        if (name != nullptr && std::strcmp(name, "IJOXScanObject") == 0)
            return jox_as_component(this);
        return IJOXScanHost::QueryInterface(name);
    }
};

/* IJOXScanContainer - a scan host with child objects. */
class IJOXScanContainer : public IJOXScanHost {
public:
    JOXExtensibleComponent *QueryInterface(const char *name) override
    {
        if (name != nullptr && std::strcmp(name, "IJOXScanContainer") == 0)
            return jox_as_component(this);
        return IJOXScanHost::QueryInterface(name);
    }
    virtual void RemoveChildObject(int index) = 0;
    virtual void ReplaceChildObject(int index, IJOXScanObject *object) = 0;
    virtual void InsertChildObject(IJOXScanObject *object, int index) = 0;
    virtual IJOXScanObject *FindFirst(long &position) = 0;
    virtual IJOXScanObject *FindNext(long &position) = 0;
    virtual int GetNumChildObjects() = 0;
};

}  // namespace joxsdk

#endif
