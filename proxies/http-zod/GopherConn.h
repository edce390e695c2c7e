/* GopherConn - the proxy's Gopher client for web clients: a gopher:// URL
 * is fetched by sending its selector to the Gopher server, and the answer
 * goes back as an HTTP/1.0 reply.  Menus become HTML pages (one link and
 * one icon of the internal URL space per item), documents pass with a MIME
 * type chosen by their item type, are scanned like HTTP reply bodies, and
 * text documents also pass the HTML active-content filter.  A search item
 * asked for without a query gets a generated search page.
 *
 * Promises: everything the server or the client wrote (display strings,
 * selectors, hosts, ports, the echoed selector of a search page) is
 * HTML-escaped before it enters a page that the proxy generates, since
 * those pages never pass the active-content filter; a selector that holds
 * CR, LF or NUL once percent-decoded never reaches the server; a menu line
 * is rendered into an output buffer of its own, so no line, however long,
 * overruns the buffer it was read into; a scanned document is scanned
 * whole before its status line goes out.
 * Refuses: malformed menu lines (the reply ends there, codes 1 to 4).
 *
 * Ownership: the streams and the context are not owned.  Used by its
 * connection's thread only.  Not copied or moved. */
#ifndef HTTPZOD_GOPHERCONN_H
#define HTTPZOD_GOPHERCONN_H

#include <string>

#include "ContentHandler.h"

namespace zod {
class TCPStream;
}  // namespace zod

namespace httpzod {

struct HTTPConnContext;

enum GopherRequestType {
    GOPHER_DIR = 1,
    GOPHER_HTML = 2,
    GOPHER_PLUS = 4,
    GOPHER_TEXT = 8,
    GOPHER_BINARY = 16
};

/* GopherContentType - how an item type is relayed and shown. */
struct GopherContentType {
    GopherRequestType requestType;
    std::string mimeType;
    std::string imageName;
};

/* GopherRequest - sends the selector of the request's URL, or answers a
 * search item without a query with the search page. */
class GopherRequest {
public:
    GopherRequest(HTTPConnContext *context, zod::TCPStream *server);
    virtual ~GopherRequest() = default;
    GopherRequest(const GopherRequest &) = delete;
    GopherRequest &operator=(const GopherRequest &) = delete;

    /* ProcessRequest - 0 selector sent, 1 search page sent to the client,
     * 2 failure (the client got a status page). */
    int ProcessRequest();
    /* BuildSelector - the line sent to the server for URL path path
     * (query included), CR LF ended; false for a path that decodes to CR,
     * LF or NUL.  search is set for a search item without a query. */
    static bool BuildSelector(const std::string &path, std::string &line, bool &search);
    /* SearchPage - the generated page of a search item. */
    static std::string SearchPage(const std::string &host, const std::string &selector);

private:
    HTTPConnContext *connContext;
    zod::TCPStream *destStream;
};

/* GopherContent - relays the server's answer to the client. */
class GopherContent : public ContentHandler {
public:
    explicit GopherContent(HTTPConnContext *context);
    ~GopherContent() override;

    /* ProcessContent - 0 when the reply is complete (the server closed),
     * otherwise the failing step's code. */
    int ProcessContent() override;
    /* ConvertToHtml - render the menu line held in the content buffer into
     * out: 0, or 1 to 4 for a missing display, selector, host or port. */
    int ConvertToHtml(std::string &out);
    /* DetermineRequestType - by the type character of a URL path or of a
     * menu line. */
    static GopherContentType DetermineRequestType(const std::string &requestStr, bool isMenuLine = false);
    /* ClientAnswered - a scan refusal has answered the client already. */
    bool ClientAnswered() const { return clientAnswered; }
    /* StatusSent - the reply's status line has gone to the client. */
    bool StatusSent() const { return statusSent; }
    int SendXtickCallback() override;

private:
    /* sendStatusLine - the status line, once. */
    int sendStatusLine();

    bool statusSent = false;
    bool clientAnswered = false;
};

}  // namespace httpzod

#endif
