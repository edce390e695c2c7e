/* CXMLLog - the XML log reporting channel.
 *
 * Configured once from the XMLLogChannel section of "ReportingConfig.xml"
 * in $XMLCONFDIR; writes the events that pass its filter into the log
 * files of $LOGDIR through one CBWXMLLog.  Without LOGDIR, XMLCONFDIR or an
 * active section it is not ok() and does nothing. */
#ifndef XMLLOG_CXMLLOG_H
#define XMLLOG_CXMLLOG_H

#include "CBWXMLLog.h"
#include "ChannelInterface.h"

#include <memory>
#include <string>

namespace xmllog {

class CXMLLog : public managed::ChannelInterface {
public:
    CXMLLog();
    ~CXMLLog() override;

    void report(const evrep::GW_EVENT &event) override;
    bool ok() override { return m_fReady; }
    std::string &getError() override { return m_szLastError; }
    evrep::GW_FILTER getEventFilter() const override { return m_gwChannelFilter; }
    void shutdown() override;
    void flush() override;

    /* SetLastError - keep the text of the last error. */
    void SetLastError(const std::string &text) { m_szLastError = text; }
    /* writer - the log writer, null when the channel is not configured. */
    CBWXMLLog *writer() { return m_pWriter.get(); }

private:
    std::unique_ptr<CBWXMLLog> m_pWriter;
    bool m_fReady = false;
    std::string m_szLastError;
    evrep::GW_FILTER m_gwChannelFilter;
};

}  // namespace xmllog

// The plug-in's entry point, looked up by name.
extern "C" managed::ChannelInterface *getInterface();

#endif
