/* HTTPConn - the HTTP session: admission, the request loop, the server
 * connection and the relay of requests and replies.
 *
 * Promises: every request is checked against the source and destination
 * policy and the permitted operations before anything reaches a server;
 * Proxy-Authorization and every line of a configured or hop-by-hop header
 * are withheld; a chunked request body is refused with 411; whether a reply
 * body is scanned is decided for each reply; a blocked body is answered
 * with a page before any of its header went out, otherwise by resetting the
 * connection short of a complete header; a server or handoff proxy that
 * cannot be reached gets a transparent client the same page as an explicit
 * one, and the log the reason; log records name the server's address.
 * ftp:// and gopher:// URLs are fetched by the proxy's own FTP and Gopher
 * clients unless a handoff proxy takes them. */
#include "HTTPConn.h"
#include "Operations.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "ContentHandler.h"
#include "CoreEvents.h"
#include "FWExceptions.h"
#include "HTTPAuth.h"
#include "HTTPCommon.h"
#include "HTTPPlug.h"
#include "HTTPProxy.h"
#include "IdleReturn.h"
#include "NetUtil.h"
#include "TCPStream.h"
#include "ThreadRunner.h"
#include "UtilCommon.h"
#include "logging.h"

using evrep::AUD_ADMIN;
using evrep::AUD_MAINT;
using evrep::DetailMode;
using evrep::DetectionMode;
using evrep::ErrorMode;
using evrep::GW_INFORMATIONAL;
using evrep::GW_WARNING;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::ConnectFailureReason;
using zod::DetectionScan;
using zod::E_CFGVAL_PDKCFG;
using zod::E_CFGVAL_SRCIPADDRSTR;
using zod::EventProp;
using zod::GetHostAddr;
using zod::IdleReturn;
using zod::IsAddressKind;
using zod::LibConfig;
using zod::Operation;
using zod::OperationPermitted;
using zod::RaiseDetectionEvent;
using zod::RaiseMgmtEvent;
using zod::SendLog;
using zod::TCPStream;
using zod::ThreadRunner;
using zod::ZOD_ConfigException;
using zod::ZOD_IOException;
using zod::ZOD_ResourceException;

