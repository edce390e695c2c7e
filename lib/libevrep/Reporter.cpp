/* Reporter - process-wide front end of event reporting.
 *
 * The instance comes from the program's makeInstance() and is made at most
 * once while it exists: creation re-checks under instanceLock.  Every call of
 * the instance's report() happens under the same lock.  The subsystem texts
 * are stamped into the caller's event outside the lock. */
#include "Reporter.h"

#include <syslog.h>

#include <cstring>

namespace evrep {

char Reporter::c_szSubSystemName[128] = {};
char Reporter::c_szSubSystemVersion[128] = {};
std::atomic<AbstractReporter *> Reporter::c_pInstance{nullptr};
std::mutex Reporter::instanceLock;
int Reporter::lockInit = 0;
std::atomic<Reporter::State> Reporter::c_State{Reporter::STATE_NONE};

namespace {

/* bounded_text - a 128-character field as text, terminated even when the
 * program filled all of it. */
std::string bounded_text(const char (&field)[128])
{
    return std::string(field, strnlen(field, sizeof field));
}

}  // namespace

/* startup - make the instance when there is none. */
void Reporter::startup()
{
    if (c_pInstance.load())
        return;
    std::lock_guard<std::mutex> guard(instanceLock);
    if (c_pInstance.load())
        return;
    c_pInstance.store(makeInstance());
    c_State.store(STATE_STARTED);
}

/* shutdown - delete the instance and refuse later events. */
void Reporter::shutdown()
{
    std::lock_guard<std::mutex> guard(instanceLock);
    delete c_pInstance.exchange(nullptr);
    c_State.store(STATE_SHUT_DOWN);
}

/* reportEvent - check, stamp and hand the event to the instance. */
void Reporter::reportEvent(GW_EVENT &context)
{
    if (!c_pInstance.load()) {
        if (c_State.load() == STATE_SHUT_DOWN) {
            syslog(LOG_ALERT, "%s", "Attempt to send event while reporting is shut down");
            return;
        }
        std::lock_guard<std::mutex> guard(instanceLock);
        if (!c_pInstance.load()) {
            c_pInstance.store(makeInstance());
            State none = STATE_NONE;
            c_State.compare_exchange_strong(none, STATE_ON_DEMAND);
        }
    }
    if (!c_pInstance.load())
        return;
    if (context.m_EventID < 1 || context.m_EventID > EVENT_LAST)
        return;

    context.m_EventContext.setSubSystemName(bounded_text(c_szSubSystemName).c_str());
    context.m_EventContext.setSubSystemVersion(bounded_text(c_szSubSystemVersion).c_str());

    std::lock_guard<std::mutex> guard(instanceLock);
    if (AbstractReporter *instance = c_pInstance.load())
        instance->report(context);
}

/* createEvent - an event of one kind with its location and reason or rule. */
GW_EVENT Reporter::createEvent(GW_EVENT::GW_UNION_DISCRIMINANT context, unsigned int severity,
                               unsigned int audience, ReportableEvent eventId, Reason reason,
                               const char *location, const char *virusName)
{
    GW_EVENT event;
    event.m_EventContext.m_Severity = severity;
    event.m_intendedAudience = static_cast<int32_t>(audience);
    event.m_EventID = eventId;
    event.m_PropertyBag.Set(EPROP_CODE_LOCATION, location ? location : "");
    switch (context) {
    case GW_EVENT::MANAGEMENT_CONTEXT:
        event.getManagementContext()->m_iReasonID = reason;
        break;
    case GW_EVENT::SCAN_CONTEXT:
        event.getScanContext()->setScanRule(virusName);
        break;
    case GW_EVENT::STATS_CONTEXT:
        event.getStatsContext();
        break;
    default:
        break;
    }
    return event;
}

}  // namespace evrep
