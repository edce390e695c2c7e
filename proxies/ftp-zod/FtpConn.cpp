/* FtpConn - the FTP session's start, settings, poll loop, control-line
 * reading and writing, and the relay of server replies (see FtpConn.h).
 *
 * Promises: a server reply is taken apart into whole lines before any is
 * looked at, so a 227 or a reply to the proxy's own PORT is recognised
 * however the server's segments cut it; no client command goes to the
 * server while the reply to the proxy's own PORT or PASV is owed, so that
 * reply is never mistaken for another's; a line longer than the control
 * buffer ends the session instead of being cut; the session ends after one
 * full proxy timeout without any readiness. */
#include "FtpConn.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "FWExceptions.h"
#include "ProxyCommon.h"
#include "StreamData.h"
#include "UtilCommon.h"

using evrep::AUD_MAINT;
using evrep::DebugMode;
using evrep::DetailMode;
using evrep::DetectionMode;
using evrep::ErrorMode;
using evrep::GW_DEBUG;
using evrep::GW_INFORMATIONAL;
using evrep::GW_TRACE;
using evrep::GW_WARNING;
using evrep::Reason;
using evrep::ReportableEvent;
using evrep::TraceMode;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::AsciiLower;
using zod::DetectionScan;
using zod::EventProp;
using zod::NameCaseMatch;
using zod::ProxyCommon;
using zod::RaiseDetectionEvent;
using zod::RaiseMgmtEvent;
using zod::Rule;
using zod::RULE_DENY;
using zod::SendAllData;
using zod::TCPStream;
using zod::ZOD_ConfigException;
using zod::ZOD_FWException;
using zod::ZOD_IOException;
using zod::ZOD_ResourceException;
using zod::ZOD_SecurityException;

