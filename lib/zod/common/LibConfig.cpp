/* LibConfig - the scanning agents' configuration accessor; see LibConfig.h.
 *
 * Failures are answers, not exceptions: whatever a look-up or conversion
 * throws is caught here and reported as a configuration event. */
#include "LibConfig.h"

#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ConfigNumber.h"
#include "ConnConfig.h"
#include "Policy.h"
#include "Reporter.h"
#include "Rule.h"

using evrep::AUD_MAINT;
using evrep::GW_EVENT;
using evrep::GW_WARNING;
using evrep::Reason;
using evrep::ReportableEvent;
using evrep::Reporter;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

namespace {

/* raise_event - the accessor's events, raised whatever the mode flags. */
void raise_event(ReportableEvent id, Reason reason, const char *location, const char *key, int index = -1,
                 int error = 0)
{
    // Everything below is inside the try: a throw while building, filling or sending the event is
    // swallowed by the catch. Callers can therefore call raise_event from their own catch handlers
    // without a new exception escaping.
    try {
        GW_EVENT ev = Reporter::createEvent(GW_EVENT::MANAGEMENT_CONTEXT, GW_WARNING, AUD_MAINT, id, reason,
                                            location ? location : "", nullptr);
        // createEvent was given "" for a null location, so the code-location property is removed
        // afterwards and the event carries no blank location.
        if (!location)
            ev.m_PropertyBag.Remove(EPROP_CODE_LOCATION);
        ev.m_PropertyBag.Set(EPROP_ATTRIBUTE, key ? key : "");
        // The default index -1 adds no position; only GetInteger and GetUnsignedLong pass the
        // value number n.
        if (index >= 0)
            ev.m_PropertyBag.Set(EPROP_INDEX, index);
        // An error of 0 adds no error code; the number readers pass ERANGE.
        if (error)
            ev.m_PropertyBag.Set(EPROP_ERROR_CODE, error);
        Reporter::reportEvent(ev);
    } catch (...) {
        // Reporting must never turn an answer into an exception.
    }
}

void config_exception(const char *location, const char *key)
{
    // GetOnOff passes a null location, so its exception event has no code location at all.
    raise_event(EVENT_CONFIG_ERROR, Reason_UnknownException, location, key);
}

}  // namespace

bool LibConfig::IsOnValue(const std::string &value)
{
    // Leading spaces and tabs are skipped, and an empty or all-blank value counts as off. Trailing
    // blanks are kept, so "on " is off. For example, "  Yes" becomes "Yes", which matches
    // case-insensitively.
    size_t i = value.find_first_not_of(" \t");
    if (i == std::string::npos)
        return false;
    std::string rest = value.substr(i);
    return strcasecmp(rest.c_str(), "on") == 0 || strcasecmp(rest.c_str(), "yes") == 0 ||
           strcasecmp(rest.c_str(), "true") == 0 || rest == "1" || rest == "*";
}

bool LibConfig::FindRule(const std::string &key, Rule &out)
{
    // The first rule of the key over the connection's policies, through the
    // source's rule cache, so repeated questions skip the rule walk.
    return pOrigConfig->GetCachedRule(strSrcIPAddr, key, out);
}

/* LibConfig::HasValue - a rule of key with a value (unbound: none). */
bool LibConfig::HasValue(const char *key)
{
    Rule rule;
    // The order of the && matters: a null key or an unbound accessor returns false before key is
    // turned into a std::string for FindRule. No try surrounds this line.
    return key && Bound() && FindRule(key, rule) && !rule.GetValues().empty();
}

int LibConfig::SetValue(CONFIG_VAL_T selector, void *value)
{
    // A null value fails for every selector before anything is stored, so an earlier binding stays
    // in place.
    if (!value)
        return -1;
    switch (selector) {
    case E_CFGVAL_SRCIPADDRSTR:
        try {
            // Assigning to the std::string can throw bad_alloc; it is turned into -1 here, with no
            // event.
            strSrcIPAddr = static_cast<const char *>(value);
        } catch (...) {
            return -1;
        }
        return 0;
    case E_CFGVAL_PDKCFG:
        // The pointer is stored as it is and this class never deletes it. The ConnConfig must
        // outlive every question asked through this accessor.
        pOrigConfig = static_cast<ConnConfig *>(value);
        return 0;
    // E_CFGVAL_FWALLCFG and any unknown selector fail here; SetValue never writes eConfigType.
    default:
        return -1;
    }
}

int LibConfig::GetOnOff(const char *key, int *flag)
{
    // These checks sit outside the try, so argument and binding failures return -1 without raising
    // an event.
    if (!key || !flag || !Bound())
        return -1;
    try {
        Rule rule;
        if (!FindRule(key, rule))
            return -1;
        const auto &v = rule.GetValues();
        *flag = (!v.empty() && IsOnValue(v[0])) ? 1 : 0;
        return 0;
    } catch (...) {
        config_exception(nullptr, key);
        return -1;
    }
}

