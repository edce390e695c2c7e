/* EventBridge - handle table, event building and sending of the JNI bridge. */
#include "EventBridge.h"

#include "IPCSender.h"

#include <syslog.h>

#include <limits>

using evrep::AbstractReporter;
using evrep::CIPCSender;
using evrep::GW_EVENT;
using evrep::PropEnum;
using evrep::Reason;
using evrep::ReportableEvent;

namespace eventbridge {

namespace {
/* the longest wait for queued events when the bridge goes away */
constexpr int kDrainMs = 5000;
}  // namespace

/* add - the next free handle after the last one, skipping 0. */
int32_t HandleTable::add(std::unique_ptr<GW_EVENT> event)
{
    std::lock_guard<std::mutex> hold(m_lock);
    do {
        m_last = m_last == std::numeric_limits<int32_t>::max() ? 1 : m_last + 1;
    } while (m_events.count(m_last));
    m_events.emplace(m_last, std::move(event));
    return m_last;
}

/* take - the handle's event out of the table, null when none. */
std::unique_ptr<GW_EVENT> HandleTable::take(int32_t handle)
{
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_events.find(handle);
    if (it == m_events.end())
        return nullptr;
    std::unique_ptr<GW_EVENT> event = std::move(it->second);
    m_events.erase(it);
    return event;
}

/* size - the number of live events. */
std::size_t HandleTable::size()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_events.size();
}

/* instance - made once, never destroyed: Java threads may still call while
 * the process ends. */
Bridge &Bridge::instance()
{
    static Bridge *bridge = new Bridge;
    return *bridge;
}

/* open - take the sender that SendEvent uses from now on. */
void Bridge::open(std::unique_ptr<AbstractReporter> sender)
{
    std::lock_guard<std::mutex> hold(m_sendLock);
    m_sender = std::move(sender);
}

/* close - write out what is queued, then drop the sender. */
void Bridge::close()
{
    drain();
    std::lock_guard<std::mutex> hold(m_sendLock);
    m_sender.reset();
}

/* drain - events are sent without waiting; what the socket could not take
 * yet would be lost when the process ends. */
void Bridge::drain()
{
    std::lock_guard<std::mutex> hold(m_sendLock);
    if (auto *client = dynamic_cast<CIPCSender *>(m_sender.get()))
        client->Drain(kDrainMs);
}

/* AddEvent - a management event of the subsystem "UI" "1.0"; host data and
 * times are left for the dispatcher. */
int32_t Bridge::AddEvent(int event, int audience, int severity, int reason)
{
    auto e = std::make_unique<GW_EVENT>();
    e->getManagementContext()->m_iReasonID = static_cast<Reason>(reason);
    e->m_EventID = static_cast<ReportableEvent>(event);
    e->m_intendedAudience = audience;
    e->m_EventContext.m_Severity = static_cast<uint32_t>(severity);
    e->m_EventContext.setSubSystemName(gszSystemName);
    e->m_EventContext.setSubSystemVersion(gszSystemVer);
    return m_handles.add(std::move(e));
}

/* AddProperty - set a text property of a live event, replacing its value. */
int Bridge::AddProperty(int32_t handle, int property, const char *value)
{
    if (handle == 0)
        return 0;
    bool found = m_handles.update(handle, [&](GW_EVENT &e) {
        e.m_PropertyBag.Set(static_cast<PropEnum>(property), value ? value : "");
    });
    if (!found) {
        syslog(LOG_DAEMON | LOG_ERR, "eventbridge: property %d for unknown event handle %d", property,
               static_cast<int>(handle));
        return 1;
    }
    return 0;
}

/* RemoveEvent - the event out of the table; a stale handle is logged. */
std::unique_ptr<GW_EVENT> Bridge::RemoveEvent(int32_t handle)
{
    if (handle == 0)
        return nullptr;
    std::unique_ptr<GW_EVENT> event = m_handles.take(handle);
    if (!event)
        syslog(LOG_DAEMON | LOG_ERR, "eventbridge: report of unknown event handle %d",
               static_cast<int>(handle));
    return event;
}

/* SendEvent - one event to the sender, one call at a time. */
void Bridge::SendEvent(const GW_EVENT &event)
{
    std::lock_guard<std::mutex> hold(m_sendLock);
    if (m_sender)
        m_sender->report(event);
}

/* InitialiseEventReporter, DeInitialiseEventReporter - nothing to do. */
bool InitialiseEventReporter()
{
    return true;
}
void DeInitialiseEventReporter() {}

}  // namespace eventbridge
