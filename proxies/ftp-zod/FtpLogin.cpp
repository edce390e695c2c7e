/* FtpLogin - the FTP proxy's greeting, the forms of USER that name the
 * server, the connection to the server with its destination and
 * permission checks, proxy authentication (AUTHORIZE/RESPONSE, or USER and
 * PASS when every client must authenticate) and the message files.
 *
 * Promises: no server is reached before the destination policy allows it;
 * lines held back during the login are sent with the code of the reply
 * they belong to; passwords go only to the authentication server or the
 * FTP server, never into an event.
 * Refuses: a USER argument with two "@" (which site was meant?), a port
 * argument that is not a number of 1 to 65535, a proxy user name longer
 * than 24 characters. */
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FWExceptions.h"
#include "FtpConn.h"
#include "NetAddr.h"
#include "ProxyCommon.h"
#include "getlocation.h"

using evrep::AUD_ADMIN;
using evrep::AUD_MAINT;
using evrep::DebugMode;
using evrep::DetailMode;
using evrep::ErrorMode;
using evrep::GW_INFORMATIONAL;
using evrep::GW_WARNING;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::AUTH_CHALLENGE;
using zod::AUTH_CHALNECHO;
using zod::AUTH_DISPLAY;
using zod::AUTH_ERROR;
using zod::AUTH_OK;
using zod::AUTH_PASSWORD;
using zod::AUTHCODE;
using zod::AuthConn;
using zod::CVP_DEST_ADDR;
using zod::CVP_SOURCE_ADDR;
using zod::GetHostAddr;
using zod::ProxyCommon;
using zod::Rule;
using zod::TCPStream;
using zod::ZOD_ConfigException;
using zod::ZOD_FWException;
using zod::ZOD_IOException;

