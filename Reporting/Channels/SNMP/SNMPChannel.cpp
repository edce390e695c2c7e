/* SNMPChannel - configuration, event text and traps of the SNMP channel. */
#include "SNMPChannel.h"

#include "ChannelUtils.h"
#include "getlocation.h"
#include "vaultsync.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

using evrep::ChannelUtils;
using evrep::GW_COMMON_CONTEXT;
using evrep::GW_EVENT;
using evrep::GW_MANAGEMENT_CONTEXT;
using evrep::GW_SCAN_CONTEXT;
using evrep::TranslationTable;
using evrep::XMLDocument;

namespace snmpchannel {

namespace {

const char *const kSection = "SNMPChannel";
const char *const kEnterprise = "JOX-MIB::event";
constexpr std::size_t kMaxOid = 128;

/* the session template: made once per process, used under the lock */
netsnmp_session g_session;
bool g_sessionCreated = false;
char g_localhost[] = "localhost";
char g_noCommunity[] = "";

/* the trap variables, one per severity bit, resolved on first use */
struct TrapVariable {
    const char *name;
    oid id[kMaxOid];
    size_t length;  // 0 while not resolved
};
TrapVariable g_traps[8] = {{"JOX-MIB::bwReportDebug", {}, 0},     {"JOX-MIB::bwReportTrace", {}, 0},
                           {"JOX-MIB::bwReportStats", {}, 0},     {"JOX-MIB::bwReportInform", {}, 0},
                           {"JOX-MIB::bwReportDetection", {}, 0}, {"JOX-MIB::bwReportWarning", {}, 0},
                           {"JOX-MIB::bwReportAttention", {}, 0}, {"JOX-MIB::bwReportCritical", {}, 0}};

/* callback - the template's callback: traps expect no answer. */
int callback(int, netsnmp_session *, int, netsnmp_pdu *, void *)
{
    return 1;
}

/* resolve - a name to its identifier the way net-snmp's own tools do it:
 * a module-qualified name (or any name with random-access lookup on) as a
 * MIB node; with regular-expression lookup on, by wildcard; else as an
 * identifier string, a node name, a wildcard, each from a fresh length. */
bool resolve(const char *name, oid *out, size_t &length)
{
    const size_t room = length;
    if (netsnmp_ds_get_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_RANDOM_ACCESS) || std::strchr(name, ':'))
        return get_node(name, out, &length) != 0;
    if (netsnmp_ds_get_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_REGEX_ACCESS))
        return get_wild_node(name, out, &length) != 0;
    if (read_objid(name, out, &length))
        return true;
    length = room;
    if (get_node(name, out, &length))
        return true;
    length = room;
    return get_wild_node(name, out, &length) != 0;
}

/* session_error - the library's text for an open session's last error. */
std::string session_error(void *session)
{
    int liberr = 0, syserr = 0;
    char *text = nullptr;
    snmp_sess_error(session, &liberr, &syserr, &text);
    std::string out = text && *text ? text : "SNMP Error code " + std::to_string(liberr);
    std::free(text);
    return out;
}

/* agent_address - this host's IPv4 address: its name read as a dotted
 * address, else the first address a look-up gives; false when neither. */
bool agent_address(const char *name, in_addr &address)
{
    if (inet_aton(name, &address))
        return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found)
        return false;
    address = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

/* valid_port - a whole decimal number from 1 to 65535. */
bool valid_port(const std::string &text)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long port = std::strtol(text.c_str(), nullptr, 10);
    return port >= 1 && port <= 65535;
}

/* one_line - the text with line breaks made blanks: managers write traps
 * into their logs line by line, and an event's texts come from outside. */
std::string one_line(std::string text)
{
    for (char &c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    return text;
}

}  // namespace

/* peerName - host[:port], [IPv6 address][:port] or a bare IPv6 address;
 * the port goes into the peer name, since the library takes it from there. */
