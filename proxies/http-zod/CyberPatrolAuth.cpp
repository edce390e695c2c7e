/* CyberPatrolAuth - the URL-category exchange (see CyberPatrolAuth.h). */
#include "CyberPatrolAuth.h"

#include <cerrno>
#include <cctype>
#include <cstring>

#include "CoreEvents.h"
#include "FWExceptions.h"
#include "HTTPCommon.h"
#include "HTTPConnContext.h"
#include "Rule.h"
#include "TCPStream.h"

using evrep::AUD_ADMIN;
using evrep::AUD_MAINT;
using evrep::ErrorMode;
using evrep::GW_WARNING;
using evrep::Reason;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::ConnConfig;
using zod::EventProp;
using zod::RaiseMgmtEvent;
using zod::Rule;
using zod::SendAllData;
using zod::TCPStream;
using zod::ZOD_FWException;

namespace httpzod {

namespace {

constexpr int kMaxRequest = 8192;

/* all_digits - text of 3 or 4 decimal digits. */
bool time_text_ok(const std::string &t)
{
    if (t.size() != 3 && t.size() != 4)
        return false;
    for (char c : t)
        if (!isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

/* config_event - event 18500 for a skipped rule. */
void config_event(Reason reason, const Rule &rule, const char *key, int index, const char *attribute)
{
    // Configuration events are raised only when ErrorMode is set; the skipped rule is ignored
    // either way.
    if (!ErrorMode)
        return;
    if (attribute)
        RaiseMgmtEvent(EVENT_CI_ERROR, GW_WARNING, AUD_ADMIN, reason, "GetCyberConfig",
                       {EventProp(EPROP_RULE, key), EventProp(EPROP_LINE_NUMBER, rule.GetLineNum()),
                        EventProp(EPROP_INDEX, index), EventProp(EPROP_ATTRIBUTE, attribute)});
    else
        RaiseMgmtEvent(EVENT_CI_ERROR, GW_WARNING, AUD_ADMIN, reason, "GetCyberConfig",
                       {EventProp(EPROP_RULE, key), EventProp(EPROP_LINE_NUMBER, rule.GetLineNum()),
                        EventProp(EPROP_INDEX, index)});
}

}  // namespace

/* LocalTimeNow - the local time. */
std::tm LocalTimeNow()
{
    std::time_t now = std::time(nullptr);
    std::tm out{};
    localtime_r(&now, &out);
    return out;
}

/* AuthRemote::AuthRemote - no server yet. */
AuthRemote::AuthRemote(HTTPConnContext *context, const std::string &srcIP)
    : srcIPAddr(srcIP), connContext(context)
{}

AuthRemote::~AuthRemote() = default;

/* AuthRemote::Init - connect; failures are results, not exceptions. */
int AuthRemote::Init()
{
    // Without a host there is nothing to connect to, so the call reports result 1 and raises an
    // event.
    if (authHost.empty()) {
        if (ErrorMode)
            RaiseMgmtEvent(EVENT_AUTH_ERROR, GW_WARNING, AUD_MAINT, Reason_BadValue, "Init", {});
        return 1;
    }
    try {
        // A failing TCPStream constructor throws; that exception is turned into result 2 and
        // leaves the stream empty.
        authStream = std::make_unique<TCPStream>(authHost, authPort, false, false);
    } catch (const ZOD_FWException &) {
        authStream.reset();
        return 2;
    }
    return 0;
}

/* CyberPatrolAuth::CyberPatrolAuth - the appliance's own server. */
CyberPatrolAuth::CyberPatrolAuth(HTTPConnContext *context, const std::string &srcIP, const ConnConfig &config)
    : CyberPatrolAuth(context, srcIP, config, "127.0.0.1", 8999, LocalTimeNow)
{}

CyberPatrolAuth::CyberPatrolAuth(HTTPConnContext *context, const std::string &srcIP, const ConnConfig &config,
                                 const std::string &host, int port, CyberClock clk)
    : AuthRemote(context, srcIP), connConfig(config), clock(std::move(clk))
{
    // The host and port are set here because the base constructor does not take them, and Init
    // reads them later.
    authHost = host;
    authPort = port;
}

CyberPatrolAuth::~CyberPatrolAuth() = default;

/* CyberPatrolAuth::GetCyberConfig - masks from the last valid
 * "cyber_masks" rule, one range per valid "work_time" rule. */
int CyberPatrolAuth::GetCyberConfig()
{
    std::vector<Rule> rules;
    connConfig.GetCachedRuleList(srcIPAddr, "cyber_masks", rules);
    int index = 0;
    for (const Rule &r : rules) {
        const auto &v = r.GetValues();
        if (v.size() != 2) {
            // The index advances for rejected rules too, so the event carries the rule's position
            // in the list, not a count of good rules.
            config_event(Reason_ArgCount, r, "cyber_masks", index++, nullptr);
            continue;
        }
        // Each valid rule overwrites both masks, so when several "cyber_masks" rules apply, the
        // last valid one wins.
        cyberWorkMask = str2bitmask(v[0].c_str(), 4);
        cyberLeisureMask = str2bitmask(v[1].c_str(), 4);
        ++index;
    }
    rules.clear();
    connConfig.GetCachedRuleList(srcIPAddr, "work_time", rules);
    index = 0;
    for (const Rule &r : rules) {
        const auto &v = r.GetValues();
        if (v.size() != 3) {
            config_event(Reason_ArgCount, r, "work_time", index++, nullptr);
            continue;
        }
        int sh = 0, sm = 0, eh = 0, em = 0;
        // Each time text must be 3 or 4 digits before it is parsed, and the parsed hour and minute
        // must then fall within 0-23 and 0-59; any failure skips the rule.
        if (!time_text_ok(v[1]) || !time_text_ok(v[2]) || set_hour_min(v[1].c_str(), sh, sm) != 0 ||
            set_hour_min(v[2].c_str(), eh, em) != 0 || sh > 23 || eh > 23 || sm > 59 || em > 59) {
            // The event names the start value when its text or its parsed hour or minute is bad,
            // and otherwise the end value.
            const std::string &bad = (!time_text_ok(v[1]) || sh > 23 || sm > 59) ? v[1] : v[2];
            config_event(Reason_Range, r, "work_time", index++, bad.c_str());
            continue;
        }
        // The casts are safe because the hours and minutes were range-checked above.
        TimeRange t{str2bitmask(v[0].c_str(), 2), static_cast<uint16_t>(sh), static_cast<uint16_t>(sm),
                    static_cast<uint16_t>(eh), static_cast<uint16_t>(em)};
        blockedTimes.push_back(t);
        ++index;
    }
    return 0;
}

/* CyberPatrolAuth::WorkOrLeisureTime - both ends of a range count. */
CyberWorkLeisure CyberPatrolAuth::WorkOrLeisureTime()
{
    // An empty clock function falls back to the real local time.
    std::tm now = clock ? clock() : LocalTimeNow();
    int minutes = now.tm_hour * 60 + now.tm_min;
    for (const TimeRange &t : blockedTimes) {
        // Only ranges whose day bit matches today are considered; for example, Monday (tm_wday 1)
        // needs bit 0x2.
        if (!(t.day & (1u << now.tm_wday)))
            continue;
        int start = t.start_hour * 60 + t.start_min;
        int end = t.end_hour * 60 + t.end_min;
        // Both ends are inclusive. For example, 09:00-17:30 gives start 540 and end 1050, so 17:30
        // itself is working time. A range whose end comes before its start never matches.
        if (minutes >= start && minutes <= end)
            return WORK;
    }
    return LEISURE;
}

/* CyberPatrolAuth::Authorize - ask the server about url. */
int CyberPatrolAuth::Authorize(const std::string &url)
{
    // The rules are read again on every call, so a configuration change takes effect on the next
    // URL.
    GetCyberConfig();
    uint16_t mask = WorkOrLeisureTime() == WORK ? cyberWorkMask : cyberLeisureMask;
    // A zero mask means no category is blocked at this time, so the URL is allowed without
    // contacting the server, even with no connection.
    if (mask == 0)
        return CP_ALLOWED;
    std::string maskText = std::to_string(mask);
    // The request is the mask, NUL, the URL and NUL, and must fit in 8192 bytes. For example, with
    // mask "12" the URL may be at most 8191-3 = 8188 bytes, giving 2+1+8188+1 = 8192.
    if (url.size() > static_cast<size_t>(kMaxRequest - 1) - (maskText.size() + 1))
        return CP_TOO_LONG;
    // The connection is absent when Init was not called or failed.
    if (!authStream)
        return CP_NOT_SENT;
    std::string request = maskText;
    request += '\0';
    request += url;
    request += '\0';
    if (SendAllData(authStream.get(), request.data(), static_cast<unsigned>(request.size())) != 0)
        return CP_NOT_SENT;
    char answer[2];
    unsigned got = 0;
    int rc = 0;
    // The answer may arrive in pieces; interrupted reads are retried, and a read error or a closed
    // peer (n == 0) stops the loop short.
    while (got < 2) {
        unsigned n = 0;
        rc = authStream->RecvData(answer + got, 2 - got, &n, 0);
        if (rc == EINTR)
            continue;  // interrupted
        if (rc != 0 || n == 0)
            break;
        got += n;
    }
    if (got != 2) {
        if (ErrorMode)
            RaiseMgmtEvent(EVENT_AUTH_ERROR, GW_WARNING, AUD_MAINT, Reason_ReadError, "Authorize",
                           {EventProp(EPROP_SIZE, static_cast<int>(got)), EventProp(EPROP_ERROR_CODE, rc)});
        return CP_NO_ANSWER;
    }
    // Only the exact bytes '0' and NUL allow the URL; any other answer refuses it.
    return (answer[0] == '0' && answer[1] == '\0') ? CP_ALLOWED : CP_DENIED;
}

}  // namespace httpzod