namespace ftpzod {

namespace {

/* no_delay - Nagle off: control lines and data blocks go out at once. */
void no_delay(TCPStream *s)
{
    int one = 1;
    s->SetSockOpt(IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char *>(&one), sizeof one);
}

/* is_final_reply - "ddd " starts the last line of a reply. */
bool is_final_reply(const std::string &line)
{
    return line.size() > 3 && isdigit(static_cast<unsigned char>(line[0])) &&
           isdigit(static_cast<unsigned char>(line[1])) && isdigit(static_cast<unsigned char>(line[2])) &&
           line[3] == ' ';
}

/* has_code - the line starts with three digits. */
bool has_code(const std::string &line)
{
    return line.size() >= 3 && isdigit(static_cast<unsigned char>(line[0])) &&
           isdigit(static_cast<unsigned char>(line[1])) && isdigit(static_cast<unsigned char>(line[2]));
}

constexpr size_t kTransferBuffer = 131072;
constexpr size_t kPeerLineLimit = 4096;

}  // namespace

/* FtpConn::FtpConn - a session with its transfer buffer and flag copy. */
FtpConn::FtpConn() : szTmpBuf(new char[kTransferBuffer + 1]), CmdFlags(FtpFlags)
{
    DestPort = 21;
    scannerCallbackTime = time(nullptr) + scannerCallbackInterval;
}

/* FtpConn::~FtpConn - data connections, then control and helpers. */
FtpConn::~FtpConn()
{
    CloseDataConnection();
    CloseAuthSvc();
    if (ZOZUScanner && ZOZUScanner->IsEnabled() == 0)
        ZOZUScanner->Shutdown();
    ZOZUScanner.reset();
    ServerCtrl.reset();
    ClientCtrl.reset();
}

/* FtpConn::SessionEvent - a management event with the session's server,
 * client address and client host, then extra. */
void FtpConn::SessionEvent(ReportableEvent id, uint32_t severity, uint32_t audience, Reason reason,
                           const char *where, std::initializer_list<EventProp> extra)
{
    std::vector<EventProp> props{
        {EPROP_SERVER, DestHost}, {EPROP_IPADDRESS, SrcIPAddr}, {EPROP_HOST, SrcHost}};
    props.insert(props.end(), extra.begin(), extra.end());
    RaiseMgmtEvent(id, severity, audience, reason, where, std::span<const EventProp>(props));
}

/* FtpConn::DeniedEvent - a scan-context refusal with the access-denied
 * action; a report that fails does not change the refusal. */
void FtpConn::DeniedEvent(ReportableEvent id, const char *where, const char *ruleType,
                          const std::string &server)
{
    if (!DetectionMode)
        return;
    DetectionScan scan;
    scan.ruleType = ruleType;
    scan.object = server.c_str();
    scan.user = SrcIPAddr.c_str();
    RaiseDetectionEvent(id, Reason_Null, where, nullptr,
                        {{EPROP_HOST, SrcHost}, {EPROP_IPADDRESS, SrcIPAddr}, {EPROP_SERVER, server}}, scan);
}

/* FtpConn::Start - admit, set up, configure, choose the server, loop. */
int FtpConn::Start()
{
    const char *what = nullptr;
    try {
        OnTime = time(nullptr);
        ClientCtrl = TakeSrcStream();
        if (!ClientCtrl)
            return -1;
        no_delay(ClientCtrl.get());
        if (!Config.ConnPermitted(ClientCtrl.get(), SrcIPAddr, SrcHost, AddressedDest, AddressedPort)) {
            DeniedEvent(EVENT_DENIED_SVC_SRC, "Start", nullptr, AddressedDest);
            return -1;
        }
        if (InitZozu() < 0)
            return -1;
        GetConfigSettings();
        // The notice opens the greeting as one of its lines: a reply of
        // its own ahead of the greeting would put the client out of step.
        if (GreetUnavailable &&
            PutLine(ClientCtrl.get(), std::string("220-") + (GREET_UNAVAIL_MSG + 4), true) != 0)
            return 1;
        if (!AuthAllFlag) {
            std::string server;
            int port = 21;
            if (!AddressedDest.empty())
                AttemptTransparent = true;
            if (!HandoffHost.empty()) {
                server = HandoffHost;
            } else if (!AddressedDest.empty()) {
                Transparent = true;
                server = AddressedDest;
                port = AddressedPort;
            }
            if (!server.empty()) {
                if (CmdUserSub(server, port, "unknown") != 0)
                    return 1;
                // The server's greeting reaches the client through the relay.
            }
        }
        if (!ServerCtrl)
            StartDirectConnect();
        CmdLoop();
        return 1;
    } catch (ZOD_ConfigException &e) {
        what = "ZOD_ConfigException";
        if (ErrorMode)
            SessionEvent(EVENT_CONFIG_ERROR, GW_WARNING, AUD_MAINT, Reason_Exception, "Start",
                         {{EPROP_ATTRIBUTE, what}});
        e.LogException();
    } catch (ZOD_ResourceException &) {
        what = "ZOD_ResourceException";
        if (ErrorMode)
            SessionEvent(EVENT_CONN_ERROR, GW_WARNING, AUD_MAINT, Reason_Exception, "Start",
                         {{EPROP_ATTRIBUTE, what}});
    } catch (ZOD_IOException &) {
        what = "ZOD_IOException";
        if (DebugMode)
            SessionEvent(EVENT_CONN_ERROR, GW_DEBUG, AUD_MAINT, Reason_Exception, "Start",
                         {{EPROP_ATTRIBUTE, what}});
    } catch (ZOD_SecurityException &) {
        what = "ZOD_SecurityException";
        if (ErrorMode)
            SessionEvent(EVENT_SVC_ERROR, GW_WARNING, AUD_MAINT, Reason_Exception, "Start",
                         {{EPROP_ATTRIBUTE, what}});
    } catch (ZOD_FWException &) {
        what = "ZOD_FWException";
        if (ErrorMode)
            SessionEvent(EVENT_SVC_ERROR, GW_WARNING, AUD_MAINT, Reason_Exception, "Start",
                         {{EPROP_ATTRIBUTE, what}});
    } catch (...) {
        if (ErrorMode)
            SessionEvent(EVENT_SVC_ERROR, GW_WARNING, AUD_MAINT, Reason_UnknownException, "Start", {});
    }
    return 1;
}

/* FtpConn::GetConfigSettings - the client's settings, applied in order.
 * Start-up has checked the values (FtpProxy::CheckSettings); a count that
 * is still wrong here (a table changed under a running proxy) ends the
 * session with the setting's name. */
void FtpConn::GetConfigSettings()
{
    Rule rule;
    auto lookup = [&](const char *key) {
        rule = Rule();
        return Config.GetCachedRule(SrcIPAddr, key, rule);
    };
    auto one = [&](const char *key, std::string &value) {
        if (!lookup(key))
            return false;
        if (rule.GetValues().size() != 1) {
            if (ErrorMode)
                SessionEvent(EVENT_CONFIG_BADCONFIG, GW_WARNING, AUD_MAINT, Reason_ArgCount,
                             "GetConfigSettings",
                             {{EPROP_ATTRIBUTE, key},
                              {EPROP_COUNT, 1},
                              {EPROP_INDEX, static_cast<long>(rule.GetValues().size())}});
            throw ZOD_ConfigException(-1, std::string("'") + key + "' needs exactly one value",
                                      rule.GetLineNum());
        }
        value = rule.GetValues()[0];
        return true;
    };
    std::string v;
    if (one("handoff-host", v)) {
        auto colon = v.find(':');
        HandoffHost = v.substr(0, colon);
        if (colon != std::string::npos)
            HandoffPort = v.substr(colon + 1);
    }
    if (one("data-port", v))
        DataPort = atoi(v.c_str());
    std::vector<Rule> list;
    if (Config.GetCachedRuleList(SrcIPAddr, "block", list))
        for (const Rule &r : list) {
            int index = 0;
            for (const auto &word : r.GetValues()) {
                ++index;
                if (NameCaseMatch(word, "input"))
                    BlockInput = true;
                else if (NameCaseMatch(word, "output"))
                    BlockOutput = true;
                else {
                    if (ErrorMode)
                        SessionEvent(EVENT_CONFIG_BADCONFIG, GW_WARNING, AUD_MAINT, Reason_BadValue,
                                     "GetConfigSettings", {{EPROP_ATTRIBUTE, "block"}, {EPROP_INDEX, index}});
                    throw ZOD_ConfigException(-1, "'block' value '" + word + "' is neither input nor output",
                                              r.GetLineNum());
                }
            }
        }
    bool logCustom = lookup("log-custom-commands") && rule.IsOn();
    if (lookup("block-8bit-ascii"))
        Block8BitASCII = rule.IsOn();

    // The session's own commands extend its view of the table only.
    list.clear();
    if (Config.GetCachedRuleList(SrcIPAddr, "custom-commands", list))
        for (const Rule &r : list)
            for (const auto &word : r.GetValues()) {
                std::string name = AsciiLower(word);
                if (CmdMap.count(name) || CustomCmds.count(name))
                    continue;
                CustomCmds[name] = static_cast<int>(CmdFlags.size());
                CmdFlags.push_back(logCustom ? FTP_LOG : 0);
            }
    // matching - every command of the session whose name pattern matches.
    auto for_matching = [&](const std::string &pattern, auto &&apply) {
        for (const auto &row : CmdMap)
            if (NameCaseMatch(pattern, row.first))
                apply(row.second.FlagIndex, FtpFlags[row.second.FlagIndex]);
        for (const auto &row : CustomCmds)
            if (NameCaseMatch(pattern, row.first))
                apply(row.second, 0);
    };
    list.clear();
    if (Config.GetCachedRuleList(SrcIPAddr, "authenticate", list))
        for (const Rule &r : list)
            for (const auto &word : r.GetValues()) {
                if (NameCaseMatch(word, "all"))
                    AuthAllFlag = true;
                if (word == "sso")
                    AuthBySSO = true;
                for_matching(word, [&](int i, int classFlags) {
                    if (!(classFlags & FTP_EXEMPT))
                        CmdFlags[i] |= FTP_AUTHREQ;
                });
            }
    list.clear();
    if (Config.GetCachedRuleList(SrcIPAddr, "log", list))
        for (const Rule &r : list)
            for (const auto &word : r.GetValues())
                for_matching(word, [&](int i, int) { CmdFlags[i] |= FTP_LOG; });
    list.clear();
    if (Config.GetCachedRuleList(SrcIPAddr, "function", list))
        for (const Rule &r : list) {
            bool deny = (r.GetFlags() & RULE_DENY) != 0;
            for (const auto &word : r.GetValues())
                for_matching(word, [&](int i, int) {
                    if (deny)
                        CmdFlags[i] |= FTP_DENIED;
                    else
                        CmdFlags[i] &= ~FTP_DENIED;
                });
        }
    ExtendedPerm = lookup("permissions");
    if (lookup("authorize_user") && !rule.GetValues().empty()) {
        AuthorizeUser = true;
        std::string joined;
        for (const auto &word : rule.GetValues())
            joined += (joined.empty() ? "" : " ") + word;
        AuthorizeUserStr = "\"" + joined + "\"";
    }
    if (lookup("port-to-pasv"))
        PortToPasv = rule.IsOn();
    if (lookup("pasv-to-port"))
        PasvToPort = rule.IsOn();
}

/* FtpConn::CmdLoop - poll the session's sockets and serve the first ready
 * one in a fixed order, until a handler ends the session or nothing is
 * ready for one whole proxy timeout. */
void FtpConn::CmdLoop()
{
    const int timeout = ProxyCommon::GetProxyTimeout();
    enum { kBound, kClient, kServer, kPasv, kServerData, kClientData };
    for (;;) {
        // Whole server lines that a reply read left behind go first.
        if (ServerCtrl && PeerBuf.find('\n') != std::string::npos) {
            if (PeerReply() != 0)
                break;
            continue;
        }
        pollfd fds[6];
        int kinds[6];
        int n = 0;
        auto add = [&](TCPStream *s, int kind) {
            fds[n].fd = s->GetSocket();
            fds[n].events = POLLIN;
            fds[n].revents = 0;
            kinds[n++] = kind;
        };
        if (BoundSock)
            add(BoundSock.get(), kBound);
        // While the server owes the reply to the proxy's own PORT or PASV,
        // the client's next command waits: a server may answer PORT only
        // once its data connection is made, after a later command's reply,
        // which would then be taken for the PORT's and the PORT's (a 425
        // perhaps) handed to the client in its place.
        if (PendingPort == 0 && PendingPasv == 0)
            add(ClientCtrl.get(), kClient);
        if (ServerCtrl)
            add(ServerCtrl.get(), kServer);
        if (PasvSock && !ClientData)
            add(PasvSock.get(), kPasv);
        int active = ZOZUScanner ? ZOZUScanner->GetActive() : SCAN_OFF;
        if (ServerData && ClientData) {
            // A scanned download waits for the client's 150 before its
            // data is read.
            if (!(active == SCAN_RETRIEVE && !bSent150))
                add(ServerData.get(), kServerData);
            add(ClientData.get(), kClientData);
        } else if (ClientData && active == SCAN_STORE) {
            // A scanned upload is taken whole before the server hears of it.
            add(ClientData.get(), kClientData);
        }
        int ready = poll(fds, static_cast<nfds_t>(n), timeout > 0 ? timeout * 1000 : -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            if (TraceMode)
                SessionEvent(EVENT_CONN_TIMEOUT, GW_TRACE, AUD_MAINT, Reason_TimeOut, "CmdLoop");
            break;
        }
        if (ready < 0) {
            if (ErrorMode)
                SessionEvent(EVENT_CONN_TIMEOUT, GW_WARNING, AUD_MAINT, Reason_SelectFailed, "CmdLoop");
            break;
        }
        int rc = 0;
        int i = 0;
        while (i < n && !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            ++i;
        if (i == n) {
            if (ErrorMode)
                SessionEvent(EVENT_CONN_TIMEOUT, GW_WARNING, AUD_MAINT, Reason_BadValue, "CmdLoop",
                             {{EPROP_ATTRIBUTE, "selected FD"}});
            break;
        }
        switch (kinds[i]) {
        case kBound:
            rc = CallBack();
            break;
        case kClient:
            rc = UserCmd();
            break;
        case kServer:
            rc = PeerReply();
            break;
        case kPasv:
            rc = PasvCallBack();
            break;
        case kServerData:
            rc = CopyOut();
            break;
        case kClientData:
            rc = CopyIn();
            break;
        }
        if (rc != 0)
            break;
    }
    if (AuthUser.empty()) {
        std::string unauth = "unauth";
        AuthUser = unauth;
    }
    OffTime = time(nullptr);
    if (DetailMode)
        SessionEvent(EVENT_SVC_CONN_EXIT, GW_INFORMATIONAL, AUD_MAINT, Reason_Unknown, "CmdLoop");
}

/* FtpConn::GetLine - one control line, one byte per receive, with the
 * telnet commands handled: IP (with or without a following IAC) and DM,
 * and a doubled IAC, discard what came before; option offers are refused. */
int FtpConn::GetLine(TCPStream *s, std::string &line, unsigned int length)
{
    line.clear();
    auto next = [&](unsigned char &c) {
        unsigned int got = 0;
        int rc;
        do
            rc = s->RecvData(reinterpret_cast<char *>(&c), 1, &got, 0);
        while (rc == EINTR);
        return rc == 0 && got == 1;
    };
    auto answer = [&](unsigned char verb, unsigned char option) {
        const char reply[3] = {static_cast<char>(255), static_cast<char>(verb), static_cast<char>(option)};
        return SendAllData(s, reply, 3) == 0;
    };
    for (;;) {
        unsigned char c;
        if (!next(c))
            return -1;
        if (c == '\n')
            return static_cast<int>(line.size());
        if (c == '\r') {
            unsigned char dropped;
            if (!next(dropped))
                return -1;
            return static_cast<int>(line.size());
        }
        if (c == 255) {
            unsigned char verb, option;
            if (!next(verb))
                return -1;
            switch (verb) {
            case 244:
                if (!next(option))
                    return -1;
                if (option == 255 && !next(option))
                    return -1;
                if (option == 242)
                    line.clear();
                break;
            case 255:
                line.clear();
                break;
            case 251:
            case 252:
                if (!next(option) || !answer(254, option))
                    return -1;
                break;
            case 253:
            case 254:
                if (!next(option) || !answer(252, option))
                    return -1;
                break;
            default:
                if (line.size() + 1 >= length)
                    return -1;
                line += static_cast<char>(255);
                break;
            }
            continue;
        }
        if (line.size() + 1 >= length)
            return -1;
        line += static_cast<char>(c);
    }
}

/* FtpConn::GetServerLine - the next whole server line (its end removed),
 * from what the relay has buffered first. */
int FtpConn::GetServerLine(std::string &line)
{
    if (!ServerCtrl)
        return -1;
    for (;;) {
        auto end = PeerBuf.find('\n');
        if (end != std::string::npos) {
            line = PeerBuf.substr(0, end);
            PeerBuf.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return static_cast<int>(line.size());
        }
        if (PeerBuf.size() > kPeerLineLimit)
            return -1;
        char buf[4096];
        unsigned int got = 0;
        int rc = ServerCtrl->RecvData(buf, sizeof buf, &got, 0);
        if (rc == EINTR)
            continue;
        if (rc != 0 || got == 0)
            return -1;
        PeerBuf.append(buf, got);
    }
}

/* FtpConn::GetResp - lines up to the reply's final one; its code.
 * Replies still owed to the proxy's own PORT or PASV, and those of an
 * aborted upload, come first on the wire and are handled as the relay
 * would. */
int FtpConn::GetResp(std::string &last, bool save)
{
    for (;;) {
        std::string line;
        if (GetServerLine(line) <= 0)
            return -1;
        if (((PendingPort > 0 || PendingPasv > 0) && line[0] != '1') || AbortPending) {
            if (HandlePeerLine(line) != 0)
                return -1;
            continue;
        }
        if (is_final_reply(line)) {
            last = line;
            return atoi(line.substr(0, 3).c_str());
        }
        if (save)
            SaveResp(line);
    }
}

/* FtpConn::PutLine - one whole write of text (plus CR LF). */
int FtpConn::PutLine(TCPStream *stream, const std::string &text, bool crlf)
{
    if (!stream)
        throw ZOD_FWException("FTP control stream missing");
    if (text.empty())
        return 0;
    std::string out = crlf ? text + "\r\n" : text;
    return SendAllData(stream, out.data(), static_cast<unsigned int>(out.size())) == 0 ? 0 : 1;
}

/* FtpConn::PeerReply - take what the server sent and handle every whole
 * line of it; a partial line waits for the rest. */
int FtpConn::PeerReply()
{
    if (PeerBuf.find('\n') == std::string::npos) {
        char buf[4096];
        unsigned int got = 0;
        int rc = ServerCtrl->RecvDataNoTimeout(buf, sizeof buf, &got);
        if (rc == EINTR)
            return 0;
        if (rc != 0 || got == 0) {
            if (!QuitSent)
                PutLine(ClientCtrl.get(), pclos, false);
            ServerCtrl.reset();
            return 1;
        }
        PeerBuf.append(buf, got);
    }
    for (;;) {
        auto end = PeerBuf.find('\n');
        if (end == std::string::npos)
            break;
        std::string line = PeerBuf.substr(0, end);
        PeerBuf.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        int rc = HandlePeerLine(line);
        if (rc != 0)
            return rc;
    }
    if (PeerBuf.size() > kPeerLineLimit) {
        if (ErrorMode)
            SessionEvent(EVENT_CONN_ERROR, GW_WARNING, AUD_MAINT, Reason_BufferOverflow, "PeerReply");
        return 1;
    }
    return 0;
}

/* FtpConn::HandlePeerLine - one whole server line: replies owed to the
 * proxy's own PORT and PASV are taken here, everything else goes to the
 * client as it came. */
int FtpConn::HandlePeerLine(const std::string &line)
{
    // A 1xx line answers a transfer command, never a PORT or PASV: some
    // servers send it ahead of the reply to a PORT they are still
    // connecting for.
    bool preliminary = !line.empty() && line[0] == '1';
    // An aborted upload's replies, owed ones to PORT and PASV included,
    // end with the abort.
    if (HandleAbortLine(line))
        return 0;
    if (PendingPort > 0 && !preliminary) {
        // The client asked for PASV; this answers the PORT the proxy sent.
        if (is_final_reply(line)) {
            --PendingPort;
            if (line.compare(0, 3, "200") != 0 && DetailMode)
                SessionEvent(EVENT_CONN_ERROR, GW_INFORMATIONAL, AUD_MAINT, Reason_InitFailure, "PeerReply",
                             {{EPROP_STATUS_CODE, atoi(line.substr(0, 3).c_str())}});
        }
        return 0;
    }
    if (PendingPasv > 0 && has_code(line) && !preliminary) {
        if (!is_final_reply(line))
            return 0;
        --PendingPasv;
        bool forClientPort = PortToPasv && !ClientPasv;
        if (line.compare(0, 3, "227") == 0) {
            if (PasvReply(line) != 0)
                return 1;
            if (forClientPort && ServerData)
                return PutLine(ClientCtrl.get(), "200 PORT command successful.\r\n", false);
            return 0;
        }
        // The server refused the proxy's PASV: a client PORT gets the
        // refusal as its answer; a client PASV learns of it from its
        // transfer command.
        // A redirected client's PASV is answered by the server's reply
        // itself, so the refusal is its answer too.
        if (forClientPort || (ForceSourceAddress && ClientPasv))
            return PutLine(ClientCtrl.get(), line, true);
        return 0;
    }
    if (ZOZUScanner && (ZOZUScanner->GetActive() != SCAN_OFF || fWaitingForCompletion))
        return HandleScanLine(line);
    return PutLine(ClientCtrl.get(), line, true);
}

}  // namespace ftpzod
