/* ReporterChain - the pieces a program builds its reporter from.
 *
 * ReportDispatcher hands each event to its recipients in registration order
 * (it does not own them); TranslatingReporter turns the event id into text and
 * passes event and text to a notifier; ConcreteFilter decides from a GW_FILTER
 * whether an event is wanted; ModeSettingFilter additionally sets the
 * process-wide mode flags from the filter, so that programs do not even build
 * events nobody wants.
 *
 * None of these lock: Reporter calls its instance under instanceLock. */
#ifndef EVREP_REPORTERCHAIN_H
#define EVREP_REPORTERCHAIN_H

#include <string>
#include <vector>

#include "GWEvent.h"
#include "Reporter.h"

namespace evrep {

class TranslationTableBase;

/* AbstractNotifier - receives an event and its translated text. */
class AbstractNotifier {
public:
    virtual void report(const GW_EVENT &event, std::string text) = 0;
    virtual ~AbstractNotifier() = default;
};

/* ReportDispatcher - fan-out to registered reporters, in order. */
class ReportDispatcher : public AbstractReporter {
public:
    ReportDispatcher() = default;
    ReportDispatcher(const ReportDispatcher &) = delete;
    ReportDispatcher &operator=(const ReportDispatcher &) = delete;
    ~ReportDispatcher() override = default;

    /* registerReporter - append a recipient (not owned) and its name. */
    void registerReporter(AbstractReporter &reporter, const char *pszName);
    void report(const GW_EVENT &event) override;
    /* at - 1-based position of the recipient being called, 0 otherwise. */
    int at() const { return m_iCurrIndex; }
    /* atName - name of the recipient being called, "" otherwise. */
    const char *atName() const;

protected:
    std::vector<AbstractReporter *> m_vRecipients;
    std::vector<std::string> m_vNames;
    int m_iCurrIndex = 0;
};

/* TranslatingReporter - event id to text, then to the notifier. */
class TranslatingReporter : public AbstractReporter {
public:
    TranslatingReporter() = default;
    TranslatingReporter(const TranslatingReporter &) = delete;
    TranslatingReporter &operator=(const TranslatingReporter &) = delete;
    ~TranslatingReporter() override = default;

    void useTranslator(TranslationTableBase *translator) { m_pTranslator = translator; }
    void useNotifier(AbstractNotifier *notifier) { m_pNotifier = notifier; }
    void report(const GW_EVENT &event) override;

private:
    TranslationTableBase *m_pTranslator = nullptr;
    AbstractNotifier *m_pNotifier = nullptr;
};

/* AbstractFilter - decides whether an event is wanted. */
class AbstractFilter {
public:
    virtual bool filter(const GW_EVENT &event) const = 0;
    virtual ~AbstractFilter() = default;
};

/* ConcreteFilter - applies one GW_FILTER: always list, never list, then
 * both masks must meet the event's bits. */
class ConcreteFilter : public AbstractFilter {
public:
    ConcreteFilter() = default;
    explicit ConcreteFilter(const GW_FILTER &filter) : m_Filter(filter) {}
    GW_FILTER getFilter() const { return m_Filter; }
    bool filter(const GW_EVENT &event) const override;

protected:
    GW_FILTER m_Filter;
};

/* ModeSettingFilter - a ConcreteFilter that sets StatsMode, DetailMode,
 * DetectionMode and TraceMode from the filter's severities (and the default
 * severities of its always-included ids) and turns ErrorMode on. */
class ModeSettingFilter : public ConcreteFilter {
public:
    explicit ModeSettingFilter(const GW_FILTER &filter);
};

}  // namespace evrep

#endif
