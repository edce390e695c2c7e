/* FtpConn - one FTP proxy session: a client control connection, at most
 * one server control connection and at most one data transfer at a time,
 * all served synchronously on the worker thread that runs Start().
 *
 * The client names its server in the login (user@site, site!user), or the
 * server is fixed by "handoff-host" or by the transparent redirection; the
 * proxy may first authenticate the client itself through the
 * authentication server.  Every client line is looked up in one command
 * table whose flag words the client's settings adjust; the data connections
 * of PORT and PASV are always split in two halves, one to the client and
 * one to the server, and copied in the session's poll loop.
 *
 * Promises: a data connection is only ever made to, or accepted from, the
 * client's own control address (client half) or the server's (server
 * half); server replies are handled whole line by whole line, however the
 * server's segments cut them; the arguments of PASS, ACCT, RESPONSE and
 * RESP never reach an event or a log.
 * A transparently redirected client sees the server's own data addresses:
 * its data connections are intercepted through the transparency device's
 * foreign bindings, and the other half leaves with the foreign address the
 * peer expects (the client's towards the server, the server's towards the
 * client).
 *
 * Ownership: the session owns every stream it opens, the client stream
 * the service loop handed it, its authentication client and its scan
 * agent.  Not copyable. */
#ifndef FTPZOD_FTPCONN_H
#define FTPZOD_FTPCONN_H

#include <netinet/in.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AuthConn.h"
#include "Connection.h"
#include "CoreEvents.h"
#include "LibConfig.h"
#include "Operations.h"
#include "TCPStream.h"
#include "ZOZUConn.h"

namespace ftpzod {

/* Flag bits of a command's flag word. */
constexpr int FTP_NEEDCONN = 0x01;  // without a server: beconn
constexpr int FTP_RELAY = 0x02;     // relayed when connected, handler or not
constexpr int FTP_DENIED = 0x04;    // refused ("function")
constexpr int FTP_LOG = 0x08;       // logged ("log", "log-custom-commands")
constexpr int FTP_AUTHREQ = 0x10;   // needs proxy authentication
constexpr int FTP_EXEMPT = 0x20;    // never gets FTP_AUTHREQ
constexpr int FTP_EXTPERM = 0x40;   // asked of the authentication server

class FtpConn;
using FtpHandler = int (FtpConn::*)(std::vector<std::string> &tokens, const std::string &line);

/* FtpCmd - a row of the command table: its index into the flag vectors,
 * its handler (null: relayed) and the operation it needs permitted. */
struct FtpCmd {
    int FlagIndex = 0;
    FtpHandler cmd = nullptr;
    zod::Operation op = zod::Operation::Ftp;
};

/* Scan states: the agent's active and message values. */
enum ScanStateEnum {
    SCAN_OFF = 0,
    SCAN_RETRIEVE = 1,
    SCAN_STORE = 2,
    SHORT_CKT = 3,
    SCAN_FAILUNSAFE = 4,
    SCAN_PASSTHRU = 5,
    TX_CLEAN = 6,
    TX_FAILED = 7,
    TX_REPAIRED = 8,
    TX_NOT_CHECKED = 9,
    TX_REJECTED = 10,
    TX_BLOCKED = 11,
    TX_NONE = 12
};

/* ScanKeepAliveSeconds - seconds between SYST keep-alives to the server
 * during a scanned download ("scan-keepalive-interval", default 300). */
extern int ScanKeepAliveSeconds;

/* FtpScannerCallback - the callback registered with the agent; context
 * is the session. */
int FtpScannerCallback(void *context, zod::ZOZU_CALLBACK_TAG_T tag, int value);

/* Replies of the scanning (sent with CR LF appended). */
extern const char *const SCAN_ENA_MSG,
    *const SCAN_UNAVAIL_MSG,
        *const SCAN_PASS_THRU,
            *const OKAY_MSG, *const OKAY_MOD_MSG,
                                 *const NOT_CHKD_MSG,
                                     *const TX_FAIL_MSG,
                                         *const DIRTY_MSG, *const FAIL_UNSAFE_MSG,
                                                               *const FAIL_MSG, *const GREET_FAIL_MSG,
                                                                                    *const GREET_UNAVAIL_MSG,
                                                                                        *const TX_BLOCK_MSG;

/* Canned replies; each ends in CR LF. */
extern const char *const noopok,
    *const logok, *const badcmd,
                      *const beconn,
                          *const denied,
                              *const authreq,
                                  *const narg, *const nadr, *const ndata,
                                                                *const nouser,
                                                                    *const nodest,
                                                                        *const nserv,
                                                                            *const noad, *const nbad,
                                                                                             *const badauth,
                                                                                                 *const pclos;

/* FtpTokenize - the words of a command line, split on blanks, tabs, CR and
 * LF only (file names keep their quotes and backslashes); the first word
 * lower-cased. */
std::vector<std::string> FtpTokenize(const std::string &line);
/* PortToAddr - h1,h2,h3,h4,p1,p2 into addr; 0, or 1 for anything but six
 * whole numbers of 0 to 255. */
int PortToAddr(const std::string &text, sockaddr_in *addr);
/* PasvToAddr - the address of a 227 reply line; 0, or 1 when it has none. */
int PasvToAddr(const std::string &line, sockaddr_in *addr);
/* MaskSecret - the line as events may show it: the argument of PASS, ACCT,
 * RESPONSE and RESP replaced by "########". */
std::string MaskSecret(const std::string &line);

class FtpConn : public zod::Connection {
public:
    /* Last-command codes. */
    enum E_LAST_COMMAND_T {
        LAST_CMD_RETR = 0,
        LAST_CMD_STOR = 1,
        LAST_CMD_KEEPALIVE_FAILED = 2,
        LAST_CMD_NONE = 3
    };

