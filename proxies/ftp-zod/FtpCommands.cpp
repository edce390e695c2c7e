/* FtpCommands - the command table of the FTP proxy, the dispatch of one
 * client line, the canned replies and the small handlers.
 *
 * Promises: every line is looked up in the table (or the session's own
 * custom commands) and checked, in this order, for a server connection,
 * a "function" refusal, the permitted operations, proxy authentication and
 * the authentication server's permission, before it is answered, relayed
 * or handled; a password never appears in an event.
 * Refuses: commands that are not in the table, with "500 command not
 * understood". */
#include <strings.h>

#include <cctype>
#include <cstring>

#include "FWExceptions.h"
#include "FtpConn.h"
#include "ProxyCommon.h"
#include "StreamData.h"
#include "UtilCommon.h"

using evrep::AUD_MAINT;
using evrep::DetailMode;
using evrep::ErrorMode;
using evrep::GW_INFORMATIONAL;
using evrep::GW_WARNING;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::AsciiLower;
using zod::AUTH_ERROR;
using zod::AUTH_OK;
using zod::AUTHCODE;
using zod::GetLine;
using zod::Operation;
using zod::OperationPermitted;
using zod::ProxyCommon;
using zod::RaiseMgmtEvent;
using zod::SendAllData;
using zod::ZOD_ConfigException;
using zod::ZOD_FWException;
using zod::ZOD_IOException;

namespace ftpzod {

// Each canned reply carries its own CR LF, so it is sent with PutLine's crlf argument false; bare
// texts such as "221 Goodbye" are sent with true.
const char *const noopok = "200 NOOP from proxy successful\r\n";
const char *const logok = "230 User authenticated to proxy\r\n";
const char *const badcmd = "500 command not understood\r\n";
const char *const beconn = "500 must be connected to remote server\r\n";
const char *const denied = "500 command not permitted through gateway\r\n";
const char *const authreq = "500 command requires user authentication\r\n";
const char *const narg = "500 no port specified\r\n";
const char *const nadr = "500 cannot decode port specified\r\n";
const char *const ndata = "550 cannot establish data connection\r\n";
const char *const nouser = "501 Missing or extra username\r\n";
const char *const nodest = "501 Use user@site to connect via proxy\r\n";
const char *const nserv = "501 Cannot connect to authentication server\r\n";
const char *const noad = "501 Use \"authorize\" command first\r\n";
const char *const nbad = "501 User name too large\r\n";
const char *const badauth = "501 Permission denied\r\n";
const char *const pclos = "530 Peer has closed connection\r\n";

// Both are static and shared by every session. FtpFlags holds one default flag set per table row,
// in row order. Each session copies it into CmdFlags at construction and changes only that copy.
std::map<std::string, FtpCmd> FtpConn::CmdMap;
std::vector<int> FtpConn::FtpFlags;

/* FtpConn::BuildCommandTable - the 43 rows, in table order. */
void FtpConn::BuildCommandTable()
{
    // A second call returns at once. Without this guard, FtpFlags would grow past one entry per
    // row while CmdMap's indexes restarted at 0.
    if (!CmdMap.empty())
        return;
    // A row's flags are a bit set tested against the FTP_ constants. A null handler means the line
    // is relayed to the server unchanged. The op is checked against the session's PermittedOps in
    // UserCmd.
    static const struct {
        const char *name;
        int flags;
        FtpHandler handler;
        Operation op;
    } rows[] = {
        {"port", 0x01, &FtpConn::CmdPort, Operation::Ftp},
        {"user", 0x22, &FtpConn::CmdUser, Operation::Ftp},
        {"retr", 0x41, &FtpConn::CmdRetrieve, Operation::Ftp},
        {"stor", 0x41, &FtpConn::CmdStore, Operation::Put},
        {"pass", 0x22, &FtpConn::CmdResponse, Operation::Ftp},
        {"cwd", 0x01, nullptr, Operation::Ftp},
        {"pwd", 0x01, nullptr, Operation::Ftp},
        {"xpwd", 0x01, nullptr, Operation::Ftp},
        {"list", 0x01, nullptr, Operation::Ftp},
        {"nlst", 0x01, nullptr, Operation::Ftp},
        {"site", 0x01, nullptr, Operation::Ftp},
        {"cdup", 0x01, nullptr, Operation::Ftp},
        {"smnt", 0x01, nullptr, Operation::Ftp},
        {"help", 0x22, &FtpConn::CmdHelp, Operation::Ftp},
        {"noop", 0x02, &FtpConn::CmdNoop, Operation::Ftp},
        {"stou", 0x01, &FtpConn::CmdStore, Operation::Put},
        {"appe", 0x41, &FtpConn::CmdStore, Operation::Put},
        {"allo", 0x01, nullptr, Operation::Ftp},
        {"rest", 0x01, nullptr, Operation::Ftp},
        {"rmd", 0x41, nullptr, Operation::Delete},
        {"mkd", 0x41, nullptr, Operation::Put},
        {"syst", 0x01, nullptr, Operation::Ftp},
        {"acct", 0x22, &FtpConn::CmdResponse, Operation::Ftp},
        {"quit", 0x20, &FtpConn::CmdQuit, Operation::Ftp},
        {"authorize", 0x20, &FtpConn::CmdAuthorize, Operation::Ftp},
        {"auth", 0x20, &FtpConn::CmdAuthorize, Operation::Ftp},
        {"response", 0x20, &FtpConn::CmdResponse, Operation::Ftp},
        {"resp", 0x20, &FtpConn::CmdResponse, Operation::Ftp},
        {"rein", 0x01, nullptr, Operation::Ftp},
        {"pasv", 0x01, &FtpConn::CmdPasv, Operation::Ftp},
        {"type", 0x01, &FtpConn::CmdType, Operation::Ftp},
        {"stru", 0x01, nullptr, Operation::Ftp},
        {"mode", 0x01, nullptr, Operation::Ftp},
        {"rnfr", 0x01, nullptr, Operation::Put},
        {"rnto", 0x01, nullptr, Operation::Put},
        {"abor", 0x01, &FtpConn::CmdAbort, Operation::Ftp},
        {"stat", 0x01, &FtpConn::CmdAbort, Operation::Ftp},
        {"dele", 0x41, nullptr, Operation::Delete},
        {"size", 0x01, nullptr, Operation::Ftp},
        {"xcwd", 0x01, nullptr, Operation::Ftp},
        {"xcup", 0x01, nullptr, Operation::Ftp},
        {"xrmd", 0x41, nullptr, Operation::Delete},
        {"xmkd", 0x41, nullptr, Operation::Put},
    };
    // index and FtpFlags advance together, so a row's FlagIndex is its slot in FtpFlags. For
    // example, "retr" is the third row, gets index 2, and FtpFlags[2] is 0x41.
    int index = 0;
    for (const auto &r : rows) {
        CmdMap[r.name] = FtpCmd{index++, r.handler, r.op};
        FtpFlags.push_back(r.flags);
    }
}

/* FtpTokenize - words split on blank, tab, CR and LF. */
std::vector<std::string> FtpTokenize(const std::string &line)
{
    // Runs of separators collapse, and only the first word is lower-cased, so arguments such as
    // file names keep their case. For example, "RETR  a.TXT\r\n" gives {"retr", "a.TXT"}. A blank
    // line gives an empty vector, which UserCmd answers with badcmd.
    std::vector<std::string> out;
    std::string word;
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!word.empty())
                out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        out.push_back(word);
    if (!out.empty())
        out[0] = AsciiLower(out[0]);
    return out;
}

