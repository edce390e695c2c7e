/* ManageablesRegistry - the one list of a process's ManageableIF objects.
 *
 * The registry exists from the first registerItem until shutdown(), which
 * shuts every entry down in registration order and destroys the registry;
 * a later registration starts a new, empty one.  Entries are not owned.
 * There is no lock: registration happens on one thread at start-up, and
 * shutdown() runs on the main thread's loop (never in a signal handler). */
#ifndef MANAGED_MANAGEABLESREGISTRY_H
#define MANAGED_MANAGEABLESREGISTRY_H

#include "ManageableIF.h"

#include <cstddef>
#include <vector>

namespace managed {

class ManageablesRegistry : public ManageableIF {
public:
    /* registerItem - append item (never null), making the registry first. */
    static void registerItem(ManageableIF *item);
    /* deRegister - remove the first entry equal to item, if any. */
    static void deRegister(ManageableIF *item);
    /* getInstance - the registry, or null when none exists. */
    static ManageablesRegistry *getInstance();

    /* shutdown - shut every entry down in order, then destroy the registry. */
    void shutdown() override;
    /* flush - flush every entry in registration order. */
    void flush() override;
    ~ManageablesRegistry() override;

    ManageablesRegistry(const ManageablesRegistry &) = delete;
    ManageablesRegistry &operator=(const ManageablesRegistry &) = delete;

    /* size - the number of entries (for diagnostics and tests). */
    std::size_t size() const { return m_vRecipients.size(); }

private:
    ManageablesRegistry() = default;

    std::vector<ManageableIF *> m_vRecipients;
    static ManageablesRegistry *c_pInstance;
};

/* Managed - a base whose objects register themselves while they live.
 * Derived classes implement shutdown() and flush(). */
class Managed : public virtual ManageableIF {
public:
    Managed();
    ~Managed() override;
    Managed(const Managed &) = delete;
    Managed &operator=(const Managed &) = delete;
};

}  // namespace managed

#endif
