/* HTTPPlug - the tunnel relay and the CONNECT target check (see HTTPPlug.h). */
#include "HTTPPlug.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "ConnConfig.h"
#include "CoreEvents.h"
#include "DataBuffer.h"
#include "HTTPCommon.h"
#include "HTTPConnContext.h"
#include "ProxyCommon.h"
#include "Rule.h"
#include "TCPStream.h"
#include "UtilCommon.h"

using evrep::AUD_MAINT;
using evrep::DetailMode;
using evrep::ErrorMode;
using evrep::GW_WARNING;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::ConnConfig;
using zod::contentPool;
using zod::EventProp;
using zod::ProxyCommon;
using zod::RaiseMgmtEvent;
using zod::Rule;
using zod::SendAllData;
using zod::TCPStream;

namespace httpzod {

HTTPPlug::HTTPPlug(HTTPConnContext *context) : clientConn(context) {}

HTTPPlug::~HTTPPlug()
{
    // This returns the buffer Init took from contentPool. If Init never obtained one, the member
    // is still null when passed.
    contentPool.ReturnBufferToPool(plugDataBuffer);
}

HandoffSSLPlug::~HandoffSSLPlug() = default;

/* HTTPPlug::Init - streams and one pooled buffer. */
int HTTPPlug::Init(TCPStream *clientStream, TCPStream *serverStream)
{
    if (!clientStream || !serverStream)
        return -1;
    client = clientStream;
    server = serverStream;
    // A repeated Init keeps the buffer it already holds instead of taking a second one from the
    // pool.
    if (!plugDataBuffer)
        plugDataBuffer = contentPool.GetBufferFromPool();
    if (!plugDataBuffer)
        return -1;
    // Each read in Activate asks for at most this many bytes, so a read always fits the buffer.
    plugDataBufferSize = plugDataBuffer->NumBytesAllocated();
    return 0;
}

/* HTTPPlug::CheckData - a plain tunnel passes everything. */
int HTTPPlug::CheckData(char *, unsigned int)
{
    return 0;
}

/* HTTPPlug::SendAllData - the common reliable send. */
int HTTPPlug::SendAllData(TCPStream *stream, char *data, unsigned int length)
{
    // An empty block returns 0 without calling the stream layer.
    if (length == 0)
        return 0;
    return ::SendAllData(stream, data, length) == 0 ? 0 : -1;
}

/* HandoffSSLPlug::CheckData - the handoff proxy's answer to CONNECT. */
int HandoffSSLPlug::CheckData(char *data, unsigned int length)
{
    // A block whose first blank is followed by "200" passes, and so does a block with no blank at
    // all. For example, in "HTTP/1.0 200 OK" the blank is at offset 8, and the 6 bytes after it
    // begin with "200". A reply of "HTTP/1.0 403 ..." fails.
    const char *space = static_cast<const char *>(memchr(data, ' ', length));
    if (!space)
        return 0;
    // This counts the bytes after the blank, so the check of 3 bytes below stays inside the block.
    size_t after = length - static_cast<size_t>(space - data) - 1;
    if (after >= 3 && memcmp(space + 1, "200", 3) == 0)
        return 0;
    // The client gets the failure page here; Activate then ends the tunnel without forwarding this
    // block.
    SendClientStatusMsg(clientConn, FAIL_CONNECT_HANDOFF, HTTP_1_0, "Failed to connect to handoff server.");
    return -1;
}

/* HTTPPlug::Activate - relay until both sides ended (or a failure). */
int HTTPPlug::Activate()
{
    if (!client || !server || !plugDataBuffer)
        return -1;
    // The loop runs until both directions have seen end of stream. A failure, or the time-out,
    // ends it sooner.
    bool clientOpen = true, serverOpen = true;
    int timeout = ProxyCommon::GetProxyTimeout();
    char *buf = plugDataBuffer->GetBuffer();
    while (clientOpen || serverOpen) {
        // A side that has ended is still polled, but with no events requested; the check on
        // revents below skips it.
        pollfd fds[2] = {{client->GetSocket(), static_cast<short>(clientOpen ? POLLIN : 0), 0},
                         {server->GetSocket(), static_cast<short>(serverOpen ? POLLIN : 0), 0}};
        // The proxy time-out is in seconds and applies when neither side moves. A zero or negative
        // setting waits with no limit.
        int ready = poll(fds, 2, timeout > 0 ? timeout * 1000 : -1);
        if (ready < 0) {
            // After a signal the wait restarts with the full time-out.
            if (errno == EINTR)
                continue;
            if (ErrorMode)
                RaiseMgmtEvent(EVENT_CONN_SELECT_FAILED, GW_WARNING, AUD_MAINT, Reason_SelectFailed,
                               "Activate",
                               {EventProp(EPROP_ATTRIBUTE, "SSL"), EventProp(EPROP_ERROR_CODE, errno)});
            return -1;
        }
        if (ready == 0) {
            if (DetailMode)
                RaiseMgmtEvent(EVENT_CONN_TIMEOUT, GW_WARNING, AUD_MAINT, Reason_SelectFailed, "Activate",
                               {EventProp(EPROP_ATTRIBUTE, "SSL"), EventProp(EPROP_ERROR_CODE, errno),
                                EventProp(EPROP_DELTA, timeout)});
            // A time-out returns 1, so callers can tell it apart from a normal end (0).
            return 1;
        }
        // The client side first, then the server side; one buffer each.
        for (int side = 0; side < 2; ++side) {
            bool &open = side == 0 ? clientOpen : serverOpen;
            // POLLHUP and POLLERR are tested too, so a peer that hung up or failed is still read.
            // That read reports either its end or an error code.
            if (!open || !(fds[side].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            TCPStream *from = side == 0 ? client : server;
            TCPStream *to = side == 0 ? server : client;
            unsigned n = 0;
            int rc = from->RecvDataNoTimeout(buf, plugDataBufferSize, &n);
            // Only this side is skipped for this round; the next poll tries it again.
            if (rc == EINTR || rc == EAGAIN)
                continue;
            if (rc != 0) {
                if (ErrorMode)
                    RaiseMgmtEvent(EVENT_SVC_INFO, GW_WARNING, AUD_MAINT, Reason_ReadError, "Activate",
                                   {EventProp(EPROP_ATTRIBUTE, side == 0 ? "SSL client" : "SSL server"),
                                    EventProp(EPROP_ERROR_CODE, rc)});
                return rc;
            }
            if (n == 0) {
                // End of one direction: pass it on, keep the other running.
                open = false;
                // The half-close is passed on, and the other direction keeps relaying. For
                // example, the server's remaining reply still reaches a client that has finished
                // sending.
                to->ShutdownWrite();
                continue;
            }
            // Only the server's first non-empty block is judged. The base CheckData passes
            // everything, while HandoffSSLPlug judges the handoff proxy's answer.
            if (side == 1 && !FirstPacketReceived) {
                FirstPacketReceived = true;
                if (CheckData(buf, n) != 0)
                    return -1;
            }
            // Client-to-server bytes count as bytesOut and server-to-client bytes as bytesIn.
            if (side == 0)
                clientConn->conn.bytesOut += n;
            else
                clientConn->conn.bytesIn += n;
            if (SendAllData(to, buf, n) != 0)
                return -1;
        }
    }
    return 0;
}

/* CheckConnectTarget - ports first, then local destinations. */
bool CheckConnectTarget(ConnConfig &config, const std::string &srcIP, const std::string &host, uint16_t port,
                        bool direct)
{
    std::vector<Rule> lines;
    // The fetched lines themselves go unused; the call only shows whether "ssl-ports" lines apply
    // to srcIP. When none do, only 443 passes, so a CONNECT to 8443 is refused.
    if (config.GetCachedRuleList(srcIP, "ssl-ports", lines)) {
        if (!config.CheckPorts("ssl-ports", port))
            return false;
    } else if (port != 443) {
        return false;
    }
    // The appliance itself: the framework's one check, with the tunnels'
    // own exception list.
    return !direct || config.LocalDestPermitted(srcIP, host, port, "ssl-local-destinations");
}

}  // namespace httpzod