bool peerName(const std::string &value, std::string &peer, std::string &why)
{
    std::string v = value;
    v.erase(0, v.find_first_not_of(" \t\r\n"));
    v.erase(v.find_last_not_of(" \t\r\n") + 1);
    std::string host, port = std::to_string(kTrapPort);
    bool v6 = false;
    if (!v.empty() && v[0] == '[') {
        std::size_t close = v.find(']');
        if (close == std::string::npos) {
            why = "no closing bracket";
            return false;
        }
        host = v.substr(1, close - 1);
        std::string rest = v.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') {
                why = "text after the address";
                return false;
            }
            port = rest.substr(1);
        }
        v6 = true;
    } else if (std::count(v.begin(), v.end(), ':') > 1) {
        host = v;
        v6 = true;
    } else {
        std::size_t colon = v.find(':');
        host = v.substr(0, colon);
        if (colon != std::string::npos)
            port = v.substr(colon + 1);
    }
    const char *allowed =
        v6 ? "0123456789abcdefABCDEF:." : "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_";
    if (host.empty() || host.find_first_not_of(allowed) != std::string::npos) {
        why = "not a host name or address";
        return false;
    }
    if (!valid_port(port)) {
        why = "port is not a number from 1 to 65535";
        return false;
    }
    peer = v6 ? "udp6:[" + host + "]:" + port : host + ":" + port;
    return true;
}

/* forMail - local time in the form of a mail's Date header. */
std::string forMail(time_t when)
{
    struct tm parts {};
    char text[128] = "";
    if (localtime_r(&when, &parts))
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %z (%Z)", &parts);
    return text;
}

/* SNMPChannel - read the configuration; ready with an active section and
 * exactly one community. */
SNMPChannel::SNMPChannel()
{
    const char *dir = std::getenv("XMLCONFDIR");
    if (!dir || !*dir) {
        notReady("Environment variable XMLCONFDIR was not set");
        return;
    }
    std::string path = std::string(dir) + "/ReportingConfig.xml";
    XMLDocument document;
    try {
        document = ChannelUtils::readXML(path.c_str());
    } catch (...) {
        // The parser's error reporter has logged where the file is bad.
        document.reset();
    }
    if (!document) {
        notReady("cannot read " + path);
        return;
    }
    if (!ChannelUtils::IsChannelActive(kSection, document.get())) {
        m_szError = "Channel is explicitly disabled in configuration data";
        return;
    }
    std::string language = ChannelUtils::getChannelLang(kSection, document.get());
    m_filter = ChannelUtils::extractFilter(kSection, document.get());
    std::list<std::string> managers;
    ChannelUtils::getValueList(document.get(), kSection, "TrapManager", managers);
    ChannelUtils::getValueList(document.get(), kSection, "Community", m_lCommunities);
    // No community is built in: a default known to everyone would let any
    // listener take the traps for genuine ones of its own community.
    if (m_lCommunities.size() != 1 || m_lCommunities.front().empty()) {
        notReady("Community must be configured exactly once (" + std::to_string(m_lCommunities.size()) +
                 " values given)");
        return;
    }
    m_szCommunity = m_lCommunities.front();
    for (const std::string &manager : managers) {
        std::string peer, why;
        if (!peerName(manager, peer, why)) {
            notReady("TrapManager \"" + one_line(manager) + "\": " + why);
            return;
        }
        m_lTrapManagers.push_back(peer);
    }
    // getInterface holds the lock while it constructs the channel.
    setupSession();
    m_pTranslationTable = std::make_unique<TranslationTable>(language.c_str());
    m_fReady = m_pTranslationTable != nullptr;
}

SNMPChannel::~SNMPChannel() = default;

/* notReady - log why the channel does not run and keep the reason. */
void SNMPChannel::notReady(const std::string &why)
{
    m_szError = why;
    syslog(LOG_DAEMON | LOG_ALERT, "SNMP Reporting channel: %s", why.c_str());
}

/* setupSession - the library with our MIB module and the template; called
 * under the lock (or before any other thread can use the channel). */
void SNMPChannel::setupSession()
{
    if (g_sessionCreated)
        return;
    // The library keeps its state below the installation directory, and
    // takes our module from there whatever its configuration loads.
    std::string persistent = logclient::location("/var/lib/snmp");
    set_persistent_directory(persistent.c_str());
    init_snmp("snmpChannel");
    std::string mibs = logclient::location(kMibDirectory);
    add_mibdir(mibs.c_str());
    read_module("JOX-MIB");
    snmp_sess_init(&g_session);
    g_session.callback = callback;
    g_session.callback_magic = nullptr;
    // No remote port here: the library ignores that field, and each
    // manager's peer name carries its port (162 unless configured).
    g_session.peername = g_localhost;
    g_session.community = reinterpret_cast<u_char *>(g_noCommunity);
    g_session.community_len = 0;
    g_session.version = SNMP_VERSION_1;
    g_sessionCreated = true;
}

