/* ManageablesRegistry - the process-wide list of manageable objects.
 *
 * Promises: entries are called in registration order (an object registered
 * twice is called twice); an entry's shutdown() may deregister itself or
 * others without upsetting the walk, because the walk runs over a copy.
 * Refuses: null entries (a caller fault, reported loudly in debug builds
 * and ignored otherwise). */
#include "ManageablesRegistry.h"

#include <algorithm>
#include <cassert>

namespace managed {

ManageablesRegistry *ManageablesRegistry::c_pInstance = nullptr;

/* registerItem - append item, creating the registry on first use. */
void ManageablesRegistry::registerItem(ManageableIF *item)
{
    assert(item && "registerItem needs an object");
    if (!item)
        return;
    if (!c_pInstance)
        c_pInstance = new ManageablesRegistry;
    c_pInstance->m_vRecipients.push_back(item);
}

/* deRegister - remove the first entry equal to item. */
void ManageablesRegistry::deRegister(ManageableIF *item)
{
    if (!c_pInstance)
        return;
    auto &v = c_pInstance->m_vRecipients;
    auto it = std::find(v.begin(), v.end(), item);
    if (it != v.end())
        v.erase(it);
}

/* getInstance - the registry or null. */
ManageablesRegistry *ManageablesRegistry::getInstance()
{
    return c_pInstance;
}

/* shutdown - shut down every entry, then the registry itself. */
void ManageablesRegistry::shutdown()
{
    std::vector<ManageableIF *> entries = m_vRecipients;
    for (ManageableIF *item : entries)
        item->shutdown();
    if (c_pInstance == this) {
        c_pInstance = nullptr;
        delete this;
    }
}

/* flush - flush every entry. */
void ManageablesRegistry::flush()
{
    std::vector<ManageableIF *> entries = m_vRecipients;
    for (ManageableIF *item : entries)
        item->flush();
}

/* ~ManageablesRegistry - frees the list; the entries are not touched. */
ManageablesRegistry::~ManageablesRegistry()
{
    if (c_pInstance == this)
        c_pInstance = nullptr;
}

/* Managed::Managed - register this object. */
Managed::Managed()
{
    ManageablesRegistry::registerItem(this);
}

/* Managed::~Managed - leave the registry (a no-op after its shutdown). */
Managed::~Managed()
{
    ManageablesRegistry::deRegister(this);
}

}  // namespace managed
