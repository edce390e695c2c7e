/* logging_framework - the log's view of the proxy framework: the proxy's
 * name and its lines of the zazazed-table, the connection that a thread
 * serves (its active log context), the queue bound, and the event for a
 * malformed logging setting.  Installed as the log's environment unless a
 * caller (a test) installs another. */
#include "Connection.h"
#include "FWExceptions.h"
#include "MTSafe.h"
#include "Policy.h"
#include "ProxyCommon.h"
#include "ProxyGlobals.h"
#include "Reporter.h"
#include "logging.h"

using evrep::AUD_MAINT;
using evrep::ErrorMode;
using evrep::GW_EVENT;
using evrep::GW_WARNING;
using evrep::Reporter;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

namespace {

// Each call reads from the framework when it is made and keeps no state of its own, so a changed
// setting or connection is seen on the next record.
class FrameworkLogEnvironment : public LogEnvironment {
public:
    std::string ProxyName() override { return ProxyCommon::GetProxyName(); }

    bool ConfigValues(const std::string &section, const std::string &key, std::vector<std::string> &values,
                      int &line) override
    {
        // The section's configuration is read afresh on every lookup; a key with no rule leaves
        // values and line untouched and gives false.
        Policy policy(section);
        policy.ReadConfig();
        auto rule = policy.GetRule(key);
        if (rule == policy.end())
            return false;
        values = rule->GetValues();
        line = rule->GetLineNum();
        return true;
    }

    bool ActiveConnection(LogConnectionFacts &facts) override
    {
        // A thread without a bound MTSafe, or one with no active log context, serves no
        // connection, and the caller gets false.
        MTSafe *safe = MTSafe::Bound();
        Connection *conn = safe ? safe->SAFE_getactivelogcontext() : nullptr;
        if (!conn)
            return false;
        facts.details = conn->StoredRuleInfo;
        facts.connId = conn->ConnID;
        facts.srcAddr = conn->SrcIPAddr;
        facts.destAddr = conn->DestIPAddr;
        facts.user = conn->AuthUser;
        facts.srcPort = conn->SrcPort;
        facts.destPort = conn->DestPort;
        return true;
    }

    int32_t MaxLogQueue() override { return zod::MaxLogQueue; }

    void ReportBadConfig(const std::string &key, int count, int line, bool fromLogCommon) override
    {
        // A complaint from the LogConn side is dropped while ErrorMode is zero; one from LogCommon
        // is always reported.
        if (!fromLogCommon && !ErrorMode)
            return;
        GW_EVENT event = Reporter::createEvent(
            GW_EVENT::MANAGEMENT_CONTEXT, GW_WARNING, AUD_MAINT, EVENT_CONFIG_BADCONFIG, Reason_ArgCount,
            fromLogCommon ? "(LogCommon)GetValue" : "(LogConn)GetValue", nullptr);
        event.m_PropertyBag.Set(EPROP_ATTRIBUTE, key.c_str());
        // The LogCommon report carries the rule's line, the number of values found and the one
        // value expected; the LogConn report carries only the count, under EPROP_INDEX.
        if (fromLogCommon) {
            event.m_PropertyBag.Set(EPROP_LINE_NUMBER, line);
            event.m_PropertyBag.Set(EPROP_COUNT, count);
            event.m_PropertyBag.Set(EPROP_SIZE, 1);
        } else {
            event.m_PropertyBag.Set(EPROP_INDEX, count);
        }
        Reporter::reportEvent(event);
    }
};

}  // namespace

std::shared_ptr<LogEnvironment> MakeFrameworkLogEnvironment()
{
    return std::make_shared<FrameworkLogEnvironment>();
}

void LogCommon::SetPriorityMask(int mask)
{
    // Any bit outside LOG_ALL refuses the mask and leaves PriorityMask as it was; with LOG_ALL at
    // 255, a mask of 255 is taken and 256 throws.
    if (mask & ~LOG_ALL)
        throw ZOD_FWException("Requested log mask is not within LOG_ALL");
    PriorityMask = mask;
}

}  // namespace zod
