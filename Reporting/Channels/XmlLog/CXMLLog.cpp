/* CXMLLog - configuration of the XML log channel and its export. */
#include "CXMLLog.h"

#include "ChannelUtils.h"

#include <syslog.h>

#include <cstdlib>
#include <exception>

using evrep::ChannelUtils;
using evrep::GW_EVENT;
using evrep::XMLDocument;

namespace xmllog {

namespace {

const char *const kChannel = "XMLLogChannel";

/* env_dir - the value of an environment variable, "" when unset. */
std::string env_dir(const char *name)
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

CXMLLog::CXMLLog()
{
    std::string logDir = env_dir("LOGDIR");
    if (logDir.empty()) {
        SetLastError("LOGDIR environment variable not set");
        xmllog::log(LOG_DAEMON | LOG_ALERT, "XML reporting channel: %s", m_szLastError.c_str());
        return;
    }
    std::string confDir = env_dir("XMLCONFDIR");
    if (confDir.empty()) {
        SetLastError("XMLCONFDIR environment variable not set");
        xmllog::log(LOG_DAEMON | LOG_ALERT, "XML reporting channel: %s", m_szLastError.c_str());
        return;
    }
    std::string path = confDir + "/ReportingConfig.xml";
    XMLDocument doc;
    try {
        doc = ChannelUtils::readXML(path.c_str());
    } catch (...) {
        // The parser's own error reporter has logged where the file is bad.
        doc.reset();
    }
    if (!doc) {
        SetLastError("cannot read " + path);
        xmllog::log(LOG_DAEMON | LOG_ALERT, "XML reporting channel: %s", m_szLastError.c_str());
        return;
    }
    if (!ChannelUtils::IsChannelActive(kChannel, doc.get()))
        return;
    m_gwChannelFilter = ChannelUtils::extractFilter(kChannel, doc.get());
    long flushRate = ChannelUtils::getlongValue(doc.get(), kChannel, "FlushRate", 20);
    long historySize = ChannelUtils::getlongValue(doc.get(), kChannel, "HistorySize", 180);
    if (logDir.back() != '/')
        logDir += '/';
    m_pWriter =
        std::make_unique<CBWXMLLog>(logDir, static_cast<int>(flushRate), static_cast<int>(historySize));
    m_fReady = true;
}

/* ~CXMLLog - the writer closes the open file with its closing tag. */
CXMLLog::~CXMLLog() = default;

void CXMLLog::report(const GW_EVENT &event)
{
    if (!ChannelUtils::applyFilter(event, m_gwChannelFilter) || !m_pWriter)
        return;
    if (!m_pWriter->ProcessEvent(event))
        SetLastError("Error while processing event");
}

void CXMLLog::flush()
{
    if (m_pWriter && m_pWriter->IsOpenLocked())
        m_pWriter->Flush();
}

void CXMLLog::shutdown()
{
    if (m_pWriter)
        m_pWriter->Flush();
}

}  // namespace xmllog

/* getInterface - the one channel object of the process, made on first call. */
extern "C" __attribute__((visibility("default"))) managed::ChannelInterface *getInterface()
{
    static std::unique_ptr<xmllog::CXMLLog> channel = std::make_unique<xmllog::CXMLLog>();
    return channel.get();
}
