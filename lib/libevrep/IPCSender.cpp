/* IPCSender - the dispatcher client: configuration, connection, event
 * frames, the reconnection schedule, the filter request and the echo.
 * Only the filter request and the echo wait, each for at most the read
 * timeout; a report never waits for the dispatcher. */
#include "IPCSender.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <syslog.h>

#include "EventArchive.h"
#include "IniFile.h"
#include "getlocation.h"

namespace evrep {

namespace {
/* nowMs - a monotonic clock in milliseconds. */
long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

/* leftMs - time left until the deadline, never negative. */
int leftMs(long long deadline)
{
    long long left = deadline - nowMs();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 1LL << 30)) : 0;
}

/* isBroken - a send error that means the connection is gone (as opposed to
 * a connection that cannot take more just now). */
bool isBroken(int err)
{
    return err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ENOBUFS;
}

/* A reconnection inside report() must stay short, whatever the read
 * timeout; a read timeout of 0 must still leave a connect its moment. */
constexpr int kMaxConnectMs = 5000;
constexpr int kMinConnectMs = 1000;
}  // namespace

/* CIPCSender - read ipcclient.cfg of the installation and connect. */
CIPCSender::CIPCSender() : CIPCSender(logclient::location(IPC_CLIENT_CONFIG).c_str()) {}

/* CIPCSender - read the INI file (bad values fall back to the defaults) and connect. */
CIPCSender::CIPCSender(const char *configPath) : m_senderSocket(AF_INET, SOCK_STREAM, "tcp")
{
    {
        IniFile ini(configPath);
        const char *server = ini.GetItemValue("General", "Server", "localhost", 1);
        m_pServerName = server ? server : "localhost";
        long port = ini.GetItemNumericValue("General", "CommunicationsPort", 9142);
        if (port < 1 || port > 65535) {
            syslog(LOG_DAEMON | LOG_WARNING,
                   "ipcclient.cfg: CommunicationsPort %ld is not a port; using 9142", port);
            port = 9142;
        }
        m_usCommsPort = static_cast<unsigned short>(port);
        long timeout = ini.GetItemNumericValue("Client", "ReadTimeout", 60);
        if (timeout < 0) {
            syslog(LOG_DAEMON | LOG_WARNING, "ipcclient.cfg: ReadTimeout %ld is negative; using 60", timeout);
            timeout = 60;
        }
        m_nReadTimeout = static_cast<int>(timeout);
    }
    m_timeVal.tv_sec = m_nReadTimeout;
    m_timeVal.tv_usec = 0;
    m_senderSocket.SetConnectTimeout(static_cast<int>(
        std::clamp(static_cast<long long>(m_nReadTimeout) * 1000, static_cast<long long>(kMinConnectMs),
                   static_cast<long long>(kMaxConnectMs))));
    OpenAndConnect();
}

/* ~CIPCSender - close; queued frames are deleted with the socket. */
CIPCSender::~CIPCSender()
{
    if (m_isOpen)
        m_senderSocket.Close();
}

/* OpenAndConnect - socket, address (port converted once, inside), connect. */
bool CIPCSender::OpenAndConnect()
{
    m_OK = true;
    ++m_nConnectAttempts;
    if (m_senderSocket.Open() < 0) {
        m_OK = false;
        m_Error = "Failed to open socket";
    } else {
        m_isOpen = true;
    }
    CIPAddr addr;
    try {
        addr = CIPAddr(m_pServerName.c_str(), m_usCommsPort, AF_INET);
    } catch (const CIPAddr::InvalidDomain &) {
        m_OK = false;
        m_Error = "Incorrect Domain";
    } catch (const CIPAddr::CUnknownServer &) {
        m_OK = false;
        m_Error = "Unknown server";
    } catch (...) {
        m_OK = false;
        m_Error = "Unknown exception";
    }
    if (m_OK && m_senderSocket.Connect(addr) != 0) {
        m_OK = false;
        m_Error = "Failed to connect";
    }
    return m_OK;
}

/* Reconnect - close and connect again. */
bool CIPCSender::Reconnect()
{
    m_senderSocket.Close();
    m_isOpen = false;
    return OpenAndConnect();
}

