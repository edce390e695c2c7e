/* EmailChannel - configuration, report mails and %-codes of the e-mail
 * channel, its reporter for events raised inside the plug-in, and the
 * plug-in's entry getInterface. */
#include "EmailChannel.h"

#include "ChannelUtils.h"
#include "Reporter.h"
#include "TextConvert.h"
#include "email/Routing.h"
#include "email/settings.h"
#include "vaultsync.h"

#include <syslog.h>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

using evrep::AbstractReporter;
using evrep::ChannelUtils;
using evrep::getUTF8;
using evrep::GW_COMMON_CONTEXT;
using evrep::GW_EVENT;
using evrep::GW_MANAGEMENT_CONTEXT;
using evrep::GW_SCAN_CONTEXT;
using evrep::INVALID_ICONV;
using evrep::Reporter;
using evrep::SundryTranslatable;
using evrep::TranslationTable;
using evrep::XMLDocument;
using evrep::XMLText;
using enum evrep::SundryTranslatable;

namespace emailchannel {

namespace {

using namespace xercesc;

const char *const kSection = "EmailChannel";
const char *const kNotGiven = "Not Given";
const char *const kNotApplicable = "Not Applicable";

/* XMLCONFDIR as it was when the plug-in was loaded: a later change of the
 * environment does not reconfigure the channel. */
struct LoadTimeDir {
    bool set;
    std::string value;
};
const LoadTimeDir g_confDirAtLoad = [] {
    const char *v = std::getenv("XMLCONFDIR");
    return LoadTimeDir{v && *v, v ? v : ""};
}();

/* Name - a tag name as an XML-library string, released with it. */
class Name {
public:
    explicit Name(const char *text) : m_text(XMLString::transcode(text)) {}
    ~Name() { XMLString::release(&m_text); }
    Name(const Name &) = delete;
    Name &operator=(const Name &) = delete;
    operator const XMLCh *() const { return m_text; }

private:
    XMLCh *m_text;
};

/* wide - an XML-library string (UTF-16) as wide text; a lone surrogate
 * becomes U+FFFD. */
std::wstring wide(const XMLCh *text)
{
    std::wstring out;
    for (const XMLCh *p = text; p && *p; ++p) {
        char32_t c = *p;
        if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        out.push_back(static_cast<wchar_t>(c));
    }
    return out;
}

/* firstText - the first text child with non-empty text of the first
 * element called name below section; empty when there is none. */
std::wstring firstText(const DOMElement *section, const char *name)
{
    DOMNodeList *list = section->getElementsByTagName(Name(name));
    if (!list || list->getLength() == 0)
        return {};
    for (DOMNode *child = list->item(0)->getFirstChild(); child; child = child->getNextSibling()) {
        if (child->getNodeType() != DOMNode::TEXT_NODE && child->getNodeType() != DOMNode::CDATA_SECTION_NODE)
            continue;
        std::wstring text = wide(child->getNodeValue());
        if (!text.empty())
            return text;
    }
    return {};
}

/* one_line - header text with line breaks made blanks: a break would end
 * the header and start another one. */
std::string one_line(std::string text)
{
    for (char &c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    return text;
}

/* base64 - RFC 4648 encoding of bytes. */
std::string base64(const std::string &bytes)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], digits[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {digits[v >> 18], digits[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        unsigned v =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
    }
    return out;
}

/* mailDate - the current local time in the form of a "Date:" header. */
std::string mailDate()
{
    char text[64] = "";
    Email::DateTime(-1L).GetForMail(text);
    return text;
}

/* single_bit - value is exactly one of 1, 2, 4, ... 128. */
bool single_bit(unsigned value)
{
    return value != 0 && value <= 128 && (value & (value - 1)) == 0;
}

/* Channel_Reporter - the plug-in's reporter: events raised inside it
 * (those of the mail library) have nowhere to go but the system log. */
class Channel_Reporter : public AbstractReporter {
public:
    void report(const GW_EVENT &) override
    {
        syslog(LOG_DAEMON | LOG_ALERT, "%s", "Something bad happened in the reporting channels");
    }
};

}  // namespace

/* encodeSubject - ASCII as it is; otherwise encoded words of at most 39
 * bytes of whole UTF-8 characters each, so that every header line stays
 * within 78 characters. */
std::string encodeSubject(const std::string &utf8)
{
    bool plain = true;
    for (unsigned char c : utf8)
        if (c < 0x20 || c >= 0x7F)
            plain = false;
    if (plain && utf8.find("=?") == std::string::npos)
        return utf8;
    constexpr std::size_t room = 39;
    std::string out;
    std::size_t start = 0;
    while (start < utf8.size()) {
        std::size_t end = start;
        while (end < utf8.size()) {
            std::size_t next = end + 1;
            while (next < utf8.size() && (static_cast<unsigned char>(utf8[next]) & 0xC0) == 0x80)
                ++next;
            if (next - start > room && end > start)
                break;
            end = next;
        }
        if (!out.empty())
            out += "\n ";
        out += "=?UTF-8?B?" + base64(utf8.substr(start, end - start)) + "?=";
        start = end;
    }
    return out;
}

/* get_action_text - the action names, indexed by their codes. */
const char *get_action_text(int actionID)
{
    struct Range {
        int first;
        std::vector<const char *> names;
    };
    static const std::vector<Range> table = {
        {0,
         {"SUCCESS",
          "SCANCANCELLED",
          "MEMORY_INFECTED",
          "BOOT_INFECTED",
          "FILE_INFECTED",
          "ALLCLEANED",
          "LOGFILE",
          "MEMORYALLOCATION",
          "PATHTOOLONG",
          "WRITEPROTECT",
          "NOMEDIA",
          "SCANITEM_INVALID",
          "FILE",
          "DISK",
          "MEMORY",
          "SYSTEM",
          "INTERNAL",
          "NOT_YET_RUN",
          "UPDATE_OK",
          "UPDATE_FAILED",
          "UPDATE_RUNNING",
          "UPDATE_CANCELLED",
          "UPGRADE_RUNNING",
          "UPGRADE_FAILED",
          "UPGRADE_CANCELLED",
          "UPDATE_VERS_OLDER",
          "SCANCANCELLED_BY_UPDATE"}},
        {50, {"CLEANED",          "CLEANERROR",   "DELETED",        "DELETEERROR",
              "EXCLUDED",         "EXCLUDEERROR", "ACCESSDENIED",   "MOVED",
              "MOVEERROR",        "NOTSCANNED",   "HEUR_INFECTED",  "HEUR_DELETED",
              "HEUR_DELETEERROR", "HEUR_MOVED",   "HEUR_MOVEERROR", "BOOT_CLEANED",
              "BOOT_CLEANERROR",  "MBR_INFECTED", "TEST",           "SCAN_TIMED_OUT"}},
        {100,
         {"SERVICE_STARTED", "SERVICE_STOPPED", "SCHEDULED_TASK_STARTED", "SCHEDULED_TASK_START_FAILED",
          "SCHEDULED_TASK_STOPPED", "SCHEDULED_TASK_STOP_FAILED", "SCAN_STARTED", "SCAN_STOPPED",
          "OAS_SCAN_STARTED", "OAS_SCAN_STOPPED", "CRASHED"}},
        {200, {"ALERT_ERROR"}},
        {400, {"RETURN_TO_SENDER"}},
    };
    for (const Range &r : table)
        if (actionID >= r.first && actionID < r.first + static_cast<int>(r.names.size()))
            return r.names[static_cast<std::size_t>(actionID - r.first)];
    return kNotApplicable;
}

/* EmailChannel - ready with an active, single section; XML errors end the
 * configuration with the parser's message. */
EmailChannel::EmailChannel(const char *xmlConfDir)
{
    try {
        configure(xmlConfDir);
    } catch (const XMLException &e) {
        notReady(std::string("XMLexception: ") + XMLText(e.getMessage()));
    } catch (const SAXException &e) {
        notReady(std::string("XMLexception: ") + XMLText(e.getMessage()));
    } catch (const DOMException &e) {
        notReady(std::string("XMLexception: ") + XMLText(e.getMessage()));
    } catch (...) {
        notReady("XMLexception: the document cannot be parsed");
    }
}

EmailChannel::~EmailChannel()
{
    if (m_conversionID != INVALID_ICONV)
        iconv_close(m_conversionID);
    fwall::cfg_free(m_config);
}

/* notReady - log why the channel does not run and keep the reason. */
void EmailChannel::notReady(const std::string &why)
{
    error = why;
    syslog(LOG_DAEMON | LOG_ALERT, "Email Reporting channel: %s", why.c_str());
}

/* configure - document, recipients, texts, then the mail library. */
void EmailChannel::configure(const char *xmlConfDir)
{
    if (!xmlConfDir || !*xmlConfDir) {
        syslog(LOG_DAEMON | LOG_ALERT, "%s",
               "Email Reporting channel: can't find environment variable XMLCONFDIR");
        error = "Environment variable XMLCONFDIR was not set";
        return;
    }
    std::string path = std::string(xmlConfDir) + "/ReportingConfig.xml";
    XMLDocument document = ChannelUtils::readXML(path.c_str());
    if (!document) {
        notReady("cannot read " + path);
        return;
    }
    if (!ChannelUtils::IsChannelActive(kSection, document.get())) {
        error = "Channel is explicitly disabled in configuration data";
        return;
    }
    channelFilter = ChannelUtils::extractFilter(kSection, document.get());
    std::list<std::string> values;
    ChannelUtils::getValueList(document.get(), kSection, "EmailAddress", values);
    emailAddresses.assign(values.begin(), values.end());
    addressCount = static_cast<int>(emailAddresses.size());

    const DOMElement *root = document->getDocumentElement();
    DOMNodeList *sections = root ? root->getElementsByTagName(Name(kSection)) : nullptr;
    XMLSize_t count = sections ? sections->getLength() : 0;
    if (count != 1) {
        syslog(LOG_DAEMON | LOG_ALERT, "Found %d %s tags where one was expected", static_cast<int>(count),
               kSection);
        error = "Found " + std::to_string(count) + " " + kSection + " tags where one was expected";
        return;
    }
    const auto *section = static_cast<const DOMElement *>(sections->item(0));

    // The subject goes out as UTF-8 like the body (encoded in the header);
    // an 8-bit form would lose every character beyond Latin-1.
    m_conversionID = iconv_open("UTF-8", "WCHAR_T");
    std::wstring subject = firstText(section, "Subject");
    if (!subject.empty() && !utf8(subject.c_str(), emailSubject)) {
        syslog(LOG_DAEMON | LOG_ALERT, "%s",
               "Email Reporting channel: the Subject cannot be converted to UTF-8");
        emailSubject.clear();
    }
    emailSubject = one_line(emailSubject);
    std::wstring body = firstText(section, "Body");
    if (!body.empty() && !utf8(body.c_str(), emailBody)) {
        syslog(LOG_DAEMON | LOG_ALERT, "%s",
               "Email Reporting channel: the Body cannot be converted to UTF-8");
        emailBody.clear();
    }

    // The library's text settings point into these records: they are kept
    // as long as the channel.
    fwall::cfgrec *config = fwall::cfg_read("email-reporter");
    m_config = fwall::cfg_usable(config) ? config : nullptr;
    Email::mailscanGlobals::initialise(m_config);
    Email::DomainRelay::initialise(m_config);

    m_translations =
        std::make_unique<TranslationTable>(ChannelUtils::getChannelLang(kSection, document.get()).c_str());
    m_bOK = true;
}

/* utf8 - the whole wide text as UTF-8 (room for the longest encoding). */
bool EmailChannel::utf8(const wchar_t *text, std::string &out) const
{
    out.clear();
    if (m_conversionID == INVALID_ICONV || !text)
        return false;
    std::size_t length = std::wcslen(text);
    if (length == 0)
        return true;
    std::vector<char> buffer(length * 6 + 8);
    unsigned int room = static_cast<unsigned int>(buffer.size());
    if (!getUTF8(m_conversionID, text, buffer.data(), &room))
        return false;
    out.assign(buffer.data(), room);
    return true;
}

/* message - headers (each line ends with a line feed), an empty line, the
 * body with its codes replaced. */
std::string EmailChannel::message(const GW_EVENT &event)
{
    const char *admin = Email::mailscanGlobals::brackwellAdmin;
    std::string text = "From: " + one_line(admin && *admin ? admin : kBuiltInSender) + "\n";
    text += "Date: " + mailDate() + "\n";
    text += "To:";
    for (std::size_t i = 0; i < emailAddresses.size(); ++i)
        text += (i == 0 ? " " : ",") + one_line(emailAddresses[i]);
    text += "\n";
    text += "Subject: " + encodeSubject(emailSubject) + "\n";
    text += "MIME-Version: 1.0\n";
    text += "Content-Type: text/plain;\n";
    text += "\t charset=\"utf-8\"\n";
    text += "Content-Transfer-Encoding: 8bit\n";
    text += "\n";
    text += substitute(event, emailBody);
    return text;
}

/* report - one report mail, put into the deferred spool at once. */
void EmailChannel::report(const GW_EVENT &eventIn)
{
    if (!m_bOK || !ChannelUtils::applyFilter(eventIn, channelFilter))
        return;
    std::lock_guard<std::mutex> guard(m_reportLock);
    std::istringstream text(message(eventIn));
    // Deadlines already past: the attempt ends before its first SMTP step
    // and every recipient is deferred, so the dispatcher never waits for a
    // mail server; the retry daemon delivers on its next pass.
    Email::DateTime now(-1L);
    mailer.setDeadLines(now, now);
    std::vector<const char *> to;
    for (const std::string &address : emailAddresses)
        to.push_back(address.c_str());
    mailer.Send(fromAddress.c_str(), to.data(), addressCount, text);
}

/* substitute - each "%" and the letter after it by the event's field. */
std::string EmailChannel::substitute(const GW_EVENT &event, const std::string &text)
{
    const GW_COMMON_CONTEXT &host = event.m_CommonContext;
    const GW_SCAN_CONTEXT *scan = event.getScanContext();
    const GW_MANAGEMENT_CONTEXT *management = event.getManagementContext();
    auto field = [&](const IJOXHeaderString &value) {
        std::string out;
        return utf8(value.GetWideValue(), out) && !out.empty() ? out : std::string(kNotGiven);
    };
    auto sundry = [&](SundryTranslatable code) {
        std::string out;
        m_translations->translateSundry(code, out);
        return out;
    };
    auto time_text = [](int32_t when, bool local, const char *format) {
        time_t t = static_cast<time_t>(when);
        struct tm parts {};
        char out[65] = "";
        if (local ? localtime_r(&t, &parts) : gmtime_r(&t, &parts))
            std::strftime(out, sizeof out, format, &parts);
        return std::string(out);
    };

    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char code = text[++i];
        std::string value;
        switch (code) {
        case 'I':
            value = field(host.m_szIPAddress);
            break;
        case 'h':
            value = field(host.m_szComputerName);
            break;
        case 'o':
            value = field(host.m_szOSPlatform);
            break;
        case 'c':
            value = field(host.m_szOSVersion);
            break;
        case 'p':
            value = field(event.m_EventContext.m_szSubSystemName);
            break;
        case 's':
            value = field(event.m_EventContext.m_szSubSystemVersion);
            break;
        case 'g':
            value = time_text(host.m_tmGMT, false, "%Y %m %d %H:%M:%S (GMT)");
            break;
        case 't':
            value = time_text(host.m_tmGMT, true, "%c");
            break;
        case 'e':
            m_translations->translateEvent(event.m_EventID, value);
            break;
        case 'x':
            if (single_bit(event.m_EventContext.m_Severity))
                m_translations->translateSeverity(event.m_EventContext.m_Severity, value);
            else
                value = sundry(SDRY_NOT_APPLIC);
            break;
        case 'r':
            if (event.m_intendedAudience >= 1 && event.m_intendedAudience <= 8)
                m_translations->translateAudience(static_cast<unsigned>(event.m_intendedAudience), value);
            else
                value = sundry(SDRY_NOT_AVAIL);
            break;
        case 'a':
            if (!scan)
                value = sundry(SDRY_NOT_APPLIC);
            else if (scan->m_ActionTaken != 0)
                m_translations->translateAction(scan->m_ActionTaken, value);
            else
                value = sundry(SDRY_NOT_AVAIL);
            break;
        case 'd':
            value = scan ? field(scan->m_szDatVersion) : kNotApplicable;
            break;
        case 'f':
            value = scan ? field(scan->m_szScannedObject) : kNotApplicable;
            break;
        case 'k':
            value = scan ? field(scan->m_szUser) : kNotApplicable;
            break;
        case 'v':
            if (scan)
                value = field(scan->m_szScanRule);
            else if (management)
                m_translations->translateReason(management->m_iReasonID, value);
            else
                value = kNotApplicable;
            break;
        default:
            value = std::string("%") + code;
            break;
        }
        out += value;
    }
    return out;
}

/* mutexHandle - the named lock "Email Mutex", made when the plug-in loads. */
static int mutexHandle()
{
    static MutexHolder holder("Email Mutex");
    return holder.m_hMutex;
}
[[maybe_unused]] static const int g_mutexAtLoad = mutexHandle();

}  // namespace emailchannel

/* makeInstance - the reporter of the code inside the plug-in. */
AbstractReporter *Reporter::makeInstance()
{
    return new emailchannel::Channel_Reporter();
}

/* getInterface - the one e-mail channel of the process, made on first
 * call under the named lock. */
extern "C" __attribute__((visibility("default"))) managed::ChannelInterface *getInterface()
{
    using emailchannel::EmailChannel;
    // Made once, freed when the dispatcher unloads the plug-in.
    static std::unique_ptr<EmailChannel> channel;
    int lock = emailchannel::mutexHandle();
    if (EnterCriticalSection(lock) == -1) {
        syslog(LOG_DAEMON | LOG_ERR, "%s",
               "Could not acquire semaphore to initialise Email reporting channel");
        return nullptr;
    }
    if (!channel)
        channel = std::make_unique<EmailChannel>(
            emailchannel::g_confDirAtLoad.set ? emailchannel::g_confDirAtLoad.value.c_str() : nullptr);
    if (LeaveCriticalSection(lock) == -1) {
        syslog(LOG_DAEMON | LOG_ERR, "%s", "Could not release semaphore in Email reporting channel");
        return nullptr;
    }
    return channel.get();
}
