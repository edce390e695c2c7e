/* FtpData - the FTP proxy's data connections: PORT and PASV from the
 * client, the server's 227, the listeners of both halves and the copy of
 * one block at a time in either direction.
 *
 * Promises: the proxy connects only to a PORT address that is the client's
 * own control address, and to a 227 address that is the server's own;
 * each listener is bound to the proxy's address on its side and accepts
 * only its peer's address (anyone else is turned away and the listener
 * waits on); one PORT serves one connection.
 * Refuses: PORT and 227 values that are not six numbers of 0 to 255. */
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "FWExceptions.h"
#include "FtpConn.h"
#include "StreamData.h"

using evrep::AUD_ADMIN;
using evrep::AUD_MAINT;
using evrep::DebugMode;
using evrep::DetectionMode;
using evrep::ErrorMode;
using evrep::GW_DETECTION;
using evrep::GW_INFORMATIONAL;
using evrep::GW_WARNING;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::SendAllData;
using zod::TCPStream;
using zod::ZOD_FWException;
using zod::ZOD_IOException;

namespace ftpzod {

namespace {

/* no_delay - Nagle off on a data stream. */
void no_delay(TCPStream *s)
{
    int one = 1;
    s->SetSockOpt(IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char *>(&one), sizeof one);
}

/* parse_six - six comma-separated whole numbers of 0 to 255; with
 * whole, nothing may follow them. */
bool parse_six(const std::string &text, int v[6], bool whole)
{
    size_t pos = 0;
    for (int i = 0; i < 6; ++i) {
        while (pos < text.size() && text[pos] == ' ')
            ++pos;
        size_t start = pos;
        while (pos < text.size() && isdigit(static_cast<unsigned char>(text[pos])))
            ++pos;
        if (pos == start || pos - start > 3)
            return false;
        v[i] = atoi(text.substr(start, pos - start).c_str());
        if (v[i] > 255)
            return false;
        if (i < 5) {
            if (pos >= text.size() || text[pos] != ',')
                return false;
            ++pos;
        }
    }
    return !whole || pos == text.size();
}

/* fill - an address from the six numbers. */
void fill(const int v[6], sockaddr_in *addr)
{
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    uint32_t host = (static_cast<uint32_t>(v[0]) << 24) | (static_cast<uint32_t>(v[1]) << 16) |
                    (static_cast<uint32_t>(v[2]) << 8) | static_cast<uint32_t>(v[3]);
    addr->sin_addr.s_addr = htonl(host);
    addr->sin_port = htons(static_cast<uint16_t>(v[4] * 256 + v[5]));
}

/* dotted - the address part as text. */
std::string dotted(const sockaddr_in &a)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

/* six - the h1,h2,h3,h4,p1,p2 form of an address. */
std::string six(const sockaddr_in &a)
{
    uint32_t h = ntohl(a.sin_addr.s_addr);
    uint16_t p = ntohs(a.sin_port);
    char text[64];
    snprintf(text, sizeof text, "%u,%u,%u,%u,%u,%u", h >> 24, (h >> 16) & 255, (h >> 8) & 255, h & 255,
             p >> 8, p & 255);
    return text;
}

}  // namespace

/* PortToAddr - the PORT argument. */
int PortToAddr(const std::string &text, sockaddr_in *addr)
{
    int v[6];
    if (!parse_six(text, v, true))
        return 1;
    fill(v, addr);
    return 0;
}

/* PasvToAddr - the numbers after the code, from the first digit on. */
int PasvToAddr(const std::string &line, sockaddr_in *addr)
{
    if (line.size() <= 14)
        return 1;
    size_t pos = 4;
    while (pos < line.size() && !isdigit(static_cast<unsigned char>(line[pos])))
        ++pos;
    if (pos == line.size())
        return 1;
    int v[6];
    if (!parse_six(line.substr(pos), v, false))
        return 1;
    fill(v, addr);
    return 0;
}

/* FtpConn::PeerAddr, LocalAddr - the two ends of a control stream. */
bool FtpConn::PeerAddr(TCPStream *s, sockaddr_in &a)
{
    unsigned int len = sizeof a;
    memset(&a, 0, sizeof a);
    return s && s->GetDestName(reinterpret_cast<sockaddr *>(&a), &len) == 0 && a.sin_family == AF_INET;
}

bool FtpConn::LocalAddr(TCPStream *s, sockaddr_in &a)
{
    unsigned int len = sizeof a;
    memset(&a, 0, sizeof a);
    try {
        return s && s->GetSockName(reinterpret_cast<sockaddr *>(&a), &len) == 0 && a.sin_family == AF_INET;
    } catch (ZOD_FWException &) {
        return false;
    }
}

/* FtpConn::CloseDataConnection - both halves and both listeners. */
void FtpConn::CloseDataConnection()
{
    fileName[0] = '\0';
    bSent150 = false;
    BoundSock.reset();
    ServerData.reset();
    ClientData.reset();
    PasvSock.reset();
}

/* FtpConn::ListenForDataConnection - a fresh listener on local's address,
 * an ephemeral port, backlog 1. */
int FtpConn::ListenForDataConnection(std::unique_ptr<TCPStream> &listener, const sockaddr_in &local)
{
    try {
        auto s = std::make_unique<TCPStream>();
        s->CreateSocket(false);
        sockaddr_in a = local;
        a.sin_port = 0;
        s->Bind(reinterpret_cast<sockaddr *>(&a), sizeof a);
        s->Listen(1);
        listener = std::move(s);
        return 0;
    } catch (ZOD_FWException &) {
        if (DebugMode)
            SessionEvent(EVENT_CONN_ERROR, GW_INFORMATIONAL, AUD_MAINT, Reason_ListenFailed,
                         "ListenForDataConnection");
        listener.reset();
        return 1;
    }
}

/* FtpConn::ListenTransparent - a listener the device hands connections
 * from peer's host to appearAs: the listener's socket takes appearAs as its
 * foreign local address (the record's source, the address the connecting
 * peer sees) and peer as the other end (any port of it). */
int FtpConn::ListenTransparent(std::unique_ptr<TCPStream> &listener, const sockaddr_in &appearAs,
                               const sockaddr_in &peer, int direction)
{
    try {
        auto s = std::make_unique<TCPStream>();
        s->CreateSocket(false);
        sockaddr_in local{}, source = appearAs, other = peer;
        local.sin_family = source.sin_family = other.sin_family = AF_INET;
        other.sin_port = 0;
        if (s->FakeBind(&local, &other, &source, direction) != 0)
            throw ZOD_IOException(errno, "FtpConn: foreign binding refused");
        s->Listen(1);
        listener = std::move(s);
        return 0;
    } catch (ZOD_FWException &) {
        if (DebugMode)
            SessionEvent(EVENT_CONN_ERROR, GW_INFORMATIONAL, AUD_MAINT, Reason_ListenFailed,
                         "ListenTransparent");
        listener.reset();
        return 1;
    }
}

/* FtpConn::SendPortCmd - PORT with addr to the server; 1 ends the session. */
int FtpConn::SendPortCmd(const sockaddr_in &addr)
{
    if (PutLine(ServerCtrl.get(), "PORT " + six(addr), true) != 0) {
        if (DebugMode)
            SessionEvent(EVENT_OTHER_ERROR, GW_INFORMATIONAL, AUD_MAINT, Reason_WriteError, "SendPortCmd");
        return 1;
    }
    return 0;
}

/* FtpConn::SendPassiveResponse - the 227 reply to the client. */
int FtpConn::SendPassiveResponse(const sockaddr_in &addr)
{
    return PutLine(ClientCtrl.get(), "227 Entering Passive Mode (" + six(addr) + ")", true);
}

/* FtpConn::ConnectClientData - the client half of a PORT, from the
 * proxy's client-side address ("data-port", or any port). */
int FtpConn::ConnectClientData(sockaddr_in &addr)
{
    if (addr.sin_port == 0) {
        CloseDataConnection();
        return 1;
    }
    try {
        ClientData.reset();
        auto s = std::make_unique<TCPStream>();
        s->CreateSocket(false);
        int one = 1;
        s->SetSockOpt(SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char *>(&one), sizeof one);
        sockaddr_in local{};
        if (LocalAddr(ClientCtrl.get(), local)) {
            local.sin_port = htons(static_cast<uint16_t>(DataPort));
            s->Bind(reinterpret_cast<sockaddr *>(&local), sizeof local);
        }
        s->Connect(reinterpret_cast<sockaddr *>(&addr), sizeof addr, false);
        no_delay(s.get());
        ClientData = std::move(s);
        addr.sin_port = 0;
        return 0;
    } catch (ZOD_FWException &) {
        if (DebugMode)
            SessionEvent(EVENT_CONN_ERROR, GW_INFORMATIONAL, AUD_MAINT, Reason_InitFailure,
                         "ConnectClientData");
        return 1;
    }
}

/* FtpConn::CmdPort - the client listens: connect to it now (only at its
 * own address), and give the server a listener of the proxy's or ask it
 * for a passive address ("port-to-pasv"). */
int FtpConn::CmdPort(std::vector<std::string> &t, const std::string &)
{
    ClientPasv = false;
    CloseDataConnection();
    if (t.size() < 2)
        return PutLine(ClientCtrl.get(), narg, false);
    if (PortToAddr(t[1], &PortAddr) != 0)
        return PutLine(ClientCtrl.get(), nadr, false);
    sockaddr_in client{};
    if (!PeerAddr(ClientCtrl.get(), client) || client.sin_addr.s_addr != PortAddr.sin_addr.s_addr) {
        // A PORT naming another host would make the proxy connect wherever
        // the client likes (a bounce); only the client itself is served.
        if (DetectionMode)
            SessionEvent(EVENT_DENIED_OP, GW_DETECTION, AUD_ADMIN, Reason_Unauthorised, "CmdPort",
                         {{EPROP_IDENTITY, "PORT " + dotted(PortAddr)}});
        return PutLine(ClientCtrl.get(), "521 PORT " + dotted(PortAddr) + " mismatch " + dotted(client),
                       true);
    }
    if (ForceSourceAddress) {
        // The server is told the client's own address; its connection
        // there is taken over on the server's side and passed on to the
        // client from the server's address.
        sockaddr_in server{};
        if (!PeerAddr(ServerCtrl.get(), server) ||
            ListenTransparent(BoundSock, PortAddr, server, ClientCtrl->GetConnInterface()) != 0) {
            CloseDataConnection();
            return PutLine(ClientCtrl.get(), ndata, false);
        }
        return SendPortCmd(PortAddr);
    }
    if (ConnectClientData(PortAddr) != 0) {
        CloseDataConnection();
        return PutLine(ClientCtrl.get(), ndata, false);
    }
    if (PortToPasv) {
        ++PendingPasv;
        return PutLine(ServerCtrl.get(), "PASV", true);
    }
    sockaddr_in local{};
    if (!LocalAddr(ServerCtrl.get(), local) || ListenForDataConnection(BoundSock, local) != 0) {
        CloseDataConnection();
        return PutLine(ClientCtrl.get(), ndata, false);
    }
    sockaddr_in bound{};
    LocalAddr(BoundSock.get(), bound);
    local.sin_port = bound.sin_port;
    return SendPortCmd(local);
}

/* FtpConn::CmdPasv - the client connects: a listener of the proxy's for
 * it, and for the server PORT ("pasv-to-port", the default) or PASV. */
int FtpConn::CmdPasv(std::vector<std::string> &, const std::string &)
{
    ClientPasv = true;
    CloseDataConnection();
    if (ForceSourceAddress) {
        // The client is to connect to the server's own passive address:
        // ask the server for it, and PasvReply intercepts it.
        ++PendingPasv;
        return PutLine(ServerCtrl.get(), "PASV", true);
    }
    sockaddr_in local{};
    if (!LocalAddr(ClientCtrl.get(), local) || ListenForDataConnection(PasvSock, local) != 0)
        return PutLine(ClientCtrl.get(), ndata, false);
    sockaddr_in bound{};
    LocalAddr(PasvSock.get(), bound);
    local.sin_port = bound.sin_port;
    if (SendPassiveResponse(local) != 0) {
        if (DebugMode)
            SessionEvent(EVENT_CONN_ERROR, GW_INFORMATIONAL, AUD_MAINT, Reason_WriteError, "CmdPasv");
        CloseDataConnection();
        return 1;
    }
    if (!PasvToPort) {
        ++PendingPasv;
        return PutLine(ServerCtrl.get(), "PASV", true);
    }
    sockaddr_in server{};
    if (!LocalAddr(ServerCtrl.get(), server) || ListenForDataConnection(BoundSock, server) != 0) {
        CloseDataConnection();
        return PutLine(ClientCtrl.get(), ndata, false);
    }
    LocalAddr(BoundSock.get(), bound);
    server.sin_port = bound.sin_port;
    ++PendingPort;
    return SendPortCmd(server);
}

/* FtpConn::PasvReply - the server's passive address, only at the server's
 * own control address: connect the server half at once. */
int FtpConn::PasvReply(const std::string &line)
{
    if (PasvToAddr(line, &PortAddr) != 0)
        return PutLine(ClientCtrl.get(), nadr, false);
    sockaddr_in server{};
    if (!PeerAddr(ServerCtrl.get(), server) || server.sin_addr.s_addr != PortAddr.sin_addr.s_addr) {
        CloseDataConnection();
        return PutLine(ClientCtrl.get(), "521 PASV " + dotted(server) + " mismatch " + dotted(PortAddr),
                       true);
    }
    ServerData.reset();
    if (ForceSourceAddress) {
        sockaddr_in client{};
        if (!PeerAddr(ClientCtrl.get(), client) ||
            ListenTransparent(PasvSock, PortAddr, client, ClientCtrl->GetInterface()) != 0) {
            CloseDataConnection();
            return PutLine(ClientCtrl.get(), ndata, false);
        }
        if (SendPassiveResponse(PortAddr) != 0) {
            CloseDataConnection();
            return PutLine(ClientCtrl.get(), ndata, false);
        }
        return 0;
    }
    try {
        auto s = std::make_unique<TCPStream>(&PortAddr, false, false);
        no_delay(s.get());
        ServerData = std::move(s);
    } catch (ZOD_FWException &) {
        if (DebugMode)
            SessionEvent(EVENT_CONN_ERROR, GW_INFORMATIONAL, AUD_MAINT, Reason_Exception, "PasvReply");
        CloseDataConnection();
        return PutLine(ClientCtrl.get(), ndata, false);
    }
    return 0;
}

/* accept_from - accept on listener; the new stream when its peer has
 * expected's address, else null (the stranger is closed). */
static std::unique_ptr<TCPStream> accept_from(TCPStream *listener, const sockaddr_in &expected, bool redir,
                                              sockaddr_in *peerOut)
{
    sockaddr_in peer{};
    unsigned int len = sizeof peer;
    std::unique_ptr<TCPStream> s(redir ? listener->AcceptRedir(reinterpret_cast<sockaddr *>(&peer), &len)
                                       : listener->Accept(reinterpret_cast<sockaddr *>(&peer), &len));
    if (peer.sin_family != AF_INET || peer.sin_addr.s_addr != expected.sin_addr.s_addr)
        return nullptr;
    *peerOut = peer;
    return s;
}

/* foreign_connect - the other half of an intercepted data connection: to
 * dest, leaving from source (the address the peer expects), on interface
 * direction. */
static std::unique_ptr<TCPStream> foreign_connect(sockaddr_in &dest, sockaddr_in source, int direction)
{
    auto s = std::make_unique<TCPStream>(&dest, &source, nullptr, false, false, direction);
    no_delay(s.get());
    return s;
}

/* FtpConn::CallBack - the server connects to the proxy's PORT listener. */
int FtpConn::CallBack()
{
    try {
        sockaddr_in server{};
        PeerAddr(ServerCtrl.get(), server);
        sockaddr_in peer{};
        auto s = accept_from(BoundSock.get(), server, ForceSourceAddress, &peer);
        if (!s) {
            if (DetectionMode)
                SessionEvent(EVENT_DENIED_OP, GW_DETECTION, AUD_ADMIN, Reason_Unauthorised, "CallBack",
                             {{EPROP_ATTRIBUTE, "data connection from another host"}});
            return 0;
        }
        no_delay(s.get());
        ServerData = std::move(s);
        if (ForceSourceAddress) {
            // The client expects its PORT connection from the server.
            ClientData.reset();
            ClientData = foreign_connect(PortAddr, peer, ClientCtrl->GetInterface());
        }
        BoundSock.reset();
        return 0;
    } catch (ZOD_FWException &) {
        if (ErrorMode)
            SessionEvent(EVENT_CONN_ERROR, GW_WARNING, AUD_MAINT, Reason_Exception, "CallBack");
        CloseDataConnection();
        return 1;
    }
}

/* FtpConn::PasvCallBack - the client connects to the proxy's PASV
 * listener. */
int FtpConn::PasvCallBack()
{
    try {
        sockaddr_in client{};
        PeerAddr(ClientCtrl.get(), client);
        sockaddr_in peer{};
        auto s = accept_from(PasvSock.get(), client, ForceSourceAddress, &peer);
        if (!s) {
            if (DetectionMode)
                SessionEvent(EVENT_DENIED_OP, GW_DETECTION, AUD_ADMIN, Reason_Unauthorised, "PasvCallBack",
                             {{EPROP_ATTRIBUTE, "data connection from another host"}});
            return 0;
        }
        no_delay(s.get());
        ClientData = std::move(s);
        if (ForceSourceAddress) {
            // The server expects its passive connection from the client.
            ServerData.reset();
            ServerData = foreign_connect(PortAddr, peer, ClientCtrl->GetConnInterface());
        }
        PasvSock.reset();
        return 0;
    } catch (ZOD_FWException &) {
        if (ErrorMode)
            SessionEvent(EVENT_CONN_ERROR, GW_WARNING, AUD_MAINT, Reason_Exception, "PasvCallBack");
        CloseDataConnection();
        return 0;
    }
}

/* high_bit - whether a block holds a byte with the top bit set. */
static bool high_bit(const char *data, unsigned int len)
{
    for (unsigned int i = 0; i < len; ++i)
        if (static_cast<unsigned char>(data[i]) & 0x80)
            return true;
    return false;
}

/* FtpConn::CopyOut - one block from the server: to the client, or to the
 * agent while a download is scanned. */
int FtpConn::CopyOut()
{
    int active = ZOZUScanner ? ZOZUScanner->GetActive() : SCAN_OFF;
    bool scanning = active == SCAN_RETRIEVE || active == SHORT_CKT;
    if (active == SCAN_RETRIEVE && !bSent150)
        return 0;
    if (BlockInput) {
        CloseDataConnection();
        return 0;
    }
    unsigned int got = 0;
    int rc = ServerData->RecvDataNoTimeout(szTmpBuf.get(), 131072, &got);
    if (rc == EINTR)
        return 0;
    if (rc != 0) {
        if (scanning) {
            ZOZUScanner->SetMessage(TX_FAILED);
            SendCompletionMsg(TX_FAILED);
            AbandonScan();
        }
        CloseDataConnection();
        return 0;
    }
    if (got == 0) {
        if (active == SCAN_RETRIEVE)
            FinishDownload();
        else if (active == SHORT_CKT) {
            ZOZUScanner->SetActive(SCAN_OFF);
            if (ScanAndTransfer(ClientData.get()) != 0)
                ScanEvent(Reason_Unknown, "CopyOut", {{EPROP_ATTRIBUTE, "scanner response"}});
            CloseDataConnection();
        } else {
            if (active == SCAN_FAILUNSAFE)
                ScanEvent(Reason_OpenError, "CopyOut", {{EPROP_ATTRIBUTE, "content scanner"}});
            CloseDataConnection();
        }
        return 0;
    }
    if (Block8BitASCII && (TransferType == "A" || TransferType == "E") && !HighBitSet)
        HighBitSet = high_bit(szTmpBuf.get(), got);
    if (active == SCAN_RETRIEVE) {
        if (FeedBlock(szTmpBuf.get(), got) == 0)
            InByteCnt += static_cast<int32_t>(got);
        return 0;
    }
    if (SendAllData(ClientData.get(), szTmpBuf.get(), got) != 0) {
        CloseDataConnection();
        return 0;
    }
    InByteCnt += static_cast<int32_t>(got);
    return 0;
}

/* FtpConn::CopyIn - one block from the client: to the server, or to the
 * agent while an upload is scanned.  8-bit data in an unscanned ASCII
 * upload aborts it with 451 rather than leave a truncated file that the
 * server reports complete. */
int FtpConn::CopyIn()
{
    int active = ZOZUScanner ? ZOZUScanner->GetActive() : SCAN_OFF;
    if (BlockOutput) {
        if (active == SCAN_STORE)
            AbandonScan();
        CloseDataConnection();
        return 0;
    }
    unsigned int got = 0;
    int rc = ClientData->RecvDataNoTimeout(szTmpBuf.get(), 131072, &got);
    if (rc == EINTR)
        return 0;
    if (rc != 0) {
        if (active == SCAN_STORE) {
            AbandonScan();
            PutLine(ClientCtrl.get(), TX_FAIL_MSG, true);
        }
        CloseDataConnection();
        return 0;
    }
    if (got == 0) {
        if (active == SCAN_STORE)
            FinishUpload();
        else
            CloseDataConnection();
        return 0;
    }
    OutByteCnt += static_cast<int32_t>(got);
    bool ascii = Block8BitASCII && (TransferType == "A" || TransferType == "E");
    if (ascii && !HighBitSet)
        HighBitSet = high_bit(szTmpBuf.get(), got);
    if (active == SCAN_STORE) {
        FeedBlock(szTmpBuf.get(), got);
        return 0;
    }
    if (HighBitSet && ascii) {
        AbortUpload();
        return 0;
    }
    if (SendAllData(ServerData.get(), szTmpBuf.get(), got) != 0)
        CloseDataConnection();
    return 0;
}

}  // namespace ftpzod
