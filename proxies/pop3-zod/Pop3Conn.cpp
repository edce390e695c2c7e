/* Pop3Conn - the POP3 session: admission, the choice of the server, the
 * USER dialogue and the relay loop (see Pop3Conn.h).  The retrieval and
 * scanning of multi-line responses is in Pop3Scan.cpp, the settings and
 * their parsers in Pop3Settings.cpp. */
#include "Pop3Conn.h"

#include <arpa/inet.h>
#include <poll.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "CoreEvents.h"
#include "FWExceptions.h"
#include "LibConfig.h"
#include "MTSafe.h"
#include "NetAddr.h"
#include "ProxyCommon.h"
#include "Rule.h"
#include "TCPStream.h"
#include "ZozuCfg.h"
#include "logging.h"

using evrep::AUD_ADMIN;
using evrep::AUD_MAINT;
using evrep::DebugMode;
using evrep::DetailMode;
using evrep::DetectionMode;
using evrep::ErrorMode;
using evrep::GW_DEBUG;
using evrep::GW_DETECTION;
using evrep::GW_INFORMATIONAL;
using evrep::GW_WARNING;
using evrep::Reason;
using evrep::ReportableEvent;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::DetectionScan;
using zod::E_ZOZU_AGT_DUMMY;
using zod::EventProp;
using zod::GetHostAddr;
using zod::ProxyCommon;
using zod::RaiseDetectionEvent;
using zod::RaiseMgmtEvent;
using zod::TCPStream;
using zod::Tokenize;
using zod::ZOD_ConfigException;
using zod::ZOD_FWException;
using zod::ZOD_IOException;
using zod::ZOD_ResourceException;
using zod::ZOD_SecurityException;
using zod::ZOZU_CALLBACK_CONTEXT;
using zod::ZOZU_CALLBACK_FN;
using zod::ZOZUConn;

