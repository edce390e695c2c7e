/* ChannelUtils - the reporting XML files: parsing with error positions, a
 * channel's filter, switch, language, lists and numbers, and filter algebra.
 *
 * A parse error is logged once with file, line and column and aborts the
 * parse; a caller of extractFilter(path) then gets the empty filter.  Names
 * of elements, attributes, severities and audiences are compared exactly.
 * Everything from a file goes to syslog as data, never as a format. */
#include "ChannelUtils.h"

#include <syslog.h>

#include <fcntl.h>
#include <unistd.h>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/RuntimeException.hpp>
#include <xercesc/util/XMLString.hpp>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>

using namespace xercesc;

namespace evrep {

namespace {

/* XStr - a narrow literal as an XML-library string for the call's lifetime. */
class XStr {
public:
    explicit XStr(const char *text) : m_text(XMLString::transcode(text ? text : "")) {}
    ~XStr() { XMLString::release(&m_text); }
    XStr(const XStr &) = delete;
    XStr &operator=(const XStr &) = delete;
    operator const XMLCh *() const { return m_text; }

private:
    XMLCh *m_text;
};

/* elements_below - elements named name at any depth below parent. */
DOMNodeList *elements_below(const DOMElement *parent, const char *name)
{
    return parent->getElementsByTagName(XStr(name));
}

/* find_single - the elements named name below the document's root, with
 * their count; the first or null. */
const DOMElement *find_first(const DOMDocument *doc, const char *name, XMLSize_t &count)
{
    count = 0;
    if (!doc || !doc->getDocumentElement())
        return nullptr;
    DOMNodeList *list = elements_below(doc->getDocumentElement(), name);
    count = list->getLength();
    return count ? static_cast<const DOMElement *>(list->item(0)) : nullptr;
}

/* attribute - an attribute's value as local 8-bit text ("" when absent). */
std::string attribute(const DOMElement *element, const char *name)
{
    return XMLText(element->getAttribute(XStr(name)));
}

/* parse_long - whole text as a signed decimal number; false for empty text,
 * no digits or anything after the digits. */
bool parse_long(const std::string &text, long &value)
{
    if (text.empty())
        return false;
    const char *start = text.c_str();
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(start, &end, 10);
    if (end == start || *end != '\0')
        return false;
    value = v;
    return true;
}

/* log_count - the uniqueness complaint with the count and the name. */
void log_count(const char *lead, XMLSize_t count, const char *name)
{
    syslog(LOG_DAEMON | LOG_ERR, "%s. Found %d %s tags where one was expected", lead, static_cast<int>(count),
           name ? name : "");
}

std::once_flag xml_init_once;

}  // namespace

/* initChanUtils - initialise the XML library once per process. */
void initChanUtils()
{
    std::call_once(xml_init_once, [] { XMLPlatformUtils::Initialize(); });
}

/* XMLText - an XML-library string as local 8-bit text. */
std::string XMLText(const XMLCh *text)
{
    if (!text)
        return {};
    char *narrow = XMLString::transcode(text);
    std::string out = narrow ? narrow : "";
    XMLString::release(&narrow);
    return out;
}

/* ---- ChannelErrorReporter ---- */

/* message - lead, "parser message" at file "id", line L, column C. */
std::string ChannelErrorReporter::message(const char *lead, const SAXParseException &e)
{
    std::ostringstream os;
    os << lead << '"' << XMLText(e.getMessage()) << "\" at file \"" << XMLText(e.getSystemId()) << "\", line "
       << e.getLineNumber() << ", column " << e.getColumnNumber();
    return os.str();
}

/* warning - ignored. */
void ChannelErrorReporter::warning(const SAXParseException &) {}

/* error - log and abort the parse. */
void ChannelErrorReporter::error(const SAXParseException &e)
{
    syslog(LOG_DAEMON | LOG_ALERT, "%s", message("Error in Brackwell's XML parsing: ", e).c_str());
    throw SAXParseException(e);
}

/* fatalError - log and abort the parse. */
void ChannelErrorReporter::fatalError(const SAXParseException &e)
{
    syslog(LOG_DAEMON | LOG_ALERT, "%s", message("Fatal error in Brackwell's XML parsing: ", e).c_str());
    throw SAXParseException(e);
}

/* ---- ChannelUtils ---- */

/* readXML - parse a file into a document that outlives the parser.  A file
 * that cannot be opened raises the XML library's own exception, unlogged;
 * only what is wrong inside a file goes through the error reporter. */
XMLDocument ChannelUtils::readXML(const char *path)
{
    initChanUtils();
    int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        XStr name(path);
        ThrowXML1(RuntimeException, XMLExcepts::File_CouldNotOpenFile, name);
    }
    close(fd);
    XercesDOMParser parser;
    parser.setValidationScheme(XercesDOMParser::Val_Auto);
    parser.setDoNamespaces(false);
    parser.setCreateEntityReferenceNodes(false);
    ChannelErrorReporter reporter;
    parser.setErrorHandler(&reporter);
    parser.parse(path ? path : "");
    return XMLDocument(parser.adoptDocument());
}

