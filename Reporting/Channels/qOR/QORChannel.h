/* QORChannel - the management-console reporting channel.
 *
 * Configured once from the qORChannel section of "ReportingConfig.xml" in
 * $XMLCONFDIR: the events that pass the section's filter go to the writer
 * (CQorChannel), which forwards scan events to the console agent.
 * Not ok() - and then given nothing by the dispatcher - when XMLCONFDIR is
 * unset, the file cannot be read, the section is not active, or the agent
 * library or its entry point is missing; every case but the inactive
 * section is logged, and getError() says why. */
#ifndef QOR_QORCHANNEL_H
#define QOR_QORCHANNEL_H

#include "CQorChannel.h"
#include "ChannelInterface.h"
#include "ReporterChain.h"

#include <xercesc/dom/DOM.hpp>

#include <memory>
#include <string>

namespace qor {

/* FilterAdaptor - passes an event to its reporter when its filter takes it;
 * without reporter or filter it passes nothing.  Neither is owned. */
class FilterAdaptor : public evrep::AbstractReporter {
public:
    FilterAdaptor() = default;
    FilterAdaptor(const FilterAdaptor &) = delete;
    FilterAdaptor &operator=(const FilterAdaptor &) = delete;

    void report(const evrep::GW_EVENT &event) override;
    void setReporter(evrep::AbstractReporter *reporter) { m_pReporter = reporter; }
    void setFilter(evrep::AbstractFilter *filter) { m_pFilter = filter; }

private:
    evrep::AbstractReporter *m_pReporter = nullptr;
    evrep::AbstractFilter *m_pFilter = nullptr;
};

/* XMLCfgFilter - the filter of one section of the reporting configuration. */
class XMLCfgFilter : public evrep::ConcreteFilter {
public:
    XMLCfgFilter(const char *section, const char *file);
    XMLCfgFilter(const char *section, const xercesc::DOMDocument *document);
};

/* QORChannel - the channel object that the dispatcher loads. */
class QORChannel : public managed::ChannelInterface {
public:
    /* QORChannel - configure from $XMLCONFDIR with the installation's agent. */
    QORChannel();
    /* QORChannel - the same with the agent library at libraryPath. */
    explicit QORChannel(const char *libraryPath);
    ~QORChannel() override;

    void report(const evrep::GW_EVENT &event) override { m_adaptor.report(event); }
    bool ok() override { return m_fReady; }
    std::string &getError() override { return m_szError; }
    evrep::GW_FILTER getEventFilter() const override
    {
        return m_pFilter ? m_pFilter->getFilter() : evrep::GW_FILTER();
    }
    void shutdown() override {}
    void flush() override {}

    /* setupAgent - whether the writer can reach the agent (logged when not). */
    bool setupAgent();
    /* writer - for tests. */
    CQorChannel &writer() { return m_writer; }

private:
    /* notStarted - log why the channel does not run and keep the reason. */
    void notStarted(const std::string &why);

    std::unique_ptr<XMLCfgFilter> m_pFilter;
    FilterAdaptor m_adaptor;
    CQorChannel m_writer;
    bool m_fReady = false;
    std::string m_szError;
};

}  // namespace qor

extern "C" managed::ChannelInterface *getInterface();

#endif
