/* FtpScan - scanning of FTP transfers: the session's agent, the set-up of
 * a scanned RETR, STOR, STOU or APPE, the feed of the data blocks, the
 * result delivered to the receiving side, the completion reply that takes
 * the place of the server's, and the SYST keep-alive during long scans.
 *
 * Promises: a scanned upload goes to the server only once it has been
 * received whole and scanned clean (the STOR command itself is held back
 * until then), so a refused upload leaves the server's file as it was; a
 * refused download delivers no byte; a server's 426 stays a 426; a 226
 * that waits in front of the keep-alive's reply is taken as the
 * completion, not swallowed; 8-bit data in an ASCII upload ends the
 * transfer with 451 instead of a silently truncated file.
 * Refuses: to let content pass unscanned when the agent cannot be set up,
 * unless "content-failunsafe" says so. */
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "FWExceptions.h"
#include "FtpConn.h"
#include "ProxyCommon.h"
#include "ScanAgentChoice.h"
#include "StreamData.h"
#include "ZozuCfg.h"

using evrep::AUD_MAINT;
using evrep::DebugMode;
using evrep::DetectionMode;
using evrep::ErrorMode;
using evrep::GW_DEBUG;
using evrep::GW_WARNING;
using evrep::Reason;
using enum evrep::GW_ACTION_TAKEN;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::AgentChoice;
using zod::AgentChoiceRules;
using zod::AgentTrouble;
using zod::AttachScanCallback;
using zod::ChooseScanAgent;
using zod::DetectionScan;
using zod::E_CFGVAL_PDKCFG;
using zod::E_CFGVAL_SRCIPADDRSTR;
using zod::E_FAILUNSAFE_ON_OK_TO_CONTINUE;
using zod::E_ZOZU_CB_DATAREQ;
using zod::E_ZOZU_FTP;
using zod::EventProp;
using zod::LibConfig;
using zod::NOCRLF;
using zod::ProxyCommon;
using zod::RaiseDetectionEvent;
using zod::ScanVerdict;
using zod::ScanVerdictOf;
using zod::SendAllData;
using zod::STOP_SENDING;
using zod::TCPStream;
using zod::UNSPECIFIED;
using zod::ZOZU_AGENT_T;
using zod::ZOZU_CALLBACK_TAG_T;
using zod::ZozuCfg_content_ftpchk;
using zod::ZOZUConn;

