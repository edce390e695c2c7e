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
class TallyNotifier : public evrep::AbstractNotifier {
public:
    void report(const evrep::GW_EVENT &event, std::string text) override;
};

/* TallyTranslatingReporter - turns an event into its log line: the event
 * text, ",", and the reason and properties (management events) or the scan
 * texts (scan events), each after a comma with its label. */
class TallyTranslatingReporter : public evrep::TranslatingReporter {
public:
    void useTranslator(evrep::TranslationTableBase *translator)
    {
        m_pTranslator = translator;
        evrep::TranslatingReporter::useTranslator(translator);
    }
    void useNotifier(evrep::AbstractNotifier *notifier)
    {
        m_pNotifier = notifier;
        evrep::TranslatingReporter::useNotifier(notifier);
    }
    void report(const evrep::GW_EVENT &event) override;
    /* line - the log line of event; false when nothing is to be written. */
    bool line(const evrep::GW_EVENT &event, std::string &out) const;

private:
    evrep::TranslationTableBase *m_pTranslator = nullptr;
    evrep::AbstractNotifier *m_pNotifier = nullptr;
};

class ZOD_Reporter : public evrep::AbstractReporter {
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
    static evrep::AbstractReporter *makeStarted();
    /* report - to the log line and the dispatcher client; retry the filter. */
    void report(const evrep::GW_EVENT &event) override;
    /* swapDispatcher - install next (owned) and return the one replaced;
     * null changes nothing. */
    static evrep::AbstractReporter *swapDispatcher(evrep::AbstractReporter *next);

    FILTERSTATUS filterStatus() const { return m_filterStatus; }
    evrep::CIPCSender &sender() { return m_IPCsender; }

private:
    /* fetchFilter - take the dispatcher's filter when it gives a valid one. */
    bool fetchFilter();

    static evrep::AbstractReporter *c_pDispatcher;
    evrep::TranslationTable m_tt;
    TallyTranslatingReporter m_tr;
    TallyNotifier m_sn;
    evrep::CIPCSender m_IPCsender;
    std::unique_ptr<evrep::AbstractFilter> m_pFilter;
    FILTERSTATUS m_filterStatus = FS_INIT;
};

}  // namespace zod

#endif
