/* QORChannel - configuration of the console channel, its filter adaptor
 * and its export. */
#include "QORChannel.h"

#include "ChannelUtils.h"
#include "getlocation.h"

#include <syslog.h>

#include <cstdlib>

using evrep::ChannelUtils;
using evrep::ConcreteFilter;
using evrep::GW_EVENT;
using evrep::XMLDocument;

namespace qor {

namespace {
const char *const kSection = "qORChannel";
}  // namespace

/* report - to the reporter when both are set and the filter takes the event. */
void FilterAdaptor::report(const GW_EVENT &event)
{
    if (m_pReporter && m_pFilter && m_pFilter->filter(event))
        m_pReporter->report(event);
}

/* XMLCfgFilter - the section's filter read from a file (empty on error). */
XMLCfgFilter::XMLCfgFilter(const char *section, const char *file)
    : ConcreteFilter(ChannelUtils::extractFilter(section, file))
{}

/* XMLCfgFilter - the section's filter from a parsed document. */
XMLCfgFilter::XMLCfgFilter(const char *section, const xercesc::DOMDocument *document)
    : ConcreteFilter(ChannelUtils::extractFilter(section, document))
{}

/* QORChannel - read the configuration; ready only with an active section
 * and a reachable agent. */
QORChannel::QORChannel() : QORChannel(logclient::location(kAgentLibrary).c_str()) {}

QORChannel::QORChannel(const char *libraryPath) : m_writer(libraryPath)
{
    const char *dir = std::getenv("XMLCONFDIR");
    if (!dir || !*dir) {
        notStarted("XMLCONFDIR environment variable not set");
        return;
    }
    std::string path = std::string(dir) + "/ReportingConfig.xml";
    try {
        XMLDocument document = ChannelUtils::readXML(path.c_str());
        if (!document) {
            notStarted("cannot read " + path);
            return;
        }
        if (!ChannelUtils::IsChannelActive(kSection, document.get()))
            return;
        // The document already read gives the same filter as reading the
        // file again, without a second parse that could see another file.
        m_pFilter = std::make_unique<XMLCfgFilter>(kSection, document.get());
        m_adaptor.setFilter(m_pFilter.get());
        m_adaptor.setReporter(&m_writer);
        m_fReady = setupAgent();
    } catch (...) {
        notStarted("Exception trapped during XML configuration");
        m_fReady = false;
    }
}

QORChannel::~QORChannel() = default;

/* setupAgent - a channel whose writer cannot forward would take events and
 * lose every one in silence: say so and stay not ready. */
bool QORChannel::setupAgent()
{
    std::string why = m_writer.error();
    if (!why.empty()) {
        notStarted(why);
        return false;
    }
    return true;
}

/* notStarted - log why the channel does not run and keep the reason. */
void QORChannel::notStarted(const std::string &why)
{
    m_szError = why;
    syslog(LOG_DAEMON | LOG_ALERT, "QORChannel not started: %s", why.c_str());
}

}  // namespace qor

/* getInterface - the one console channel of the process, made on first call. */
extern "C" __attribute__((visibility("default"))) managed::ChannelInterface *getInterface()
{
    static std::unique_ptr<qor::QORChannel> channel = std::make_unique<qor::QORChannel>();
    return channel.get();
}
