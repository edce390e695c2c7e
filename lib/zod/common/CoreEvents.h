/* CoreEvents - raising the framework core's management events.
 *
 * A thin helper over Reporter::createEvent/reportEvent: one call builds a
 * management event, or a detection event with its scan context, with its
 * code location and properties, and reports it.
 * Callers test the mode flag (ErrorMode, DetectionMode, ...) themselves.
 * Reporting never throws into the caller: a failure while reporting is
 * swallowed, since matching and look-ups must go on regardless. */
#ifndef ZOD_COREEVENTS_H
#define ZOD_COREEVENTS_H

#include "EventTypes.h"
#include "ReportableEvent.h"
#include "Reporter.h"

#include <initializer_list>
#include <span>
#include <string>

namespace zod {

/* EventProp - one property of an event: a text or a number. */
struct EventProp {
    EventProp(evrep::PropEnum p, const char *t) : id(p), isText(true), text(t ? t : "NULL") {}
    EventProp(evrep::PropEnum p, const std::string &t) : id(p), isText(true), text(t) {}
    EventProp(evrep::PropEnum p, long n) : id(p), isText(false), number(n) {}
    EventProp(evrep::PropEnum p, int n) : id(p), isText(false), number(n) {}
    EventProp(evrep::PropEnum p, unsigned n) : id(p), isText(false), number(static_cast<long>(n)) {}

    evrep::PropEnum id;
    bool isText;
    std::string text;
    long number = 0;
};

/* RaiseMgmtEvent - build and report one management event. */
void RaiseMgmtEvent(evrep::ReportableEvent id, uint32_t severity, uint32_t audience, evrep::Reason reason,
                    const char *where, std::span<const EventProp> props);
void RaiseMgmtEvent(evrep::ReportableEvent id, uint32_t severity, uint32_t audience, evrep::Reason reason,
                    const char *where, std::initializer_list<EventProp> props);

/* DetectionScan - the scan context of a detection event: the rule, its
 * type, the object, the user (each set only when given) and the action. */
struct DetectionScan {
    const char *rule = nullptr;
    const char *ruleType = nullptr;
    const char *object = nullptr;
    const char *user = nullptr;
    evrep::GW_ACTION_TAKEN action = evrep::GW_ACTION_ACCESSDENIED;
};

/* RaiseDetectionEvent - build and report one detection event for the
 * administrator (a refused source, destination, operation or URL, or
 * blocked content); ruleName is the event's own rule name. */
void RaiseDetectionEvent(evrep::ReportableEvent id, evrep::Reason reason, const char *where,
                         const char *ruleName, std::span<const EventProp> props, const DetectionScan &scan);
void RaiseDetectionEvent(evrep::ReportableEvent id, evrep::Reason reason, const char *where,
                         const char *ruleName, std::initializer_list<EventProp> props,
                         const DetectionScan &scan);

}  // namespace zod

#endif
