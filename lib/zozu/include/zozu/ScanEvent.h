/* ScanEvent - the scanning layer's events, built and raised in one place.
 *
 * An event is built only while its reporting mode flag is on (ErrorMode for
 * errors, DetectionMode for detections), so a quiet process pays nothing.
 * Texts go into the property bag as data. */
#ifndef ZOZU_SCANEVENT_H
#define ZOZU_SCANEVENT_H

#include <optional>

#include "Reporter.h"

namespace zozu {

class ScanEvent {
public:
    /* ScanEvent - a management event (reason given) while ErrorMode is on. */
    ScanEvent(evrep::ReportableEvent id, evrep::Reason reason, const char *location,
              unsigned severity = evrep::GW_WARNING, unsigned audience = evrep::AUD_MAINT);
    /* Detection - a scan event while DetectionMode is on. */
    static ScanEvent Detection(const char *virusName, const char *user, const char *object,
                               evrep::GW_ACTION_TAKEN action, const char *location);
    ScanEvent(const ScanEvent &) = delete;
    ScanEvent &operator=(const ScanEvent &) = delete;
    ScanEvent(ScanEvent &&) = default;

    ScanEvent &Set(evrep::PropEnum property, const char *value);
    ScanEvent &Set(evrep::PropEnum property, long value);
    /* Raise - report the event (when it was built). */
    void Raise();
    /* Built - whether the mode flag let the event be built. */
    bool Built() const { return m_event.has_value(); }

private:
    ScanEvent() = default;
    std::optional<evrep::GW_EVENT> m_event;
};

}  // namespace zozu

#endif
