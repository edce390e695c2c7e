/* JOXExtensibleComponent - the root of the content-scanning component model.
 *
 * Every object that crosses a deliverable boundary in the scanning chain
 * (rulebook, the EFMT and ESCAN plug-ins, the mail daemon) derives from this
 * root.  The order of the virtual operations is a binary contract between
 * independently built shared objects: never reorder, insert or remove one.
 *
 * Promises: QueryInterface answers the address of the named view (or null)
 * and never adds a reference; a component starts with a count of 1 and
 * destroys itself when Release brings the count to 0.
 * Refuses: a null or unknown interface name (answers null). */
#ifndef JOX_EXTENSIBLE_COMPONENT_H
#define JOX_EXTENSIBLE_COMPONENT_H

#include <cstring>

namespace joxsdk {

class IJOXError;

class JOXExtensibleComponent {
public:
    /* ~JOXExtensibleComponent - components die through Release only. */
    virtual ~JOXExtensibleComponent() = default;
    /* Clone - a new, independent instance in its freshly built state, count 1. */
    virtual JOXExtensibleComponent *Clone() = 0;
    /* QueryInterface - the named view of this object, or null. */
    virtual JOXExtensibleComponent *QueryInterface(const char *name)
    {
        return (name != nullptr && std::strcmp(name, "JOXExtensibleComponent") == 0) ? this : nullptr;
    }
    /* AddRef - count + 1; answers the new count. */
    virtual long AddRef() = 0;
    /* Release - count - 1, destroying the object at 0; answers the new count. */
    virtual long Release() = 0;
    /* GetClassName - the implementing class's name. */
    virtual const char *GetClassName() = 0;
    /* InstanceInit - per-clone set-up before use; false makes the host drop it. */
    virtual bool InstanceInit(IJOXError *error)
    {
        (void)error;
        return true;
    }
};

/* jox_query - QueryInterface typed: the answer is the address of the view
 * named, so it is reinterpreted, never converted through the virtual root. */
template <class T>
inline T *jox_query(JOXExtensibleComponent *component, const char *name)
{
    return component == nullptr ? nullptr : reinterpret_cast<T *>(component->QueryInterface(name));
}

/* jox_as_component - the view of an interface pointer as QueryInterface
 * answers it (the same address, reinterpreted). */
template <class T>
inline JOXExtensibleComponent *jox_as_component(T *view)
{
    return static_cast<JOXExtensibleComponent *>(static_cast<void *>(view));
}

}  // namespace joxsdk

#endif