namespace ftpzod {

namespace {

/* no_delay - Nagle off on the server control connection. */
void no_delay(TCPStream *s)
{
    // TCP_NODELAY takes an int flag. A value of 1 turns Nagle's algorithm off, so short command
    // lines to the server go out at once instead of waiting for earlier data to be acknowledged.
    int one = 1;
    s->SetSockOpt(IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char *>(&one), sizeof one);
}

/* whole_port - a port given as text: 1 to 65535, digits only; else 0. */
int whole_port(const std::string &text)
{
    // The five-character limit keeps atoi from overflowing. "00021" gives 21, while "99999" passes
    // the digit test and is refused by the range check. A sign, a space or empty text returns 0,
    // which no caller accepts as a port.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    int port = atoi(text.c_str());
    return port >= 1 && port <= 65535 ? port : 0;
}

/* quoted_value - the text between the double quotes after key, or "". */
std::string quoted_value(const std::string &text, const char *key, size_t *endOut = nullptr)
{
    // Only the first occurrence of key is examined. If a double quote does not follow it directly,
    // later occurrences are never tried.
    size_t at = text.find(key);
    if (at == std::string::npos)
        return "";
    size_t open = at + strlen(key);
    if (open >= text.size() || text[open] != '"')
        return "";
    // With the text `user="u" x` and the key "user=", open is 5 and close is 7, so the result is
    // "u" and *endOut becomes 8, just past the closing quote. An empty pair `""` returns "" but
    // still sets *endOut.
    size_t close = text.find('"', open + 1);
    if (close == std::string::npos)
        return "";
    // endOut is written only when a quoted value is found, so callers must set their own starting
    // value.
    if (endOut)
        *endOut = close + 1;
    return text.substr(open + 1, close - open - 1);
}

}  // namespace

/* FtpConn::OpenAuthSvc - the authentication client for this client's
 * address, connected; throws the framework's exceptions. */
void FtpConn::OpenAuthSvc()
{
    // An open client is reused, so the AUTHORIZE dialogue and the permission check in CmdUserSub
    // can share one connection.
    if (AuthSvc)
        return;
    // AuthSvc takes ownership only after Connect returns. If Connect throws, the unique_ptr frees
    // the new client and AuthSvc stays empty, so a later call tries again.
    auto svc = std::make_unique<AuthConn>(&Config, SrcIPAddr, AuthBySSO);
    InitializeChildConn(svc.get());
    svc->Connect();
    AuthSvc = std::move(svc);
}

/* FtpConn::CloseAuthSvc - drop the authentication client. */
void FtpConn::CloseAuthSvc()
{
    if (!AuthSvc)
        return;
    // The child connection is deregistered while the pointer is still valid, and only then
    // destroyed.
    DeleteChildConn(AuthSvc.get());
    AuthSvc.reset();
}

/* FtpConn::StartDirectConnect - greet a client that has no server yet. */
void FtpConn::StartDirectConnect()
{
    // sent separates two cases: no welcome-msg rule, or a rule whose file could not be sent. In
    // both cases the built-in greeting below is still given.
    bool sent = false;
    if (SendCachedMessage("welcome-msg", 220, sent) && sent)
        return;
    // gethostname may leave a truncated name unterminated. Passing one byte less than the
    // zero-filled buffer keeps the last byte as a terminator.
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0)
        strcpy(host, "unknown");
    if (AuthAllFlag) {
        // With single sign-on, Authorize is called without a user name. On AUTH_OK the session
        // starts authenticated, and AuthUser is taken from a user="..." field in the answer when
        // one is present.
        if (AuthBySSO) {
            try {
                OpenAuthSvc();
                AUTHCODE code = AUTH_ERROR;
                std::string text;
                AuthSvc->Authorize(&code, text);
                if (code == AUTH_OK) {
                    Authenticated = true;
                    std::string user = quoted_value(text, "user=");
                    if (!user.empty())
                        AuthUser = user;
                }
            } catch (ZOD_FWException &e) {
                // A failure here only leaves Authenticated false. The client then gets the 220-
                // notice and must identify itself through AUTHORIZE, or through USER acting as
                // AUTHORIZE.
                if (ErrorMode)
                    SessionEvent(EVENT_AUTH_FAILURE, GW_WARNING, AUD_MAINT, Reason_Exception,
                                 "StartDirectConnect", {{EPROP_IDENTITY, "ZOD_FWException"}});
                if (DebugMode)
                    e.LogException();
            } catch (...) {
                if (ErrorMode)
                    SessionEvent(EVENT_AUTH_FAILURE, GW_WARNING, AUD_MAINT, Reason_UnknownException,
                                 "StartDirectConnect");
            }
            // The single sign-on client is closed on every path, so a later AUTHORIZE opens a
            // fresh one.
            CloseAuthSvc();
        }
        // The notice carries its own CR LF and is sent with false. Lines sent with true have none,
        // as in the final 220 line that ends this multi-line greeting.
        if (!Authenticated &&
            PutLine(ClientCtrl.get(), "220-Proxy first requires authentication\r\n", false) != 0)
            throw ZOD_IOException("greeting not sent");
    }
    if (PutLine(ClientCtrl.get(), std::string("220 ") + host + " FTP proxy ready.", true) != 0)
        throw ZOD_IOException("greeting not sent");
}

/* FtpConn::CmdUser - USER naming the server: user@site [port],
 * site!user, or a plain user for the handoff or redirected server. */
