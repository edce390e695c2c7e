/* URLRequestFilter - what the URL filter does with a verdict: refusal
 * pages and events, then the category check (see URLListFilter.h). */
#include "CyberPatrolAuth.h"
#include "URLListFilter.h"

#include "CoreEvents.h"
#include "HTTPCommon.h"
#include "HTTPConnContext.h"
#include "URL.h"

using evrep::AUD_MAINT;
using evrep::DetectionMode;
using evrep::ErrorMode;
using evrep::GW_WARNING;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::DetectionScan;
using zod::EventProp;
using zod::RaiseDetectionEvent;
using zod::RaiseMgmtEvent;

namespace httpzod {

namespace {

/* list_denied_event - event 1504 for a URL that the list refuses. */
void list_denied_event(const URLFilterSession &s, const std::string &url)
{
    if (!DetectionMode)
        return;
    DetectionScan scan;
    scan.rule = "ContentBlocking";
    scan.ruleType = "URL";
    scan.object = url.c_str();
    scan.user = s.srcIP.c_str();
    RaiseDetectionEvent(EVENT_DENIED_SVC_DEST, Reason_BadValue, "FilterURL", "",
                        {{EPROP_HOST, s.srcHost}, {EPROP_IPADDRESS, s.srcIP}, {EPROP_FILENAME, url}}, scan);
}

}  // namespace

/* FilterURLDecide - pages, events and the category check. */
int FilterURLDecide(URLFilterResult verdict, const URLFilterQuery &q, const URLFilterSession &s,
                    const CategoryFactory &factory)
{
    // The refusal page, its event and the category server see the URL
    // without the password of its user part.
    std::string pageUrl =
        URL::WithoutPassword(q.transparent ? "http://" + q.destHost + q.urlText : q.urlText);
    if (q.urlText.empty() && verdict == URL_DENIED && ErrorMode)
        RaiseMgmtEvent(EVENT_DENIED, GW_WARNING, AUD_MAINT, Reason_BadValue, "IsURLPermitted",
                       {EventProp(EPROP_ATTRIBUTE, "Empty URL")});
    if (verdict == URL_DENIED) {
        SendClientStatusMsg(s.context, URL_FILTER_DENY, s.version, pageUrl);
        list_denied_event(s, pageUrl);
        return 1;
    }
    if (verdict == URL_PERMITTED)
        return 0;
    if (!s.context || !(s.context->settings->replyPermitFeatureFlags & CategoryFeature))
        return 0;
    std::unique_ptr<AuthRemote> check;
    if (factory)
        check = factory(s);
    else if (s.config)
        check = std::make_unique<CyberPatrolAuth>(s.context, s.srcIP, *s.config);
    int rc = check ? check->Init() : 1;
    if (rc != 0) {
        if (ErrorMode)
            RaiseMgmtEvent(EVENT_CONN_REFUSED, GW_WARNING, AUD_MAINT, Reason_OpenError, "FilterURL",
                           {EventProp(EPROP_ATTRIBUTE, "CyberPatrol"), EventProp(EPROP_ERROR_CODE, rc)});
        SendClientStatusMsg(s.context, CYBERPATROL_DENY, s.version, pageUrl);
        return 2;
    }
    if (check->Authorize(pageUrl) != 0) {
        SendClientStatusMsg(s.context, CYBERPATROL_DENY, s.version, pageUrl);
        return 3;
    }
    return 0;
}

}  // namespace httpzod