namespace pop3zod {

Pop3Settings Pop3Global;

namespace {

/* upper - an ASCII word in capitals. */
std::string upper(std::string word)
{
    for (char &c : word)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return word;
}

/* addr_text - the dotted form of an IPv4 address. */
std::string addr_text(const in_addr &a)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

}  // namespace

/* Pop3Conn::Pop3Conn - an idle session; the keep-alive clock starts now. */
Pop3Conn::Pop3Conn() : messageFileDir("."), m_timerKeepaliveTime(time(nullptr) + Pop3Global.keepAliveInterval)
{
    static const char *const defaults[] = {"from",     "to",       "subject",    "date",        "precedence",
                                           "received", "reply-to", "message-id", "return-path", "cc"};
    for (const char *name : defaults)
        unpurgedHeaders.emplace_back(name);
}

/* Pop3Conn::~Pop3Conn - readers, connections, the agent and its accessor. */
Pop3Conn::~Pop3Conn()
{
    BufferedEngine.reset();
    BufferedClientStr.reset();
    BufferedServerStr.reset();
    if (testMode) {
        // The test owns the streams and the agent.
        ServerStr.release();
        ClientStr.release();
    }
    ServerStr.reset();
    ClientStr.reset();
    if (ZOZUScanner && ZOZUScanner->IsEnabled() == 0)
        ZOZUScanner->Shutdown();
    if (testMode)
        ZOZUScanner.release();
    ZOZUScanner.reset();
    zozuLibConfig.reset();
}

/* Pop3Conn::messageText - the reply texts. */
const char *Pop3Conn::messageText(int message)
{
    switch (message) {
    case OKAY_BYE:
        return "Bye.";
    case OKAY_HELLO:
        return "POP3 server ready";
    case ONWARDSOCKFAIL1:
    case ONWARDSOCKFAIL2:
        return "Failed to create onward socket";
    case ONWARDCONNFAIL1:
    case ONWARDCONNFAIL2:
        return "Failed to open onward connection";
    case ONWARDNOTPOP3:
        return "Onward server is not running POP3";
    case BAD_COMMAND:
        return "Bad command format; USER command required";
    case BAD_SEQUENCE:
        return "Bad command sequence; USER command required";
    case BAD_USERNAME:
        return "Bad username format";
    case BAD_HOSTNAME:
        return "Invalid hostname in USER command";
    case MIME_NOT_OK:
        return "mimeChecker had a problem parsing the message";
    case MIME_CHKADDR_BAD:
        return "illegal address format";
    case MIME_NO_MEMORY:
        return "mimeChecker returned NO_MEMORY";
    case MIME_NOT_FIRST_PART_OF_PARTIAL:
        return "deliver() mimeChecker says its a PARTIAL - aborting";
    default:
        return "<unknown message code>";
    }
}

/* Pop3Conn::AttachForTest - streams and agent owned by the caller. */
void Pop3Conn::AttachForTest(TCPStream *client, TCPStream *server, ZOZUConn *agent)
{
    testMode = true;
    ClientStr.reset(client);
    BufferedClientStr = std::make_unique<BufferedTCPStream>(client);
    if (server) {
        ServerStr.reset(server);
        BufferedServerStr = std::make_unique<BufferedTCPStream>(server);
    }
    ZOZUScanner.reset(agent);
    realAgent = agent && agent->GetScanAgentType() != E_ZOZU_AGT_DUMMY;
    if (agent) {
        agent->SetValue(reinterpret_cast<void *>(&Pop3ScannerCallback), ZOZU_CALLBACK_FN);
        agent->SetValue(this, ZOZU_CALLBACK_CONTEXT);
    }
}

/* Pop3Conn::reportEvent - a management event of this proxy, raised when
 * the mode flag of its severity is on. */
void Pop3Conn::reportEvent(uint32_t severity, ReportableEvent id, Reason reason, const char *location,
                           int line, const char *attribute)
{
    bool on;
    switch (severity) {
    case GW_DEBUG:
        on = DebugMode;
        break;
    case GW_INFORMATIONAL:
        on = DetailMode;
        break;
    case GW_DETECTION:
        on = DetectionMode;
        break;
    case GW_WARNING:
    case 64:
    case 128:
        on = ErrorMode;
        break;
    default:
        on = true;
        break;
    }
    if (!on)
        return;
    uint32_t audience =
        (severity == GW_DETECTION || severity == 64 || severity == 128) ? AUD_ADMIN : AUD_MAINT;
    std::string where = std::string(location) + ":" + std::to_string(line);
    if (attribute)
        RaiseMgmtEvent(id, severity, audience, reason, where.c_str(),
                       {EventProp(EPROP_ATTRIBUTE, attribute)});
    else
        RaiseMgmtEvent(id, severity, audience, reason, where.c_str(), {});
}

/* Pop3Conn::sessionEvent - a warning for the maintainers with the session's
 * server, the reader's address and name (ErrorMode). */
void Pop3Conn::sessionEvent(ReportableEvent id, Reason reason, const char *location, const char *state,
                            const char *attribute, long errorCode, bool hasCode)
{
    if (!ErrorMode)
        return;
    std::vector<EventProp> props{EventProp(EPROP_SERVER, DestHost), EventProp(EPROP_IPADDRESS, SrcIPAddr),
                                 EventProp(EPROP_HOST, SrcHost)};
    if (state)
        props.emplace_back(EPROP_STATE, state);
    if (attribute)
        props.emplace_back(EPROP_ATTRIBUTE, attribute);
    if (hasCode)
        props.emplace_back(EPROP_ERROR_CODE, errorCode);
    RaiseMgmtEvent(id, GW_WARNING, AUD_MAINT, reason, location, std::span<const EventProp>(props));
}

/* Pop3Conn::denyDestEvent - a refused server, as the FTP proxy reports it. */
void Pop3Conn::denyDestEvent(const std::string &host, uint16_t port)
{
    if (!DetectionMode)
        return;
    DetectionScan scan;
    scan.ruleType = "Denied Destination";
    scan.object = host.c_str();
    scan.user = SrcIPAddr.c_str();
    RaiseDetectionEvent(EVENT_DENIED_SVC_DEST, Reason_Null, "BadDest", "Denied Destination",
                        {{EPROP_HOST, SrcHost},
                         {EPROP_IPADDRESS, SrcIPAddr},
                         {EPROP_SERVER, host},
                         {EPROP_PORT, static_cast<long>(port)}},
                        scan);
}

/* Pop3Conn::SendReplyText - "+OK " or "-ERR ", the text, CR LF. */
void Pop3Conn::SendReplyText(const std::string &text, bool ok)
{
    std::string reply = std::string(ok ? "+OK " : "-ERR ") + text + "\r\n";
    if (reply.size() > 65535)
        throw ZOD_ResourceException("pop3 reply too long");
    PutLine(ClientStr.get(), reply.data(), reply.size(), false);
}

/* Pop3Conn::SendReply - one of the fixed replies. */
void Pop3Conn::SendReply(int message, bool ok)
{
    SendReplyText(messageText(message), ok);
}

/* Pop3Conn::PutLine - send a line whole (cut at its LF and ended with CR LF
 * when asked); throws ZOD_IOException when it cannot. */
void Pop3Conn::PutLine(TCPStream *stream, const char *line, size_t length, bool addLineEnd)
{
    std::string copy;
    if (addLineEnd) {
        const void *lf = std::memchr(line, '\n', length);
        copy.assign(line, lf ? static_cast<size_t>(static_cast<const char *>(lf) - line) : length);
        copy += "\r\n";
        line = copy.data();
        length = copy.size();
    }
    size_t done = 0;
    while (stream && done < length) {
        unsigned int sent = 0;
        int rc =
            stream->SendData(const_cast<char *>(line + done), static_cast<unsigned>(length - done), &sent, 0);
        if (rc == EINTR)
            continue;
        if (rc != 0 || sent == 0)
            break;
        done += sent;
    }
    if (done < length)
        throw ZOD_IOException("Error communicating on pop3 connection");
}

/* Pop3Conn::DestAllowed - the destination policy first, for every way of
 * choosing a server: without it a reader could reach any host and port. */
bool Pop3Conn::DestAllowed(const std::string &host, uint16_t port)
{
    std::string h = host;
    if (Config.DestPermitted(SrcIPAddr, h, port))
        return true;
    denyDestEvent(host, port);
    SendReplyText("Not permitted to connect to " + host, false);
    return false;
}

/* Pop3Conn::OpenServer - connect to ServerAddr. */
bool Pop3Conn::OpenServer()
{
    try {
        ServerStr = std::make_unique<TCPStream>(&ServerAddr, false, false);
        BufferedServerStr = std::make_unique<BufferedTCPStream>(ServerStr.get());
    } catch (ZOD_FWException &e) {
        e.LogException();
        CloseServer();
        return false;
    }
    return true;
}

/* Pop3Conn::CloseServer - forget the server connection. */
void Pop3Conn::CloseServer()
{
    BufferedServerStr.reset();
    ServerStr.reset();
}

/* Pop3Conn::transparentServer - the server the reader addressed. */
bool Pop3Conn::transparentServer()
{
    auto port = static_cast<unsigned short>(DestPort);
    if (!DestAllowed(DestHost, port))
        return false;
    try {
        if (ForceSourceAddress) {
            std::string src = SrcIPAddr;
            ServerStr = std::make_unique<TCPStream>(DestHost, DestPort, src, SrcPort, false, false,
                                                    ClientStr->GetConnInterface());
        } else {
            ServerStr = std::make_unique<TCPStream>(DestHost, DestPort, false, false);
        }
    } catch (ZOD_FWException &) {
        SendReply(ONWARDSOCKFAIL1, false);
        throw;
    }
    BufferedServerStr = std::make_unique<BufferedTCPStream>(ServerStr.get());
    PendingCommands.emplace_back("");  // the greeting answers no command
    return true;
}

/* Pop3Conn::serverAddr - the mapping of the local address the reader
 * reached. */
bool Pop3Conn::serverAddr(const sockaddr_in &local, sockaddr_in &server)
{
    for (const auto &m : Servers) {
        if (m.from.sin_port != local.sin_port)
            continue;
        if (m.from.sin_addr.s_addr == 0 || m.from.sin_addr.s_addr == local.sin_addr.s_addr) {
            server = m.to;
            return true;
        }
    }
    return false;
}

/* Pop3Conn::fixedServer - a "dedicated-proxy" server: true when connected;
 * false when no mapping applies (nothing sent) or when connecting failed
 * ("-ERR" sent), so that the reader may name a server itself.  A mapping
 * that the destination policy refuses ends the session after its "-ERR"
 * (ZOD_SecurityException). */
bool Pop3Conn::fixedServer()
{
    if (Servers.empty())
        return false;
    sockaddr_in local{};
    unsigned len = sizeof local;
    if (ClientStr->GetSockName(reinterpret_cast<sockaddr *>(&local), &len) != 0)
        return false;
    if (!serverAddr(local, ServerAddr))
        return false;
    std::string host = addr_text(ServerAddr.sin_addr);
    auto port = ntohs(ServerAddr.sin_port);
    if (!DestAllowed(host, port))
        throw ZOD_SecurityException("dedicated server refused by the destination policy");
    if (!OpenServer()) {
        SendReply(ONWARDSOCKFAIL1, false);
        return false;
    }
    DestHost = host;
    DestPort = port;
    DestIPAddr = host;
    PendingCommands.emplace_back("");
    return true;
}

/* Pop3Conn::userServer - the proxy's greeting and the USER dialogue. */
bool Pop3Conn::userServer()
{
    SendReply(OKAY_HELLO, true);
    bool skipping = false;  // inside an over-long line
    for (;;) {
        char *line = nullptr;
        bool wouldBlock = false, overflow = false;
        int n = BufferedClientStr->GetLine(line, true, wouldBlock, overflow);
        if (n < 0)
            return false;
        if (skipping || overflow) {
            skipping = overflow;
            if (!skipping)
                SendReply(BAD_COMMAND, false);
            continue;
        }
        std::vector<std::string> tokens;
        if (n < 4 || Tokenize(line, tokens) < 0 || tokens.empty()) {
            SendReply(BAD_COMMAND, false);
            continue;
        }
        std::string verb = upper(tokens[0]);
        if (verb == "QUIT") {
            SendReply(OKAY_BYE, true);
            return false;
        }
        if (verb != "USER" || tokens.size() != 2) {
            SendReply(BAD_SEQUENCE, false);
            continue;
        }
        std::string user = tokens[1];
        std::string host;
        uint16_t port = 110;
        // Tokenize turns "\n" into a line end: such a name would carry a
        // second command to the server.
        if (user.find_first_of(std::string("\r\n\0", 3)) != std::string::npos ||
            !parseUsername(user, host, port)) {
            SendReply(BAD_USERNAME, false);
            continue;
        }
        if (!DestAllowed(host, port))
            continue;
        sockaddr_in addr{};
        if (GetHostAddr(host.data(), &addr) != 0) {
            SendReply(BAD_HOSTNAME, false);
            continue;
        }
        addr.sin_port = htons(port);
        ServerAddr = addr;
        if (!OpenServer()) {
            SendReply(ONWARDSOCKFAIL2, false);
            continue;
        }
        char *greeting = nullptr;
        bool wb = false, ov = false;
        int g = BufferedServerStr->GetLine(greeting, true, wb, ov);
        if (g <= 2 || ov || greeting[0] != '+') {
            SendReply(ONWARDNOTPOP3, false);
            CloseServer();
            continue;
        }
        DestHost = host;
        DestPort = port;
        DestIPAddr = addr_text(addr.sin_addr);
        std::string command = "USER " + user + "\r\n";
        PutLine(ServerStr.get(), command.data(), command.size(), false);
        PendingCommands.emplace_back("USER ");
        return true;
    }
}

/* Pop3Conn::NoteClientCommand - the verb of a reader line, and whether it
 * has arguments, for the status line that will answer it. */
void Pop3Conn::NoteClientCommand(const char *line, int length)
{
    std::string text(line, static_cast<size_t>(length));
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        start = text.size();
    size_t end = text.find_first_of(" \t\r\n", start);
    if (end == std::string::npos)
        end = text.size();
    std::string verb = upper(text.substr(start, end - start));
    bool args = text.find_first_not_of(" \t\r\n", end) != std::string::npos;
    PendingCommands.push_back(verb + (args ? " " : ""));
    // A reader that never reads its answers cannot make this grow without
    // end: the server answers every line.
    if (PendingCommands.size() > 4096)
        PendingCommands.pop_front();
}

/* Pop3Conn::KeepAliveAllowed - keep-alive lines belong in a message only:
 * in a listing they would be taken for entries. */
bool Pop3Conn::KeepAliveAllowed() const
{
    return CurrentCommand == "RETR " || CurrentCommand == "TOP ";
}

/* Pop3Conn::mainLoop - relay until a side closes or the session idles. */
void Pop3Conn::mainLoop()
{
    int budget = InActivityTimeout;
    int remaining = budget;
    bool wasScanning = false;
    for (;;) {
        pollfd fds[2] = {{BufferedClientStr->GetSocket(), POLLIN, 0},
                         {BufferedServerStr->GetSocket(), POLLIN, 0}};
        int n = poll(fds, 2, 5000);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw ZOD_IOException(errno, "poll failed on pop3 connection");
        }
        if (n == 0) {
            if (budget != 0) {
                remaining -= 5;
                if (remaining < 1)
                    break;
            }
            continue;
        }
        remaining = budget;
        if (fds[0].revents) {
            bool wouldBlock = false;
            for (;;) {
                char *line = nullptr;
                bool overflow = false;
                int len = BufferedClientStr->GetLine(line, false, wouldBlock, overflow);
                if (len < 0) {
                    if (!wouldBlock)
                        goto done;  // the reader has gone
                    break;
                }
                if (!ClientLinePartial)
                    NoteClientCommand(line, len);
                ClientLinePartial = overflow;
                PutLine(ServerStr.get(), line, static_cast<size_t>(len), false);
            }
        }
        if (fds[1].revents) {
            if (!HandleServerData())
                break;
        }
        if (ScanningContent != wasScanning) {
            wasScanning = ScanningContent;
            budget = ScanningContent ? ProxyCommon::GetProxyTimeout() : InActivityTimeout;
            remaining = budget;
        }
    }
done:
    if (ScanningContent && ZOZUScanner)
        ZOZUScanner->Abort();
}