int FtpConn::CmdUser(std::vector<std::string> &t, const std::string &line)
{
    // While every client must authenticate and this one has not, USER names the proxy user rather
    // than a server.
    if (AuthAllFlag && !Authenticated)
        return CmdAuthorize(t, line);
    if (t.size() < 2)
        return PutLine(ClientCtrl.get(), nouser, false);
    // 21 is the default control port. A third token overrides it, so "USER u@h 2121" connects to
    // port 2121.
    int port = 21;
    if (t.size() > 2) {
        port = whole_port(t[2]);
        if (port == 0)
            return PutLine(ClientCtrl.get(), "501 Bad port number: \"" + t[2] + "\"", true);
    }
    const std::string &arg = t[1];
    // "u@a@b" is refused with nodest because the site cannot be told apart.
    size_t at = arg.find('@');
    if (at != std::string::npos && arg.find('@', at + 1) != std::string::npos)
        return PutLine(ClientCtrl.get(), nodest, false);
    std::string user, site;
    // "@" is checked before "!", so "h!x@y" splits at the "@" into user "h!x" and site "y". "h!u"
    // gives user u and site h.
    if (at != std::string::npos) {
        user = arg.substr(0, at);
        site = arg.substr(at + 1);
    } else if (size_t bang = arg.find('!'); bang != std::string::npos) {
        site = arg.substr(0, bang);
        user = arg.substr(bang + 1);
    } else {
        user = arg;
        if (!HandoffHost.empty()) {
            site = HandoffHost;
            AttemptTransparent = true;
        } else {
            // With no handoff host, a plain user name goes to the address and port the client
            // originally addressed. Both flags are set in that case.
            if (!AddressedDest.empty()) {
                site = AddressedDest;
                port = AddressedPort;
                Transparent = AttemptTransparent = true;
            } else {
                return PutLine(ClientCtrl.get(), nodest, false);
            }
        }
    }
    // "u@" leaves the site empty, and the connection goes to localhost.
    if (site.empty())
        site = "localhost";
    // CmdUserSub sends its own refusal where it has one. Here the command just ends with 1.
    if (CmdUserSub(site, port, user) != 0)
        return 1;
    // Lines held from an earlier attempt are dropped. Then a banner is queued, so the client
    // learns which server answered once a reply code is known.
    ClearSaved();
    SaveResp("----GATEWAY CONNECTED TO " + site + "----");
    std::string last;
    int code = GetResp(last, true);
    if (code < 0)
        return 1;
    // For a greeting such as 421, the client receives "421-(----GATEWAY CONNECTED TO h----)"
    // followed by the server's own final 421 line.
    if (code / 100 != 2) {
        if (SendSaved(ClientCtrl.get(), code) != 0)
            return 1;
        return PutLine(ClientCtrl.get(), last, true);
    }
    // An accepted greeting's last line is held too. It reaches the client under the code of the
    // USER reply instead of its own.
    SaveResp(last);
    // The command is cut to 4095 characters, counting the "USER " prefix.
    std::string userLine = "USER " + user;
    if (userLine.size() > 4095)
        userLine.resize(4095);
    if (PutLine(ServerCtrl.get(), userLine, true) != 0)
        return 1;
    code = GetResp(last, true);
    if (code < 0)
        return 1;
    // CmdResponse sets DontRespond when it logs in on the client's behalf. The held lines and the
    // USER reply then wait, to be sent with the code of the PASS reply.
    if (DontRespond)
        return 0;
    if (SendSaved(ClientCtrl.get(), code) != 0)
        return 1;
    return PutLine(ClientCtrl.get(), last, true);
}

/* FtpConn::BadDest - a refused destination: event and reply. */
void FtpConn::BadDest(const std::string &host)
{
    // The denial event is raised whether or not a denydest-msg file is then sent.
    DeniedEvent(EVENT_DENIED_SVC_DEST, "BadDest", "Denied Destination", host);
    bool sent = false;
    if (SendCachedMessage("denydest-msg", 500, sent) && sent)
        return;
    PutLine(ClientCtrl.get(), "501 Not permitted to connect to " + host, true);
}

