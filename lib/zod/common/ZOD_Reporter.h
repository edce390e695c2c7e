/* ZOD_Reporter - the event reporter of every proxy.
 *
 * Each event goes two ways, in this order: as one translated text line into
 * the proxy's log (through SendLog, text passed as data), and to the event
 * dispatcher through the dispatcher client.  The reporter asks the
 * dispatcher for the merged filter of its channels and sets the reporting
 * mode flags from it; while no dispatcher has answered, only errors and
 * detections are raised, and every event retries the filter.
 * Called under Reporter's process-wide lock; nothing here locks. */
#ifndef ZOD_ZOD_REPORTER_H
#define ZOD_ZOD_REPORTER_H

#include <memory>
#include <string>

#include "IPCSender.h"
#include "Reporter.h"
#include "ReporterChain.h"
#include "TranslationTable.h"

namespace zod {

/* TallyNotifier - writes a translated event line with SendLog. */
class TallyNotifier : public AbstractNotifier {
public:
    void report(const GW_EVENT &event, std::string text) override;
};

/* TallyTranslatingReporter - turns an event into its log line: the event
 * text, ",", and the reason and properties (management events) or the scan
 * texts (scan events), each after a comma with its label. */
class TallyTranslatingReporter : public TranslatingReporter {
public:
    void useTranslator(TranslationTableBase *translator)
    {
        m_pTranslator = translator;
        TranslatingReporter::useTranslator(translator);
    }
    void useNotifier(AbstractNotifier *notifier)
    {
        m_pNotifier = notifier;
        TranslatingReporter::useNotifier(notifier);
    }
    void report(const GW_EVENT &event) override;
    /* line - the log line of event; false when nothing is to be written. */
    bool line(const GW_EVENT &event, std::string &out) const;

private:
    TranslationTableBase *m_pTranslator = nullptr;
    AbstractNotifier *m_pNotifier = nullptr;
};

class ZOD_Reporter : public AbstractReporter {
public:
    enum FILTERSTATUS { FS_INIT = 1, FS_GUESSED = 2, FS_KNOWN = 3 };

    ZOD_Reporter();
    ~ZOD_Reporter() override;
    ZOD_Reporter(const ZOD_Reporter &) = delete;
    ZOD_Reporter &operator=(const ZOD_Reporter &) = delete;

    /* startup - fetch the dispatcher's filter or guess the modes. */
    void startup();
    /* makeStarted - a new reporter, started when it can be (a failed start
     * is told to syslog); what a proxy's Reporter::makeInstance returns. */
    static AbstractReporter *makeStarted();
    /* report - to the log line and the dispatcher client; retry the filter. */
    void report(const GW_EVENT &event) override;
    /* swapDispatcher - install next (owned) and return the one replaced;
     * null changes nothing. */
    static AbstractReporter *swapDispatcher(AbstractReporter *next);

    FILTERSTATUS filterStatus() const { return m_filterStatus; }
    CIPCSender &sender() { return m_IPCsender; }

private:
    /* fetchFilter - take the dispatcher's filter when it gives a valid one. */
    bool fetchFilter();

    static AbstractReporter *c_pDispatcher;
    TranslationTable m_tt;
    TallyTranslatingReporter m_tr;
    TallyNotifier m_sn;
    CIPCSender m_IPCsender;
    std::unique_ptr<AbstractFilter> m_pFilter;
    FILTERSTATUS m_filterStatus = FS_INIT;
};

}  // namespace zod

#endif