/* Disconnect - close and report not ok. */
bool CIPCSender::Disconnect()
{
    m_senderSocket.Close();
    m_isOpen = false;
    m_OK = false;
    return true;
}

/* ClosingDown - stop for good: nothing is sent afterwards. */
void CIPCSender::ClosingDown()
{
    m_fClosingDown = true;
    m_senderSocket.Shutdown();
    m_senderSocket.Close();
    m_isOpen = false;
}

/* BrokenConnection - close at once so that later events go through retry. */
void CIPCSender::BrokenConnection()
{
    m_senderSocket.Close(); /* rewinds a frame cut off part-way */
    m_isOpen = false;
}

/* Deliver - queue and write what is queued; a full queue first gets the
 * chance to send, and drops the frame only if it is still full. */
bool CIPCSender::Deliver(std::unique_ptr<CTransfer> t)
{
    if (t && m_senderSocket.QueueSize() >= CSocket::kMaxQueue) {
        if (m_senderSocket.Write() < 0 && isBroken(errno))
            return false;
    }
    if (t)
        m_senderSocket.Queue(std::move(t));
    if (m_senderSocket.Write() < 0 && isBroken(errno))
        return false;
    return true;
}

namespace {
/* makeEventFrame - the frame of an event, or null (logged) without memory. */
std::unique_ptr<CTransfer> makeEventFrame(const GW_EVENT &event)
{
    try {
        auto t = std::make_unique<CTransfer>();
        t->Send(event);
        return t;
    } catch (const std::bad_alloc &) {
        syslog(LOG_DAEMON | LOG_ALERT, "new failed, CTransfer");
        return nullptr;
    }
}
}  // namespace

/* report - one frame per event; a broken connection goes to retry with the
 * frame already queued, so it is sent once, whole, after reconnecting. */
void CIPCSender::report(const GW_EVENT &event)
{
    if (m_fClosingDown)
        return;
    if (m_isOpen && m_senderSocket.IsConnected()) {
        if (m_senderSocket.PeerClosed()) {
            BrokenConnection();
            retry(event, false);
            return;
        }
        std::unique_ptr<CTransfer> t = makeEventFrame(event);
        if (!t)
            return;
        if (!Deliver(std::move(t))) {
            BrokenConnection();
            retry(event, true);
        }
        return;
    }
    retry(event, false);
}

/* retry - reconnect while at most 4 events were lost in a row, then on
 * every tenth; an event that is not yet queued is dropped when no attempt
 * is made or the attempt fails. */
void CIPCSender::retry(const GW_EVENT &event, bool queued)
{
    if (m_fClosingDown)
        return;
    bool sent = false;
    if (m_iNFails <= 4 || m_iNFails % 10 == 0) {
        if (Reconnect()) {
            std::unique_ptr<CTransfer> t;
            if (!queued)
                t = makeEventFrame(event);
            if (queued || t) {
                sent = Deliver(std::move(t));
                if (!sent)
                    BrokenConnection();
            }
        }
    }
    if (sent)
        m_iNFails = 0;
    else
        ++m_iNFails;
}

/* AwaitQueueSent - keep writing until the queue is empty or time is up. */
bool CIPCSender::AwaitQueueSent(long long deadline)
{
    for (;;) {
        int rc = m_senderSocket.Write();
        if (rc < 0 && isBroken(errno)) {
            BrokenConnection();
            return false;
        }
        if (m_senderSocket.QueueSize() == 0)
            return true;
        int left = leftMs(deadline);
        if (left == 0 || !m_senderSocket.WaitWritable(left))
            return m_senderSocket.QueueSize() == 0;
    }
}

/* Drain - the queue written out within the time given. */
bool CIPCSender::Drain(int timeoutMs)
{
    if (m_senderSocket.QueueSize() == 0)
        return true;
    if (m_fClosingDown || !m_isOpen || !m_senderSocket.IsConnected())
        return false;
    return AwaitQueueSent(nowMs() + std::max(timeoutMs, 0));
}