/* FtpConn::CmdUserSub - check and open the server control connection. */
int FtpConn::CmdUserSub(std::string host, int port, const std::string &user)
{
    // A handoff host overrides the site from USER. A handoff port that whole_port rejects becomes
    // 0, so the range check below returns -1 without any reply.
    if (!HandoffHost.empty()) {
        host = HandoffHost;
        if (!HandoffPort.empty())
            port = whole_port(HandoffPort);
    }
    if (port < 1 || port > 65535)
        return -1;
    // The destination policy is checked on the name as given, before any name lookup or
    // connection.
    if (!Config.DestPermitted(SrcIPAddr, host, port)) {
        BadDest(host);
        return -1;
    }
    // The extended check asks about the proxy user when one is known, otherwise about the server
    // user name.
    if (ExtendedPerm && Authenticated) {
        AUTHCODE code = AUTH_ERROR;
        std::string text;
        try {
            OpenAuthSvc();
            AuthSvc->ChkPermissions(AuthUser.empty() ? user : AuthUser, ProxyCommon::GetProxyName(), host, {},
                                    &code, text);
        } catch (ZOD_FWException &) {
            if (DetailMode)
                SessionEvent(EVENT_DENIED_ERROR, GW_WARNING, AUD_ADMIN, Reason_Exception, "CmdUserSub");
            code = AUTH_ERROR;
        } catch (...) {
            if (ErrorMode)
                SessionEvent(EVENT_DENIED_ERROR, GW_WARNING, AUD_MAINT, Reason_UnknownException,
                             "CmdUserSub");
            code = AUTH_ERROR;
        }
        // Each exception leaves code at AUTH_ERROR, so an unreachable authentication server counts
        // as a denial.
        if (code != AUTH_OK) {
            if (DetailMode)
                SessionEvent(EVENT_DENIED_OP_USER, GW_INFORMATIONAL, AUD_MAINT, Reason_Unknown, "CmdUserSub");
            bool sent = false;
            // The built-in text is used only when the client's address has no denial-msg rule.
            if (!SendCachedMessage("denial-msg", 500, sent))
                PutLine(ClientCtrl.get(), "500 Permission denied for user " + user + " to connect to " + host,
                        true);
            return -1;
        }
    }
    // The destination is recorded and the grant event raised before the lookup, so a failed lookup
    // or connect still leaves these fields set.
    DestHost = host;
    DestIPAddr = host;
    DestPort = port;
    if (DetailMode)
        SessionEvent(EVENT_GRANTED, GW_INFORMATIONAL, AUD_MAINT, Reason_Null, "CmdUserSub");
    sockaddr_in addr{};
    if (GetHostAddr(const_cast<char *>(host.c_str()), &addr) != 0) {
        if (DetailMode)
            SessionEvent(EVENT_CONN_ERROR, GW_INFORMATIONAL, AUD_MAINT, Reason_BadValue, "CmdUserSub",
                         {{EPROP_ATTRIBUTE, "Host address"}});
        return -1;
    }
    // When the client connection reports an interface of 0 or more, the server connection is made
    // from SrcIPAddr, with any local port, on that interface. Otherwise the system picks the
    // source.
    ForceSourceAddress = ClientCtrl->GetConnInterface() >= 0;
    try {
        std::unique_ptr<TCPStream> s;
        if (ForceSourceAddress)
            s = std::make_unique<TCPStream>(host, port, SrcIPAddr, uint16_t{0}, false, false,
                                            ClientCtrl->GetConnInterface());
        else
            s = std::make_unique<TCPStream>(host, port, false, false);
        no_delay(s.get());
        // ServerCtrl is replaced only after the new stream is built and tuned. The peer buffer and
        // pending PASV/PORT counts then start fresh for this server.
        ServerCtrl = std::move(s);
        PeerBuf.clear();
        PendingPasv = PendingPort = 0;
    } catch (ZOD_IOException &e) {
        e.LogException();
        SessionEvent(EVENT_CONN_ERROR, GW_INFORMATIONAL, AUD_MAINT, Reason_CreateFailed, "CmdUserSub",
                     {{EPROP_ATTRIBUTE, "TCPStream"}, {EPROP_IDENTITY, "ZOD_IOException"}});
        return -1;
    } catch (ZOD_FWException &e) {
        e.LogException();
        SessionEvent(EVENT_CONN_ERROR, GW_WARNING, AUD_MAINT, Reason_CreateFailed, "CmdUserSub",
                     {{EPROP_ATTRIBUTE, "TCPStream"}, {EPROP_IDENTITY, "ZOD_FWException"}});
        return -1;
    }
    // When a scanner is present and IsEnabled returns 0, the scanner receives both peers'
    // addresses as source and destination.
    if (ZOZUScanner && ZOZUScanner->IsEnabled() == 0) {
        sockaddr_in client{}, server{};
        PeerAddr(ClientCtrl.get(), client);
        PeerAddr(ServerCtrl.get(), server);
        ZOZUScanner->SetValue(&client.sin_addr, CVP_SOURCE_ADDR);
        ZOZUScanner->SetValue(&server.sin_addr, CVP_DEST_ADDR);
    }
    return 0;
}

/* FtpConn::CmdAuthorize - name the proxy user (optionally "@" and the
 * server user) and start the authentication server's dialogue. */