namespace ftpzod {

int ScanKeepAliveSeconds = 300;

const char *const SCAN_ENA_MSG = "150 Content Scanning Enabled - please wait.";
const char *const SCAN_UNAVAIL_MSG = "150 Content Scanning Unavailable - transfer will NOT be scanned.";
const char *const SCAN_PASS_THRU = "150 Content Scanning Bypassed - transfer will NOT be scanned.";
const char *const OKAY_MSG = "226 Content scanner detected no virus; transfer complete.";
const char *const OKAY_MOD_MSG = "226 Content scanner reports file repaired; transfer complete.";
const char *const NOT_CHKD_MSG = "226 Not scanned by content scanner; transfer complete.";
const char *const TX_FAIL_MSG = "426 Can't transfer to/from scanner; transfer aborted.";
const char *const DIRTY_MSG = "550 Refused content: This file appears to contain the virus ";
const char *const FAIL_UNSAFE_MSG = "226 Transfer complete - NOT scanned!";
const char *const FAIL_MSG = "500 Content scanning unavailable. Please contact your system administrator.";
const char *const GREET_FAIL_MSG =
    "421 Content scanning unavailable. Please contact the system administrator.";
const char *const GREET_UNAVAIL_MSG =
    "230 NOTICE: Content scanning unavailable. Transfers will NOT be scanned.";
const char *const TX_BLOCK_MSG = "451 8 bit data blocked in ASCII/EBCDIC mode, please use binary mode";

namespace {

bool final_line(const std::string &line)
{
    return line.size() > 3 && isdigit(static_cast<unsigned char>(line[0])) &&
           isdigit(static_cast<unsigned char>(line[1])) && isdigit(static_cast<unsigned char>(line[2])) &&
           line[3] == ' ';
}

}  // namespace

/* FtpScannerCallback - the agent's callback; context is the FtpConn. */
int FtpScannerCallback(void *context, ZOZU_CALLBACK_TAG_T tag, int value)
{
    return context ? static_cast<FtpConn *>(context)->ScannerCallback(tag, value) : 1;
}

/* FtpConn::ScanEvent - event 18500 with the session properties. */
void FtpConn::ScanEvent(Reason reason, const char *where, std::initializer_list<EventProp> extra)
{
    if (ErrorMode)
        SessionEvent(EVENT_CI_ERROR, GW_WARNING, AUD_MAINT, reason, where, extra);
}

/* FtpConn::InitZozu - the session's agent from its settings. */
int FtpConn::InitZozu()
{
    try {
        zozuLibConfig = std::make_unique<LibConfig>();
        zozuLibConfig->SetValue(E_CFGVAL_PDKCFG, &Config);
        zozuLibConfig->SetValue(E_CFGVAL_SRCIPADDRSTR, const_cast<char *>(SrcIPAddr.c_str()));
    } catch (...) {
        ScanEvent(Reason_InitFailure, "InitZozu", {{EPROP_ATTRIBUTE, "LibConfig"}});
        PutLine(ClientCtrl.get(), GREET_FAIL_MSG, true);
        return -1;
    }
    try {
        LibConfig *cfg = zozuLibConfig.get();
        AgentChoiceRules rules;
        rules.withoutAgentRule = AgentChoiceRules::WithoutAgentRule::NoOp;
        // A refusal ends the session; the client hears GREET_FAIL_MSG.
        auto trouble = [this](AgentTrouble what, bool refused, ZOZU_AGENT_T) {
            if (what == AgentTrouble::NameUnreadable) {
                ScanEvent(Reason_OutOfMemory, "InitZozu", {{EPROP_ATTRIBUTE, "scanning-agent"}});
                if (refused)
                    ScanEvent(Reason_InitFailure, "InitZozu", {{EPROP_STATE, "FailUnsafe"}});
            } else if (refused) {
                ScanEvent(Reason_InitFailure, "InitZozu", {{EPROP_STATE, "FailSafe"}});
            }
        };
        AgentChoice choice = ChooseScanAgent(cfg, &ZOZUConn::InitScanner, trouble, rules);
        if (!choice.agent) {
            PutLine(ClientCtrl.get(), GREET_FAIL_MSG, true);
            return -1;
        }
        if (choice.unscanned) {
            if (ErrorMode)
                SessionEvent(EVENT_SVC_INFO, GW_WARNING, AUD_MAINT, Reason_InitFailure, "InitZozu",
                             {{EPROP_STATE, "FailUnsafe"}});
            GreetUnavailable = true;
        }
        std::unique_ptr<ZOZUConn> agent = std::move(choice.agent);
        AttachScanCallback(*agent, &FtpScannerCallback, this, 5000);
        agent->SetActive(SCAN_OFF);
        agent->SetMessage(TX_NONE);
        ZOZUScanner = std::move(agent);
        // The reader gives each word's position (0: absent); a direction
        // is scanned when its word is there.
        int storAt = 0, retrAt = 0;
        if (ZozuCfg_content_ftpchk(cfg, &storAt, &retrAt) != 0)
            storAt = retrAt = 0;
        zozuChkStor = storAt > 0 ? 0 : -1;
        zozuChkRetr = retrAt > 0 ? 0 : -1;
        scannerCallbackInterval = ScanKeepAliveSeconds;
    } catch (...) {
        ScanEvent(Reason_UnknownException, "InitZozu", {});
        PutLine(ClientCtrl.get(), GREET_FAIL_MSG, true);
        return -1;
    }
    return 0;
}

/* FtpConn::Scanning - a scan of this direction is to be set up. */
bool FtpConn::Scanning(bool upload) const
{
    return ZOZUScanner && ZOZUScanner->IsEnabled() == 0 && (upload ? zozuChkStor : zozuChkRetr) == 0;
}

/* FtpConn::SetUpTransferScan - the agent's scan of one transfer; false
 * when the session must stop (FAIL_MSG sent, quiet QUIT). */
bool FtpConn::SetUpTransferScan(const std::vector<std::string> &t, bool upload)
{
    fWaitingForCompletion = true;
    ServerAborted = false;
    CompletionSent = false;
    snprintf(fileName, sizeof fileName, "%s", t.size() > 1 ? t[1].c_str() : "");
    rcvdCompletion = -1;
    ZOZUScanner->SetActive(upload ? SCAN_STORE : SCAN_RETRIEVE);
    ZOZUScanner->SetMessage(TX_NONE);
    int rc = ZOZUScanner->SetUpScan(fileName, E_ZOZU_FTP, nullptr);
    if (rc == 0) {
        if (!upload)
            ZOZUScanner->SetReportingContext(nullptr, SrcIPAddr.c_str());
        return true;
    }
    if (rc == 1) {
        ZOZUScanner->SetActive(SCAN_PASSTHRU);
        ZOZUScanner->SetMessage(SCAN_PASSTHRU);
        return true;
    }
    ScanEvent(Reason_NotFound, upload ? "CmdStore" : "CmdRetrieve", {{EPROP_ATTRIBUTE, "content scanner"}});
    if (ZOZUScanner->IsFailUnsafed() != E_FAILUNSAFE_ON_OK_TO_CONTINUE) {
        PutLine(ClientCtrl.get(), FAIL_MSG, true);
        std::vector<std::string> quiet{"quiet"};
        CmdQuit(quiet, "");
        return false;
    }
    ZOZUScanner->SetActive(SCAN_FAILUNSAFE);
    ZOZUScanner->SetMessage(SCAN_FAILUNSAFE);
    return true;
}

/* FtpConn::CmdRetrieve - a download, scanned when configured. */
int FtpConn::CmdRetrieve(std::vector<std::string> &t, const std::string &line)
{
    HighBitSet = false;
    AbortPending = 0;
    if (ZOZUScanner && ZOZUScanner->IsEnabled() == 0) {
        eLastCommand = LAST_CMD_RETR;
        scannerCallbackTime = time(nullptr) + scannerCallbackInterval;
        if (zozuChkRetr == 0 && !SetUpTransferScan(t, false))
            return 0;
    }
    return PutLine(ServerCtrl.get(), line, true);
}

/* FtpConn::CmdStore - STOR, STOU, APPE.  A scanned upload is taken from
 * the client first; the command goes to the server only once the content
 * has been scanned clean (FinishUpload). */
int FtpConn::CmdStore(std::vector<std::string> &t, const std::string &line)
{
    HighBitSet = false;
    AbortPending = 0;
    HeldStore.clear();
    if (ZOZUScanner && ZOZUScanner->IsEnabled() == 0) {
        eLastCommand = LAST_CMD_STOR;
        scannerCallbackTime = time(nullptr) + scannerCallbackInterval;
        if (zozuChkStor == 0) {
            if (!SetUpTransferScan(t, true))
                return 0;
            if (ZOZUScanner->GetActive() == SCAN_STORE) {
                HeldStore = line;
                bSent150 = true;
                return PutLine(ClientCtrl.get(), SCAN_ENA_MSG, true);
            }
        }
    }
    return PutLine(ServerCtrl.get(), line, true);
}

/* FtpConn::AbandonScan - the scan in progress is given up. */
void FtpConn::AbandonScan()
{
    if (!ZOZUScanner)
        return;
    if (ZOZUScanner->GetActive() != SCAN_OFF)
        ZOZUScanner->Abort();
    ZOZUScanner->SetActive(SCAN_OFF);
    HeldStore.clear();
}

/* FtpConn::FeedBlock - one block to the agent: 0 accepted, 1 the agent
 * wants no more (SHORT_CKT), -1 failed (the scan is abandoned). */
int FtpConn::FeedBlock(const char *data, unsigned int len)
{
    if (HighBitSet)
        return 0;
    int rc = ZOZUScanner->InputData(reinterpret_cast<unsigned char *>(const_cast<char *>(data)),
                                    static_cast<int>(len), UNSPECIFIED, NOCRLF);
    if (rc == 0)
        return 0;
    if (rc == STOP_SENDING) {
        ZOZUScanner->SetActive(SHORT_CKT);
        return 1;
    }
    ZOZUScanner->SetMessage(TX_FAILED);
    SendCompletionMsg(TX_FAILED);
    AbandonScan();
    CloseDataConnection();
    return -1;
}

/* FtpConn::KickServer - SYST to the server at most once an interval during
 * a scanned download.  Only SYST's own reply is discarded: a 226 or 426
 * that was already waiting in front of it is taken as the completion. */
void FtpConn::KickServer()
{
    if (eLastCommand != LAST_CMD_RETR || !ServerCtrl || time(nullptr) < scannerCallbackTime)
        return;
    scannerCallbackTime = time(nullptr) + scannerCallbackInterval;
    if (PutLine(ServerCtrl.get(), "SYST", true) != 0) {
        eLastCommand = LAST_CMD_KEEPALIVE_FAILED;
        return;
    }
    ++KeepAlivesSent;
    std::string line;
    while (GetServerLine(line) > 0) {
        if (!final_line(line))
            continue;
        if (line.compare(0, 3, "226") == 0 || line.compare(0, 3, "426") == 0) {
            // The transfer's completion, in front of SYST's reply.
            HandlePeerLine(line);
            continue;
        }
        return;
    }
}

/* FtpConn::ScannerCallback - the agent's timer: keep the server alive. */
int FtpConn::ScannerCallback(ZOZU_CALLBACK_TAG_T tag, int)
{
    if (!ClientCtrl) {
        AbandonScan();
        return 1;
    }
    if (tag != E_ZOZU_CB_DATAREQ)
        KickServer();
    return 0;
}

/* FtpConn::DoTransferFromScanner - the agent's content to destination. */
int FtpConn::DoTransferFromScanner(TCPStream *destination)
{
    char buf[8192];
    for (;;) {
        int n = ZOZUScanner->ReadRetData(reinterpret_cast<unsigned char *>(buf), sizeof buf);
        if (n < 0)
            return -1;
        if (n == 0)
            return 0;
        KickServer();
        if (!destination || SendAllData(destination, buf, static_cast<unsigned int>(n)) != 0) {
            ScanEvent(Reason_WriteError, "DoTransferFromScanner", {});
            return -1;
        }
        if (destination == ClientData.get())
            InByteCnt += n;
        else
            OutByteCnt += n;
    }
}

/* FtpConn::ScanVerdict - scan what was fed; the message value, and
 * whether the returned content is to be delivered. */
int FtpConn::ScanVerdict(bool &deliver)
{
    deliver = false;
    int r = ZOZUScanner->ScanData();
    switch (ScanVerdictOf(r)) {
    case ScanVerdict::NotChecked:
        deliver = true;
        return TX_NOT_CHECKED;
    case ScanVerdict::Refused:
        return TX_REJECTED;
    case ScanVerdict::Clean:
        deliver = true;
        return TX_CLEAN;
    case ScanVerdict::Repaired:
        deliver = true;
        return TX_REPAIRED;
    case ScanVerdict::NoData:
        return TX_CLEAN;
    case ScanVerdict::Failed:
    case ScanVerdict::Unknown:
        break;
    }
    ScanEvent(Reason_Unknown, "ScanAndTransfer", {{EPROP_STATUS_CODE, r}});
    return TX_FAILED;
}

/* FtpConn::ScanAndTransfer - a download's verdict, its content to the
 * client, and the completion message; 0 or -1. */
int FtpConn::ScanAndTransfer(TCPStream *destination)
{
    KickServer();
    if (HighBitSet) {
        AbandonScan();
        ZOZUScanner->SetMessage(TX_BLOCKED);
        BlockedEvent();
        SendCompletionMsg(TX_BLOCKED);
        return 0;
    }
    bool deliver = false;
    int message = ScanVerdict(deliver);
    int rc = 0;
    if (message == TX_FAILED)
        rc = -1;
    else if (deliver && DoTransferFromScanner(destination) != 0) {
        message = TX_FAILED;
        rc = -1;
    }
    ZOZUScanner->SetMessage(message);
    SendCompletionMsg(message);
    return rc;
}

/* FtpConn::BlockedEvent - the detection of 8-bit data in ASCII mode. */
void FtpConn::BlockedEvent()
{
    if (!DetectionMode)
        return;
    DetectionScan scan;
    scan.rule = "Transfer rejected: 8 bit data in ASCII/EBCDIC mode transfer";
    scan.object = fileName;
    scan.action = GW_ACTION_DELETED;
    RaiseDetectionEvent(EVENT_CI_FOUND, Reason_Null, "ScanAndTransfer", nullptr,
                        {{EPROP_HOST, SrcHost}, {EPROP_IPADDRESS, SrcIPAddr}, {EPROP_SERVER, DestHost}},
                        scan);
}

/* FtpConn::CompletionText - the reply of a message value ("" for none). */
std::string FtpConn::CompletionText(int message)
{
    switch (message) {
    case SCAN_FAILUNSAFE:
        return FAIL_UNSAFE_MSG;
    case SCAN_PASSTHRU:
        return FAIL_UNSAFE_MSG;
    case TX_CLEAN:
        return OKAY_MSG;
    case TX_FAILED:
        return TX_FAIL_MSG;
    case TX_REPAIRED:
        return OKAY_MOD_MSG;
    case TX_NOT_CHECKED:
        return NOT_CHKD_MSG;
    case TX_REJECTED: {
        const char *status = ZOZUScanner ? ZOZUScanner->GetStatusString() : nullptr;
        std::string text =
            std::string(DIRTY_MSG) + (status && *status ? status : "No status available from scanner.");
        // A report never carries a line end onto the control connection.
        for (char &c : text)
            if (c == '\r' || c == '\n' || c == '\0')
                c = ' ';
        if (text.size() > 511)
            text.resize(511);
        return text;
    }
    case TX_BLOCKED:
        return TX_BLOCK_MSG;
    case TX_NONE:
        return "";
    default:
        ScanEvent(Reason_BadValue, "SendCompletionMsg",
                  {{EPROP_ATTRIBUTE, "scanner status"}, {EPROP_STATUS_CODE, message}});
        return "";
    }
}

/* FtpConn::SendCompletionMsg - the result replaces the server's
 * completion: kept until the server's 226 or 426 has been seen.  A server
 * that reported 426 (the transfer broke) gets its 426 through, whatever
 * the scan said of the part that came. */
void FtpConn::SendCompletionMsg(int message)
{
    if (!ZOZUScanner)
        return;
    ZOZUScanner->SetMessage(message);
    if (rcvdCompletion != 0)
        return;
    std::string text = ServerAborted ? ServerCompletion : CompletionText(message);
    ZOZUScanner->SetActive(SCAN_OFF);
    ZOZUScanner->SetMessage(TX_NONE);
    CompletionSent = true;
    if (!text.empty())
        PutLine(ClientCtrl.get(), text, true);
}

/* FtpConn::HandleScanLine - a server line while a scan is active or a
 * completion awaited; 0, or non-zero to end the session. */
int FtpConn::HandleScanLine(const std::string &line)
{
    int active = ZOZUScanner->GetActive();
    char first = line.empty() ? ' ' : line[0];
    auto relay = [&] { return PutLine(ClientCtrl.get(), line, true); };
    switch (first) {
    case '1':
        if (active == SHORT_CKT || active == SCAN_PASSTHRU)
            return PutLine(ClientCtrl.get(), SCAN_PASS_THRU, true);
        if (active == SCAN_FAILUNSAFE)
            return PutLine(ClientCtrl.get(), SCAN_UNAVAIL_MSG, true);
        if (active == SCAN_OFF || active == SCAN_RETRIEVE || active == SCAN_STORE) {
            if (!final_line(line))
                return 0;
            if (bSent150)
                return 0;  // a held upload's 150 was already given
            bSent150 = true;
            return PutLine(ClientCtrl.get(), SCAN_ENA_MSG, true);
        }
        if (ErrorMode)
            SessionEvent(EVENT_SVC_INFO, GW_WARNING, AUD_MAINT, Reason_BadValue, "HandlePeerReply",
                         {{EPROP_ATTRIBUTE, "scanner status"}, {EPROP_STATUS_CODE, active}});
        return relay();
    case '2':
    case '4':
        if (line.compare(0, 3, "226") == 0 || line.compare(0, 3, "426") == 0) {
            rcvdCompletion = 0;
            fWaitingForCompletion = false;
            if (line.compare(0, 3, "426") == 0) {
                ServerAborted = true;
                ServerCompletion = line;
            }
        }
        if (rcvdCompletion != 0)
            return relay();
        if (CompletionSent)
            return 0;  // the result was given in place of this reply
        if (ZOZUScanner->GetMessage() == TX_NONE && !ServerAborted)
            return 0;  // the scan is still running; its result follows
        SendCompletionMsg(ZOZUScanner->GetMessage());
        return 0;
    case '3':
        AbandonScan();
        return relay();
    case '5':
        AbandonScan();
        fWaitingForCompletion = false;
        return relay();
    default:
        if (DebugMode)
            SessionEvent(EVENT_SVC_INFO, GW_DEBUG, AUD_MAINT, Reason_BadValue, "HandlePeerReply");
        return relay();
    }
}

/* FtpConn::FinishDownload - end of a scanned download's data. */
void FtpConn::FinishDownload()
{
    ServerData.reset();
    if (!HighBitSet) {
        int rc = ZOZUScanner->InputData(nullptr, 0, UNSPECIFIED, NOCRLF);
        if (rc != 0)
            ScanEvent(Reason_BadValue, "CopyOut",
                      {{EPROP_ATTRIBUTE, "scanner response"}, {EPROP_STATUS_CODE, rc}});
    }
    if (ScanAndTransfer(ClientData.get()) != 0) {
        ScanEvent(Reason_Unknown, "CopyOut", {{EPROP_ATTRIBUTE, "scanner response"}});
        AbandonScan();
    }
    CloseDataConnection();
}

/* FtpConn::AcceptServerData - wait (the proxy timeout at most) for the
 * server's connection to the PORT listener; false when none came. */
bool FtpConn::AcceptServerData()
{
    while (!ServerData && BoundSock) {
        pollfd p{BoundSock->GetSocket(), POLLIN, 0};
        int t = ProxyCommon::GetProxyTimeout();
        int r = poll(&p, 1, t > 0 ? t * 1000 : -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        if (CallBack() != 0)
            return false;
    }
    return ServerData != nullptr;
}

/* FtpConn::FinishUpload - end of a scanned upload's data: the verdict;
 * only clean content makes the held command go to the server. */
void FtpConn::FinishUpload()
{
    ClientData.reset();
    std::string held;
    held.swap(HeldStore);
    int message;
    bool deliver = false;
    if (HighBitSet) {
        AbandonScan();
        BlockedEvent();
        message = TX_BLOCKED;
    } else {
        int rc = ZOZUScanner->InputData(nullptr, 0, UNSPECIFIED, NOCRLF);
        if (rc != 0)
            ScanEvent(Reason_BadValue, "CopyIn",
                      {{EPROP_ATTRIBUTE, "scanner response"}, {EPROP_STATUS_CODE, rc}});
        message = ScanVerdict(deliver);
    }
    ZOZUScanner->SetActive(SCAN_OFF);
    if (!deliver || held.empty()) {
        // Nothing goes to the server: the client hears the verdict now.
        if (message == TX_CLEAN && held.empty())
            message = TX_FAILED;
        std::string text = CompletionText(message);
        ZOZUScanner->SetMessage(TX_NONE);
        fWaitingForCompletion = false;
        CloseDataConnection();
        if (!text.empty())
            PutLine(ClientCtrl.get(), text, true);
        return;
    }
    // The server's 150 and 226 now belong to this upload; its result
    // replaces the 226.
    rcvdCompletion = -1;
    CompletionSent = false;
    fWaitingForCompletion = true;
    ZOZUScanner->SetMessage(TX_NONE);
    if (PutLine(ServerCtrl.get(), held, true) != 0) {
        CloseDataConnection();
        return;
    }
    // Replies still owed to the proxy's own PORT/PASV come first; GetResp
    // hands them on.
    std::string last;
    int code = GetResp(last, false);
    if (code < 100 || code >= 200) {
        // The server refused the upload (or went away): its answer stands.
        fWaitingForCompletion = false;
        CloseDataConnection();
        if (code > 0)
            PutLine(ClientCtrl.get(), last, true);
        return;
    }
    if (!AcceptServerData() || DoTransferFromScanner(ServerData.get()) != 0) {
        message = TX_FAILED;
        ScanEvent(Reason_Unknown, "CopyIn", {{EPROP_ATTRIBUTE, "scanner response"}});
    }
    CloseDataConnection();
    SendCompletionMsg(message);
}

/* FtpConn::AbortUpload - 8-bit data in an unscanned ASCII upload: the
 * server is told to abort, the client hears 451, the server's replies to
 * the broken transfer and the ABOR are not relayed. */
void FtpConn::AbortUpload()
{
    static const char interrupt[4] = {static_cast<char>(255), static_cast<char>(244), static_cast<char>(255),
                                      static_cast<char>(242)};
    ClientData.reset();
    // A PWD goes behind the ABOR, and the replies are dropped until both
    // have been answered (HandleAbortLine).  PWD rather than NOOP: its 257
    // cannot be taken for the 200 of a PORT the server is still connecting
    // for, which it never answers once ABOR has closed that connection.
    if (ServerCtrl && SendAllData(ServerCtrl.get(), interrupt, sizeof interrupt) == 0 &&
        PutLine(ServerCtrl.get(), "ABOR\r\nPWD", true) == 0) {
        AbortPending = 1;
        AbortSawNoop = AbortSawReply = AbortSawFailure = AbortSawEnd = false;
    } else {
        CloseDataConnection();
    }
    // The server half stays open until the server has answered the ABOR:
    // closed earlier, the server could take the end of data for a
    // complete file.
    BlockedEvent();
    PutLine(ClientCtrl.get(), TX_BLOCK_MSG, true);
}

/* FtpConn::HandleAbortLine - server lines after AbortUpload are dropped
 * until both the ABOR's reply and the reply to the PWD sent behind it
 * have come (servers order them differently); true when the line was
 * taken.  Replies still owed to the proxy's own PORT or PASV come before
 * the PWD's or never: none is owed after it.  A 226 after a failure reply, or a second 226, or a 225 answers
 * the ABOR; a first 226 alone ended the transfer. */
bool FtpConn::HandleAbortLine(const std::string &line)
{
    if (!AbortPending)
        return false;
    if (!final_line(line))
        return true;
    if (line.compare(0, 3, "257") == 0)
        AbortSawNoop = true;
    else if (line.compare(0, 3, "225") == 0)
        AbortSawReply = true;
    else if (line[0] == '4' || line[0] == '5')
        AbortSawFailure = true;
    else if (line.compare(0, 3, "226") == 0) {
        if (AbortSawFailure || AbortSawEnd)
            AbortSawReply = true;
        AbortSawEnd = true;
    }
    if (AbortSawNoop && AbortSawReply) {
        AbortPending = 0;
        PendingPort = PendingPasv = 0;
        CloseDataConnection();
    }
    return true;
}

}  // namespace ftpzod
