/* HTTPConnWebClients - the session's steps that hand ftp:// and gopher://
 * URLs to the proxy's own FTP and Gopher clients.
 *
 * Promises: a failed login or request is answered with its page; a reply
 * that has begun towards the client is never followed by a page that
 * would read as part of the file: such a reply ends with a reset, so the
 * client cannot take a cut file for a whole one.  FTP failures
 * end the request without an exception; Gopher content failures leave by
 * ZOD_IOException, which Start catches. */
#include "HTTPConn.h"

#include <sys/socket.h>

#include <string>

#include "FTPWebConn.h"
#include "FWExceptions.h"
#include "GopherConn.h"
#include "HTTPCommon.h"
#include "TCPStream.h"

using zod::TCPStream;
using zod::ZOD_IOException;

namespace httpzod {

namespace {

/* end_with_reset - close the client connection with a reset when it goes. */
void end_with_reset(TCPStream *s)
{
    if (!s)
        return;
    linger lg{1, 0};
    s->SetSockOpt(SOL_SOCKET, SO_LINGER, reinterpret_cast<char *>(&lg), sizeof lg);
}

}  // namespace

/* HTTPConn::ProcessFTPRequest - log in, ask, relay. */
void HTTPConn::ProcessFTPRequest()
{
    HTTPConnContext *ctx = clientConnection.get();
    const HTTPRequestHeader &reqHeader = *currentRequestHeader;
    const URL &url = reqHeader.GetURL();

    FTPRequestHandler request(ctx);
    request.SetServerControlStream(remoteHost.get());
    if (request.LogIntoFTPServer(url.GetUser(), url.GetPasswd()) != 0) {
        SendClientStatusMsg(ctx, FTP_FAIL_LOGIN, reqHeader.GetVersion(), "");
        return;
    }
    int r = request.SendFTPRequest(url.GetPath());
    if (r != 0) {
        SendClientStatusMsg(ctx, FTP_ERROR_REQUEST, reqHeader.GetVersion(),
                            r < 0 || r > 999 ? "403" : std::to_string(r));
        return;
    }
    FTPContentHandler content(ctx, &request);
    content.SetSrcStream(request.GetServerStream());
    content.SetDestStream(GetSrcStream());
    content.SetSrcAddr(SrcIPAddr);
    content.SetDestAddr(DestIPAddr);
    content.Init();
    int rc = content.ProcessFTPContent();
    InByteCnt += static_cast<int32_t>(ctx->conn.bytesRead);
    ctx->conn.bytesRead = 0;
    if (rc != 0) {
        if (content.HeaderSent())
            end_with_reset(GetSrcStream());
        else
            SendClientStatusMsg(ctx, FTP_ERROR_SENDING_DATA, HTTP_1_0, "");
    }
}

/* HTTPConn::ProcessGopherRequest - the selector, then the answer. */
void HTTPConn::ProcessGopherRequest()
{
    HTTPConnContext *ctx = clientConnection.get();
    GopherRequest request(ctx, remoteHost.get());
    if (request.ProcessRequest() != 0)
        return;
    auto content = std::make_unique<GopherContent>(ctx);
    GopherContent *gc = content.get();
    replyContentHandler = std::move(content);
    gc->SetSrcStream(remoteHost.get());
    gc->SetDestStream(GetSrcStream());
    gc->SetSrcAddr(SrcIPAddr);
    gc->SetDestAddr(DestIPAddr);
    int rc = gc->ProcessContent();
    InByteCnt += static_cast<int32_t>(ctx->conn.bytesRead);
    ctx->conn.bytesRead = 0;
    if (rc != 0) {
        // A menu cut short keeps what was rendered, with the page after it;
        // a document must not gain the page's bytes.
        const bool menu = GopherContent::DetermineRequestType(ctx->request.urlPath).requestType == GOPHER_DIR;
        // A scan refusal has answered the client already.
        if (!gc->ClientAnswered()) {
            if (!menu && gc->StatusSent())
                end_with_reset(GetSrcStream());
            else
                SendClientStatusMsg(ctx, GOPHER_ERROR_SENDING_DATA, HTTP_1_0, "");
        }
        throw ZOD_IOException("Unable to process gopher content.");
    }
}

}  // namespace httpzod
