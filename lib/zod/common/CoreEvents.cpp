/* CoreEvents - management events of the framework core, over the event
 * library's reporter. */
#include "CoreEvents.h"

/* RaiseMgmtEvent - create, fill and report; never throws. */
void RaiseMgmtEvent(ReportableEvent id, uint32_t severity, uint32_t audience, Reason reason,
                    const char *where, std::span<const EventProp> props)
{
    try {
        GW_EVENT ev = Reporter::createEvent(GW_EVENT::MANAGEMENT_CONTEXT, severity, audience, id,
                                            reason, where, nullptr);
        for (const EventProp &p : props) {
            if (p.isText)
                ev.m_PropertyBag.Set(p.id, p.text.c_str());
            else
                ev.m_PropertyBag.Set(p.id, p.number);
        }
        Reporter::reportEvent(ev);
    } catch (...) {
        /* An event that cannot be reported must not stop the caller. */
    }
}

void RaiseMgmtEvent(ReportableEvent id, uint32_t severity, uint32_t audience, Reason reason,
                    const char *where, std::initializer_list<EventProp> props)
{
    RaiseMgmtEvent(id, severity, audience, reason, where,
                   std::span<const EventProp>(props.begin(), props.size()));
}
