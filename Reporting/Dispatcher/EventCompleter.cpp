/* EventCompleter - host data, arrival time and the merged filter. */
#include "EventCompleter.h"

#include "ChannelUtils.h"
#include "DispatcherLog.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

using evrep::AbstractReporter;
using evrep::ChannelUtils;
using evrep::GW_COMMON_CONTEXT;
using evrep::GW_EVENT;
using evrep::GW_FILTER;
using evrep::GW_SCAN_CONTEXT;
using evrep::XMLDocument;
using evrep::XMLText;
using enum evrep::ReportableEvent;

namespace dispatcher {

using namespace xercesc;

namespace {

/* elements - the elements named name below parent, in document order. */
std::vector<const DOMElement *> elements(const DOMNode *parent, const char *name)
{
    // getElementsByTagName searches every descendant, not only direct children, so a "General"
    // element nested at any depth is counted; the list belongs to the document, and the returned
    // pointers are usable only while that document lives.
    std::vector<const DOMElement *> found;
    XMLCh *tag = XMLString::transcode(name);
    const DOMNodeList *list = nullptr;
    // DOMNode itself has no getElementsByTagName, so the node type picks which of the two
    // declaring classes to cast to.
    if (parent->getNodeType() == DOMNode::DOCUMENT_NODE)
        list = static_cast<const DOMDocument *>(parent)->getElementsByTagName(tag);
    else
        list = static_cast<const DOMElement *>(parent)->getElementsByTagName(tag);
    XMLString::release(&tag);
    // The `list &&` guard turns a null list into an empty result instead of a crash.
    for (XMLSize_t i = 0; list && i < list->getLength(); ++i)
        found.push_back(static_cast<const DOMElement *>(list->item(i)));
    return found;
}

/* cname - the element's cname attribute. */
std::string cname(const DOMElement *e)
{
    XMLCh *attr = XMLString::transcode("cname");
    // An element without a cname attribute yields an empty string, which matches none of the names
    // compared below.
    std::string v = XMLText(e->getAttribute(attr));
    XMLString::release(&attr);
    return v;
}

}  // namespace

EventCompleter::EventCompleter()
{
    init();
}

EventCompleter::EventCompleter(AbstractReporter *reporter) : m_pReporter(reporter)
{
    init();
}

void EventCompleter::set(char (&field)[128], const char *value)
{
    // A null value leaves the field as it was.
    if (!value)
        return;
    // Copies at most 127 characters; a 200-character nodename keeps its first 127, and the
    // explicit terminator is needed because strncpy writes none when the source fills the count.
    std::strncpy(field, value, sizeof field - 1);
    field[sizeof field - 1] = '\0';
}

void EventCompleter::init()
{
    struct utsname u;
    // If uname fails, the three host fields are empty, but the file data are still read.
    if (uname(&u) != 0) {
        m_szComputerName[0] = m_szOSPlatform[0] = m_szOSVersion[0] = '\0';
    } else {
        setComputerName(u.nodename);
        setOSPlatform(u.sysname);
        setOSVersion(u.release);
    }
    DOMinit();
}

void EventCompleter::DOMinit()
{
    // Cleared first, so every field that a return below does not reach stays empty rather than
    // stale.
    m_szDatVersion[0] = m_szEngineVersion[0] = m_szMacAddress[0] = m_szIPAddress[0] = '\0';
    const char *dir = std::getenv("XMLCONFDIR");
    if (!dir || !*dir) {
        dlog(kAlert, "eventDispatcher non-fatal, XMLCONFDIR env var not set");
        return;
    }
    std::string status = std::string(dir) + "/" + "BrackwellStatus.xml";
    std::string config = std::string(dir) + "/" + "Brackwell.xml";
    struct stat st;
    // Only the status file's existence is checked before parsing.
    if (stat(status.c_str(), &st) != 0) {
        dlog(kAlert, "eventDispatcher non-fatal, data file problem: %s", status.c_str());
        return;
    }
    XMLDocument statusDoc, configDoc;
    // Any exception from either read abandons all file data, including a status document already
    // parsed.
    try {
        statusDoc = ChannelUtils::readXML(status.c_str());
        configDoc = ChannelUtils::readXML(config.c_str());
    } catch (const XMLException &e) {
        dlog(kAlert, "An error occurred during XML parsing\n   Message: %s", XMLText(e.getMessage()).c_str());
        return;
    } catch (const DOMException &e) {
        dlog(kAlert, "An error occurred during XML parsing\n   Message: %s", XMLText(e.getMessage()).c_str());
        return;
    } catch (...) {
        dlog(kAlert, "An error occurred during XML parsing");
        return;
    }
    if (!statusDoc)
        return;
    std::vector<const DOMElement *> general = elements(statusDoc.get(), "General");
    // Zero or several General elements anywhere in the document leave the versions, MAC and IP
    // empty.
    if (general.size() != 1) {
        dlog(kAlert, "Found %d %s XML tags where one was expected", static_cast<int>(general.size()),
             "General");
        return;
    }
    // The flags make the first Property of each name win; with two VersionDATFile properties, the
    // text of the first is kept and the second is ignored.
    bool engine = false, dat = false, mac = false;
    for (const DOMElement *p : elements(general[0], "Property")) {
        std::string name = cname(p);
        if (name == "VersionQuendaEngine" && !engine) {
            setEngineVersion(ChannelUtils::getDataFromTextSubnode(p).c_str());
            engine = true;
        } else if (name == "VersionDATFile" && !dat) {
            setDatVersion(ChannelUtils::getDataFromTextSubnode(p).c_str());
            dat = true;
        } else if (name == "Mac0" && !mac) {
            setMacAddress(ChannelUtils::getDataFromTextSubnode(p).c_str());
            mac = true;
        }
    }
    // Only logged; the IP lookup still runs, and a missing Mac0 is not reported.
    if (!engine || !dat)
        dlog(kAlert, "DAT and/or Engine version info not found");

    const DOMElement *eth0 = nullptr;
    // The first NetObject named eth0 in document order is used.
    if (configDoc)
        for (const DOMElement *n : elements(configDoc.get(), "NetObject"))
            if (cname(n) == "eth0") {
                eth0 = n;
                break;
            }
    if (!eth0) {
        dlog(kAlert, "IPAddress info not found");
        return;
    }
    // The first IPAddress under eth0 is taken and ends the search; only when none is found is the
    // failure logged.
    for (const DOMElement *a : elements(eth0, "ObjectAddress"))
        if (cname(a) == "IPAddress") {
            setIPAddress(ChannelUtils::getDataFromTextSubnode(a).c_str());
            return;
        }
    dlog(kAlert, "IPAddress info not found");
}

void EventCompleter::report(const GW_EVENT &constEvent)
{
    // Marks the step for the SIGSEGV handler, which prints tcontext when a fault happens outside a
    // channel.
    tcontext = "EventCompleter:: report";
    // The event belongs to the caller, who hands it over to be completed.
    GW_EVENT &event = const_cast<GW_EVENT &>(constEvent);
    GW_COMMON_CONTEXT &c = event.m_CommonContext;
    c.m_szComputerName.SetValue(m_szComputerName);
    c.m_szIPAddress.SetValue(m_szIPAddress);
    c.m_szMacAddress.SetValue(m_szMacAddress);
    c.m_szOSPlatform.SetValue(m_szOSPlatform);
    c.m_szOSVersion.SetValue(m_szOSVersion);
    // Seconds since the epoch, truncated to 32 bits; the local time is always sent as 0.
    c.m_tmGMT = static_cast<int32_t>(std::time(nullptr));
    c.m_tmLocal = 0;
    // Only virus-found events carrying a scan context get versions, and only the ones that are
    // empty; versions the sender filled in are kept.
    if (event.m_iUnionDiscriminant == GW_EVENT::SCAN_CONTEXT && event.m_EventID == EVENT_CI_VIRUS_FOUND) {
        if (GW_SCAN_CONTEXT *s = event.getScanContext()) {
            if (!*s->m_szDatVersion.GetAnsiValue())
                s->setDatVersion(m_szDatVersion);
            if (!*s->m_szEngineVersion.GetAnsiValue())
                s->setEngineVersion(m_szEngineVersion);
        }
    }
    // Without a reporter the event is completed in place but goes nowhere.
    if (m_pReporter)
        m_pReporter->report(event);
    tcontext = "EventCompleter:: report 2";
}

void EventCompleter::addFilter(GW_FILTER &filter)
{
    // Severity and audience bits are unioned: 0x10 from one channel and 0x80 from another give
    // 0x90.
    m_filter.m_fSeverity |= filter.m_fSeverity;
    m_filter.m_fAudience |= filter.m_fAudience;
    // splice moves the nodes, leaving the caller's always list empty; sort then unique drops
    // duplicates, so {3,1} merged with {1,2} gives {1,2,3}.
    m_filter.m_eventAlways.splice(m_filter.m_eventAlways.end(), filter.m_eventAlways);
    m_filter.m_eventAlways.sort();
    m_filter.m_eventAlways.unique();
    // The merged never-list keeps only ids every channel refuses; it starts
    // empty and so stays empty: the merged filter never excludes an id.
    std::list<int> never = filter.m_eventNever;
    // set_intersection needs both ranges sorted; the member list is only ever replaced by such an
    // intersection, so it stays sorted, and the caller's never list is copied, not taken.
    never.sort();
    std::list<int> kept;
    std::set_intersection(m_filter.m_eventNever.begin(), m_filter.m_eventNever.end(), never.begin(),
                          never.end(), std::back_inserter(kept));
    m_filter.m_eventNever = kept;
}

}  // namespace dispatcher