/* MaskSecret - keep the command word, hide what follows it. */
std::string MaskSecret(const std::string &line)
{
    // Leading blanks are kept and the command word keeps its case. For example, "  PASS x" gives
    // start 2, end 6 and word "pass", and returns "  PASS ########". A bare "PASS" returns "PASS
    // ########". Any other command comes back unchanged, which lets UserCmd detect a secret by
    // comparing strings.
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos)
        return line;
    size_t end = line.find_first_of(" \t", start);
    std::string word =
        AsciiLower(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (word != "pass" && word != "acct" && word != "response" && word != "resp")
        return line;
    return line.substr(0, end == std::string::npos ? line.size() : end) + " ########";
}

/* FtpConn::IsSessionCommand - the row of a lower-case name in the table or
 * the session's custom commands. */
bool FtpConn::IsSessionCommand(const std::string &name, int &index, FtpHandler &handler, Operation &op)
{
    // The built-in table is searched first. Custom commands come back with a null handler and the
    // Ftp operation, so UserCmd relays them. Their index points at the slot appended to this
    // session's CmdFlags.
    auto it = CmdMap.find(name);
    if (it != CmdMap.end()) {
        index = it->second.FlagIndex;
        handler = it->second.cmd;
        op = it->second.op;
        return true;
    }
    auto custom = CustomCmds.find(name);
    if (custom == CustomCmds.end())
        return false;
    index = custom->second;
    handler = nullptr;
    op = Operation::Ftp;
    return true;
}

/* FtpConn::CheckExtendedPermission - ask the authentication server whether
 * the authenticated user may run this command at this server. */
