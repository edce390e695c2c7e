/* HTTPConnExtras - the session's steps that hand a request to the extras:
 * the URL filter, the internal URL space and the CONNECT and DCOM tunnels.
 *
 * Promises: a refused URL or a failed tunnel set-up has been answered with
 * its page before the session ends; bytes that the client sent behind its
 * CONNECT header go into the tunnel first; a tunnel's byte counts reach the
 * connection's totals.  Failures leave by ZOD_IOException, which Start
 * catches. */
#include "HTTPConn.h"

#include "CoreEvents.h"
#include "FWExceptions.h"
#include "HTTPCommon.h"
#include "HTTPPlug.h"
#include "InternalURLHandler.h"
#include "TCPStream.h"
#include "URLListFilter.h"

using evrep::AUD_ADMIN;
using evrep::DetailMode;
using evrep::GW_INFORMATIONAL;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::DataBuffer;
using zod::RaiseMgmtEvent;
using zod::SendAllData;
using zod::TCPStream;
using zod::ZOD_IOException;

namespace httpzod {

/* HTTPConn::FilterURL - lists first, then the category server. */
int HTTPConn::FilterURL()
{
    HTTPConnContext *ctx = clientConnection.get();
    HTTPRequestHeader &req = *currentRequestHeader;
    URLFilterQuery q;
    q.urlText = req.GetURLStr();
    q.destHost = DestHost;
    q.transparent = ctx->settings->isTransparent;
    if (q.transparent)
        q.hostHeader = req.FindHeaderValue("Host:");
    URLFilterSession s;
    s.context = ctx;
    s.config = &Config;
    s.srcIP = SrcIPAddr;
    s.srcHost = SrcHost;
    s.version = req.GetVersion();
    return FilterURLRequest(Settings().urlFilterStrList, q, s);
}

/* HTTPConn::ProcessInternalURL - answer from the compiled-in files. */
void HTTPConn::ProcessInternalURL()
{
    InternalURLHandler handler(clientConnection.get());
    if (handler.SendURLToClient(&Config, SrcIPAddr, currentRequestHeader->GetURL().GetPath()) != 0)
        throw ZOD_IOException("Error sending internal URL to client");
}

namespace {

/* forward_early_bytes - what the client sent behind its CONNECT header. */
void forward_early_bytes(HTTPRequestHeader &req, TCPStream *server, HTTPConnContext *ctx)
{
    DataBuffer *buf = req.GetDataBuf();
    uint32_t from = req.GetContentOffset();
    if (!buf || from == 0 || from >= buf->NumBytesInUse())
        return;
    uint32_t n = buf->NumBytesInUse() - from;
    if (SendAllData(server, buf->GetBuffer() + from, n) != 0)
        throw ZOD_IOException("Error on server side during SSL negotiation.");
    ctx->conn.bytesOut += n;
}

}  // namespace

/* HTTPConn::ProcessSSLRequest - a CONNECT tunnel, direct or through the
 * handoff proxy (whose own answer reaches the client). */
void HTTPConn::ProcessSSLRequest()
{
    HTTPConnContext *ctx = clientConnection.get();
    HTTPRequestHeader &req = *currentRequestHeader;
    if (!ctx->settings->isHandoff) {
        if (DetailMode)
            RaiseMgmtEvent(EVENT_SVC_INFO, GW_INFORMATIONAL, AUD_ADMIN, Reason_Null, "ProcessSSLRequest",
                           {{EPROP_HOST, SrcHost}, {EPROP_IPADDRESS, SrcIPAddr}, {EPROP_RULE, "SSL"}});
        SSLPlug = std::make_unique<HTTPPlug>(ctx);
        if (SSLPlug->Init(GetSrcStream(), remoteHost.get()) != 0) {
            SendClientStatusMsg(ctx, SSL_INITIALIZATION_FAILED, req.GetVersion(), "SSL request");
            throw ZOD_IOException("Error intializing SSL object.");
        }
        static const char established[] = "HTTP/1.0 200 OK\r\n\r\n";
        if (SendAllData(GetSrcStream(), established, sizeof established - 1) != 0)
            throw ZOD_IOException("Error on client side during SSL negotiation.");
    } else {
        if (req.CompleteSendHeaders() != 0) {
            SendClientStatusMsg(ctx, SEND_REQUEST_HEADERS_FAILED, req.GetVersion(), "");
            throw ZOD_IOException("Error negotiating SSL connect headers");
        }
        SSLPlug = std::make_unique<HandoffSSLPlug>(ctx);
        if (SSLPlug->Init(GetSrcStream(), remoteHost.get()) != 0) {
            SendClientStatusMsg(ctx, HANDOFF_INITIALIZATION_FAILED, req.GetVersion(), "SSL request");
            throw ZOD_IOException("Error intializing handoff SSL object.");
        }
    }
    forward_early_bytes(req, remoteHost.get(), ctx);
    SSLPlug->Activate();
    InByteCnt += static_cast<int32_t>(ctx->conn.bytesIn);
    OutByteCnt += static_cast<int32_t>(ctx->conn.bytesOut);
}

/* HTTPConn::ProcessDCOMRequest - DCOM over HTTP: the request goes on, then
 * bytes are relayed both ways. */
void HTTPConn::ProcessDCOMRequest()
{
    HTTPConnContext *ctx = clientConnection.get();
    HTTPRequestHeader &req = *currentRequestHeader;
    if (req.CompleteSendHeaders() != 0) {
        SendClientStatusMsg(ctx, SEND_REQUEST_HEADERS_FAILED, req.GetVersion(), "");
        throw ZOD_IOException("Error negotiating DCOM connect headers");
    }
    HandoffSSLPlug plug(ctx);
    if (plug.Init(GetSrcStream(), remoteHost.get()) != 0) {
        SendClientStatusMsg(ctx, HANDOFF_INITIALIZATION_FAILED, req.GetVersion(), "DCOM request");
        throw ZOD_IOException("Error intializing handoff plug object.");
    }
    forward_early_bytes(req, remoteHost.get(), ctx);
    plug.Activate();
    InByteCnt += static_cast<int32_t>(ctx->conn.bytesIn);
    OutByteCnt += static_cast<int32_t>(ctx->conn.bytesOut);
}

}  // namespace httpzod
