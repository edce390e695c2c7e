// Test reporter of the core tests: Reporter::makeInstance returns a
// reporter that records events for the assertions.
#include "zod_core_events.h"

#include <map>

using evrep::AbstractReporter;
using evrep::GW_EVENT;
using evrep::GW_MANAGEMENT_CONTEXT;
using evrep::PropEnum;
using evrep::Reporter;
using enum evrep::PropEnum;

namespace {

// Guards both vectors; report may be called from any thread, and the readers below copy or search
// while holding it.
std::mutex g_lock;
std::vector<SeenEvent> g_events;
// The full events are kept beside the short records so text_prop can read any property later.
std::vector<GW_EVENT> g_full;

class Capture : public AbstractReporter {
public:
    void report(const GW_EVENT &ev) override
    {
        std::lock_guard<std::mutex> g(g_lock);
        SeenEvent s;
        s.id = ev.m_EventID;
        const GW_MANAGEMENT_CONTEXT *m = ev.getManagementContext();
        // An event with no management context records -1 as its reason.
        s.reason = m ? m->m_iReasonID : -1;
        char buf[512] = "";
        if (ev.m_PropertyBag.Get(EPROP_CODE_LOCATION, buf, sizeof buf, ""))
            s.location = buf;
        // Cleared so the attribute read starts from an empty buffer and not from the location
        // text.
        buf[0] = 0;
        if (ev.m_PropertyBag.Get(EPROP_ATTRIBUTE, buf, sizeof buf, ""))
            s.attribute = buf;
        g_events.push_back(s);
        g_full.push_back(ev);
    }
};

}  // namespace

AbstractReporter *Reporter::makeInstance()
{
    return new Capture;
}

std::vector<SeenEvent> seen_events()
{
    std::lock_guard<std::mutex> g(g_lock);
    // Returns a copy taken under the lock, so callers can iterate it while reporting goes on.
    return g_events;
}

void clear_events()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_events.clear();
    g_full.clear();
}

std::string text_prop(int id, PropEnum prop)
{
    std::lock_guard<std::mutex> g(g_lock);
    // Searches newest first and stops at the first event with that id. If that event lacks the
    // property, the result is "" even when an older event has it.
    for (auto it = g_full.rbegin(); it != g_full.rend(); ++it) {
        if (it->m_EventID != id)
            continue;
        char buf[512] = "";
        if (it->m_PropertyBag.Get(prop, buf, sizeof buf, ""))
            return buf;
        return "";
    }
    return "";
}
