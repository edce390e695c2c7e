/* JOXRefCounted - the component model's reference count, written once.
 *
 * A class that implements one component interface derives from
 * JOXRefCounted<Interface> instead of from the interface itself and gets
 * AddRef and Release as JOXExtensibleComponent promises them: the count
 * starts at 1, Release destroys the object when it reaches 0, and both answer
 * the new count.  The interface stays at the object's address, so the views
 * that QueryInterface answers keep theirs; nothing virtual is added.
 * A class that implements several interfaces overrides QueryInterface for
 * all of them and keeps its own count (an intermediate class over several
 * roots would have no single QueryInterface).
 * The count is a plain long: callers that share a component between
 * threads serialise AddRef and Release themselves. */
#ifndef JOX_REF_COUNTED_H
#define JOX_REF_COUNTED_H

namespace joxsdk {

template <class Interface>
class JOXRefCounted : public Interface {
public:
    /* AddRef - count + 1; answers the new count. */
    long AddRef() override { return ++m_nRefCount; }
    /* Release - count - 1, destroying the object at 0; answers the new count. */
    long Release() override
    {
        long count = --m_nRefCount;
        if (count == 0)
            delete this;
        return count;
    }

protected:
    JOXRefCounted() = default;

private:
    long m_nRefCount = 1;
};

}  // namespace joxsdk

#endif
