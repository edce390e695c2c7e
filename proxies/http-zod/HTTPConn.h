/* HTTPConn - one HTTP proxy session: admits the client, reads its
 * settings, and serves its requests one after the other on the worker
 * thread that called Start: header clean-up, permitted operations,
 * destination policy, connection to the server or handoff proxy, relay of
 * the request and of every reply, with body scanning where configured.
 * The service loop reads the first request header before a worker runs
 * the session, so a client that is slow to send it holds no worker.  A
 * client that keeps its connection (HTTP/1.1 without "close", or keep-alive
 * asked for) is handed back to the service loop after a reply whose end it
 * can tell without the connection's end, and the next Start goes on with
 * its next request; other sessions end after their last queued request.
 *
 * Promises: Proxy-Authorization and every line of a configured or
 * hop-by-hop header are removed before a request leaves; a chunked request
 * body is answered with 411 rather than misread as the next request;
 * whether a reply body is scanned is decided per reply; a body that the
 * scanner blocks never reaches the client as a complete, successful
 * response.
 *
 * State: what the connection as such knows is the ConnectionState of the
 * base; the client's settings, the connection's and the current request's
 * HTTP state are the three parts of the context that every class receives.
 *
 * Ownership: the session owns its server stream, its context, queued and
 * current headers and content handlers; the client stream is its
 * Connection base's (so the service loop can watch it between requests)
 * and goes last.  Not copied or moved. */
#ifndef HTTPZOD_HTTPCONN_H
#define HTTPZOD_HTTPCONN_H

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "Connection.h"
#include "HTTPConnContext.h"
#include "HTTPHeader.h"

namespace zod {
class TCPStream;
}  // namespace zod

namespace httpzod {

class ContentHandler;
class HTTPPlug;

class HTTPConn : public zod::Connection {
public:
    HTTPConn();
    ~HTTPConn() override;
    HTTPConn(const HTTPConn &) = delete;
    HTTPConn &operator=(const HTTPConn &) = delete;

    /* Start - run the session's requests: 1 when it is over (the worker
     * deletes us), 0 when the client was handed back to wait for its next
     * request (the service loop owns us then). */
    int Start() override;
    /* WaitsForClientHeader - yes: a worker starts once the first request
     * header is complete (the service loop reads it). */
    bool WaitsForClientHeader() const override { return true; }
    /* ClientHeaderEnd - the end of the first request header: its empty
     * line, after any empty lines before the request line. */
    size_t ClientHeaderEnd(const char *data, size_t len, size_t scanned) const override;
    /* ClientHeaderLimit - past the parser's limit, so that it refuses. */
    size_t ClientHeaderLimit() const override { return HTTPHeader::kMaxHeaderBlock + 4096; }
    /* Init - admit the client and read its settings; 0, or -1. */
    int Init();
    /* CloseConnection - record the end time. */
    void CloseConnection();
    /* AuthenticateUser - 0 admitted; 1 refused (page sent). */
    int AuthenticateUser();
    /* InitZozu - the scan agent's configuration view; 0, or -1. */
    int InitZozu();
    /* GetConfigSettings - the per-client settings; a bad "header" line
     * throws ZOD_ConfigException. */
    void GetConfigSettings();
    /* ConnectToServer - 0 connected; 1 refused; 2 unresolvable. */
    int ConnectToServer();
    /* noteServerAddress - DestIPAddr from the server connection's peer. */
    void noteServerAddress();
    /* ProcessHTTPRequest - relay the request and its replies. */
    void ProcessHTTPRequest();
    /* LogRequestInfo - the request as an event when "log" asks for it. */
    void LogRequestInfo();
    /* CheckForDeniedContentType - type matches the exempt list. */
    bool CheckForDeniedContentType(std::string &type);
    /* FilterURL - URL lists, then the category server: 0 fetch; 1 denied
     * by a list, 2 category server unusable, 3 denied by category (page sent). */
    int FilterURL();
    /* ProcessFTPRequest, ProcessGopherRequest - fetch an ftp:// or a
     * gopher:// URL with the proxy's own client. */
    void ProcessFTPRequest();
    void ProcessGopherRequest();
    /* ProcessInternalURL - answer from the proxy's internal URL space. */
    void ProcessInternalURL();
    /* ProcessSSLRequest, ProcessDCOMRequest - relay a tunnel to its end. */
    void ProcessSSLRequest();
    void ProcessDCOMRequest();
    /* CleanRequestHeaders - remove configured and hop-by-hop lines. */
    void CleanRequestHeaders(HTTPHeader &header);

    HTTPConnContext *GetContext() { return clientConnection.get(); }
    /* Settings - the client's settings (its context's; they exist once Init
     * has made the context). */
    const HTTPSettings &Settings() const { return *clientConnection->settings; }

protected:
    /* deniedEvent - event 1505 from where; server and port (when port is
     * not negative) name the refused destination. */
    void deniedEvent(const char *where, const char *ruleType, const std::string &object, const char *rule,
                     const char *server = nullptr, int port = -1);
    /* relayReply - read one reply of ReplyQ's head and relay it. */
    void relayReply();
    /* NoteClientPersistence - what the current request asks of its
     * connection (read before its hop-by-hop lines are removed). */
    void NoteClientPersistence(const HTTPRequestHeader &req);
    /* SetReplyPersistence - the reply's Connection line for the client;
     * delimited says whether the client can tell the reply's end without
     * the connection's end.  A reply after which the connection closes
     * drops the requests still queued. */
    void SetReplyPersistence(HTTPReplyHeader &rep, bool delimited);
    /* AwaitNextRequest - hand the kept client back to the service loop;
     * false when it takes none (then the session ends). */
    bool AwaitNextRequest();
    /* queueLeftover - bytes after a message start a new header. */
    template <class H>
    void queueLeftover(zod::DataBuffer *buf, std::list<std::unique_ptr<H>> &queue);

    std::unique_ptr<zod::TCPStream> remoteHost;
    std::unique_ptr<HTTPPlug> SSLPlug;
    std::list<std::unique_ptr<HTTPRequestHeader>> RequestQ;
    std::list<std::unique_ptr<HTTPReplyHeader>> ReplyQ;
    std::unique_ptr<HTTPRequestHeader> currentRequestHeader;
    std::unique_ptr<HTTPReplyHeader> currentReplyHeader;
    std::unique_ptr<ContentHandler> requestContentHandler;
    std::unique_ptr<ContentHandler> replyContentHandler;
    int64_t ContentLength = 0;
    int TotalCmdCnt = 0;
    bool initialised = false;      // Init ran: a later Start resumes
    bool clientWantsKeep = false;  // the current request keeps the connection
    bool clientSaidClose = false;  // it asked for "close"
    bool keepClient = false;       // the last reply left the connection open
    std::unique_ptr<HTTPConnContext> clientConnection;
};

}  // namespace httpzod

#endif