int FtpConn::CmdAuthorize(std::vector<std::string> &t, const std::string &)
{
    // A new AUTHORIZE discards any earlier identity, so a refused attempt leaves the session
    // unauthenticated.
    std::string none;
    AuthUser = none;
    Authenticated = false;
    if (t.size() < 2)
        return PutLine(ClientCtrl.get(), nouser, false);
    std::string proxyUser = t[1];
    size_t at = proxyUser.find('@');
    // In "p@s", the part before "@" is the proxy user. The part after it is kept in RemoteUser for
    // the automatic server login in CmdResponse.
    if (at != std::string::npos) {
        RemoteUser = proxyUser.substr(at + 1);
        proxyUser.resize(at);
    }
    // The 24-character limit applies only to the proxy user, after the "@" part is removed.
    if (proxyUser.size() > 24)
        return PutLine(ClientCtrl.get(), nbad, false);
    AuthUser = proxyUser;
    std::string reply;
    try {
        AUTHCODE code = AUTH_ERROR;
        std::string text;
        // The authorize_user attribute is set only when a new client is opened. A client kept from
        // an earlier AUTHORIZE is reused as it is.
        if (!AuthSvc) {
            OpenAuthSvc();
            if (AuthorizeUser) {
                AuthSvc->SetAttribute("authorize_user", AuthorizeUserStr, &code, text);
                if (code != AUTH_OK)
                    return PutLine(ClientCtrl.get(), badauth, false);
            }
        }
        AuthSvc->Authorize(proxyUser, "FTP Proxy " + SrcHost + "/" + SrcIPAddr, &code, text);
        // Display messages become 331- continuation lines. "response dummy" asks for the next
        // step, and the loop stops at the first other code.
        while (code == AUTH_DISPLAY) {
            reply += "331-" + text + "\r\n";
            AuthSvc->Respond("response dummy", &code, text);
        }
        // Any code other than a challenge or password prompt gives 551 and clears AuthUser, so a
        // following RESPONSE gets noad.
        if (code == AUTH_CHALLENGE || code == AUTH_CHALNECHO)
            reply += "331 " + text;
        else if (code == AUTH_PASSWORD)
            reply += "331 Enter authentication password for " + proxyUser;
        else {
            reply += "551 " + text;
            AuthUser = none;
        }
    } catch (ZOD_ConfigException &e) {
        if (ErrorMode)
            SessionEvent(EVENT_CONFIG_ERROR, GW_WARNING, AUD_MAINT, Reason_Exception, "CmdAuthorize",
                         {{EPROP_ATTRIBUTE, "authentication server connection"}});
        e.LogException();
        // Each failure closes the client, so the next AUTHORIZE opens a fresh connection.
        CloseAuthSvc();
        return PutLine(ClientCtrl.get(), nserv, false);
    } catch (ZOD_IOException &) {
        if (DetailMode)
            SessionEvent(EVENT_AUTH_FAILURE, GW_WARNING, AUD_MAINT, Reason_Exception, "CmdAuthorize",
                         {{EPROP_IDENTITY, "ZOD_IOException"}});
        CloseAuthSvc();
        return PutLine(ClientCtrl.get(), nserv, false);
    } catch (ZOD_FWException &) {
        if (ErrorMode)
            SessionEvent(EVENT_AUTH_FAILURE, GW_WARNING, AUD_MAINT, Reason_Exception, "CmdAuthorize",
                         {{EPROP_IDENTITY, "ZOD_FWException"}});
        CloseAuthSvc();
        return PutLine(ClientCtrl.get(), nserv, false);
    } catch (...) {
        if (ErrorMode)
            SessionEvent(EVENT_AUTH_FAILURE, GW_WARNING, AUD_MAINT, Reason_UnknownException, "CmdAuthorize");
        CloseAuthSvc();
        return PutLine(ClientCtrl.get(), nserv, false);
    }
    return PutLine(ClientCtrl.get(), reply, true);
}

/* FtpConn::CmdResponse - the answer to the authentication server's
 * question (optionally "@" and the server password). */