int LibConfig::GetAllAsText(const char *key, char **text)
{
    if (!key || !text || !Bound())
        return -1;
    try {
        Rule rule;
        if (!FindRule(key, rule))
            return -1;
        std::string all;
        // Values are joined with no separator: ["a","b"] gives "ab". An empty list gives a
        // one-byte empty text.
        for (const auto &v : rule.GetValues())
            all += v;
        char *out = static_cast<char *>(malloc(all.size() + 1));
        if (!out) {
            raise_event(EVENT_SYS_ERROR, Reason_OutOfMemory, "LibConfig::GetAllAsText", key);
            return -1;
        }
        // size()+1 bytes copies the terminating zero that c_str provides.
        std::memcpy(out, all.c_str(), all.size() + 1);
        *text = out;
        return 0;
    } catch (...) {
        config_exception("LibConfig::GetAllAsText", key);
        return -1;
    }
}

int LibConfig::GetText(const char *key, unsigned int n, char **text)
{
    if (!key || !text || !Bound())
        return -1;
    try {
        Rule rule;
        // n is zero-based. With 2 values, n=2 fails quietly, without an event, because size() <=
        // n.
        if (!FindRule(key, rule) || rule.GetValues().size() <= n)
            return -1;
        char *out = strdup(rule.GetValues()[n].c_str());
        if (!out) {
            raise_event(EVENT_SYS_ERROR, Reason_OutOfMemory, "LibConfig::GetText", key);
            return -1;
        }
        *text = out;
        return 0;
    } catch (...) {
        config_exception("LibConfig::GetText", key);
        return -1;
    }
}

int LibConfig::GetInteger(const char *key, unsigned int n, int *number)
{
    if (!key || !number || !Bound())
        return -1;
    try {
        Rule rule;
        if (!FindRule(key, rule) || rule.GetValues().size() <= n)
            return -1;
        long long value = 0;
        // The text must parse as a whole number within the int32 range. Any rejection is reported
        // as ERANGE together with the index n.
        if (!ParseConfigNumber(rule.GetValues()[n], INT32_MIN, INT32_MAX, value)) {
            raise_event(EVENT_CONFIG_BADCONFIG, Reason_BadValue, "LibConfig::GetInteger", key,
                        static_cast<int>(n), ERANGE);
            return -1;
        }
        *number = static_cast<int>(value);
        return 0;
    } catch (...) {
        config_exception("LibConfig::GetInteger", key);
        return -1;
    }
}

int LibConfig::GetUnsignedLong(const char *key, unsigned int n, unsigned long *number)
{
    if (!key || !number || !Bound())
        return -1;
    try {
        Rule rule;
        if (!FindRule(key, rule) || rule.GetValues().size() <= n)
            return -1;
        // Read whole: the setting is a 32-bit number whatever our word size,
        // and "512k" or "-1" is no number of it.
        long long value = 0;
        // The bounds are 0 to UINT32_MAX even where unsigned long is 64 bits wide, so a parsed
        // value always fits *number.
        if (!ParseConfigNumber(rule.GetValues()[n], 0, UINT32_MAX, value)) {
            raise_event(EVENT_CONFIG_BADCONFIG, Reason_BadValue, "LibConfig::GetUnsignedLong", key,
                        static_cast<int>(n), ERANGE);
            return -1;
        }
        *number = static_cast<unsigned long>(value);
        return 0;
    } catch (...) {
        config_exception("LibConfig::GetUnsignedLong", key);
        return -1;
    }
}

int LibConfig::CheckForText(const char *key, const char *text, int *position)
{
    if (!key || !position || !Bound())
        return -1;
    *position = 0;
    // The caller's position has already been set to 0, so a null text fails with that 0 written.
    if (!text)
        return -1;
    try {
        Rule rule;
        if (!FindRule(key, rule))
            return -1;
        const auto &v = rule.GetValues();
        for (size_t i = 0; i < v.size(); ++i) {
            // The comparison is exact and case-sensitive, and the first match wins. With values
            // ["x","y"] and text "y", position becomes 2. A success with no match leaves position
            // at 0.
            if (v[i] == text) {
                *position = static_cast<int>(i + 1);
                break;
            }
        }
        return 0;
    } catch (...) {
        config_exception("LibConfig::CheckForText", key);
        return -1;
    }
}

int LibConfig::CheckFromList(const char *key, const char **list, int count, int *index)
{
    if (!key || !list || !index || count < 1 || !Bound())
        return -1;
    try {
        Rule rule;
        if (!FindRule(key, rule))
            return -1;
        int found = -1;
        const auto &v = rule.GetValues();
        // Only the first value is compared. An empty value list or no match still returns 0, with
        // index -1.
        if (!v.empty()) {
            for (int i = 0; i < count; ++i) {
                // Null entries in list are skipped. list must hold at least count pointers,
                // because all of them are read.
                if (list[i] && v[0] == list[i]) {
                    found = i;
                    break;
                }
            }
        }
        *index = found;
        return 0;
    } catch (...) {
        config_exception("LibConfig::CheckFromList", key);
        return -1;
    }
}

}  // namespace zod
