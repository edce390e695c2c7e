/* ScanEvent - build and raise the scanning layer's events; see ScanEvent.h. */
#include "zozu/ScanEvent.h"

using evrep::AUD_ADMIN;
using evrep::DetectionMode;
using evrep::ErrorMode;
using evrep::GW_ACTION_TAKEN;
using evrep::GW_DETECTION;
using evrep::GW_EVENT;
using evrep::GW_SCAN_CONTEXT;
using evrep::PropEnum;
using evrep::Reason;
using evrep::ReportableEvent;
using evrep::Reporter;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zozu {

// With ErrorMode off no event is built, so the Set and Raise calls chained onto this object do
// nothing.
ScanEvent::ScanEvent(ReportableEvent id, Reason reason, const char *location, unsigned severity,
                     unsigned audience)
{
    if (!ErrorMode)
        return;
    m_event.emplace(Reporter::createEvent(GW_EVENT::MANAGEMENT_CONTEXT, severity, audience, id, reason,
                                          location, nullptr));
}

// Builds a detection event only while DetectionMode is on; null names, users and objects become
// empty text, and the user, object and action are set only when the event has a scan context.
ScanEvent ScanEvent::Detection(const char *virusName, const char *user, const char *object,
                               GW_ACTION_TAKEN action, const char *location)
{
    ScanEvent ev;
    if (!DetectionMode)
        return ev;
    ev.m_event.emplace(Reporter::createEvent(GW_EVENT::SCAN_CONTEXT, GW_DETECTION, AUD_ADMIN,
                                             EVENT_CI_VIRUS_FOUND, Reason_Null, location,
                                             virusName ? virusName : ""));
    if (GW_SCAN_CONTEXT *scan = ev.m_event->getScanContext()) {
        scan->setUser(user ? user : "");
        scan->setScannedObject(object ? object : "");
        scan->m_ActionTaken = action;
    }
    return ev;
}

// Each setter and Raise checks for a built event, so a call chain on a disabled event does
// nothing; a null text value is stored as empty.
ScanEvent &ScanEvent::Set(PropEnum property, const char *value)
{
    if (m_event)
        m_event->m_PropertyBag.Set(property, value ? value : "");
    return *this;
}

ScanEvent &ScanEvent::Set(PropEnum property, long value)
{
    if (m_event)
        m_event->m_PropertyBag.Set(property, value);
    return *this;
}

void ScanEvent::Raise()
{
    if (m_event)
        Reporter::reportEvent(*m_event);
}

}  // namespace zozu
