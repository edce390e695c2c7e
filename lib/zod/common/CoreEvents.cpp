/* CoreEvents - management events of the framework core, over the event
 * library's reporter. */
#include "CoreEvents.h"

using evrep::AUD_ADMIN;
using evrep::GW_DETECTION;
using evrep::GW_EVENT;
using evrep::GW_SCAN_CONTEXT;
using evrep::Reason;
using evrep::ReportableEvent;
using evrep::Reporter;

namespace zod {

namespace {

/* set_props - the properties, in order. */
void set_props(GW_EVENT &ev, std::span<const EventProp> props)
{
    for (const EventProp &p : props) {
        if (p.isText)
            ev.m_PropertyBag.Set(p.id, p.text.c_str());
        else
            ev.m_PropertyBag.Set(p.id, p.number);
    }
}

}  // namespace

/* RaiseMgmtEvent - create, fill and report; never throws. */
void RaiseMgmtEvent(ReportableEvent id, uint32_t severity, uint32_t audience, Reason reason,
                    const char *where, std::span<const EventProp> props)
{
    try {
        GW_EVENT ev = Reporter::createEvent(GW_EVENT::MANAGEMENT_CONTEXT, severity, audience, id, reason,
                                            where, nullptr);
        set_props(ev, props);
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

/* RaiseDetectionEvent - create, fill and report; never throws, so that a
 * report that fails changes no decision and ends no session. */
void RaiseDetectionEvent(ReportableEvent id, Reason reason, const char *where, const char *ruleName,
                         std::span<const EventProp> props, const DetectionScan &scan)
{
    try {
        GW_EVENT ev = Reporter::createEvent(GW_EVENT::SCAN_CONTEXT, GW_DETECTION, AUD_ADMIN, id, reason,
                                            where, ruleName);
        set_props(ev, props);
        if (GW_SCAN_CONTEXT *sc = ev.getScanContext()) {
            if (scan.rule)
                sc->setScanRule(scan.rule);
            if (scan.ruleType)
                sc->setScanRuleType(scan.ruleType);
            if (scan.object)
                sc->setScannedObject(scan.object);
            if (scan.user)
                sc->setUser(scan.user);
            sc->m_ActionTaken = scan.action;
        }
        Reporter::reportEvent(ev);
    } catch (...) {
    }
}

void RaiseDetectionEvent(ReportableEvent id, Reason reason, const char *where, const char *ruleName,
                         std::initializer_list<EventProp> props, const DetectionScan &scan)
{
    RaiseDetectionEvent(id, reason, where, ruleName, std::span<const EventProp>(props.begin(), props.size()),
                        scan);
}

}  // namespace zod
