/* ReporterChain - fan-out, translation and filters of the reporter chain.
 *
 * The fan-out catches nothing: a recipient that throws ends it with the index
 * where it was.  A filter's always list beats its never list, which beats the
 * two masks. */
#include "ReporterChain.h"

#include <algorithm>

#include "TranslationTable.h"

namespace evrep {

/* registerReporter - append a recipient and a copy of its name. */
void ReportDispatcher::registerReporter(AbstractReporter &reporter, const char *pszName)
{
    m_vRecipients.push_back(&reporter);
    m_vNames.emplace_back(pszName ? pszName : "");
}

/* report - each recipient in registration order, index 1-based. */
void ReportDispatcher::report(const GW_EVENT &event)
{
    m_iCurrIndex = 1;
    for (AbstractReporter *recipient : m_vRecipients) {
        recipient->report(event);
        ++m_iCurrIndex;
    }
    m_iCurrIndex = 0;
}

/* atName - the name of the recipient being called. */
const char *ReportDispatcher::atName() const
{
    if (m_iCurrIndex < 1 || static_cast<size_t>(m_iCurrIndex) > m_vNames.size())
        return "";
    return m_vNames[static_cast<size_t>(m_iCurrIndex) - 1].c_str();
}

/* report - translate the id; only a known id reaches the notifier. */
void TranslatingReporter::report(const GW_EVENT &event)
{
    if (!m_pTranslator || !m_pNotifier)
        return;
    std::string text;
    if (m_pTranslator->translateEvent(event.m_EventID, text))
        m_pNotifier->report(event, text);
}

namespace {

/* contains - whether the id stands in the list. */
bool contains(const std::list<int> &ids, int id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

/* filter - always, never, severity mask, audience mask. */
bool ConcreteFilter::filter(const GW_EVENT &event) const
{
    if (contains(m_Filter.m_eventAlways, event.m_EventID))
        return true;
    if (contains(m_Filter.m_eventNever, event.m_EventID))
        return false;
    if ((event.m_EventContext.m_Severity & m_Filter.m_fSeverity) == 0)
        return false;
    if ((static_cast<uint32_t>(event.m_intendedAudience) & m_Filter.m_fAudience) == 0)
        return false;
    return true;
}

/* ModeSettingFilter - set the mode flags from what the filter can let in. */
ModeSettingFilter::ModeSettingFilter(const GW_FILTER &filter) : ConcreteFilter(filter)
{
    uint32_t wanted = m_Filter.m_fSeverity;
    for (int id : m_Filter.m_eventAlways)
        wanted |= ReportableEvents::severitiesFor(static_cast<ReportableEvent>(id));
    StatsMode = static_cast<int>(wanted & GW_STATS);
    DetailMode = static_cast<int>(wanted & GW_INFORMATIONAL);
    DetectionMode = static_cast<int>(wanted & GW_DETECTION);
    TraceMode = static_cast<int>(wanted & GW_TRACE);
    ErrorMode = 1;
}

}  // namespace evrep