namespace httpzod {

namespace {

/* has_token - whether a comma-separated header value lists word, case
 * ignored ("Connection: TE, close"). */
bool has_token(const std::string &value, const char *word)
{
    const size_t len = std::strlen(word);
    size_t i = 0;
    while (i < value.size()) {
        size_t end = value.find(',', i);
        if (end == std::string::npos)
            end = value.size();
        size_t a = i, b = end;
        while (a < b && (value[a] == ' ' || value[a] == '\t'))
            ++a;
        while (b > a && (value[b - 1] == ' ' || value[b - 1] == '\t'))
            --b;
        if (b - a == len && strncasecmp(value.data() + a, word, len) == 0)
            return true;
        i = end + 1;
    }
    return false;
}

/* no_delay - switch Nagle's algorithm off on a stream. */
void no_delay(TCPStream *s)
{
    int one = 1;
    s->SetSockOpt(IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char *>(&one), sizeof one);
}

/* header_name - a configured header name as a line prefix ("Name:"). */
std::string header_name(std::string name)
{
    if (name.empty() || name.back() != ':')
        name += ':';
    return name;
}

/* log_text - text from a request for a log line: control characters
 * (CR, LF, NUL among them) become '?', so no line is cut or forged. */
std::string log_text(std::string text)
{
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return text;
}

}  // namespace

/* HTTPConn::HTTPConn - defaults of a new session. */
HTTPConn::HTTPConn()
{
    DestPort = 80;
}

/* HTTPConn::~HTTPConn - handlers before the headers they point into,
 * streams last. */
HTTPConn::~HTTPConn()
{
    requestContentHandler.reset();
    replyContentHandler.reset();
    currentRequestHeader.reset();
    currentReplyHeader.reset();
    RequestQ.clear();
    ReplyQ.clear();
    SSLPlug.reset();
    clientConnection.reset();
    remoteHost.reset();
}

/* HTTPConn::ClientHeaderEnd - "\n\n" or "\n\r\n" after the request line. */
size_t HTTPConn::ClientHeaderEnd(const char *data, size_t len, size_t scanned) const
{
    size_t start = 0;
    while (start < len && (data[start] == '\r' || data[start] == '\n'))
        ++start;
    size_t i = scanned > start + 2 ? scanned - 2 : start;
    while (i < len) {
        const void *nl = std::memchr(data + i, '\n', len - i);
        if (!nl)
            return 0;
        i = static_cast<size_t>(static_cast<const char *>(nl) - data);
        if (i + 1 < len && data[i + 1] == '\n')
            return i + 2;
        if (i + 2 < len && data[i + 1] == '\r' && data[i + 2] == '\n')
            return i + 3;
        ++i;
    }
    return 0;
}

/* HTTPConn::CloseConnection - the session's end time. */
void HTTPConn::CloseConnection()
{
    OffTime = time(nullptr);
}

/* HTTPConn::deniedEvent - event 1505 (ContentBlocking). */
void HTTPConn::deniedEvent(const char *where, const char *ruleType, const std::string &object,
                           const char *rule, const char *server, int port)
{
    if (!DetectionMode)
        return;
    std::vector<EventProp> props{{EPROP_HOST, SrcHost}, {EPROP_IPADDRESS, SrcIPAddr}};
    if (rule)
        props.emplace_back(EPROP_RULE, rule);
    if (server)
        props.emplace_back(EPROP_SERVER, server);
    if (port >= 0)
        props.emplace_back(EPROP_PORT, static_cast<long>(port));
    DetectionScan scan;
    scan.ruleType = ruleType;
    scan.object = object.c_str();
    scan.user = SrcIPAddr.c_str();
    RaiseDetectionEvent(EVENT_DENIED_OP, Reason_Unauthorised, where, "ContentBlocking", props, scan);
}

/* HTTPConn::InitZozu - the agent's configuration view over our config. */
int HTTPConn::InitZozu()
{
    try {
        auto cfg = std::make_unique<LibConfig>();
        cfg->SetValue(E_CFGVAL_PDKCFG, &Config);
        cfg->SetValue(E_CFGVAL_SRCIPADDRSTR, const_cast<char *>(SrcIPAddr.c_str()));
        clientConnection->conn.zozuLibConfig = std::move(cfg);
    } catch (...) {
        if (ErrorMode)
            RaiseMgmtEvent(EVENT_CI_ERROR, GW_WARNING, AUD_MAINT, Reason_OpenError, "InitZozu", {});
        return -1;
    }
    return 0;
}

/* HTTPConn::Init - admit the client, read its settings. */
int HTTPConn::Init()
{
    OnTime = time(nullptr);
    if (!GetSrcStream())
        return -1;
    no_delay(GetSrcStream());
    clientConnection = std::make_unique<HTTPConnContext>(GetSrcStream());
    HTTPConnContext *ctx = clientConnection.get();

    std::string dest;
    uint16_t dport = 0;
    if (!Config.ConnPermitted(GetSrcStream(), SrcIPAddr, SrcHost, dest, dport)) {
        deniedEvent("Init", "Source", SrcIPAddr, nullptr);
        SendClientStatusMsg(ctx, SRC_DENY, HTTP_1_0,
                            "Access denied: the address " + SrcIPAddr + " may not use this proxy.");
        usleep(10);
        return -1;
    }
    sockaddr_in peer{};
    unsigned plen = sizeof peer;
    if (GetSrcStream()->GetPeerName(reinterpret_cast<sockaddr *>(&peer), &plen) == 0)
        SrcPort = ntohs(peer.sin_port);
    if (dest.empty()) {
        sockaddr_in local{};
        unsigned len = sizeof local;
        if (GetSrcStream()->GetSockName(reinterpret_cast<sockaddr *>(&local), &len) == 0) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
            ctx->conn.InsideHostIPAddr = text;
            ctx->conn.InsideHostPort = ntohs(local.sin_port);
        }
    } else {
        // A redirected client names no server: every request goes where it
        // was addressed to, which its parse leaves alone.
        ctx->request.DestHost = DestHost = dest;
        ctx->request.DestPort = DestPort = dport;
        ctx->conn.InsideHostIPAddr = dest;
        ctx->conn.InsideHostPort = dport;
    }
    DestIPAddr = ctx->conn.InsideHostIPAddr;

    GetConfigSettings();
    const HTTPSettings &s = Settings();
    if (s.scanRequestHeader || s.scanRequestData || s.scanReplyHeader || s.scanReplyData)
        return InitZozu();
    return 0;
}

