/* EventBridge - the events that the Java management interface raises, kept
 * between their creation and their report, and the one connection to the
 * event dispatcher that sends them.
 *
 * Java holds small integer handles, never addresses: a handle is a key of
 * the handle table, checked on every use and removed when its event is
 * reported, so a forged, stale or repeated handle finds nothing (and is
 * logged) instead of reaching freed or foreign memory.  Handles count up
 * and are not reused until the 31-bit count wraps.
 *
 * Promises: the table and the sender each have a lock, so any Java thread
 * may call; an event is sent at most once; the bridge applies no filter.
 * Refuses: handle 0 and unknown handles (nothing happens). */
#ifndef EVENTBRIDGE_EVENTBRIDGE_H
#define EVENTBRIDGE_EVENTBRIDGE_H

#include "GWEvent.h"
#include "Reporter.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace eventbridge {

/* the subsystem of every event of the bridge */
inline constexpr char gszSystemName[] = "UI";
inline constexpr char gszSystemVer[] = "1.0";
/* the dispatcher client's settings, in the Java process's working directory */
inline constexpr char kClientConfig[] = "ipcclient.cfg";

/* HandleTable - the live events by handle. */
class HandleTable {
public:
    HandleTable() = default;
    HandleTable(const HandleTable &) = delete;
    HandleTable &operator=(const HandleTable &) = delete;

    /* add - keep the event; its new handle (never 0). */
    int32_t add(std::unique_ptr<evrep::GW_EVENT> event);
    /* update - run change on the handle's event under the lock; false when
     * the handle names no event. */
    template <typename F>
    bool update(int32_t handle, F change)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_events.find(handle);
        if (it == m_events.end())
            return false;
        change(*it->second);
        return true;
    }
    /* take - remove the handle's event and hand it over; null when none. */
    std::unique_ptr<evrep::GW_EVENT> take(int32_t handle);
    std::size_t size();

private:
    std::mutex m_lock;
    std::unordered_map<int32_t, std::unique_ptr<evrep::GW_EVENT>> m_events;
    int32_t m_last = 0;
};

/* Bridge - the process's table and sender; lives until the process ends. */
class Bridge {
public:
    static Bridge &instance();
    Bridge(const Bridge &) = delete;
    Bridge &operator=(const Bridge &) = delete;

    /* open - take the sender (the dispatcher client, or a test's reporter). */
    void open(std::unique_ptr<evrep::AbstractReporter> sender);
    /* close - write out what is queued, then drop the sender. */
    void close();
    /* drain - write out what the sender still queues, for a bounded time. */
    void drain();

    int32_t AddEvent(int event, int audience, int severity, int reason);
    /* AddProperty - 0 when set or for handle 0, 1 for an unknown handle. */
    int AddProperty(int32_t handle, int property, const char *value);
    /* RemoveEvent - the handle's event out of the table; null when none. */
    std::unique_ptr<evrep::GW_EVENT> RemoveEvent(int32_t handle);
    /* SendEvent - one event to the dispatcher, one sender call at a time. */
    void SendEvent(const evrep::GW_EVENT &event);

    HandleTable &handles() { return m_handles; }

private:
    Bridge() = default;

    HandleTable m_handles;
    std::mutex m_sendLock;
    std::unique_ptr<evrep::AbstractReporter> m_sender;
};

/* InitialiseEventReporter, DeInitialiseEventReporter - nothing to do. */
bool InitialiseEventReporter();
void DeInitialiseEventReporter();

}  // namespace eventbridge

#endif
