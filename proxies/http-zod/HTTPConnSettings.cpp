/* HTTPConnSettings - the per-client settings of an HTTP session, read once
 * right after the client has been admitted.
 *
 * Promises: every key is looked up through the connection's rule cache by
 * the client's address; a wrong value count is reported (event 11500) and
 * the first value used; names of operations and features are matched in
 * lower case and unknown ones ignored.
 * Refuses: a "header" line without exactly one value (ZOD_ConfigException),
 * since the session could not know which header to withhold. */
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "ConfigNumber.h"
#include "CoreEvents.h"
#include "FWExceptions.h"
#include "HTTPConn.h"
#include "HTTPProxy.h"
#include "UtilCommon.h"
#include "TCPStream.h"

using evrep::AUD_MAINT;
using evrep::ErrorMode;
using evrep::GW_WARNING;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::AsciiLower;
using zod::ParseConfigNumber;
using zod::RaiseMgmtEvent;
using zod::Rule;
using zod::ZOD_ConfigException;

namespace httpzod {

namespace {

/* count_event - event 11500 for a rule with an unexpected value count. */
void count_event(const std::string &client, const char *key, const Rule &rule)
{
    if (ErrorMode)
        RaiseMgmtEvent(EVENT_CONFIG_ERROR, GW_WARNING, AUD_MAINT, Reason_ArgCount, "GetConfigSettings",
                       {{EPROP_HOST, client},
                        {EPROP_RULE, key},
                        {EPROP_SIZE, static_cast<long>(rule.GetValues().size())},
                        {EPROP_LINE_NUMBER, rule.GetLineNum()}});
}

constexpr int kDenyFlag = 2;

}  // namespace

/* HTTPConn::GetConfigSettings - the table of per-client keys, in order;
 * the context shares them read-only from here on. */
void HTTPConn::GetConfigSettings()
{
    auto s = std::make_shared<HTTPSettings>();
    const std::string &client = SrcIPAddr;
    Rule rule;
    /* one - the rule's first value, reporting a count other than one;
     * false when the key is absent or has no value. */
    auto one = [&](const char *key, std::string &value) {
        rule = Rule();
        if (!Config.GetCachedRule(client, key, rule))
            return false;
        if (rule.GetValues().size() != 1)
            count_event(client, key, rule);
        if (rule.GetValues().empty())
            return false;
        value = rule.GetValues()[0];
        return true;
    };
    std::string v;

    rule = Rule();
    if (Config.GetCachedRule(client, "authenticate", rule)) {
        s->authIsRequired = true;
        for (const auto &word : rule.GetValues())
            if (word == "sso")
                s->authBySSO = true;
    }
    rule = Rule();
    if (Config.GetCachedRule(client, "authorize_user", rule) && !rule.GetValues().empty()) {
        s->AuthorizeUser = true;
        std::string joined;
        for (const auto &word : rule.GetValues())
            joined += (joined.empty() ? "" : " ") + word;
        s->AuthorizeUserStr = "\"" + joined + "\"";
    }
    if (one("send-broken-post-requests", v))
        s->sendBrokenPosts = v == "on";
    if (one("denydest-msg", v)) {
        s->denyDestPath = v;
        s->denyDestMsgFlag = true;
    }
    if (one("handoff", v)) {
        s->isHandoff = true;
        auto colon = v.find(':');
        s->handoffHost = v.substr(0, colon);
        // The port was read whole at start-up; 80 when there is none.
        long long port = 80;
        if (colon != std::string::npos && !ParseConfigNumber(v.substr(colon + 1), 1, 65535, port))
            port = 80;
        s->handoffPort = static_cast<uint16_t>(port);
    }
    if (one("handoff-host", v)) {
        s->isHandoff = true;
        s->handoffHost = v;
    }
    if (one("handoff-port", v)) {
        s->isHandoff = true;
        long long port = 0;
        if (ParseConfigNumber(v, 1, 65535, port))
            s->handoffPort = static_cast<uint16_t>(port);
    }
    if (one("scanning-agent", v)) {
        s->scanRequestData = s->scanReplyData = true;
    }
    rule = Rule();
    if (Config.GetCachedRule(client, "scan-request-header", rule))
        s->scanRequestHeader = rule.IsOn();
    rule = Rule();
    if (Config.GetCachedRule(client, "scan-reply-header", rule))
        s->scanReplyHeader = rule.IsOn();

    std::vector<Rule> list;
    if (s->scanReplyData && Config.GetCachedRuleList(client, "dont-content-scan-file-type", list))
        s->deniedContentTypes = list.back().GetValues();

    rule = Rule();
    if (Config.GetCachedRule(client, "url-filter", rule)) {
        if (rule.GetValues().empty())
            count_event(client, "url-filter", rule);
        for (const auto &chars : rule.GetValues())
            s->BadUrlChar += chars;
    }
    list.clear();
    if (Config.GetCachedRuleList(client, "url", list))
        for (const Rule &r : list)
            for (const auto &text : r.GetValues())
                s->urlFilterStrList.push_back({AsciiLower(text), (r.GetFlags() & kDenyFlag) ? 2 : 0});
    list.clear();
    if (Config.GetCachedRuleList(client, "feature", list))
        for (const Rule &r : list)
            for (const auto &name : r.GetValues()) {
                unsigned long mask = LookupMask(FeatureMap, AsciiLower(name));
                if (r.GetFlags() & kDenyFlag)
                    s->replyDenyFeatureFlags |= mask;
                else
                    s->replyPermitFeatureFlags |= mask;
            }

    bool transparent = GetSrcStream() && GetSrcStream()->GetConnInterface() >= 0;
    s->isTransparent = transparent;
    s->forceSourceAddress = transparent;

    list.clear();
    if (Config.GetCachedRuleList(client, "header", list))
        for (const Rule &r : list) {
            if (r.GetValues().size() != 1) {
                count_event(client, "header", r);
                throw ZOD_ConfigException(-1, "'header' needs exactly one header name", r.GetLineNum());
            }
            s->DenyHeaders.push_back(r.GetValues()[0]);
        }
    list.clear();
    if (Config.GetCachedRuleList(client, "log", list))
        for (const Rule &r : list)
            for (const auto &name : r.GetValues())
                s->logFlags |= LookupMask(OpsMap, AsciiLower(name));
    list.clear();
    if (Config.GetCachedRuleList(client, "function", list))
        for (const Rule &r : list)
            for (const auto &name : r.GetValues()) {
                unsigned long mask = LookupMask(OpsMap, AsciiLower(name));
                if (r.GetFlags() & kDenyFlag)
                    s->functionFlags &= ~mask;
                else
                    s->functionFlags |= mask;
            }

    s->filterRequestData = ((s->requestPermitFeatureFlags | s->requestDenyFeatureFlags) & 0xff) != 0;
    s->filterReplyData = ((s->replyPermitFeatureFlags | s->replyDenyFeatureFlags) & 0xff) != 0;
    clientConnection->settings = std::move(s);
}

}  // namespace httpzod