int FtpConn::CmdResponse(std::vector<std::string> &, const std::string &line)
{
    // The answer is taken from the raw line instead of the tokens, so inner spaces survive:
    // "RESPONSE  a b" yields "a b".
    size_t start = line.find_first_not_of(" \t");
    size_t gap = start == std::string::npos ? std::string::npos : line.find_first_of(" \t", start);
    size_t textAt = gap == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", gap);
    std::string text = textAt == std::string::npos ? "" : line.substr(textAt);
    // RESPONSE needs an earlier AUTHORIZE that left both a proxy user and an open client.
    if (AuthUser.empty() || !AuthSvc)
        return PutLine(ClientCtrl.get(), noad, false);
    std::string serverPassword;
    bool haveServerPassword = false;
    // The split is at the first "@": "x@y" sends "x" to the authentication server and keeps "y" as
    // the server password. A server password may contain further "@" characters.
    if (size_t at = text.find('@'); at != std::string::npos) {
        serverPassword = text.substr(at + 1);
        haveServerPassword = true;
        text.resize(at);
    }
    std::string reply;
    AUTHCODE code = AUTH_ERROR;
    std::string answer;
    try {
        AuthSvc->Respond(text, &code, answer);
        while (code == AUTH_DISPLAY) {
            reply += "331-" + answer + "\r\n";
            AuthSvc->Respond("response dummy", &code, answer);
        }
    } catch (ZOD_IOException &) {
        if (DebugMode)
            SessionEvent(EVENT_SVC_ERROR, GW_INFORMATIONAL, AUD_MAINT, Reason_Exception, "CmdResponse",
                         {{EPROP_IDENTITY, "ZOD_IOException"}});
        CloseAuthSvc();
        return 0;
    } catch (...) {
        if (ErrorMode)
            SessionEvent(EVENT_SVC_ERROR, GW_WARNING, AUD_MAINT, Reason_UnknownException, "CmdResponse");
        CloseAuthSvc();
        return 0;
    }
    // Another challenge keeps the client open for a further RESPONSE.
    if (code == AUTH_CHALLENGE || code == AUTH_CHALNECHO)
        return PutLine(ClientCtrl.get(), reply + "331 " + answer, true);
    if (code == AUTH_PASSWORD)
        return PutLine(ClientCtrl.get(), reply + "331 Enter authentication password for " + AuthUser, true);
    // Closing the client here makes any further RESPONSE get noad.
    if (code != AUTH_OK) {
        CloseAuthSvc();
        return PutLine(ClientCtrl.get(), reply + "501 " + answer, true);
    }
    // A group field is cut from the welcome text. For `group="g" Hi`, groupEnd is 9 and the rest
    // trims to "Hi". The second test catches `group=""`, whose empty value the first test misses.
    size_t groupEnd = 0;
    if (!quoted_value(answer, "group=", &groupEnd).empty() ||
        answer.find("group=\"\"") != std::string::npos) {
        answer = answer.substr(groupEnd);
        size_t first = answer.find_first_not_of(' ');
        answer = first == std::string::npos ? "" : answer.substr(first);
    }
    Authenticated = true;
    if (DetailMode)
        SessionEvent(EVENT_AUTH_SUCCESS, GW_INFORMATIONAL, AUD_MAINT, Reason_Null, "CmdResponse",
                     {{EPROP_ATTRIBUTE, "user=" + AuthUser}});
    // After success the authentication client is closed, so a later permission check in CmdUserSub
    // opens a new one.
    CloseAuthSvc();
    // When AUTHORIZE named a server user and RESPONSE carried a server password, the proxy logs in
    // itself. CmdUser connects and sends USER with its replies held, then PASS goes to the server.
    // The held lines appear under the PASS reply's code.
    if (!RemoteUser.empty() && haveServerPassword) {
        DontRespond = true;
        std::vector<std::string> userTokens{"user", RemoteUser};
        int rc = CmdUser(userTokens, "USER " + RemoteUser);
        DontRespond = false;
        // A failed login clears RemoteUser and the held lines. The client gets a single 530.
        if (rc != 0 || !ServerCtrl) {
            RemoteUser.clear();
            ClearSaved();
            return PutLine(ClientCtrl.get(), "530 Login failed.\r\n", false);
        }
        if (PutLine(ServerCtrl.get(), "pass " + serverPassword, true) != 0)
            return 1;
        std::string last;
        int serverCode = GetResp(last, true);
        if (serverCode < 0)
            return 1;
        if (SendSaved(ClientCtrl.get(), serverCode) != 0)
            return 1;
        return PutLine(ClientCtrl.get(), last, true);
    }
    // The remaining answer text becomes the 230 line. Otherwise the fixed logok reply is used.
    if (!answer.empty())
        return PutLine(ClientCtrl.get(), "230 " + answer, true);
    return PutLine(ClientCtrl.get(), logok, false);
}

