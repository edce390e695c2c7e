/* SenderEvents - the delivery events of the mail transport library: the
 * table of reasons and categories, and the one operation that raises them
 * (see email/ListSender.h).  An event shows the session and record of the
 * delivery in progress when it is raised. */
#include <arpa/inet.h>

#include "GWEvent.h"
#include "email/ListSender.h"

using evrep::DebugMode;
using evrep::DetailMode;
using evrep::ErrorMode;
using evrep::GW_EVENT;
using evrep::ReportableEvent;
using evrep::Reporter;
using enum evrep::PropEnum;
using enum evrep::Reason;

namespace Email {

// The IDS_NULL row ends the table. It stops lookupSEvent's scan and is the row returned for any id
// the table lacks.
const SenderEvent SenderEvents[29] = {
    {IDS_CYCLE_DETECTED, Reason_Incompatible, CAT_ERROR},
    {IDS_LOGGER_MAIL_SENT, Reason_Null, CAT_DETAIL},
    {IDS_LOGGER_MAIL_DEFERRED, Reason_Null, CAT_DETAIL},
    {IDS_EVENT_MAILSENDER_1, Reason_OpenError, CAT_ERROR},
    {IDS_EVENT_MAILSENDER_2, Reason_OpenError, CAT_ERROR},
    {IDS_EVENT_MAILSENDER_3, Reason_ReadError, CAT_ERROR},
    {IDS_EVENT_SCANRECIPIENT_1, Reason_WriteError, CAT_ERROR},
    {IDS_LOGGER_MAIL_RETURNED, Reason_Null, CAT_DETAIL},
    {IDS_LOGGER_MAIL_DESTROYED4, Reason_ReadError, CAT_DIAGNOSTIC},
    {IDS_MX_ATTEMPTING, Reason_Null, CAT_DEBUG},
    {IDS_MX_NOSUCCESSCONNECT, Reason_Unavailable, CAT_DEBUG},
    {IDS_MX_HOSTNOTFOUND, Reason_NotFound, CAT_DEBUG},
    {IDS_MX_DNSNOMATCH, Reason_NotFound, CAT_DEBUG},
    {IDS_MX_NODNSSERVERCONTACT, Reason_Unavailable, CAT_DEBUG},
    {IDS_MX_COULDNOTCONECTTOMAIL, Reason_Unavailable, CAT_DEBUG},
    {IDS_RELAY_ATTEMPTING, Reason_Null, CAT_DEBUG},
    {IDS_RELAY_GOODRELAYBADMAILSERVER, Reason_Unavailable, CAT_DEBUG},
    {IDS_RELAY_SUCCESSCONNECTION, Reason_Null, CAT_DEBUG},
    {IDS_RELAY_NOSUCCESSCONNECTION, Reason_Unknown, CAT_DEBUG},
    {IDS_TRANSPORTFORMSG, Reason_Null, CAT_DEBUG},
    {IDS_ROUTINGTOLOCALMAILSERVER, Reason_Null, CAT_DEBUG},
    {IDS_ATTEMPTINGARECORDCONNECT, Reason_Null, CAT_DEBUG},
    {IDS_MESSAGE_TIMED_OUT, Reason_TimeOut, CAT_DEBUG},
    {IDS_MALFORMED_EMAIL_ADDRESS, Reason_BadValue, CAT_ERROR},
    {IDS_LOGGER_MAIL_DESTROYED5, Reason_Range, CAT_DIAGNOSTIC},
    {IDS_EVENT_MAILSENDER_4, Reason_WriteError, CAT_ERROR},
    {IDS_RECIP_FILE_OPEN_FAILED, Reason_OpenError, CAT_ERROR},
    {IDS_RECIP_FILE_WRITE_FAILED, Reason_WriteError, CAT_ERROR},
    {IDS_NULL, Reason_Unknown, CAT_ERROR},
};

// The scan is linear. An unlisted id gets the IDS_NULL row, so it is reported as an error with
// reason Reason_Unknown.
const SenderEvent &lookupSEvent(eventId id)
{
    const SenderEvent *row = SenderEvents;
    while (row->Id != IDS_NULL && row->Id != id)
        row++;
    return *row;
}

void ListSender::logEvent(eventId Id, const char *recipient, int errorCode)
{
    // IDS_NULL is never reported, even though the table has a row for it.
    if (Id == IDS_NULL)
        return;
    const SenderEvent &row = lookupSEvent(Id);
    unsigned severity = 0;
    int audience = 0;
    // Each category is gated by its reporting mode and sets its own severity and audience.
    // Diagnostics share the gate of errors but get a lower severity and a different audience.
    switch (row.category) {
    case CAT_DETAIL:
        if (!DetailMode)
            return;
        severity = 8;
        audience = 2;
        break;
    case CAT_ERROR:
        if (!ErrorMode)
            return;
        severity = 64;
        audience = 1;
        break;
    case CAT_DIAGNOSTIC:
        if (!ErrorMode)
            return;
        severity = 32;
        audience = 2;
        break;
    case CAT_DEBUG:
        if (!DebugMode)
            return;
        severity = 1;
        audience = 2;
        break;
    }
    GW_EVENT event;
    event.m_EventID = static_cast<ReportableEvent>(Id);
    event.m_intendedAudience = audience;
    event.m_EventContext.m_Severity = severity;
    event.getManagementContext()->m_iReasonID = row.reason;
    // Each property is added only when it is known. A size of 0, or the -1 left by SendDATA when
    // tellg fails, is omitted.
    if (fileSize > 0)
        event.m_PropertyBag.Set(EPROP_SIZE, fileSize);
    if (peerRelay != IPaddress::null) {
        // Sixteen bytes is the buffer size format requires.
        char dotted[16];
        event.m_PropertyBag.Set(EPROP_IPADDRESS, peerRelay.format(dotted));
    }
    if (messageName)
        event.m_PropertyBag.Set(EPROP_IDENTITY, messageName);
    if (*recip.GetSender())
        event.m_PropertyBag.Set(EPROP_SENDER, recip.GetSender());
    if (recipient)
        event.m_PropertyBag.Set(EPROP_RECIPIENT, recipient);
    // An error code of 0 means none and is left out.
    if (errorCode != 0)
        event.m_PropertyBag.Set(EPROP_ERROR_CODE, errorCode);
    Reporter::reportEvent(event);
}

}  // namespace Email
