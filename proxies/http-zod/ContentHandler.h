/* ContentHandler - carries one message body from a source stream to a
 * destination stream: the body bytes that came with the header block, the
 * rest by length or until the peer closes, optionally through a scanning
 * agent first.  HTTPRequestContent carries request bodies (client to
 * server), HTTPReplyContent reply bodies (server to client).
 *
 * Promises: relayed bytes are exactly the body (bytes after a body of known
 * length stay behind the cursor for the next message); a scan sees the
 * whole body before any of it is relayed; keep-alive header lines reach the
 * peer at most once per ScanKeepAliveInterval seconds during a scan, and
 * only then does the first line of the header block go out early
 * (BeginHeaderSent).  Every failure of a scan has answered the client
 * (unless the header had started towards it) and returns non-zero.
 *
 * Ownership: buffers come from contentPool and go back in the destructor;
 * streams, the context and the header are not owned.  Used by its
 * connection's thread only.  Not copied or moved. */
#ifndef HTTPZOD_CONTENTHANDLER_H
#define HTTPZOD_CONTENTHANDLER_H

#include <ctime>
#include <memory>
#include <string>

#include "HTTPCommon.h"
#include "HTTPConnContext.h"
#include "HTTPHeader.h"

namespace zod {
class TCPStream;
}  // namespace zod

namespace httpzod {

class HTMLFilterContext;

enum HTMLContentType {
    CONTENT_TYPE_TEXT_HTML = 1,
    CONTENT_TYPE_IMAGE = 2,
    CONTENT_TYPE_COMPRESSED = 3,
    CONTENT_TYPE_STREAMING_VIDEO = 4,
    CONTENT_TYPE_STREAMING_AUDIO = 5,
    CONTENT_TYPE_UNKNOWN = 6
};

/* ClockSeam - the time source of the keep-alive timer (tests replace it). */
using ClockSeam = time_t (*)();
extern ClockSeam ContentClock;

class ContentHandler : public ScanCallbackHandler {
public:
    explicit ContentHandler(HTTPConnContext *context);
    ~ContentHandler() override;
    ContentHandler(const ContentHandler &) = delete;
    ContentHandler &operator=(const ContentHandler &) = delete;

    /* Init - take over header's body bytes; throws when the pool is dry. */
    virtual void Init(HTTPHeader *header);
    /* ProcessContent - relay the body: 0, or the stream's error code. */
    virtual int ProcessContent();
    /* ReadContent - refill content: 0, -2 at the end, or the error. */
    virtual int ReadContent();
    /* SendContent - write all len bytes: 0, 2 null stream, 32 EPIPE, 1. */
    virtual int SendContent(zod::IOStreamCommon *stream, const char *data, unsigned len);
    /* ZOZUScanHeaders - scan the header block: 0 go on, else finished. */
    virtual int ZOZUScanHeaders();
    /* ZOZUProcessContent - scan the body: 0 go on, else finished. */
    virtual int ZOZUProcessContent(bool fixLength);
    int ReadDataCallback() override;
    int SendXtickCallback() override;

    void SetSrcStream(zod::TCPStream *s) { srcStream = s; }
    void SetDestStream(zod::TCPStream *s) { destStream = s; }
    void SetSrcAddr(const std::string &a) { srcAddr = a; }
    void SetDestAddr(const std::string &a) { destAddr = a; }
    zod::DataBuffer *GetDataBuf() { return content; }
    HTMLContentType GetContentType() const { return cType; }
    const std::string &GetContentTypeStr() const { return contentType; }
    /* BytesNotSent - content holds bytes beyond its cursor. */
    bool BytesNotSent() const;
    /* BeginHeaderSent - a keep-alive line made the header's first line go
     * out before the scan ended. */
    bool BeginHeaderSent() const { return beginHeaderSent; }
    /* SetBeginHeaderSent - the caller sent the first line itself. */
    void SetBeginHeaderSent() { beginHeaderSent = true; }
    int64_t RemainingContentLen() const { return remainingContentLen; }
    /* BytesFed - body bytes the last scan read from the source. */
    int64_t BytesFed() const { return fed; }
    /* MapContentType - the class of a Content-Type value. */
    static HTMLContentType MapContentType(const std::string &type);
    /* InitFilter - pass the body through the HTML active-content filter
     * with these feature masks; throws when the pool is dry. */
    void InitFilter(unsigned long permitMask, unsigned long denyMask);
    /* IsFiltering - the body passes the HTML filter. */
    bool IsFiltering() const { return htmlFilterContext != nullptr; }

protected:
    /* InitZozu - a fresh agent for this scan: 0, or -1 (page sent). */
    int InitZozu();
    /* startScan - a fresh agent set up to scan object: 0, NOT_CHECKED
     * (nothing to scan), or -1 after the failure's page. */
    int startScan(char *object, char *type, const char *where);
    /* verdictPage - 0 when content goes on after the scan result, else
     * -1 after the refusal's page; repairedRefused refuses changed content. */
    int verdictPage(int result, const char *where, bool repairedRefused);
    /* InitScanner - register the callback: 0, or -1. */
    int InitScanner();
    /* spliceable - the rest of the body can go socket to socket in the
     * kernel: plain TCP streams both ways, nothing to scan or filter,
     * nothing buffered, and enough of it to repay the pipe. */
    bool spliceable() const;
    /* SpliceContent - relay the rest of the body through a pipe; codes as
     * ReadContent and SendContent give them. */
    int SpliceContent();
    /* failPage - tell the client unless the header already started. */
    void failPage(ClientStatusMsg msg, const std::string &text);

    zod::DataBuffer *content = nullptr;
    zod::TCPStream *srcStream = nullptr;
    zod::TCPStream *destStream = nullptr;
    std::string srcAddr;
    std::string destAddr;
    HTTPConnContext *httpContext;
    int64_t remainingContentLen = -2;
    bool bZozuScanningOn = false;
    bool bFinishedReadingFromSocket = false;
    bool beginHeaderSent = false;
    bool headerOnly = false; /* a header scan runs: no body is fed */
    int64_t fed = 0;         /* body bytes given to the agent */
    int64_t expected = -2;   /* the declared body length of the scan */
    std::string pending;     /* bytes after a scanned body */
    std::string initial;     /* body bytes read with the header, to feed */
    std::string contentType;
    HTTPHeader *httpHeader = nullptr;
    time_t timerCallbackTime;
    HTMLContentType cType = CONTENT_TYPE_UNKNOWN;
    std::unique_ptr<HTMLFilterContext> htmlFilterContext;
    zod::DataBuffer *tmpDataBuf = nullptr; /* the filtered chunk */
};

class HTTPRequestContent : public ContentHandler {
public:
    using ContentHandler::ContentHandler;
};

class HTTPReplyContent : public ContentHandler {
public:
    using ContentHandler::ContentHandler;
    /* Init - as the base, then the HTML filter for HTML replies (and for
     * replies without a type, which browsers sniff as HTML) when the
     * connection filters replies. */
    void Init(HTTPHeader *header) override;
};

}  // namespace httpzod

#endif
