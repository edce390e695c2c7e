/* ChannelUtils - reading the reporting XML files and working with filters.
 *
 * readXML parses a file into a DOM document with Xerces-C (initialised once
 * per process) and ChannelErrorReporter as error handler: each parse error is
 * written to the system log with its file, line and column and then aborts the
 * parse by raising the error, so a broken file yields no document; the caller
 * goes on with its defaults.  The other operations read a channel's filter,
 * switch, language, lists and numbers from "ReportingConfig.xml", apply a
 * filter to an event and combine the filters of several channels.
 *
 * Promises: no operation but readXML raises; problems are logged (daemon
 * facility, error priority) and the caller gets the empty or default answer.
 * Texts from files reach the log as data, never as a format string.
 * Refuses: nothing else; names are compared exactly, case included. */
#ifndef EVREP_CHANNELUTILS_H
#define EVREP_CHANNELUTILS_H

#include <xercesc/dom/DOM.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>

#include <list>
#include <map>
#include <memory>
#include <string>

#include "GWEvent.h"

namespace evrep {

/* DocumentRelease - releases a DOM document adopted from its parser. */
struct DocumentRelease {
    void operator()(xercesc::DOMDocument *doc) const
    {
        if (doc)
            doc->release();
    }
};
/* XMLDocument - an owned, parsed document. */
using XMLDocument = std::unique_ptr<xercesc::DOMDocument, DocumentRelease>;

/* initChanUtils - initialise Xerces-C once per process. */
void initChanUtils();

/* XMLText - an XML-library string in the local 8-bit code page. */
std::string XMLText(const XMLCh *text);

/* ChannelErrorReporter - logs each parse error and aborts the parse. */
class ChannelErrorReporter : public xercesc::ErrorHandler {
public:
    ChannelErrorReporter() = default;
    ChannelErrorReporter(const ChannelErrorReporter &) = delete;
    ChannelErrorReporter &operator=(const ChannelErrorReporter &) = delete;
    ~ChannelErrorReporter() override = default;

    void warning(const xercesc::SAXParseException &e) override;
    void error(const xercesc::SAXParseException &e) override;
    void fatalError(const xercesc::SAXParseException &e) override;
    void resetErrors() override {}

    /* message - the logged line: lead, "msg" at file "id", line L, column C */
    static std::string message(const char *lead, const xercesc::SAXParseException &e);
};

class ChannelUtils {
public:
    using NameMap = std::map<std::string, unsigned int>;

    /* readXML - parse path; raises what the parse raised. */
    static XMLDocument readXML(const char *path);

    static GW_FILTER extractFilter(const char *channel, const xercesc::DOMDocument *doc);
    /* extractFilter - read path and extract; the empty filter on any error. */
    static GW_FILTER extractFilter(const char *channel, const char *path);
    static bool IsChannelActive(const char *channel, const xercesc::DOMDocument *doc);
    static std::string getChannelLang(const char *channel, const xercesc::DOMDocument *doc);
    static void getValueList(const xercesc::DOMDocument *doc, const char *section, const char *key,
                             std::list<std::string> &values);
    static long getlongValue(const xercesc::DOMDocument *doc, const char *section, const char *key,
                             long defaultValue);
    static std::string getDataFromTextSubnode(const xercesc::DOMElement *element);
    static long getNumberFromTextSubnode(const xercesc::DOMElement *element);
    static bool applyFilter(const GW_EVENT &event, const GW_FILTER &filter);
    static GW_FILTER combineFilter(const GW_FILTER &a, const GW_FILTER &b);

    static NameMap build_severity_map();
    static NameMap build_audience_map();
};

}  // namespace evrep

#endif