/* mutexHandle - the named lock, made on first use. */
int SNMPChannel::mutexHandle()
{
    static int handle = CreateMutex("SNMP Mutex");
    return handle;
}

/* report - one trap of the event's text to every manager. */
void SNMPChannel::report(const GW_EVENT &event)
{
    if (!ok() || !ChannelUtils::applyFilter(event, m_filter))
        return;
    std::string text = one_line(expandEvent(event));
    if (text.size() > kMaxText)
        text.resize(kMaxText);
    int severity = static_cast<int>(event.m_EventContext.m_Severity);
    for (const std::string &manager : m_lTrapManagers)
        sendTrap(manager, m_szCommunity, severity, text.c_str());
}

/* expandEvent - time, host and event text, then what the context adds. */
std::string SNMPChannel::expandEvent(const GW_EVENT &event)
{
    const GW_COMMON_CONTEXT &host = event.m_CommonContext;
    std::string eventText;
    if (m_pTranslationTable)
        m_pTranslationTable->translateEvent(event.m_EventID, eventText);
    std::string text = "At time " + forMail(static_cast<time_t>(host.m_tmGMT)) + " host " +
                       host.getAnsiComputerName("") + " (" + host.getAnsiIPAddress("") +
                       ") reported event: " + eventText;
    if (const GW_SCAN_CONTEXT *scan = event.getScanContext()) {
        int id = static_cast<int>(event.m_EventID);
        if (id == 18100)
            text += std::string(", Virus name: ") + scan->getAnsiScanRule("");
        else if (id == 18001)
            ;
        else if (id == 18002 || id == 18101 || (id >= 1500 && id <= 1510))
            text += std::string(", Name of triggered rule: ") + scan->getAnsiScanRule("") +
                    ", Rule type: " + scan->getAnsiScanRuleType("");
        else
            text += std::string(", Name of virus or triggered rule: ") + scan->getAnsiScanRule("");
        text += std::string(", Scanned object: ") + scan->getAnsiScannedObject("");
    } else if (const GW_MANAGEMENT_CONTEXT *management = event.getManagementContext()) {
        std::string reason;
        if (m_pTranslationTable)
            m_pTranslationTable->translateReason(management->m_iReasonID, reason);
        text += ", reason: " + reason;
    }
    return text;
}

/* sendTrap - one session, one trap, under the lock: the template and the
 * library's MIB tree are shared by every thread of the process. */