/* AwaitReply - one whole frame, or null on time-out, end or error. */
std::unique_ptr<CTransfer> CIPCSender::AwaitReply(long long deadline, bool &invalid)
{
    invalid = false;
    std::unique_ptr<CTransfer> done;
    while (!done) {
        int left = leftMs(deadline);
        if (left == 0 || !m_senderSocket.WaitReadable(left))
            return nullptr;
        int rc = m_senderSocket.Receive(done);
        if (rc == -2) {
            invalid = true;
            return nullptr;
        }
        if (rc <= 0 && !done)
            return nullptr;
    }
    return done;
}

/* getEventFilter - the merged filter (see RequestFilter). */
GW_FILTER CIPCSender::getEventFilter() const
{
    /* the request changes the connection and the stored filter, which a
     * const caller may still ask for; the object itself is never const */
    return const_cast<CIPCSender *>(this)->RequestFilter();
}

/* RequestFilter - send TASK_RETURN_FILTER and take a checked reply. */
GW_FILTER CIPCSender::RequestFilter()
{
    std::unique_ptr<CTransfer> t;
    try {
        t = std::make_unique<CTransfer>();
    } catch (const std::bad_alloc &) {
        syslog(LOG_DAEMON | LOG_ALERT, "new failed, CTransfer");
        m_fValidFilter = false;
        return GW_FILTER();
    }
    if (m_fClosingDown || !m_isOpen || !m_senderSocket.IsConnected())
        return m_Filter;
    if (!m_senderSocket.DiscardInput()) {
        BrokenConnection();
        return m_Filter;
    }
    CSendHeader hdr;
    hdr.Fill(CSendHeader::TASK_RETURN_FILTER);
    t->Send(hdr);
    if (!m_senderSocket.Queue(std::move(t)))
        return m_Filter;
    long long deadline = nowMs() + static_cast<long long>(m_nReadTimeout) * 1000;
    if (!AwaitQueueSent(deadline))
        return m_Filter;
    bool invalid = false;
    std::unique_ptr<CTransfer> reply = AwaitReply(deadline, invalid);
    if (!reply || !reply->IsComplete() ||
        reply->Header().m_nTaskVerb != CSendHeader::TASK_RETURN_FILTER_RESULT || !reply->Data())
        return m_Filter;
    GW_FILTER received;
    CMemArchive &data = *reply->Data();
    data.Rewind();
    data >> received;
    if (data.Failed())
        return m_Filter;
    m_Filter = received;
    m_fValidFilter = true;
    return m_Filter;
}

/* Echo - send the bytes as TASK_ECHO and wait for an intact reply. */
bool CIPCSender::Echo(const char *szBuffer, int nBufferLength)
{
    if (m_fClosingDown || !m_isOpen || !m_senderSocket.IsConnected() || nBufferLength < 0 ||
        nBufferLength > JOX_MAX_DATA || (!szBuffer && nBufferLength > 0))
        return false;
    std::unique_ptr<CTransfer> t;
    try {
        t = std::make_unique<CTransfer>();
    } catch (const std::bad_alloc &) {
        syslog(LOG_DAEMON | LOG_ALERT, "new failed, CTransfer");
        return false;
    }
    if (!m_senderSocket.DiscardInput()) {
        BrokenConnection();
        return false;
    }
    CSendHeader hdr;
    hdr.Fill(CSendHeader::TASK_ECHO);
    hdr.m_lSize = nBufferLength;
    hdr.m_lDataCRC = Crc32(szBuffer ? szBuffer : "", static_cast<std::size_t>(nBufferLength));
    t->Send(hdr, szBuffer, nBufferLength);
    if (!m_senderSocket.Queue(std::move(t)))
        return false;
    long long deadline = nowMs() + static_cast<long long>(m_nReadTimeout) * 1000;
    if (!AwaitQueueSent(deadline))
        return false;
    bool invalid = false;
    std::unique_ptr<CTransfer> reply = AwaitReply(deadline, invalid);
    if (!reply) {
        /* silence or a damaged header: start over on a fresh connection */
        Reconnect();
        return false;
    }
    return reply->IsComplete();
}

}  // namespace evrep
