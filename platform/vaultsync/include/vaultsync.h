/* vaultsync - named, non-recursive locks for the channel plug-ins.
 *
 * One lock exists per name in the process: every CreateMutex, MutexHolder
 * and CMutex that names it shares it.  A lock is not recursive: taking it
 * again from the thread that holds it fails (-1 / false) instead of
 * deadlocking, and so does releasing a lock the caller does not hold.
 * Locks do not reach beyond the process. */
#ifndef VAULTSYNC_H
#define VAULTSYNC_H

#include <memory>
#include <string>

extern "C" {
/* CreateMutex - the handle of the lock called name (made on first use);
 * -1 for a null name or when the lock cannot be made. */
int CreateMutex(const char *name);
/* EnterCriticalSection - block until the caller holds the lock; -1 on a
 * bad handle or when the caller already holds it, 0 otherwise. */
int EnterCriticalSection(int handle);
/* LeaveCriticalSection - release the lock; -1 on a bad handle or when the
 * caller does not hold it, 0 otherwise. */
int LeaveCriticalSection(int handle);
}

/* MutexHolder - keeps the handle of one named lock for its owner's life. */
class MutexHolder {
public:
    int m_hMutex;  // first field: the handle, -1 when it could not be made

    explicit MutexHolder(const char *name);
    ~MutexHolder();
    MutexHolder(const MutexHolder &) = delete;
    MutexHolder &operator=(const MutexHolder &) = delete;
};

namespace vaultsync {
struct NamedLock;
}

/* CMutex - an object that refers to one named lock between Create and
 * Destroy.  Invariant: Lock/Unlock fail while it refers to no lock. */
class CMutex {
public:
    CMutex();
    ~CMutex();
    CMutex(const CMutex &) = delete;
    CMutex &operator=(const CMutex &) = delete;

    /* Create - refer to the lock called name (drops any earlier one). */
    bool Create(const std::string &name);
    /* Lock - true once the lock is held, false on failure. */
    bool Lock();
    /* Unlock - release the lock; false when it was not held by the caller. */
    bool Unlock();
    /* Destroy - drop the reference to the lock. */
    void Destroy();

private:
    std::shared_ptr<vaultsync::NamedLock> m_lock;
    std::string m_name;
};

#endif