/* build_severity_map - severity names to bits, compared byte for byte. */
ChannelUtils::NameMap ChannelUtils::build_severity_map()
{
    return {{"debug", GW_DEBUG},         {"trace", GW_TRACE},
            {"statistics", GW_STATS},    {"informational", GW_INFORMATIONAL},
            {"detection", GW_DETECTION}, {"warning", GW_WARNING},
            {"attention", GW_ATTENTION}, {"critical", GW_CRITICAL}};
}

/* build_audience_map - audience names to bits. */
ChannelUtils::NameMap ChannelUtils::build_audience_map()
{
    return {{"administrators", AUD_ADMIN},
            {"maintainers", AUD_MAINT},
            {"users", AUD_USER},
            {"internal", AUD_INTERN}};
}

/* extractFilter - masks and id lists of every Filter below the channel. */
GW_FILTER ChannelUtils::extractFilter(const char *channel, const DOMDocument *doc)
{
    GW_FILTER filter;
    XMLSize_t count = 0;
    const DOMElement *chan = find_first(doc, channel, count);
    if (count != 1)
        log_count("Oops", count, channel);
    if (!chan)
        return filter;

    const NameMap severities = build_severity_map();
    const NameMap audiences = build_audience_map();
    DOMNodeList *filters = elements_below(chan, "Filter");
    for (XMLSize_t f = 0; f < filters->getLength(); ++f) {
        const auto *fe = static_cast<const DOMElement *>(filters->item(f));
        DOMNodeList *list = elements_below(fe, "Severity");
        for (XMLSize_t i = 0; i < list->getLength(); ++i) {
            std::string value = attribute(static_cast<const DOMElement *>(list->item(i)), "value");
            auto it = severities.find(value);
            if (it != severities.end())
                filter.m_fSeverity |= it->second;
            else
                syslog(LOG_DAEMON | LOG_ERR, "Unknown severity code: %s", value.c_str());
        }
        list = elements_below(fe, "Audience");
        for (XMLSize_t i = 0; i < list->getLength(); ++i) {
            std::string value = attribute(static_cast<const DOMElement *>(list->item(i)), "value");
            auto it = audiences.find(value);
            if (it != audiences.end())
                filter.m_fAudience |= it->second;
            else
                syslog(LOG_DAEMON | LOG_ERR, "unknown audience code: %s", value.c_str());
        }
        list = elements_below(fe, "AlwaysInclude");
        for (XMLSize_t i = 0; i < list->getLength(); ++i)
            filter.m_eventAlways.push_back(
                static_cast<int>(getNumberFromTextSubnode(static_cast<const DOMElement *>(list->item(i)))));
        list = elements_below(fe, "NeverInclude");
        for (XMLSize_t i = 0; i < list->getLength(); ++i)
            filter.m_eventNever.push_back(
                static_cast<int>(getNumberFromTextSubnode(static_cast<const DOMElement *>(list->item(i)))));
    }
    return filter;
}

/* extractFilter - read the file first; the empty filter when that fails. */
GW_FILTER ChannelUtils::extractFilter(const char *channel, const char *path)
{
    try {
        XMLDocument doc = readXML(path);
        return extractFilter(channel, doc.get());
    } catch (const XMLException &e) {
        syslog(LOG_DAEMON | LOG_ERR, "An error occurred during XML parsing\n   Message: %s",
               XMLText(e.getMessage()).c_str());
    } catch (const DOMException &e) {
        syslog(LOG_DAEMON | LOG_ERR, "An error occurred during XML parsing\n   Message: %s",
               XMLText(e.getMessage()).c_str());
    } catch (...) {
        syslog(LOG_DAEMON | LOG_ERR, "%s", "An error occurred during XML parsing");
    }
    return GW_FILTER();
}

/* IsChannelActive - the first Filter's "active" is exactly "true", or absent. */
bool ChannelUtils::IsChannelActive(const char *channel, const DOMDocument *doc)
{
    XMLSize_t count = 0;
    const DOMElement *chan = find_first(doc, channel, count);
    if (count != 1) {
        log_count("Error", count, channel);
        return false;
    }
    DOMNodeList *filters = elements_below(chan, "Filter");
    if (filters->getLength() == 0)
        return true;
    const auto *first = static_cast<const DOMElement *>(filters->item(0));
    if (!first->hasAttribute(XStr("active")))
        return true;
    return attribute(first, "active") == "true";
}