    FtpConn();
    ~FtpConn() override;
    FtpConn(const FtpConn &) = delete;
    FtpConn &operator=(const FtpConn &) = delete;

    /* Start - the whole session; non-zero always (1 normal end, -1 refused). */
    int Start() override;

    /* BuildCommandTable - the class tables; once, before any session. */
    static void BuildCommandTable();
    static std::map<std::string, FtpCmd> CmdMap;
    static std::vector<int> FtpFlags;

    /* Handlers: the line's words and the raw line without its end. */
    int CmdPort(std::vector<std::string> &t, const std::string &line);
    int CmdPasv(std::vector<std::string> &t, const std::string &line);
    int CmdUser(std::vector<std::string> &t, const std::string &line);
    int CmdResponse(std::vector<std::string> &t, const std::string &line);
    int CmdAuthorize(std::vector<std::string> &t, const std::string &line);
    int CmdRetrieve(std::vector<std::string> &t, const std::string &line);
    int CmdStore(std::vector<std::string> &t, const std::string &line);
    int CmdHelp(std::vector<std::string> &t, const std::string &line);
    int CmdNoop(std::vector<std::string> &t, const std::string &line);
    int CmdQuit(std::vector<std::string> &t, const std::string &line);
    int CmdAbort(std::vector<std::string> &t, const std::string &line);
    int CmdType(std::vector<std::string> &t, const std::string &line);

    /* ScannerCallback - the agent's timer tick: keep the server alive. */
    int ScannerCallback(zod::ZOZU_CALLBACK_TAG_T tag, int value);

private:
    friend class FtpConnTestPeer;

    /* Scanning (FtpScan.cpp) */
    /* InitZozu - the session's agent from its settings; -1 ends the session. */
    int InitZozu();
    void ScanEvent(evrep::Reason reason, const char *where, std::initializer_list<zod::EventProp> extra);
    bool Scanning(bool upload) const;
    bool SetUpTransferScan(const std::vector<std::string> &t, bool upload);
    void AbandonScan();
    int FeedBlock(const char *data, unsigned int len);
    void KickServer();
    int DoTransferFromScanner(zod::TCPStream *destination);
    int ScanVerdict(bool &deliver);
    int ScanAndTransfer(zod::TCPStream *destination);
    void BlockedEvent();
    std::string CompletionText(int message);
    void SendCompletionMsg(int message);
    int HandleScanLine(const std::string &line);
    void FinishDownload();
    void FinishUpload();
    bool AcceptServerData();
    void AbortUpload();
    bool HandleAbortLine(const std::string &line);

    /* Session (FtpConn.cpp) */
    /* GetConfigSettings - the client's settings; ZOD_ConfigException. */
    void GetConfigSettings();
    /* CmdLoop - the poll loop; returns when the session ends. */
    void CmdLoop();
    /* GetLine - one client control line (telnet handling); length or -1. */
    int GetLine(zod::TCPStream *stream, std::string &line, unsigned int length);
    /* GetServerLine - one whole server line without its end; -1 at EOF. */
    int GetServerLine(std::string &line);
    /* GetResp - one server reply; its code, or -1; other lines saved. */
    int GetResp(std::string &last, bool save);
    /* PutLine - text (plus CR LF); 0, or 1 on failure. */
    int PutLine(zod::TCPStream *stream, const std::string &text, bool crlf);
    /* PeerReply - relay of the server's control lines; 0 to go on. */
    int PeerReply();
    /* HandlePeerLine - one whole server line: 0, or non-zero to end. */
    int HandlePeerLine(const std::string &line);
    /* SessionEvent - a management event with the session properties. */
    void SessionEvent(evrep::ReportableEvent id, uint32_t severity, uint32_t audience, evrep::Reason reason,
                      const char *where, std::initializer_list<zod::EventProp> extra = {});
    /* DeniedEvent - the scan-context refusal event (1503, 1504). */
    void DeniedEvent(evrep::ReportableEvent id, const char *where, const char *ruleType,
                     const std::string &server);