/* Pop3Conn::Start - run the session; the framework's exceptions end it. */
int Pop3Conn::Start()
{
    int rc = 1;
    try {
        OnTime = time(nullptr);
        ClientStr = TakeSrcStream();
        if (!ClientStr)
            return -1;
        BufferedClientStr = std::make_unique<BufferedTCPStream>(ClientStr.get());
        std::string dest;
        uint16_t dport = 0;
        if (!Config.ConnPermitted(ClientStr.get(), SrcIPAddr, SrcHost, dest, dport)) {
            reportEvent(GW_DETECTION, EVENT_DENIED_SVC_SRC, Reason_Unknown, "Start", __LINE__,
                        SrcHost.c_str());
            return -1;
        }
        sockaddr_in peer{};
        unsigned plen = sizeof peer;
        if (ClientStr->GetPeerName(reinterpret_cast<sockaddr *>(&peer), &plen) == 0)
            SrcPort = ntohs(peer.sin_port);
        if (InitZozu() != 0) {
            sessionEvent(EVENT_CI_ERROR, Reason_InitFailure, "Start", nullptr, nullptr);
            return -1;
        }
        GetConfigSettings();
        m_timerKeepaliveTime = time(nullptr) + Pop3Global.keepAliveInterval;
        ForceSourceAddress = ClientStr->GetConnInterface() >= 0;
        bool haveServer;
        if (!dest.empty()) {
            DestHost = dest;
            DestPort = dport;
            haveServer = transparentServer();
        } else {
            haveServer = fixedServer() || userServer();
        }
        if (!haveServer)
            return -1;
        mainLoop();
    } catch (ZOD_ConfigException &e) {
        e.LogException();
        reportEvent(GW_DEBUG, EVENT_SVC_ERROR, Reason_Exception, "Start", __LINE__, "ZOD_ConfigException");
    } catch (ZOD_ResourceException &e) {
        e.LogException();
        reportEvent(GW_DEBUG, EVENT_SVC_ERROR, Reason_Exception, "Start", __LINE__, "ZOD_ResourceException");
    } catch (ZOD_IOException &e) {
        e.LogException();
        reportEvent(GW_DEBUG, EVENT_SVC_ERROR, Reason_Exception, "Start", __LINE__, "ZOD_IOException");
    } catch (ZOD_SecurityException &e) {
        e.LogException();
        reportEvent(GW_DEBUG, EVENT_SVC_ERROR, Reason_Exception, "Start", __LINE__, "ZOD_SecurityException");
    } catch (ZOD_FWException &e) {
        e.LogException();
        reportEvent(GW_DEBUG, EVENT_SVC_ERROR, Reason_Exception, "Start", __LINE__, "ZOD_FWException");
    } catch (...) {
        reportEvent(GW_DEBUG, EVENT_SVC_ERROR, Reason_UnknownException, "Start", __LINE__, nullptr);
    }
    if (ScanningContent && ZOZUScanner)
        ZOZUScanner->Abort();
    OffTime = time(nullptr);
    return rc;
}

}  // namespace pop3zod