/* getChannelLang - the first Filter's "LANG", "" when absent. */
std::string ChannelUtils::getChannelLang(const char *channel, const DOMDocument *doc)
{
    XMLSize_t count = 0;
    const DOMElement *chan = find_first(doc, channel, count);
    if (count != 1) {
        log_count("Error", count, channel);
        return {};
    }
    DOMNodeList *filters = elements_below(chan, "Filter");
    if (filters->getLength() == 0)
        return {};
    return attribute(static_cast<const DOMElement *>(filters->item(0)), "LANG");
}

/* getValueList - each key's "value", else its text, in document order. */
void ChannelUtils::getValueList(const DOMDocument *doc, const char *section, const char *key,
                                std::list<std::string> &values)
{
    values.clear();
    XMLSize_t count = 0;
    const DOMElement *sect = find_first(doc, section, count);
    if (count != 1)
        log_count("Oops", count, section);
    if (!sect)
        return;
    DOMNodeList *list = elements_below(sect, key);
    for (XMLSize_t i = 0; i < list->getLength(); ++i) {
        const auto *element = static_cast<const DOMElement *>(list->item(i));
        std::string value = attribute(element, "value");
        if (value.empty())
            value = getDataFromTextSubnode(element);
        if (!value.empty())
            values.push_back(value);
    }
}

/* getlongValue - the number of the one key below the one section. */
long ChannelUtils::getlongValue(const DOMDocument *doc, const char *section, const char *key,
                                long defaultValue)
{
    XMLSize_t count = 0;
    const DOMElement *sect = find_first(doc, section, count);
    if (count != 1) {
        log_count("Oops", count, section);
        return defaultValue;
    }
    DOMNodeList *list = elements_below(sect, key);
    if (list->getLength() != 1)
        return defaultValue;
    return getNumberFromTextSubnode(static_cast<const DOMElement *>(list->item(0)));
}

/* getDataFromTextSubnode - the first non-empty text child, untrimmed. */
std::string ChannelUtils::getDataFromTextSubnode(const DOMElement *element)
{
    if (!element)
        return {};
    for (DOMNode *child = element->getFirstChild(); child; child = child->getNextSibling()) {
        if (child->getNodeType() != DOMNode::TEXT_NODE)
            continue;
        std::string text = XMLText(child->getNodeValue());
        if (!text.empty())
            return text;
    }
    return {};
}

/* getNumberFromTextSubnode - the text as a number; 0 (logged) otherwise. */
long ChannelUtils::getNumberFromTextSubnode(const DOMElement *element)
{
    std::string text = getDataFromTextSubnode(element);
    long value = 0;
    if (!parse_long(text, value)) {
        syslog(LOG_DAEMON | LOG_ERR, "Found \"%s\" when expecting a number in XML", text.c_str());
        return 0;
    }
    return value;
}

/* applyFilter - always, never, then both masks must meet. */
bool ChannelUtils::applyFilter(const GW_EVENT &event, const GW_FILTER &filter)
{
    auto in = [&](const std::list<int> &ids) {
        for (int id : ids)
            if (id == event.m_EventID)
                return true;
        return false;
    };
    if (in(filter.m_eventAlways))
        return true;
    if (in(filter.m_eventNever))
        return false;
    return (event.m_EventContext.m_Severity & filter.m_fSeverity) != 0 &&
           (static_cast<uint32_t>(event.m_intendedAudience) & filter.m_fAudience) != 0;
}

/* combineFilter - masks ORed; always ids united, never ids intersected. */
GW_FILTER ChannelUtils::combineFilter(const GW_FILTER &a, const GW_FILTER &b)
{
    GW_FILTER out;
    out.m_fSeverity = a.m_fSeverity | b.m_fSeverity;
    out.m_fAudience = a.m_fAudience | b.m_fAudience;
    std::set<int> always(a.m_eventAlways.begin(), a.m_eventAlways.end());
    always.insert(b.m_eventAlways.begin(), b.m_eventAlways.end());
    out.m_eventAlways.assign(always.begin(), always.end());
    std::set<int> never_a(a.m_eventNever.begin(), a.m_eventNever.end());
    std::set<int> never_b(b.m_eventNever.begin(), b.m_eventNever.end());
    for (int id : never_a)
        if (never_b.count(id))
            out.m_eventNever.push_back(id);
    return out;
}

}  // namespace evrep
