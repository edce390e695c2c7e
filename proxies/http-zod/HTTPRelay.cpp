/* HTTPRelay - one request to its server and every reply back.
 *
 * Promises: the method is checked against the permitted operations first;
 * a request body is relayed by its length (a chunked one is refused with
 * 411, since the server would read its bytes as the next request); the
 * client gets the persistence header of its connection on every reply,
 * and keeps the connection after a reply whose end it can tell when it
 * asked to keep it (or has more requests queued);
 * whether a reply body is scanned is decided for that reply alone; a
 * scanned body is relayed only after the scan and its header lines go out
 * complete only then.  The server connection lasts one request. */
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "ContentHandler.h"
#include "CoreEvents.h"
#include "FWExceptions.h"
#include "HTTPCommon.h"
#include "HTTPConn.h"
#include "TCPStream.h"
#include "UtilCommon.h"

using evrep::AUD_ADMIN;
using evrep::DetailMode;
using evrep::GW_INFORMATIONAL;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::DataBuffer;
using zod::HttpOperations;
using zod::NameCaseMatch;
using zod::OpBit;
using zod::Operation;
using zod::OperationPermitted;
using zod::RaiseMgmtEvent;
using zod::SendAllData;
using zod::TCPStream;
using zod::ZOD_IOException;