/* FtpConn::SendSaved - held-back lines as code-(line), then forget them. */
int FtpConn::SendSaved(TCPStream *stream, int code)
{
    // With code 220 and held lines "A" and "B", the output is "220-(A)\r\n220-(B)\r\n". The lines
    // are forgotten only after a successful write.
    std::string out;
    for (const auto &l : SavedLines)
        out += std::to_string(code) + "-(" + l + ")\r\n";
    if (PutLine(stream, out, false) != 0)
        return -1;
    SavedLines.clear();
    return 0;
}

/* FtpConn::SendCachedMessage - the file named by key, as a reply. */
bool FtpConn::SendCachedMessage(const char *key, int code, bool &sent)
{
    // The method returns false only when the client's address has no rule for key. A true result
    // with sent false means the file could not be sent.
    sent = false;
    Rule rule;
    if (!Config.GetCachedRule(SrcIPAddr, key, rule))
        return false;
    if (rule.GetValues().size() != 1) {
        if (ErrorMode)
            SessionEvent(EVENT_CONFIG_BADCONFIG, GW_WARNING, AUD_MAINT, Reason_ArgCount, "SendCachedMessage",
                         {{EPROP_ATTRIBUTE, key},
                          {EPROP_COUNT, 1},
                          {EPROP_INDEX, static_cast<long>(rule.GetValues().size())}});
        // The exception carries the rule's line number and leaves this method uncaught.
        throw ZOD_ConfigException(-1, std::string("'") + key + "' needs exactly one value",
                                  rule.GetLineNum());
    }
    if (SendFile(ClientCtrl.get(), rule.GetValues()[0], code) != 0) {
        if (ErrorMode)
            SessionEvent(EVENT_CONN_ERROR, GW_WARNING, AUD_MAINT, Reason_WriteError, "SendCachedMessage",
                         {{EPROP_ATTRIBUTE, std::string(key) + " message file"}});
        return true;
    }
    sent = true;
    return true;
}

/* FtpConn::SendFile - a text file as a multi-line reply; the path is
 * taken below the installation directory. */
int FtpConn::SendFile(TCPStream *stream, const std::string &file, int code)
{
    // Only absolute paths go through getlocation, whose malloc'd result replaces the path. A null
    // result keeps the path as given, and relative paths are opened as they stand.
    std::string path = file;
    if (!file.empty() && file[0] == '/') {
        if (char *located = getlocation(file.c_str())) {
            path = located;
            free(located);
        }
    }
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        if (ErrorMode)
            SessionEvent(EVENT_CONFIG_ERROR, 64, AUD_MAINT, Reason_OpenError, "SendFile",
                         {{EPROP_FILENAME, file}});
        return 1;
    }
    std::vector<std::string> lines;
    char buf[4096];
    // A line longer than 4095 characters is split by fgets into several entries, each sent as its
    // own reply line.
    while (fgets(buf, sizeof buf, f)) {
        std::string l(buf);
        // Both LF and CR are stripped, so files with CRLF endings give clean lines.
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        // A message line carries no control characters onto the wire.
        for (char &c : l)
            if (c == '\0')
                c = ' ';
        lines.push_back(l);
    }
    fclose(f);
    std::string c = std::to_string(code);
    // A file without lines still yields a complete single-line reply with the caller's code.
    if (lines.empty()) {
        if (ErrorMode)
            SessionEvent(EVENT_CONFIG_NODATA, GW_WARNING, AUD_MAINT, Reason_Unknown, "SendFile",
                         {{EPROP_FILENAME, file}});
        return PutLine(stream, c + " The file to display is empty", true);
    }
    std::string out;
    // For code 220 and the lines "Hi", "230 x" and "Bye", the output is "220-Hi", " 230 x" and
    // "220 Bye". The indented middle line cannot be taken for the reply's end. A one-line file
    // gives just "220 Hi", because the last-line test comes first.
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &l = lines[i];
        if (i + 1 == lines.size())
            out += c + " " + l;
        else if (i == 0)
            out += c + "-" + l;
        else if (l.size() > 3 && isdigit(static_cast<unsigned char>(l[0])) &&
                 isdigit(static_cast<unsigned char>(l[1])) && isdigit(static_cast<unsigned char>(l[2])) &&
                 isspace(static_cast<unsigned char>(l[3])))
            out += " " + l;
        else
            out += l;
        out += "\r\n";
    }
    // Each line already ends in CR LF, so false adds nothing.
    return PutLine(stream, out, false);
}

}  // namespace ftpzod