/* HTTPConn::CleanRequestHeaders - every line of each withheld header. */
void HTTPConn::CleanRequestHeaders(HTTPHeader &header)
{
    std::vector<std::string> names;
    for (const auto &n : Settings().DenyHeaders)
        names.push_back(header_name(n));
    // Credentials meant for this proxy never travel on to a server.
    names.push_back("Proxy-Authorization:");
    names.push_back("Keep-Alive:");
    names.push_back(clientConnection->settings->isTransparent ? "Connection:" : "Proxy-Connection:");
    // A compressed reply would pass the HTML filter unread.
    if (clientConnection->settings->filterReplyData)
        names.push_back("Accept-Encoding:");
    for (const auto &name : names)
        while (header.FindHeaderIndex(name) > 0)
            if (header.RemoveHeader(name) != 0)
                break;
}

/* HTTPConn::AuthenticateUser - the user check of the current request:
 * 0 admitted, 1 refused, 2 wrong credentials, 3 challenge sent. */
int HTTPConn::AuthenticateUser()
{
    if (!Settings().authIsRequired)
        return 0;
    AuthRequestSettings s;
    s.bySSO = Settings().authBySSO;
    s.authorizeUser = Settings().AuthorizeUser;
    s.authorizeUserStr = Settings().AuthorizeUserStr;
    s.version = currentRequestHeader->GetVersion();
    return AuthenticateRequest(clientConnection.get(), &Config, SrcIPAddr, s, *currentRequestHeader);
}

/* HTTPConn::NoteClientPersistence - HTTP/1.1 keeps the connection unless
 * told "close"; HTTP/1.0 only when it asks for keep-alive.  Clients speak
 * to a proxy with either Connection or Proxy-Connection. */
void HTTPConn::NoteClientPersistence(const HTTPRequestHeader &req)
{
    const std::string c = req.FindHeaderValue("Connection:");
    const std::string pc = req.FindHeaderValue("Proxy-Connection:");
    clientSaidClose = has_token(c, "close") || has_token(pc, "close");
    if (clientSaidClose)
        clientWantsKeep = false;
    else if (req.GetVersion() == HTTP_1_1)
        clientWantsKeep = true;
    else
        clientWantsKeep = has_token(c, "keep-alive") || has_token(pc, "keep-alive");
}

/* HTTPConn::AwaitNextRequest - the last thing this worker does with us. */
bool HTTPConn::AwaitNextRequest()
{
    keepClient = false;
    if (GetSrcStream() && GetSrcStream()->PutBackSize() > 0)
        return false;  // bytes nobody parsed: never left behind on a kept connection
    if (!IdleReturn::Hand(this))
        return false;
    // Another worker may run or end us from here on: this thread's log
    // context must not point at us any longer (a thread-local, not us).
    ThreadRunner::SetActiveLogContext(nullptr);
    return true;
}