bool FtpConn::CheckExtendedPermission(const std::vector<std::string> &tokens, const std::string &line)
{
    // code starts as AUTH_ERROR, so a check that never sets it counts as a refusal. Every failure
    // path gives the client the same 500 reply and returns false. The I/O, firewall and unknown
    // paths also close the authentication service connection.
    AUTHCODE code = AUTH_ERROR;
    std::string text;
    try {
        OpenAuthSvc();
        AuthSvc->ChkPermissions(AuthUser, ProxyCommon::GetProxyName(), DestHost, tokens, &code, text);
    } catch (ZOD_ConfigException &e) {
        if (ErrorMode)
            SessionEvent(EVENT_CONFIG_ERROR, GW_WARNING, AUD_MAINT, Reason_Exception, "UserCmd");
        e.LogException();
        PutLine(ClientCtrl.get(), "500 Permission denied for operation", true);
        return false;
    } catch (ZOD_IOException &e) {
        if (DetailMode)
            SessionEvent(EVENT_DENIED_ERROR, GW_INFORMATIONAL, AUD_MAINT, Reason_OpenError, "UserCmd");
        e.LogException();
        CloseAuthSvc();
        PutLine(ClientCtrl.get(), "500 Permission denied for operation", true);
        return false;
    } catch (ZOD_FWException &e) {
        if (DetailMode)
            SessionEvent(EVENT_DENIED_ERROR, GW_WARNING, AUD_MAINT, Reason_OpenError, "UserCmd");
        e.LogException();
        CloseAuthSvc();
        PutLine(ClientCtrl.get(), "500 Permission denied for operation", true);
        return false;
    } catch (...) {
        if (ErrorMode)
            SessionEvent(EVENT_UNHDLD_EXCEPT, GW_WARNING, AUD_MAINT, Reason_UnknownException, "UserCmd");
        CloseAuthSvc();
        PutLine(ClientCtrl.get(), "500 Permission denied for operation", true);
        return false;
    }
    // The refusal event uses the masked line, so a PASS, ACCT or RESPONSE argument is never
    // logged.
    if (code == AUTH_OK)
        return true;
    PutLine(ClientCtrl.get(), "500 Permission denied for operation", true);
    if (DetailMode)
        SessionEvent(EVENT_DENIED_OP_USER, GW_INFORMATIONAL, AUD_MAINT, Reason_Unauthorised, "UserCmd",
                     {{EPROP_IDENTITY, "operation" + MaskSecret(line)}});
    return false;
}

/* FtpConn::UserCmd - read, look up, check and serve one client line. */
int FtpConn::UserCmd()
{
    // A line that reaches the 4095-byte limit, or a failed read, makes GetLine return a negative
    // value. Returning 1 then makes CmdLoop end the session.
    std::string line;
    if (GetLine(ClientCtrl.get(), line, 4095) < 0)
        return 1;
    std::vector<std::string> tokens = FtpTokenize(line);
    int index = 0;
    FtpHandler handler = nullptr;
    Operation op = Operation::Ftp;
    if (tokens.empty() || !IsSessionCommand(tokens[0], index, handler, op))
        return PutLine(ClientCtrl.get(), badcmd, false);
    // CmdFlags is this session's copy, already changed by the authenticate, log and function
    // settings. Custom commands have slots appended after the 43 table rows.
    int flags = CmdFlags[index];
    if ((flags & FTP_LOG) && DetailMode) {
        std::string masked = MaskSecret(line);
        // A secret line is logged with Reason_Null and its masked text from the first non-blank
        // character on. Other lines are logged whole with Reason_Unknown.
        bool secret = masked != line;
        RaiseMgmtEvent(
            EVENT_SVC_INFO, GW_INFORMATIONAL, AUD_MAINT, secret ? Reason_Null : Reason_Unknown, "UserCmd",
            {{EPROP_IDENTITY,
              secret ? "operation " + masked.substr(masked.find_first_not_of(" \t")) : "operation=" + line},
             {EPROP_HOST, SrcHost},
             {EPROP_SERVER, DestHost}});
    }
    // The checks run in a fixed order: server connection first, then the "function" refusal, then
    // the need for authentication, then the permitted operations. needAuth is false whenever
    // refused is true, so the denied reply wins. For example, a refused STOR from an
    // unauthenticated user is answered with denied, not authreq.
    if (!ServerCtrl && (flags & FTP_NEEDCONN))
        return PutLine(ClientCtrl.get(), beconn, false);
    bool refused = (flags & FTP_DENIED) != 0;
    bool needAuth = !refused && (flags & FTP_AUTHREQ) && !Authenticated;
    if (!refused && !needAuth && !OperationPermitted(PermittedOps, op))
        refused = true;
    if (refused || needAuth) {
        if (DetailMode)
            SessionEvent(EVENT_DENIED_OP, GW_INFORMATIONAL, AUD_MAINT, Reason_Unauthorised, "UserCmd",
                         {{EPROP_IDENTITY, "operation=" + MaskSecret(line)}});
        return PutLine(ClientCtrl.get(), refused ? denied : authreq, false);
    }
    // CheckExtendedPermission has already answered the client, so returning 0 keeps the session
    // running after a refusal.
    if (ExtendedPerm && (flags & FTP_EXTPERM) && Authenticated && !CheckExtendedPermission(tokens, line))
        return 0;
    // SIZE is answered as unknown when a scanner exists and its IsEnabled returns 0.
    if (tokens[0] == "size" && ZOZUScanner && ZOZUScanner->IsEnabled() == 0)
        return PutLine(ClientCtrl.get(), badcmd, false);
    // A line is relayed as it was read, with CR LF added back. This happens when the row has no
    // handler, or when the server is connected and the row has FTP_RELAY.
    if (!handler || (ServerCtrl && (flags & FTP_RELAY))) {
        // A custom command before login has no server to go to.
        if (!ServerCtrl)
            return PutLine(ClientCtrl.get(), beconn, false);
        return PutLine(ServerCtrl.get(), line, true);
    }
    // CmdCnt counts only lines served by a handler, not relayed ones.
    ++CmdCnt;
    return (this->*handler)(tokens, line);
}