int SNMPChannel::sendTrap(std::string host, const std::string &community, int severity, const char *text)
{
    int lock = mutexHandle();
    if (EnterCriticalSection(lock) == -1) {
        syslog(LOG_DAEMON | LOG_CRIT, "Could not acquire semaphore to initialise SNMP reporting channel");
        return -1;
    }
    setupSession();
    std::string ourCommunity = community;
    g_session.peername = host.data();
    g_session.community = reinterpret_cast<u_char *>(ourCommunity.data());
    g_session.community_len = ourCommunity.size();
    void *session = snmp_sess_open(&g_session);
    g_session.peername = g_localhost;
    g_session.community = reinterpret_cast<u_char *>(g_noCommunity);
    g_session.community_len = 0;

    int result = -1;
    netsnmp_pdu *pdu = nullptr;
    char name[256] = "";
    in_addr address{};
    oid enterprise[kMaxOid];
    size_t enterpriseLength = kMaxOid;
    oid variable[kMaxOid];
    size_t variableLength = kMaxOid;
    if (!session) {
        syslog(LOG_DAEMON | LOG_ALERT, "Error in Brackwell's SNMP reporting channel: %s",
               snmp_error_message(&g_session).c_str());
    } else if (!(pdu = snmp_pdu_create(SNMP_MSG_TRAP))) {
        syslog(LOG_DAEMON | LOG_ALERT, "Failed to allocate memory in SNMP reporting channel");
    } else if (gethostname(name, sizeof name - 1) != 0) {
        syslog(LOG_DAEMON | LOG_ALERT, "SNMP reporting channel reported error during call to gethostname");
    } else if (!agent_address(name, address)) {
        syslog(LOG_DAEMON | LOG_ALERT, "SNMP reporting channel reported invalid address [%s]", name);
    } else if (!resolve(kEnterprise, enterprise, enterpriseLength)) {
        syslog(LOG_DAEMON | LOG_ALERT, "Error parsing %s in Brackwell's SNMP reporting channel", kEnterprise);
    } else if (!getTrap(severity, variable, variableLength)) {
        syslog(LOG_DAEMON | LOG_ERR, "Error in Brackwell's SNMP reporting channel: %s",
               "function getTrap() failed");
    } else {
        pdu->enterprise = snmp_duplicate_objid(enterprise, enterpriseLength);
        pdu->enterprise_length = enterpriseLength;
        std::memcpy(pdu->agent_addr, &address, sizeof pdu->agent_addr);
        pdu->trap_type = SNMP_TRAP_ENTERPRISESPECIFIC;
        pdu->specific_type = 0;
        pdu->time = get_uptime();
        int added = snmp_add_var(pdu, variable, variableLength, 's', text);
        if (added != 0) {
            syslog(LOG_DAEMON | LOG_ERR, "error: %d in function snmp_add_var()", added);
        } else {
            if (snmp_sess_send(session, pdu) == 0) {
                syslog(LOG_DAEMON | LOG_ALERT, "Error in Brackwell's SNMP reporting channel: %s",
                       session_error(session).c_str());
                snmp_free_pdu(pdu);
            }
            pdu = nullptr;  // sent: the library owns it
            result = 0;
        }
    }
    if (pdu)
        snmp_free_pdu(pdu);
    if (session)
        snmp_sess_close(session);
    if (LeaveCriticalSection(lock) == -1) {
        syslog(LOG_DAEMON | LOG_CRIT, "Could not release semaphore in SNMP reporting channel");
        return -1;
    }
    return result;
}

/* getTrap - the variable of exactly one severity bit; called under the lock. */
bool SNMPChannel::getTrap(int severity, oid *name, size_t &length)
{
    int bit = -1;
    for (int i = 0; i < 8; ++i)
        if (severity == (1 << i))
            bit = i;
    if (bit < 0) {
        syslog(LOG_DAEMON | LOG_ALERT, "SNMP Channel: Severity level %d is not recognised", severity);
        return false;
    }
    TrapVariable &v = g_traps[bit];
    if (v.length == 0) {
        size_t found = kMaxOid;
        if (!resolve(v.name, v.id, found)) {
            syslog(LOG_DAEMON | LOG_ALERT, "Error parsing %s in Brackwell's SNMP reporting channel", v.name);
            return false;
        }
        v.length = found;
    }
    std::memcpy(name, v.id, v.length * sizeof(oid));
    length = v.length;
    return true;
}

/* snmp_error_message - the library's text for the template's last error. */
std::string SNMPChannel::snmp_error_message(netsnmp_session *session)
{
    int liberr = 0, syserr = 0;
    char *text = nullptr;
    snmp_error(session, &liberr, &syserr, &text);
    std::string out = text && *text ? text : "SNMP Error code " + std::to_string(liberr);
    std::free(text);
    return out;
}

}  // namespace snmpchannel

/* getInterface - the one SNMP channel of the process, made on first call
 * under the named lock. */
extern "C" __attribute__((visibility("default"))) managed::ChannelInterface *getInterface()
{
    using snmpchannel::SNMPChannel;
    // Made once, freed when the dispatcher unloads the plug-in.
    static std::unique_ptr<SNMPChannel> SNMPInterface;
    int lock = SNMPChannel::mutexHandle();
    if (lock == -1) {
        syslog(LOG_DAEMON | LOG_CRIT, "Could not create semaphore for SNMP reporting channel");
        return nullptr;
    }
    if (EnterCriticalSection(lock) == -1) {
        syslog(LOG_DAEMON | LOG_CRIT, "Could not acquire semaphore to initialise SNMP reporting channel");
        return nullptr;
    }
    if (!SNMPInterface)
        SNMPInterface = std::make_unique<SNMPChannel>();
    if (LeaveCriticalSection(lock) == -1) {
        syslog(LOG_DAEMON | LOG_CRIT, "Could not release semaphore in SNMP reporting channel");
        return nullptr;
    }
    return SNMPInterface.get();
}
