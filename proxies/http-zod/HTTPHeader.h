/* HTTPHeader - HTTP request and reply header blocks: read from a stream
 * into a pooled buffer, parsed byte by byte as they arrive (state carried
 * across reads), indexed line by line, edited in place and forwarded from
 * the same buffer.
 *
 * Promises: a block is complete when its empty line has been parsed; the
 * line index always describes the bytes in the buffer, and edits keep the
 * block well-formed (appended lines go after the status line when a reply
 * block is that line alone).  A request from an explicit client travels to
 * an origin server in origin form ("/" for an empty path) and as HTTP/1.0;
 * replies 301, 302, 304 and 307 of HTTP/1.1 travel as HTTP/1.0.  A reply
 * without a numeric status is preceded by "HTTP/1.0 200 OK" and an empty
 * line and passed on whole as body.
 *
 * Refuses: blocks that pass kMaxHeaderBlock bytes without their empty line
 * (HEADER_TOO_LARGE; a request's client gets the 400 page), request lines
 * without a version or holding NUL bytes (PARSING_ERROR), URLs that URL
 * refuses (REQUEST_DENIED), header lines whose name is followed by a blank
 * or that hold a NUL or a bare CR (HEADER_MALFORMED for a request, whose
 * client gets the 400 page; PARSING_ERROR for a reply), appended lines
 * holding CR, LF or NUL, and
 * Content-Length values that are not one decimal number (kBadContentLength).
 *
 * Ownership: the buffer is taken from headerPool and returned by the
 * destructor; the context and both streams are not owned.  A header belongs
 * to its connection's thread.  Not copied or moved. */
#ifndef HTTPZOD_HTTPHEADER_H
#define HTTPZOD_HTTPHEADER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DataBuffer.h"
#include "EventTypes.h"
#include "HTTPTypes.h"
#include "URL.h"

namespace zod {
class IOStreamCommon;
}  // namespace zod

namespace httpzod {

struct HTTPConnContext;

class HTTPHeader {
public:
    /* GetContentLength results besides a length. */
    static constexpr int64_t kNoContentLength = -2;
    static constexpr int64_t kBadContentLength = -3;
    /* Largest header block accepted without its empty line. */
    static constexpr uint32_t kMaxHeaderBlock = 64 * 1024;

    /* HTTPHeader - an empty block for context; throws when the pool is dry. */
    explicit HTTPHeader(HTTPConnContext *context);
    /* HTTPHeader - a block that starts with the unread rest of previous
     * (pipelined requests and replies); throws on failure. */
    HTTPHeader(HTTPConnContext *context, zod::DataBuffer *previous);
    virtual ParseHeaderReturns ParseHeader() = 0;
    virtual ~HTTPHeader();
    HTTPHeader(const HTTPHeader &) = delete;
    HTTPHeader &operator=(const HTTPHeader &) = delete;

    /* ReadHeaders - read and parse until the block is complete: 0, -2 peer
     * closed, -1 timeout, the stream's errno, 1 or 2 the buffer could not
     * grow, or PARSING_ERROR, REQUEST_DENIED, HEADER_TOO_LARGE. */
    int ReadHeaders();
    /* SendBeginHeader - send the first line once; 0 or the send's error. */
    int SendBeginHeader();
    /* CompleteSendHeaders - send the rest of the block; 0 or the error. */
    int CompleteSendHeaders();
    /* GetContentOffset - end of the block; 0 when unknown. */
    uint32_t GetContentOffset() const;
    /* GetContentLength - the body length, kNoContentLength or
     * kBadContentLength; looked up once. */
    int64_t GetContentLength();
    /* BytesNotSent - the buffer holds bytes beyond the cursor. */
    bool BytesNotSent() const;
    /* SendXTick - nothing to do for a header; 0. */
    int SendXTick() { return 0; }

    ProtoVersion GetProtoVersion() const { return version; }
    const std::string &GetVersionStr() const { return versionStr; }
    zod::DataBuffer *GetDataBuf() { return data; }
    /* GetBytesSent - how much of the block has gone to its peer. */
    uint32_t GetBytesSent() const { return bytesSent; }
    void SetSrcStream(zod::IOStreamCommon *stream) { srcStream = stream; }
    void SetDestStream(zod::IOStreamCommon *stream) { destStream = stream; }
    const std::vector<zod::HeaderLine> &GetHeaderLines() const { return headerLines; }
    /* GetLineText - text of line index (line end included); empty when none. */
    std::string GetLineText(size_t index) const;