/* HTTPConn::Start - the session, or its next request on a kept client. */
int HTTPConn::Start()
{
    try {
        if (!initialised) {
            if (Init() < 0)
                throw ZOD_IOException("Error initializing proxy.");
            initialised = true;
        }
        HTTPConnContext *ctx = clientConnection.get();
        RequestQ.push_back(std::make_unique<HTTPRequestHeader>(ctx));
        for (;;) {
            if (RequestQ.empty()) {
                if (keepClient && AwaitNextRequest())
                    return 0;  // from here on the service loop owns us
                CloseConnection();
                return 1;
            }
            keepClient = false;
            currentRequestHeader = std::move(RequestQ.front());
            RequestQ.pop_front();
            HTTPRequestHeader &req = *currentRequestHeader;
            req.SetSrcStream(GetSrcStream());
            // Nothing of the previous request (its server above all) may
            // show in this one's pages and records.
            ctx->NewRequest();
            int r = req.ReadHeaders();
            OutByteCnt += static_cast<int32_t>(ctx->conn.bytesRead);
            ctx->conn.bytesRead = 0;
            if (r == PARSING_ERROR || r == REQUEST_DENIED) {
                SendClientStatusMsg(ctx, INVALID_URL, req.GetVersion(), "");
                throw ZOD_IOException("Error reading headers.");
            }
            if (r != 0)
                throw ZOD_IOException("Error reading headers");
            NoteClientPersistence(req);
            ++TotalCmdCnt;
            // The credentials are read before the header is cleaned of them.
            if (AuthenticateUser() != 0)
                throw ZOD_IOException("User not authenticated.");
            CleanRequestHeaders(req);
            if (!ctx->settings->isTransparent) {
                // The request named its server: the log records name the
                // origin, not the proxy's own address; a name becomes the
                // address once connected.
                DestHost = ctx->request.DestHost;
                DestPort = ctx->request.DestPort;
                DestIPAddr = DestHost;
            }
            if (FilterURL() != 0)
                throw ZOD_IOException("URL not allowed.");
            if (req.GetURL().IsForURLTrans()) {
                ProcessInternalURL();
                CloseConnection();
                return 1;
            }
            if (DetailMode)
                RaiseMgmtEvent(EVENT_SVC_INFO, GW_INFORMATIONAL, AUD_ADMIN, Reason_Null, "Start",
                               {{EPROP_HOST, SrcHost}, {EPROP_IPADDRESS, SrcIPAddr}});
            LogRequestInfo();

            static const struct {
                int kind; /* 0 scheme, 1 method */
                int value;
                Operation op;
                ClientStatusMsg page;
                const char *detail;
                const char *word;
            } checks[] = {
                {0, SCHEME_HTTP, Operation::HttpRequest, REQ_TYPE_HTTP_DENY,
                 "HTTP requests not permitted through the proxy.", "HTTP"},
                {1, METHOD_CONNECT, Operation::Connect, REQ_TYPE_HTTP_DENY,
                 "SSL requests not permitted through the proxy.", "SSL"},
                {1, METHOD_RPC_CONNECT, Operation::Dcom, REQ_TYPE_HTTP_DENY,
                 "DCOM requests not permitted through the proxy.", "DCOM"},
                {0, SCHEME_FTP, Operation::Ftp, REQ_TYPE_FTP_DENY,
                 "FTP requests not permitted through the proxy.", "FTP"},
                {0, SCHEME_GOPHER, Operation::Gopher, REQ_TYPE_GOPHER_DENY,
                 "Gopher requests not permitted through the proxy.", "Gopher"},
            };
            for (const auto &c : checks) {
                int actual =
                    c.kind == 0 ? static_cast<int>(req.GetScheme()) : static_cast<int>(req.GetMethod());
                if (actual == c.value && !OperationPermitted(ctx->settings->functionFlags, c.op)) {
                    SendClientStatusMsg(ctx, c.page, req.GetVersion(), c.detail);
                    deniedEvent("Start", c.word, URL::WithoutPassword(req.GetURLStr()), c.word);
                    CloseConnection();
                    return 1;
                }
            }
            if (ConnectToServer() != 0)
                throw ZOD_IOException("Couldn't connect to remote host");
            req.SetDestStream(remoteHost.get());
            if (req.GetMethod() == METHOD_CONNECT) {
                ProcessSSLRequest();
                continue;  // a tunnel ends the session
            }
            if (req.GetMethod() == METHOD_RPC_CONNECT) {
                ProcessDCOMRequest();
                continue;
            }
            // Through a handoff proxy these go on as ordinary HTTP requests.
            if (!ctx->settings->isHandoff && req.GetScheme() == SCHEME_FTP) {
                ProcessFTPRequest();
                continue;
            }
            if (!ctx->settings->isHandoff && req.GetScheme() == SCHEME_GOPHER) {
                ProcessGopherRequest();
                continue;
            }
            ProcessHTTPRequest();
        }
    } catch (ZOD_IOException &) {
    } catch (ZOD_ConfigException &e) {
        e.LogException();
    } catch (ZOD_ResourceException &e) {
        e.LogException();
    } catch (const char *) {
    } catch (...) {
    }
    CloseConnection();
    return 1;
}

namespace {

/* name_resolves - whether host has an IPv4 address; asked only after a
 * refusal, to tell a name that does not exist from a refused one. */
bool name_resolves(const std::string &host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0)
        return false;
    freeaddrinfo(res);
    return true;
}

}  // namespace