/* FtpConn::CmdHelp - the help file, or a short answer. */
int FtpConn::CmdHelp(std::vector<std::string> &, const std::string &)
{
    bool sent = false;
    // The fallback reply is used when no cached help message exists or nothing was sent.
    if (SendCachedMessage("help-msg", 214, sent) && sent)
        return 0;
    return PutLine(ClientCtrl.get(), "214 no help available\r\n", false);
}

/* FtpConn::CmdNoop - the proxy's own NOOP. */
int FtpConn::CmdNoop(std::vector<std::string> &, const std::string &)
{
    return PutLine(ClientCtrl.get(), noopok, false);
}

/* FtpConn::CmdQuit - QUIT to the server and its answer back; the session
 * ends when a side closes. */
int FtpConn::CmdQuit(std::vector<std::string> &t, const std::string &)
{
    // The scanner is shut down before QUIT is relayed, on both the connected and unconnected
    // paths.
    if (ZOZUScanner && ZOZUScanner->IsEnabled() == 0)
        ZOZUScanner->Shutdown();
    if (!ServerCtrl)
        return PutLine(ClientCtrl.get(), "221 Goodbye", true);
    // QuitSent is set before QUIT goes out, so PeerReply does not report the server's close to the
    // client as pclos.
    QuitSent = true;
    if (PutLine(ServerCtrl.get(), "QUIT", true) != 0)
        return 1;
    if (!t.empty() && t[0] == "quiet")
        return 0;
    std::string last;
    // With save set, GetResp keeps the reply's continuation lines. SendSaved sends them to the
    // client first, then the final line follows.
    int code = GetResp(last, true);
    if (code < 0)
        return 1;
    if (SendSaved(ClientCtrl.get(), code) != 0)
        return 1;
    return PutLine(ClientCtrl.get(), last, true);
}

/* FtpConn::CmdAbort - ABOR and STAT: interrupt the server's transfer when
 * one is open, then relay the line. */
int FtpConn::CmdAbort(std::vector<std::string> &, const std::string &line)
{
    // The interrupt bytes go out only while a data connection is open, after the scan is
    // abandoned. The client's line is relayed in either case.
    if (ClientData || ServerData) {
        AbandonScan();
        static const char interrupt[4] = {static_cast<char>(255), static_cast<char>(244),
                                          static_cast<char>(255), static_cast<char>(242)};
        if (SendAllData(ServerCtrl.get(), interrupt, sizeof interrupt) != 0)
            return 1;
    }
    return PutLine(ServerCtrl.get(), line, true);
}

/* FtpConn::CmdType - A, E or I only; the server's acceptance sets the
 * session's transfer type. */
int FtpConn::CmdType(std::vector<std::string> &t, const std::string &line)
{
    // Only a one-character type of A, E or I, in either case, is accepted. For example, "TYPE i"
    // passes as 'I', while "TYPE L 8" is refused here without reaching the server. "TYPE A N"
    // passes, and the whole line is relayed.
    if (t.size() < 2 || t[1].size() != 1 || !strchr("AEI", toupper(static_cast<unsigned char>(t[1][0]))))
        return PutLine(ClientCtrl.get(), "504 Unknown type code\r\n", false);
    if (PutLine(ServerCtrl.get(), line, true) != 0)
        return 1;
    std::string last;
    int code = GetResp(last, true);
    if (code < 0)
        return 1;
    // TransferType changes only on a 200 reply and is stored in upper case. Any other reply leaves
    // the previous type in force.
    if (code == 200)
        TransferType = std::string(1, static_cast<char>(toupper(static_cast<unsigned char>(t[1][0]))));
    if (SendSaved(ClientCtrl.get(), code) != 0)
        return 1;
    return PutLine(ClientCtrl.get(), last, true);
}

}  // namespace ftpzod
