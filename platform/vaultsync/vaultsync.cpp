/* vaultsync - named, non-recursive, process-wide locks.
 *
 * The table maps each name to one error-checking pthread mutex, so a
 * second take by the holder and a release by a non-holder are reported
 * rather than deadlocking or corrupting the lock.  Handles index a table
 * that only grows, so a handle stays valid for the life of the process.
 * Locks reached only through CMutex are forgotten once their last CMutex
 * lets go, so a writer that names a lock per log file does not pile them up. */
#include "vaultsync.h"

#include <pthread.h>

#include <map>
#include <mutex>
#include <vector>

namespace vaultsync {

/* NamedLock - one lock of the table; never copied or moved. */
struct NamedLock {
    pthread_mutex_t mutex;
    bool ready = false;

    NamedLock()
    {
        pthread_mutexattr_t attr;
        if (pthread_mutexattr_init(&attr) != 0)
            return;
        if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
            pthread_mutex_init(&mutex, &attr) == 0)
            ready = true;
        pthread_mutexattr_destroy(&attr);
    }
    ~NamedLock()
    {
        if (ready)
            pthread_mutex_destroy(&mutex);
    }
    NamedLock(const NamedLock &) = delete;
    NamedLock &operator=(const NamedLock &) = delete;

    /* enter - take the lock; false on error (EDEADLK for a second take). */
    bool enter() { return ready && pthread_mutex_lock(&mutex) == 0; }
    /* leave - release; false when the caller does not hold it (EPERM). */
    bool leave() { return ready && pthread_mutex_unlock(&mutex) == 0; }
};

namespace {

struct Table {
    std::mutex guard;
    std::map<std::string, std::shared_ptr<NamedLock>> byName;
    std::vector<std::shared_ptr<NamedLock>> byHandle;  // pinned for good
};

/* table - the process's lock table; never destroyed, so plug-ins that
 * release locks during exit never see it gone. */
Table &table()
{
    static Table *t = new Table;
    return *t;
}

/* find_or_make - the lock of name, made when absent; null on failure. */
std::shared_ptr<NamedLock> find_or_make(Table &t, const std::string &name)
{
    auto it = t.byName.find(name);
    if (it != t.byName.end())
        return it->second;
    auto lock = std::make_shared<NamedLock>();
    if (!lock->ready)
        return nullptr;
    t.byName.emplace(name, lock);
    return lock;
}

/* by_handle - the lock behind a handle, or null for a bad handle. */
NamedLock *by_handle(int handle)
{
    Table &t = table();
    std::lock_guard<std::mutex> hold(t.guard);
    if (handle < 0 || static_cast<size_t>(handle) >= t.byHandle.size())
        return nullptr;
    return t.byHandle[static_cast<size_t>(handle)].get();
}

}  // namespace
}  // namespace vaultsync

using vaultsync::NamedLock;

extern "C" int CreateMutex(const char *name)
{
    if (!name)
        return -1;
    vaultsync::Table &t = vaultsync::table();
    std::lock_guard<std::mutex> hold(t.guard);
    std::shared_ptr<NamedLock> lock = vaultsync::find_or_make(t, name);
    if (!lock)
        return -1;
    for (size_t i = 0; i < t.byHandle.size(); ++i)
        if (t.byHandle[i] == lock)
            return static_cast<int>(i);
    t.byHandle.push_back(lock);
    return static_cast<int>(t.byHandle.size() - 1);
}

extern "C" int EnterCriticalSection(int handle)
{
    NamedLock *lock = vaultsync::by_handle(handle);
    return lock && lock->enter() ? 0 : -1;
}

extern "C" int LeaveCriticalSection(int handle)
{
    NamedLock *lock = vaultsync::by_handle(handle);
    return lock && lock->leave() ? 0 : -1;
}

/* MutexHolder::MutexHolder - make or find the named lock's handle. */
MutexHolder::MutexHolder(const char *name) : m_hMutex(CreateMutex(name)) {}

/* MutexHolder::~MutexHolder - the lock itself outlives the holder. */
MutexHolder::~MutexHolder() = default;

CMutex::CMutex() = default;

/* CMutex::~CMutex - drops the reference like Destroy. */
CMutex::~CMutex()
{
    Destroy();
}

/* CMutex::Create - refer to the lock called name. */
bool CMutex::Create(const std::string &name)
{
    Destroy();
    vaultsync::Table &t = vaultsync::table();
    std::lock_guard<std::mutex> hold(t.guard);
    m_lock = vaultsync::find_or_make(t, name);
    if (m_lock)
        m_name = name;
    return m_lock != nullptr;
}

/* CMutex::Lock - take the referred lock. */
bool CMutex::Lock()
{
    return m_lock && m_lock->enter();
}

/* CMutex::Unlock - release the referred lock. */
bool CMutex::Unlock()
{
    return m_lock && m_lock->leave();
}

/* CMutex::Destroy - forget the lock; the table forgets it too once no
 * handle pins it and no other CMutex refers to it. */
void CMutex::Destroy()
{
    if (!m_lock)
        return;
    vaultsync::Table &t = vaultsync::table();
    std::lock_guard<std::mutex> hold(t.guard);
    m_lock.reset();
    auto it = t.byName.find(m_name);
    if (it != t.byName.end() && it->second.use_count() == 1)
        t.byName.erase(it);
    m_name.clear();
}