namespace httpzod {

namespace {

/* reset_stream - end the connection with a reset, so the peer cannot take
 * what it received for a complete message. */
void reset_stream(TCPStream *s)
{
    if (!s)
        return;
    linger lg{1, 0};
    s->SetSockOpt(SOL_SOCKET, SO_LINGER, reinterpret_cast<char *>(&lg), sizeof lg);
}

/* send_length_required - the 411 answer to a chunked request body. */
void send_length_required(TCPStream *client)
{
    static const char body[] = "<h1>Error - 411</h1><HR><PRE>Length Required: request bodies must carry a "
                               "Content-Length.\r\n</PRE><HR>";
    std::string out = "HTTP/1.0 411 Length Required\r\nContent-Type: text/html\r\nContent-Length: " +
                      std::to_string(sizeof body - 1) + "\r\nConnection: close\r\n\r\n" + body;
    SendAllData(client, out.data(), static_cast<unsigned>(out.size()));
}

}  // namespace

/* HTTPConn::queueLeftover - bytes after a message start the next one. */
template <class H>
void HTTPConn::queueLeftover(DataBuffer *buf, std::list<std::unique_ptr<H>> &queue)
{
    if (buf && buf->GetParseOffset() < buf->NumBytesInUse())
        queue.push_back(std::make_unique<H>(clientConnection.get(), buf));
}

/* HTTPConn::CheckForDeniedContentType - the exempt list of the client. */
bool HTTPConn::CheckForDeniedContentType(std::string &type)
{
    if (type.empty() || Settings().deniedContentTypes.empty())
        return false;
    if (type == "image")
        type = "image/*";
    else if (type == "html")
        type = "text/html";
    for (const auto &pattern : Settings().deniedContentTypes)
        if (NameCaseMatch(pattern, type))
            return true;
    return false;
}

/* HTTPConn::LogRequestInfo - the request as event 10002 when "log" names
 * its scheme or method. */
void HTTPConn::LogRequestInfo()
{
    HTTPConnContext *ctx = clientConnection.get();
    const HTTPRequestHeader &req = *currentRequestHeader;
    unsigned long mask = 0;
    std::string scheme, method;
    switch (req.GetScheme()) {
    case SCHEME_HTTP:
        scheme = "http";
        mask |= OpBit(Operation::HttpRequest) & ctx->settings->logFlags;
        break;
    case SCHEME_FTP:
        scheme = "ftp";
        mask |= OpBit(Operation::Ftp) & ctx->settings->logFlags;
        break;
    case SCHEME_GOPHER:
        scheme = "gopher";
        mask |= OpBit(Operation::Gopher) & ctx->settings->logFlags;
        break;
    case SCHEME_WAIS:
        scheme = "wais";
        mask |= OpBit(Operation::Wais) & ctx->settings->logFlags;
        break;
    case SCHEME_TELNET:
        scheme = "telnet";
        mask |= OpBit(Operation::Exec) & ctx->settings->logFlags;
        break;
    default:
        scheme = req.GetURL().GetScheme() + " (unknown)";
        mask |= OpBit(Operation::HttpRequest) & ctx->settings->logFlags;
        break;
    }
    switch (req.GetMethod()) {
    case METHOD_GET:
        method = "get";
        mask |= OpBit(Operation::HttpRequest) & ctx->settings->logFlags;
        break;
    case METHOD_CONNECT:
        method = "connect";
        scheme = "SSL";
        mask |= OpBit(Operation::Connect) & ctx->settings->logFlags;
        break;
    case METHOD_PUT:
        method = "put";
        mask |= OpBit(Operation::Put) & ctx->settings->logFlags;
        break;
    case METHOD_POST:
        method = "post";
        mask |= OpBit(Operation::Post) & ctx->settings->logFlags;
        break;
    case METHOD_DELETE:
        method = "delete";
        mask |= OpBit(Operation::Delete) & ctx->settings->logFlags;
        break;
    case METHOD_OPTIONS:
        method = "options";
        mask |= OpBit(Operation::HttpRequest) & ctx->settings->logFlags;
        break;
    case METHOD_HEAD:
        method = "head";
        mask |= OpBit(Operation::HttpRequest) & ctx->settings->logFlags;
        break;
    case METHOD_RPC_CONNECT:
        method = "rpc_connect";
        scheme = "DCOM";
        mask |= OpBit(Operation::HttpRequest) & ctx->settings->logFlags;
        break;
    default:
        method = "unknown";
        mask |= HttpOperations & ctx->settings->logFlags;
        break;
    }
    if (mask && DetailMode)
        RaiseMgmtEvent(EVENT_SVC_INFO, GW_INFORMATIONAL, AUD_ADMIN, Reason_Null, "LogRequestInfo",
                       {{EPROP_HOST, SrcHost},
                        {EPROP_IPADDRESS, SrcIPAddr},
                        {EPROP_RULE, scheme},
                        {EPROP_STATUS_CODE, method},
                        {EPROP_SERVER, DestHost},
                        {EPROP_FILENAME, req.GetURL().GetPath().substr(0, 200)}});
}

/* HTTPConn::ProcessHTTPRequest - method check, request, replies. */
void HTTPConn::ProcessHTTPRequest()
{
    HTTPConnContext *ctx = clientConnection.get();
    HTTPRequestHeader &req = *currentRequestHeader;
    const HTTPMethod m = req.GetMethod();
    if ((m == METHOD_GET || m == METHOD_OPTIONS || m == METHOD_TRACE || m == METHOD_HEAD) &&
        !OperationPermitted(ctx->settings->functionFlags, Operation::HttpRequest)) {
        SendClientStatusMsg(ctx, REQ_TYPE_HTTP_DENY, req.GetVersion(), "");
        deniedEvent("ProcessHTTPRequest", "GET|OPTIONS|TRACE|HEAD", req.GetMethodStr(),
                    "GET|OPTIONS|TRACE|HEAD");
        throw ZOD_IOException("Request operation denied");
    }
    if ((m == METHOD_POST && !OperationPermitted(ctx->settings->functionFlags, Operation::Post)) ||
        (m == METHOD_PUT && !OperationPermitted(ctx->settings->functionFlags, Operation::Put)) ||
        (m == METHOD_DELETE && !OperationPermitted(ctx->settings->functionFlags, Operation::Delete))) {
        SendClientStatusMsg(ctx, REQ_TYPE_WRITE_DENY, req.GetVersion(),
                            "HTTP write operation is not permitted through the proxy.");
        deniedEvent("ProcessHTTPRequest", "POST|PUT|DELETE", req.GetMethodStr(), "POST|PUT|DELETE");
        throw ZOD_IOException("Write operation denied");
    }
    std::string te = req.FindHeaderValue("Transfer-Encoding:");
    if (!te.empty() && strcasecmp(te.c_str(), "identity") != 0) {
        send_length_required(GetSrcStream());
        throw ZOD_IOException("Chunked request body refused");
    }
    ContentLength = req.GetContentLength();
    if (ContentLength == HTTPHeader::kBadContentLength) {
        SendClientStatusMsg(ctx, INVALID_URL, req.GetVersion(), "Bad Content-Length.");
        throw ZOD_IOException("Bad request length");
    }

    auto make_request_handler = [&] {
        requestContentHandler = std::make_unique<HTTPRequestContent>(ctx);
        requestContentHandler->Init(&req);
        requestContentHandler->SetSrcStream(GetSrcStream());
        requestContentHandler->SetDestStream(remoteHost.get());
        requestContentHandler->SetSrcAddr(SrcIPAddr);
        requestContentHandler->SetDestAddr(DestIPAddr);
    };

    if (ContentLength == HTTPHeader::kNoContentLength || ContentLength == 0) {
        if (Settings().scanRequestHeader && Settings().scanRequestData) {
            make_request_handler();
            if (requestContentHandler->ZOZUScanHeaders() != 0)
                throw ZOD_IOException("Scan request either found a virus or had an error.");
        }
        if (req.CompleteSendHeaders() != 0)
            throw ZOD_IOException("Error sending complete headers to server.");
        if (requestContentHandler && requestContentHandler->BytesNotSent())
            queueLeftover(requestContentHandler->GetDataBuf(), RequestQ);
        else
            queueLeftover(req.GetDataBuf(), RequestQ);
    } else {
        make_request_handler();
        std::string type = req.FindHeaderValue("Content-Type:");
        bool scanThis = Settings().scanRequestData && !CheckForDeniedContentType(type);
        if (scanThis) {
            if (Settings().scanRequestHeader && requestContentHandler->ZOZUScanHeaders() != 0)
                throw ZOD_IOException("Scan request either found a virus or had an error.");
            if (requestContentHandler->ZOZUProcessContent(true) != 0)
                throw ZOD_IOException("Scan request either found a virus or had an error.");
        }
        if (req.CompleteSendHeaders() != 0) {
            SendClientStatusMsg(ctx, SEND_REQUEST_HEADERS_FAILED, req.GetVersion(), "");
            throw ZOD_IOException("Error sending complete headers to server.");
        }
        int rc = requestContentHandler->ProcessContent();
        OutByteCnt += static_cast<int32_t>(ctx->conn.bytesRead);
        ctx->conn.bytesRead = 0;
        if (rc != 0)
            throw ZOD_IOException("Error processing request content.");
        queueLeftover(requestContentHandler->GetDataBuf(), RequestQ);
    }

    ReplyQ.push_back(std::make_unique<HTTPReplyHeader>(ctx));
    bool first = true;
    while (!ReplyQ.empty()) {
        relayReply();
        first = false;
    }
    (void)first;

    requestContentHandler.reset();
    replyContentHandler.reset();
    currentReplyHeader.reset();
    currentRequestHeader.reset();
    remoteHost.reset();
}

/* HTTPConn::SetReplyPersistence - the Connection line is the proxy's own:
 * the server's speaks of the server connection, which lasts one request.
 * Queued (pipelined) requests are served unless the client asked for
 * "close"; with none queued the client decides.  A reply that only the
 * connection's end can delimit always closes it, and the requests queued
 * behind it go unanswered (the client sends them again), since their
 * replies would be read as part of its body. */
void HTTPConn::SetReplyPersistence(HTTPReplyHeader &rep, bool delimited)
{
    const bool keep = delimited && (RequestQ.empty() ? clientWantsKeep : !clientSaidClose);
    while (rep.FindHeaderIndex("Connection:") > 0)
        if (rep.RemoveHeader("Connection:") != 0)
            break;
    while (rep.FindHeaderIndex("Proxy-Connection:") > 0)
        if (rep.RemoveHeader("Proxy-Connection:") != 0)
            break;
    rep.AppendHeader(keep ? "Connection: Keep-Alive" : "Connection: close");
    keepClient = keep;
    if (!keep)
        RequestQ.clear();
}

/* HTTPConn::relayReply - one reply header and its body. */
void HTTPConn::relayReply()
{
    HTTPConnContext *ctx = clientConnection.get();
    replyContentHandler.reset();
    currentReplyHeader = std::move(ReplyQ.front());
    ReplyQ.pop_front();
    HTTPReplyHeader &rep = *currentReplyHeader;
    rep.SetSrcStream(remoteHost.get());
    rep.SetDestStream(GetSrcStream());
    int r = rep.ReadHeaders();
    InByteCnt += static_cast<int32_t>(ctx->conn.bytesRead);
    ctx->conn.bytesRead = 0;
    if (r == -2) {
        ctx->conn.serverIsPersistent = false;
        ctx->conn.persistentServerHost.clear();
        // A server that closed before any reply leaves the client a page,
        // not an empty connection.
        if (rep.GetHeaderLines().empty() && rep.GetBytesSent() == 0) {
            SendClientStatusMsg(ctx, READ_REPLY_HEADERS_FAILED, currentRequestHeader->GetVersion(), "");
            throw ZOD_IOException("Error reading reply headers.");
        }
    } else if (r != 0) {
        if (rep.GetBytesSent() == 0)
            SendClientStatusMsg(ctx, READ_REPLY_HEADERS_FAILED, currentRequestHeader->GetVersion(), "");
        throw ZOD_IOException("Error reading reply headers.");
    }
    ContentLength = rep.GetContentLength();
    if (ContentLength == HTTPHeader::kBadContentLength) {
        SendClientStatusMsg(ctx, READ_REPLY_HEADERS_FAILED, currentRequestHeader->GetVersion(), "");
        throw ZOD_IOException("Error reading reply headers.");
    }

    const unsigned code = rep.GetReplyCode();
    bool body = !(ContentLength == 0 ||
                  (ContentLength == HTTPHeader::kNoContentLength && ctx->conn.serverIsPersistent) ||
                  currentRequestHeader->GetMethod() == METHOD_HEAD || code == 304 || code == 204 ||
                  (code >= 100 && code < 200));
    if (!body) {
        SetReplyPersistence(rep, true);
        if (rep.CompleteSendHeaders() != 0)
            throw ZOD_IOException("Error sending complete headers, no content.");
        queueLeftover(rep.GetDataBuf(), ReplyQ);
        return;
    }

    replyContentHandler = std::make_unique<HTTPReplyContent>(ctx);
    ContentHandler &h = *replyContentHandler;
    h.Init(&rep);
    h.SetSrcStream(remoteHost.get());
    h.SetDestStream(GetSrcStream());
    h.SetSrcAddr(SrcIPAddr);
    h.SetDestAddr(DestIPAddr);
    // Exemption holds for this reply only: a later reply of the same
    // session (pipelined, or from another server) is judged on its own.
    std::string type = rep.FindHeaderValue("Content-Type:");
    std::string server = rep.FindHeaderValue("Server:");
    bool scanThis =
        Settings().scanReplyData && !CheckForDeniedContentType(type) && !CheckForDeniedContentType(server);
    if (scanThis && h.ZOZUProcessContent(true) != 0) {
        if (rep.GetBytesSent() != 0) {
            // Keep-alive lines started the header, so no page can follow:
            // complete it with a length and end the connection short of it,
            // which every client reports as a failed transfer.
            if (rep.GetContentLength() < 1) {
                rep.RemoveHeader("Content-Length:");
                rep.AppendHeader("Content-Length: " + std::to_string(std::max<int64_t>(h.BytesFed(), 1)));
            }
            SetReplyPersistence(rep, false);
            rep.CompleteSendHeaders();
            reset_stream(GetSrcStream());
        }
        throw ZOD_IOException("Scan Reply either found a virus or had an error.");
    }
    if (h.IsFiltering())
        rep.RemoveHeader("Content-Length:");
    // Without a length the body ends where the connection does.
    SetReplyPersistence(rep, !h.IsFiltering() && rep.GetContentLength() >= 0);
    if (rep.CompleteSendHeaders() != 0)
        throw ZOD_IOException("Error sending complete headers to client.");
    int rc = h.ProcessContent();
    InByteCnt += static_cast<int32_t>(ctx->conn.bytesRead);
    ctx->conn.bytesRead = 0;
    if (rc != 0) {
        reset_stream(GetSrcStream());
        throw ZOD_IOException("Error sending content to client.");
    }
    queueLeftover(h.GetDataBuf(), ReplyQ);
}

}  // namespace httpzod
