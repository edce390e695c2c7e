/* GopherConn - Gopher for web clients (see GopherConn.h).
 *
 * The pages made here never pass the HTML active-content filter, so every
 * piece of server or client text in them is escaped: a Gopher server must
 * not be able to put a script into a menu page that the client takes for
 * the proxy's own.  The selector is percent-decoded, since the links that
 * the proxy writes encode it, and a decoded CR, LF or NUL would let a URL
 * send the server a second request line; such selectors are refused. */
#include "GopherConn.h"

#include <sys/socket.h>

#include <cstring>

#include "CoreEvents.h"
#include "DataBuffer.h"
#include "FWExceptions.h"
#include "HTTPCommon.h"
#include "ProxyGlobals.h"
#include "StreamData.h"
#include "TCPStream.h"
#include "URL.h"

using evrep::AUD_MAINT;
using evrep::ErrorMode;
using evrep::GW_WARNING;
using evrep::Reason;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::contentPool;
using zod::EventProp;
using zod::GetLine;
using zod::patchlevel;
using zod::RaiseMgmtEvent;
using zod::SendAllData;
using zod::TCPStream;
using zod::ver_str;
using zod::ZOD_IOException;
using zod::ZOD_ResourceException;

namespace httpzod {

namespace {

/* svc_warning - an EVENT_SVC_INFO warning under ErrorMode. */
void svc_warning(Reason why, const char *where, std::initializer_list<EventProp> props)
{
    if (ErrorMode)
        RaiseMgmtEvent(EVENT_SVC_INFO, GW_WARNING, AUD_MAINT, why, where, props);
}

/* debug_warning - an EVENT_DEBUG warning under ErrorMode. */
void debug_warning(Reason why, const char *where, std::initializer_list<EventProp> props)
{
    if (ErrorMode)
        RaiseMgmtEvent(EVENT_DEBUG, GW_WARNING, AUD_MAINT, why, where, props);
}

/* reset_client - end the client connection with a reset when it closes:
 * a reply whose status line went out before a scan refused the body must
 * not look complete. */
void reset_client(TCPStream *s)
{
    if (!s)
        return;
    linger lg{1, 0};
    s->SetSockOpt(SOL_SOCKET, SO_LINGER, reinterpret_cast<char *>(&lg), sizeof lg);
}

constexpr const char kStatusLine[] = "HTTP/1.0 200 OK\r\n";

}  // namespace

/* GopherRequest::GopherRequest - over the context and the server stream. */
GopherRequest::GopherRequest(HTTPConnContext *context, TCPStream *server)
    : connContext(context), destStream(server)
{}

/* GopherRequest::BuildSelector - strip "/" and the item type, turn the
 * query of a search item into its TAB-separated form, decode, check. */
bool GopherRequest::BuildSelector(const std::string &path, std::string &line, bool &search)
{
    search = false;
    std::string sel = path;
    if (!sel.empty() && sel[0] == '/')
        sel.erase(0, 1);
    const char type = sel.empty() ? '1' : sel[0];
    if (!sel.empty())
        sel.erase(0, 1);
    if (type == '7') {
        size_t q = sel.find('?');
        if (q == std::string::npos) {
            search = true;
            sel = URL::Unesc(sel);
        } else {
            sel = URL::Unesc(sel.substr(0, q)) + '\t' + URL::Unesc(sel.substr(q + 1));
        }
    } else {
        sel = URL::Unesc(sel);
    }
    line = sel + "\r\n";
    return !HasControls(sel);
}

/* GopherRequest::SearchPage - the search page, server text escaped. */
std::string GopherRequest::SearchPage(const std::string &host, const std::string &selector)
{
    const std::string h = HtmlEscape(host);
    return "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n<head><title>Gopher Searchable Index for " + h +
           "</title></head>\r\n<h1>Gopher Searchable Index for " + h +
           "</h1>\r\n<ISINDEX>\r\nEnter the query string for the inquiry<br>" + HtmlEscape(selector) +
           "<br><hr>webrelay version " + ver_str + std::to_string(patchlevel);
}

/* GopherRequest::ProcessRequest - the search page, or the selector. */
int GopherRequest::ProcessRequest()
{
    const std::string &path = connContext->request.urlPath;
    std::string line;
    bool search = false;
    if (!BuildSelector(path, line, search)) {
        // A decoded line end would start a second request to the server.
        svc_warning(Reason_BadValue, "ProcessRequest",
                    {{EPROP_ATTRIBUTE, "Selector"}, {EPROP_FILENAME, StripControls(path)}});
        SendClientStatusMsg(connContext, GOPHER_REQUEST_FAILURE, HTTP_1_0, "");
        return 2;
    }
    if (search) {
        std::string page = SearchPage(connContext->request.DestHost, line);
        if (SendAllData(connContext->conn.clientStream, page.data(), static_cast<unsigned>(page.size())) !=
            0) {
            svc_warning(Reason_WriteError, "ProcessRequest",
                        {{EPROP_ERROR_CODE, -1}, {EPROP_FILENAME, StripControls(line)}});
            throw ZOD_IOException("Unable to send reply to gopher client.");
        }
        return 1;
    }
    if (SendAllData(destStream, line.data(), static_cast<unsigned>(line.size())) != 0) {
        svc_warning(Reason_WriteError, "ProcessRequest",
                    {{EPROP_ERROR_CODE, -1},
                     {EPROP_FILENAME, StripControls(line)},
                     {EPROP_SERVER, StripControls(connContext->request.DestHost)},
                     {EPROP_PORT, connContext->request.DestPort}});
        SendClientStatusMsg(connContext, GOPHER_REQUEST_FAILURE, HTTP_1_0, "");
        return 2;
    }
    return 0;
}

/* GopherContent::GopherContent - a content buffer; read until the server
 * closes. */
GopherContent::GopherContent(HTTPConnContext *context) : ContentHandler(context)
{
    content = contentPool.GetBufferFromPool();
    if (!content)
        throw ZOD_ResourceException("Unable to obtain content buffer from pool for gopher.");
    remainingContentLen = -2;
}

/* GopherContent::~GopherContent - the base gives the buffers back. */
GopherContent::~GopherContent() = default;

/* GopherContent::DetermineRequestType - the table of item types. */
GopherContentType GopherContent::DetermineRequestType(const std::string &requestStr, bool isMenuLine)
{
    char type;
    if (isMenuLine)
        type = requestStr.empty() ? '1' : requestStr[0];
    else if (!requestStr.empty() && requestStr[0] == '/')
        type = requestStr.size() > 1 ? requestStr[1] : '1';
    else
        type = requestStr.empty() ? '1' : requestStr[0];
    switch (type) {
    case '1':
    case '\t':
    case '\r':
    case '7':
        return {GOPHER_DIR, "text/html", "menu.gif"};
    case '+':
        return {GOPHER_PLUS, "application/octet-stream", "menu.gif"};
    case '0':
        return {GOPHER_TEXT, "text/plain", "text.gif"};
    case 'h':
        return {GOPHER_TEXT, "text/html", "html.gif"};
    case '4':
    case '5':
    case '6':
    case '9':
    case ';':
        return {GOPHER_BINARY, "application/octet-stream", "binary.gif"};
    case 'I':
        return {GOPHER_BINARY, "image/jpeg", "jpeg.gif"};
    case 'g':
        return {GOPHER_BINARY, "image/gif", "gif.gif"};
    case 'P':
        return {GOPHER_BINARY, "application/pdf", "blank.gif"};
    case 's':
        return {GOPHER_BINARY, "audio/basic", "audio.gif"};
    default:
        return {GOPHER_BINARY, "application/octet-stream", "blank.gif"};
    }
}

/* GopherContent::ConvertToHtml - one menu line as a link with its icon,
 * written to out (never into the buffer that holds the line). */
int GopherContent::ConvertToHtml(std::string &out)
{
    std::string line(content->GetBuffer(), content->NumBytesInUse());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    static const char *const kField[] = {"Display string", "Selector string", "Host string", "Port string"};
    auto missing = [&](int n) {
        debug_warning(Reason_DataCorrupted, "ConvertToHtml", {{EPROP_ATTRIBUTE, kField[n - 1]}});
        return n;
    };
    if (line.size() < 2)
        return missing(1);
    const char type = line[0];
    std::string fields[4];
    size_t at = 1;
    for (int i = 0; i < 3; ++i) {
        size_t tab = line.find('\t', at);
        if (tab == std::string::npos)
            return missing(i + 2);
        fields[i] = line.substr(at, tab - at);
        at = tab + 1;
    }
    fields[3] = line.substr(at, line.find('\t', at) - at);
    const std::string &display = fields[0], &selector = fields[1], &host = fields[2], &port = fields[3];

    const GopherContentType item = DetermineRequestType(line, true);
    out = "<a href=\"gopher://" + HtmlEscape(host) + ":" + HtmlEscape(port) + "/" +
          HtmlEscape(UrlPathEscape(std::string(1, type) + selector)) + "\">" +
          InternalIconTag(httpContext, item.imageName) + HtmlEscape(display) + "</a><BR>\r\n";
    return 0;
}

/* GopherContent::sendStatusLine - "HTTP/1.0 200 OK", once. */
int GopherContent::sendStatusLine()
{
    if (statusSent)
        return 0;
    int rc = SendContent(destStream, kStatusLine, sizeof kStatusLine - 1);
    if (rc == 0)
        statusSent = true;
    return rc;
}

/* GopherContent::SendXtickCallback - the status line goes out before the
 * first keep-alive line of a long scan. */
int GopherContent::SendXtickCallback()
{
    if (ContentClock() < timerCallbackTime)
        return 0;
    if (!statusSent) {
        if (sendStatusLine() != 0)
            return -1;
        SetBeginHeaderSent();
    }
    return ContentHandler::SendXtickCallback();
}

/* GopherContent::ProcessContent - scan a document first, then the reply
 * header, then the document or the menu rendered line by line. */
int GopherContent::ProcessContent()
{
    const std::string &path = httpContext->request.urlPath;
    const GopherContentType item = DetermineRequestType(path);
    const bool menu = item.requestType == GOPHER_DIR;
    const std::string where = StripControls(path);

    if (!menu && httpContext->settings->scanReplyData) {
        // Scanned before anything goes out, so that a refusal can still be
        // a clean status page.
        contentType = item.mimeType;
        cType = MapContentType(contentType);
        int rc = ZOZUProcessContent(false);
        if (rc != 0) {
            svc_warning(Reason_Unknown, "ProcessContent",
                        {{EPROP_ATTRIBUTE, "Virus scan"}, {EPROP_ERROR_CODE, rc}, {EPROP_FILENAME, where}});
            clientAnswered = true;
            if (statusSent)
                reset_client(destStream);
            return rc;
        }
    }
    int rc = sendStatusLine();
    if (rc != 0) {
        svc_warning(Reason_WriteError, "ProcessContent",
                    {{EPROP_ATTRIBUTE, "Send headers"}, {EPROP_ERROR_CODE, rc}, {EPROP_FILENAME, where}});
        return rc;
    }
    std::string header = "MIME-Version: 1.0\r\nContent-type: " + item.mimeType +
                         "\r\nContent-Encoding:binary\r\nContent-Transfer-Encoding: binary\r\n\r\n";
    rc = SendContent(destStream, header.data(), static_cast<unsigned>(header.size()));
    if (rc != 0) {
        svc_warning(
            Reason_WriteError, "ProcessContent",
            {{EPROP_ATTRIBUTE, "Complete send headers"}, {EPROP_ERROR_CODE, rc}, {EPROP_FILENAME, where}});
        return rc;
    }
    if (item.requestType == GOPHER_TEXT)
        InitFilter(httpContext->settings->replyPermitFeatureFlags,
                   httpContext->settings->replyDenyFeatureFlags);

    if (!menu) {
        rc = ContentHandler::ProcessContent();
        if (rc != 0)
            debug_warning(Reason_ReadError, "ProcessContent", {{EPROP_ERROR_CODE, rc}});
        return rc;
    }
    std::string out;
    for (;;) {
        rc = GetLine(srcStream, content);
        httpContext->conn.bytesRead += content->NumBytesInUse();
        if (rc == -2)
            return 0;
        if (rc != 0) {
            debug_warning(Reason_ReadError, "ProcessContent", {{EPROP_ERROR_CODE, rc}});
            return rc;
        }
        if (content->NumBytesInUse() == 3 && std::memcmp(content->GetBuffer(), ".\r\n", 3) == 0)
            continue;
        rc = ConvertToHtml(out);
        if (rc != 0)
            return rc;
        rc = SendContent(destStream, out.data(), static_cast<unsigned>(out.size()));
        if (rc != 0)
            return rc;
        content->SetNumBytesInUse(0);
        content->SetParseOffset(0);
    }
}

}  // namespace httpzod