    /* Commands (FtpCommands.cpp) */
    int UserCmd();
    bool IsSessionCommand(const std::string &name, int &index, FtpHandler &handler, zod::Operation &op);
    /* CheckExtendedPermission - the authentication server's word on a
     * command; true when permitted (a reply was sent otherwise). */
    bool CheckExtendedPermission(const std::vector<std::string> &tokens, const std::string &line);

    /* Data connections (FtpData.cpp) */
    int PasvReply(const std::string &line);
    int SendPortCmd(const sockaddr_in &addr);
    int SendPassiveResponse(const sockaddr_in &addr);
    /* ListenForDataConnection - a new listener on local's address. */
    int ListenForDataConnection(std::unique_ptr<zod::TCPStream> &listener, const sockaddr_in &local);
    /* ListenTransparent - a listener that takes over connections from
     * peer's host to appearAs, through the device on interface direction. */
    int ListenTransparent(std::unique_ptr<zod::TCPStream> &listener, const sockaddr_in &appearAs,
                          const sockaddr_in &peer, int direction);
    int ConnectClientData(sockaddr_in &addr);
    int CallBack();
    int PasvCallBack();
    int CopyOut();
    int CopyIn();
    void CloseDataConnection();
    /* Addresses of the control connections (false when unknown). */
    bool PeerAddr(zod::TCPStream *s, sockaddr_in &a);
    bool LocalAddr(zod::TCPStream *s, sockaddr_in &a);

    /* Login (FtpLogin.cpp) */
    void StartDirectConnect();
    int CmdUserSub(std::string host, int port, const std::string &user);
    void BadDest(const std::string &host);
    /* OpenAuthSvc - the authentication client, created when first needed. */
    void OpenAuthSvc();
    void CloseAuthSvc();
    bool SendCachedMessage(const char *key, int code, bool &sent);
    int SendFile(zod::TCPStream *stream, const std::string &file, int code);
    void SaveResp(const std::string &line) { SavedLines.push_back(line); }
    void ClearSaved() { SavedLines.clear(); }
    int SendSaved(zod::TCPStream *stream, int code);

    std::unique_ptr<char[]> szTmpBuf;
    std::unique_ptr<zod::TCPStream> ClientCtrl;
    std::unique_ptr<zod::TCPStream> ServerCtrl;
    std::unique_ptr<zod::TCPStream> ClientData;
    std::unique_ptr<zod::TCPStream> ServerData;
    std::unique_ptr<zod::TCPStream> PasvSock;
    std::unique_ptr<zod::TCPStream> BoundSock;
    std::unique_ptr<zod::AuthConn> AuthSvc;
    sockaddr_in PortAddr{};
    std::vector<int> CmdFlags;
    std::map<std::string, int> CustomCmds;  // this session's own commands
    std::vector<std::string> SavedLines;
    std::string HandoffHost;
    std::string HandoffPort;
    std::string RemoteUser;
    std::string TransferType = "A";
    int DataPort = 0;
    int CmdCnt = 0;
    bool AuthAllFlag = false;
    bool Authenticated = false;
    bool AuthBySSO = false;
    bool ExtendedPerm = false;
    bool Transparent = false;
    bool AttemptTransparent = false;
    bool BlockInput = false;
    bool BlockOutput = false;
    bool DontRespond = false;
    bool HighBitSet = false;
    bool Block8BitASCII = true;
    bool ForceSourceAddress = false;
    bool AuthorizeUser = false;
    std::string AuthorizeUserStr;
    bool PortToPasv = false;
    bool PasvToPort = true;
    bool ClientPasv = false;
    unsigned long PermittedOps = zod::DefaultOperations;
    std::unique_ptr<zod::ZOZUConn> ZOZUScanner;
    int zozuChkStor = -1;
    int zozuChkRetr = -1;
    int rcvdCompletion = -1;
    std::unique_ptr<zod::LibConfig> zozuLibConfig;
    char fileName[4096] = {};
    bool bSent150 = false;
    bool fWaitingForCompletion = false;
    E_LAST_COMMAND_T eLastCommand = LAST_CMD_NONE;
    time_t scannerCallbackTime = 0;
    time_t scannerCallbackInterval = 300;

    std::string PeerBuf;        // server bytes not yet a whole line
    std::string AddressedDest;  // where a redirected client was going
    uint16_t AddressedPort = 0;
    bool QuitSent = false;
    int PendingPasv = 0;           // PASV replies owed to the proxy itself
    int PendingPort = 0;           // PORT replies owed to the proxy itself
    std::string HeldStore;         // a scanned upload's command, held back
    bool ServerAborted = false;    // the server's completion was a 426
    std::string ServerCompletion;  // that 426 line
    bool CompletionSent = false;
    bool GreetUnavailable = false;  // scanning unavailable, fail-unsafe
    int AbortPending = 0;           // an aborted upload's replies are dropped
    bool AbortSawNoop = false, AbortSawReply = false, AbortSawFailure = false, AbortSawEnd = false;
    int KeepAlivesSent = 0;
};

}  // namespace ftpzod

#endif