    /* FindHeaderIndex - first line (line 0 included) that begins with name,
     * case ignored, over the shorter of the two; -1 when none. */
    int FindHeaderIndex(const std::string &name) const;
    /* FindHeaderValue - value of the first matching line, or "". */
    std::string FindHeaderValue(const std::string &name) const;
    /* RemoveHeader - remove the first matching header line (never the
     * request or status line, nor the empty line); 0 or RemoveData's code. */
    int RemoveHeader(std::string name);
    /* AppendHeader - add a header line (no line end): 0, 1 no lines or an
     * empty text, 3 the text holds CR, LF or NUL, else InsertData's code. */
    int AppendHeader(std::string line);

protected:
    /* SaveHeaderLine - index the line just parsed and start the next. */
    void SaveHeaderLine();
    /* SaveVersion - versionStr to version. */
    void SaveVersion();
    /* OnBlockTooLarge - answer for a block past the limit. */
    virtual int OnBlockTooLarge();
    /* OnMalformedLine - answer for a malformed header line; the result
     * ParseHeader returns. */
    virtual ParseHeaderReturns OnMalformedLine();
    /* LineMalformed - the current line (curLineOffset, curLineLen, its LF
     * included) has a blank between name and colon, a NUL, or a CR that
     * does not end it. */
    bool LineMalformed() const;

    zod::DataBuffer *data = nullptr;
    HTTPConnContext *clientConn;
    std::vector<zod::HeaderLine> headerLines;
    zod::IOStreamCommon *srcStream = nullptr;
    zod::IOStreamCommon *destStream = nullptr;
    std::optional<int64_t> contentLength;
    uint32_t curLineLen = 0;
    uint32_t curLineOffset = 0;
    uint32_t bytesSent = 0;
    ProtoVersion version = HTTP_1_0;
    std::string versionStr;
    bool isTransparent = false;

private:
    /* ReadData - one read into the block's free space. */
    int ReadData();
};

class HTTPRequestHeader : public HTTPHeader {
public:
    explicit HTTPRequestHeader(HTTPConnContext *context);
    HTTPRequestHeader(HTTPConnContext *context, zod::DataBuffer *previous);
    ~HTTPRequestHeader() override;

    ParseHeaderReturns ParseHeader() override;

    ProtoVersion GetVersion() const { return version; }
    HTTPMethod GetMethod() const { return method; }
    const std::string &GetMethodStr() const { return methodStr; }
    const std::string &GetURLStr() const { return urlStr; }
    URLScheme GetScheme() const { return scheme; }
    const std::string &GetDestinationHost() const { return destinationHost; }
    const URL &GetURL() const { return url; }

protected:
    int OnBlockTooLarge() override;
    ParseHeaderReturns OnMalformedLine() override;
    void SaveMethod();
    void SaveScheme();

private:
    /* urlComplete - parse the URL and rewrite the request line. */
    ParseHeaderReturns urlComplete();
    /* parseError - the error state and its event. */
    ParseHeaderReturns parseError(evrep::Reason reason);

    std::string methodStr;
    HTTPMethod method = METHOD_UNKNOWN;
    std::string urlStr;
    std::string badUrlChar;
    std::string destinationHost;
    URLScheme scheme = SCHEME_UNKNOWN;
    std::string schemePlusHost;
    int urlPort = 0;
    int startOffsetForURL = 0;
    bool isHandoff = false;
    RequestParseStates parseState = REQUEST_READ_METHOD;
    URL url;
    uint32_t urlOffset = 0;
};

class HTTPReplyHeader : public HTTPHeader {
public:
    explicit HTTPReplyHeader(HTTPConnContext *context);
    HTTPReplyHeader(HTTPConnContext *context, zod::DataBuffer *previous);
    ~HTTPReplyHeader() override;

    ParseHeaderReturns ParseHeader() override;

    unsigned GetReplyCode() const { return ReplyCode; }
    const std::string &GetResponseText() const { return responseTextStr; }

private:
    /* statusLineDone - the status line's LF: special replies, then index. */
    ParseHeaderReturns statusLineDone();
    /* takeCode - strReplyCode to ReplyCode; HTTP/1.1 redirects and 304 are
     * marked HTTP/1.0 in the buffer.  False when that cannot be done. */
    bool takeCode();
    /* headerLineDone - a header line's LF: forward X-JOX lines at once. */
    bool headerLineDone();

    unsigned parseState = 1;
    std::string strReplyCode;
    unsigned ReplyCode = 0;
    std::string responseTextStr;
    std::string responseCodeStr;
};

}  // namespace httpzod

#endif
