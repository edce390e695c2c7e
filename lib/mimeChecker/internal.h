/* internal - what the checker's sources share: its events and log lines. */
#ifndef MIMECHECKER_INTERNAL_H
#define MIMECHECKER_INTERNAL_H

#include <optional>

#include "GWEvent.h"
#include "Reporter.h"
#include "mimeChecker/mimeChecker.h"
#include "zozu/logging.h"

using zozu::RVSendLog;

namespace CVREX {

/* CheckEvent - one event, built only while its reporting mode flag is on.
 * Texts from mail go into the property bag as data. */
class CheckEvent {
public:
    /* CheckEvent - management event (severity 32, audience 2 unless given). */
    CheckEvent(int mode, evrep::ReportableEvent id, evrep::Reason reason, const char *location,
               unsigned severity = evrep::GW_WARNING, unsigned audience = evrep::AUD_MAINT);
    /* Scan - a scan-context event with its rule and action. */
    static CheckEvent Scan(int mode, evrep::ReportableEvent id, const char *location, const char *rule,
                           evrep::GW_ACTION_TAKEN action);
    CheckEvent(CheckEvent &&) = default;
    CheckEvent(const CheckEvent &) = delete;
    CheckEvent &operator=(const CheckEvent &) = delete;

    CheckEvent &Set(evrep::PropEnum property, const char *value);
    CheckEvent &Set(evrep::PropEnum property, long value);
    void Raise();

private:
    CheckEvent() = default;
    std::optional<evrep::GW_EVENT> mEvent;
};

/* MarkerHeader - the marker header's name. */
inline DwString MarkerHeader()
{
    return DwString(MarkerHeaderName);
}

/* LowerName - a kit type name as mail usually writes it ("text"). */
DwString LowerName(const char *name);

/* InputAll - hand data to the layer in blocks an int can count. */
int InputAll(zozu::PRIV_OCCS *context, const DwString &data);

/* VirusNameOf - the virus name carried by a status text. */
DwString VirusNameOf(const char *status);

}  // namespace CVREX

#endif