/* HTTPConn::ConnectToServer - destination policy, then the socket. */
int HTTPConn::ConnectToServer()
{
    HTTPConnContext *ctx = clientConnection.get();
    std::string host = DestHost;
    if (!Config.DestPermitted(SrcIPAddr, host, DestPort)) {
        // A name that does not resolve is no refusal: the client is told
        // the host was not found (the resolver has logged the look-up).
        if (!IsAddressKind(DestHost) && !name_resolves(DestHost)) {
            SendClientStatusMsg(ctx, FAIL_CONNECT_SERVER, currentRequestHeader->GetVersion(),
                                "host not found");
            return 1;
        }
        SendClientStatusMsg(ctx, DEST_DENY, currentRequestHeader->GetVersion(), "");
        deniedEvent("ConnectToServer", "Destination", DestHost, nullptr, DestHost.c_str(), DestPort);
        return 1;
    }
    // A tunnel to a port outside "ssl-ports", and any direct request to
    // the appliance itself, get the denial page like other refusals.
    if (currentRequestHeader->GetMethod() == METHOD_CONNECT &&
        !CheckConnectTarget(Config, SrcIPAddr, DestHost, DestPort, !ctx->settings->isHandoff)) {
        SendClientStatusMsg(ctx, DEST_DENY, currentRequestHeader->GetVersion(), "");
        deniedEvent("ConnectToServer", "SSL Destination", DestHost, nullptr, nullptr, DestPort);
        return 1;
    }
    if (currentRequestHeader->GetMethod() != METHOD_CONNECT && !ctx->settings->isHandoff &&
        !Config.LocalDestPermitted(SrcIPAddr, DestHost, DestPort, "local-destinations")) {
        SendClientStatusMsg(ctx, DEST_DENY, currentRequestHeader->GetVersion(), "");
        deniedEvent("ConnectToServer", "Local Destination", DestHost, nullptr, DestHost.c_str(), DestPort);
        return 1;
    }
    std::string target = ctx->settings->isHandoff ? ctx->settings->handoffHost : DestHost;
    uint16_t port = ctx->settings->isHandoff ? ctx->settings->handoffPort : DestPort;
    bool fromClient = false;
    if (ctx->settings->forceSourceAddress) {
        sockaddr_in addr{};
        if (GetHostAddr(const_cast<char *>(DestHost.c_str()), &addr) != 0) {
            SendClientStatusMsg(ctx, INVALID_URL, currentRequestHeader->GetVersion(), "");
            return 2;
        }
        fromClient = addr.sin_addr.s_addr != htonl(INADDR_LOOPBACK);
    }
    try {
        if (fromClient) {
            std::string src = SrcIPAddr;
            remoteHost = std::make_unique<TCPStream>(target, port, src, SrcPort, false, false,
                                                     GetSrcStream()->GetConnInterface());
        } else {
            remoteHost = std::make_unique<TCPStream>(target, port, false, false);
        }
    } catch (ZOD_IOException &e) {
        // Transparent and explicit clients alike learn that the request
        // failed; the log says why (a connection from the client's address
        // whose answers are not routed back to the proxy ends as no answer).
        events event;
        std::string why = ConnectFailureReason(e, event);
        std::string via = fromClient ? " from client address " + SrcIPAddr : "";
        SendLog(5, event, "Cannot connect to %s %s port %u%s: %s",
                ctx->settings->isHandoff ? "handoff proxy" : "server", log_text(target).c_str(), port,
                via.c_str(), why.c_str());
        if (ErrorMode)
            RaiseMgmtEvent(EVENT_NET_ERROR, GW_WARNING, AUD_MAINT, Reason_Unavailable, "ConnectToServer",
                           {{EPROP_SERVER, target},
                            {EPROP_PORT, static_cast<long>(port)},
                            {EPROP_ERROR_CODE, static_cast<long>(e.ErrCode)},
                            {EPROP_ATTRIBUTE, why}});
        SendClientStatusMsg(ctx, ctx->settings->isHandoff ? FAIL_CONNECT_HANDOFF : FAIL_CONNECT_SERVER,
                            currentRequestHeader->GetVersion(), why);
        throw;
    }
    no_delay(remoteHost.get());
    if (!ctx->settings->isHandoff)
        noteServerAddress();
    return 0;
}

/* HTTPConn::noteServerAddress - the log records of the request name the
 * server's address as connected to. */
void HTTPConn::noteServerAddress()
{
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    char text[INET_ADDRSTRLEN] = "";
    if (getpeername(remoteHost->GetSocket(), reinterpret_cast<sockaddr *>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text))
        DestIPAddr = text;
}

}  // namespace httpzod
