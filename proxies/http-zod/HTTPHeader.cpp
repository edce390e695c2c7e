/* HTTPHeader - reading, parsing and in-place editing of HTTP header
 * blocks.  The parsers look at each byte once, jump inside header lines
 * with one search for the LF, and keep their state between reads, so a
 * block parses the same whichever way the network splits it. */
#include "HTTPHeader.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "CoreEvents.h"
#include "FWExceptions.h"
#include "HTTPCommon.h"
#include "HTTPConnContext.h"
#include "IOStream.h"

using evrep::AUD_MAINT;
using evrep::DebugMode;
using evrep::ErrorMode;
using evrep::GW_DEBUG;
using evrep::GW_WARNING;
using evrep::Reason;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::DataBuffer;
using zod::EventProp;
using zod::HeaderLine;
using zod::headerPool;
using zod::RaiseMgmtEvent;
using zod::SendAllData;
using zod::ZOD_FWException;
using zod::ZOD_ResourceException;

namespace httpzod {

namespace {

/* sameIgnoringCase - n bytes of a and b equal, case ignored. */
bool sameIgnoringCase(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

/* debugEvent - EVENT_DEBUG with an error code. */
void debugEvent(uint32_t severity, Reason reason, const char *where, int code)
{
    RaiseMgmtEvent(EVENT_DEBUG, severity, AUD_MAINT, reason, where, {EventProp(EPROP_ERROR_CODE, code)});
}

const char kXJoxPrefix[] = "X-JOX";
constexpr size_t kXJoxLen = sizeof kXJoxPrefix - 1;
const char kSyntheticStatus[] = "HTTP/1.0 200 OK\r\n\r\n";

}  // namespace

HTTPHeader::HTTPHeader(HTTPConnContext *context) : clientConn(context)
{
    if (!context)
        throw ZOD_ResourceException("Unable to obtain header buffer from pool.");
    data = headerPool.GetBufferFromPool();
    if (!data)
        throw ZOD_ResourceException("Unable to obtain header buffer from pool.");
    isTransparent = context->settings->isTransparent;
}

HTTPHeader::HTTPHeader(HTTPConnContext *context, DataBuffer *previous) : clientConn(context)
{
    if (!context)
        throw ZOD_ResourceException("Unable to get dataBuffer from header pool.");
    data = headerPool.GetBufferFromPool();
    if (!data)
        throw ZOD_ResourceException("Unable to get dataBuffer from header pool.");
    if (!previous) {
        headerPool.ReturnBufferToPool(data);
        throw ZOD_ResourceException("Unable to get buffer for request pipeline.");
    }
    isTransparent = context->settings->isTransparent;
    uint32_t from = previous->GetParseOffset();
    uint32_t rest = previous->NumBytesInUse() - from;
    try {
        if (rest && data->InsertData(0, previous->GetBuffer() + from, rest) != 0)
            throw ZOD_ResourceException("Failed to insert data into content buffer");
    } catch (ZOD_FWException &) {
        headerPool.ReturnBufferToPool(data);
        throw ZOD_ResourceException("Failed to insert data into content buffer");
    }
    data->SetParseOffset(0);
}

HTTPHeader::~HTTPHeader()
{
    headerPool.ReturnBufferToPool(data);
}

/* ReadData - grow while fewer than 250 bytes are free, then read once. */
int HTTPHeader::ReadData()
{
    while (data->NumBytesNotInUse() < 250) {
        int rc = data->SetNumBytesAllocated(data->NumBytesAllocated() + 4080);
        if (rc != 0)
            return rc;
    }
    unsigned int count = 0;
    uint32_t used = data->NumBytesInUse();
    int rc = srcStream->RecvData(data->GetBuffer() + used, data->NumBytesNotInUse(), &count, 0);
    if (rc != 0)
        return rc;
    if (count == 0)
        return -2;
    data->SetNumBytesInUse(used + count);
    clientConn->conn.bytesRead += count;
    return 0;
}

/* ReadHeaders - read until the parser has the whole block. */
int HTTPHeader::ReadHeaders()
{
    if (!srcStream)
        throw ZOD_ResourceException(std::string());
    for (;;) {
        if (data->GetParseOffset() >= data->NumBytesInUse()) {
            int rc = ReadData();
            if (rc != 0) {
                if (DebugMode)
                    debugEvent(GW_DEBUG, Reason_ReadError, "ReadHeaders", rc);
                return rc;
            }
        }
        ParseHeaderReturns result = ParseHeader();
        if (result == PARSING_DONE)
            return 0;
        if (result == NEED_MORE_DATA) {
            // The limit counts parsed bytes only: a complete block within
            // it is accepted whatever follows it in the buffer.
            if (data->GetParseOffset() >= kMaxHeaderBlock) {
                if (ErrorMode)
                    debugEvent(GW_WARNING, Reason_Range, "ReadHeaders", HEADER_TOO_LARGE);
                return OnBlockTooLarge();
            }
            continue;
        }
        if (ErrorMode)
            debugEvent(GW_WARNING, result == REQUEST_DENIED ? Reason_Unauthorised : Reason_Range,
                       "ReadHeaders", result);
        return result;
    }
}

/* OnBlockTooLarge - a reply's caller answers its own client. */
int HTTPHeader::OnBlockTooLarge()
{
    return HEADER_TOO_LARGE;
}

/* OnMalformedLine - a reply's caller answers its own client. */
ParseHeaderReturns HTTPHeader::OnMalformedLine()
{
    return PARSING_ERROR;
}

/* LineMalformed - a field line that a server or client behind us could
 * read otherwise than we do: "Name : value" (RFC 9112 asks for 400, since
 * some read it as Name), a NUL, or a CR inside the line. */
bool HTTPHeader::LineMalformed() const
{
    const char *line = data->GetBuffer() + curLineOffset;
    uint32_t len = curLineLen;
    if (len > 0 && line[len - 1] == '\n')
        --len;
    if (len > 0 && line[len - 1] == '\r')
        --len;
    for (uint32_t i = 0; i < len; ++i)
        if (line[i] == '\0' || line[i] == '\r')
            return true;
    if (len == 0 || line[0] == ' ' || line[0] == '\t')
        return false;  // a continuation line has no name of its own
    const void *colon = std::memchr(line, ':', len);
    if (!colon)
        return false;
    const char *c = static_cast<const char *>(colon);
    return c > line && (c[-1] == ' ' || c[-1] == '\t');
}

/* SendBeginHeader - the first line ahead of a scan. */
int HTTPHeader::SendBeginHeader()
{
    if (!destStream)
        throw ZOD_ResourceException("TCPStream allocation error");
    if (bytesSent != 0 || headerLines.empty())
        return 0;
    const HeaderLine &first = headerLines.front();
    int rc = SendAllData(destStream, data->GetBuffer(), first.GetLength());
    if (rc == 0)
        bytesSent += first.GetLength();
    return rc;
}

/* CompleteSendHeaders - everything not yet sent up to the block's end. */
int HTTPHeader::CompleteSendHeaders()
{
    if (!destStream)
        throw ZOD_ResourceException("TCPStream allocation error");
    uint32_t end = GetContentOffset();
    if (end == 0)
        end = data->NumBytesInUse();
    if (bytesSent >= end)
        return 0;
    int rc = SendAllData(destStream, data->GetBuffer() + bytesSent, end - bytesSent);
    if (rc == 0)
        bytesSent = end;
    return rc;
}

/* GetContentOffset - where the body starts. */
uint32_t HTTPHeader::GetContentOffset() const
{
    if (headerLines.empty())
        return 0;
    uint32_t end = headerLines.back().GetEnd();
    return end > data->NumBytesInUse() ? 0 : end;
}

/* GetContentLength - every Content-Length line must carry the same single
 * decimal number; the markers stay apart from every real length. */
int64_t HTTPHeader::GetContentLength()
{
    if (contentLength)
        return *contentLength;
    static const std::string name = "Content-Length:";
    int64_t found = kNoContentLength;
    for (size_t i = 1; i < headerLines.size(); ++i) {
        std::string line = headerLines[i].GetString(*data);
        if (line.size() < name.size() || !sameIgnoringCase(line.data(), name.data(), name.size()))
            continue;
        size_t p = name.size();
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t'))
            ++p;
        size_t end = line.size();
        while (end > p && (line[end - 1] == '\r' || line[end - 1] == '\n' || line[end - 1] == ' ' ||
                           line[end - 1] == '\t'))
            --end;
        int64_t value = 0;
        bool ok = end > p;
        for (size_t k = p; ok && k < end; ++k) {
            if (!std::isdigit(static_cast<unsigned char>(line[k])) ||
                value > (INT64_MAX - (line[k] - '0')) / 10)
                ok = false;
            else
                value = value * 10 + (line[k] - '0');
        }
        if (!ok || (found != kNoContentLength && found != value)) {
            found = kBadContentLength;
            break;
        }
        found = value;
    }
    contentLength = found;
    return found;
}

/* BytesNotSent - unparsed bytes: a body's start or a pipelined message. */
bool HTTPHeader::BytesNotSent() const
{
    return data->GetParseOffset() < data->NumBytesInUse();
}

/* GetLineText - copy of one indexed line. */
std::string HTTPHeader::GetLineText(size_t index) const
{
    return index < headerLines.size() ? headerLines[index].GetString(*data) : std::string();
}

/* FindHeaderIndex - prefix match over the shorter length. */
int HTTPHeader::FindHeaderIndex(const std::string &name) const
{
    for (size_t i = 0; i < headerLines.size(); ++i) {
        const HeaderLine &line = headerLines[i];
        size_t n = std::min<size_t>(name.size(), line.GetLength());
        if (line.GetEnd() > data->NumBytesInUse())
            continue;
        if (sameIgnoringCase(data->GetBuffer() + line.GetOffset(), name.data(), n))
            return static_cast<int>(i);
    }
    return -1;
}

/* FindHeaderValue - text after the colon and its blanks, up to CR or LF. */
std::string HTTPHeader::FindHeaderValue(const std::string &name) const
{
    int index = FindHeaderIndex(name);
    if (index < 0)
        return {};
    std::string line = headerLines[index].GetString(*data);
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        return {};
    size_t start = line.find_first_not_of(" \t", colon + 1);
    if (start == std::string::npos)
        return {};
    size_t end = line.find_first_of("\r\n", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

/* RemoveHeader - cut one header line and shift the lines behind it. */
int HTTPHeader::RemoveHeader(std::string name)
{
    for (size_t i = 1; i < headerLines.size(); ++i) {
        const HeaderLine &line = headerLines[i];
        std::string text = line.GetString(*data);
        if (text == "\r\n" || text == "\n")
            continue;  // the block's end
        size_t n = std::min<size_t>(name.size(), text.size());
        if (!sameIgnoringCase(text.data(), name.data(), n))
            continue;
        uint32_t len = line.GetLength();
        int rc = data->RemoveData(line.GetOffset(), len);
        if (rc != 0)
            return rc;
        for (size_t j = i + 1; j < headerLines.size(); ++j)
            headerLines[j].Move(*data, -static_cast<int64_t>(len));
        headerLines.erase(headerLines.begin() + static_cast<long>(i));
        contentLength.reset();
        return 0;
    }
    return 0;
}

/* AppendHeader - insert before the empty line, or after a lone status
 * line, so that the block stays well-formed. */
int HTTPHeader::AppendHeader(std::string line)
{
    if (headerLines.empty() || line.empty())
        return 1;
    if (HasControls(line))
        return 3;
    line += "\r\n";
    const uint32_t len = static_cast<uint32_t>(line.size());
    HeaderLine &last = headerLines.back();
    std::string lastText = last.GetString(*data);
    int rc;
    if (headerLines.size() > 1 && (lastText == "\r\n" || lastText == "\n")) {
        uint32_t offset = last.GetOffset();
        uint32_t emptyLen = last.GetLength();
        rc = data->InsertData(offset, line.data(), len);
        if (rc != 0)
            return rc;
        last.SetLength(len);
        headerLines.emplace_back(offset + len, emptyLen);
    } else {
        uint32_t offset = last.GetEnd();
        rc = data->InsertData(offset, line.data(), len);
        if (rc != 0)
            return rc;
        headerLines.emplace_back(offset, len);
    }
    contentLength.reset();
    return 0;
}

/* SaveHeaderLine - index the current line. */
void HTTPHeader::SaveHeaderLine()
{
    headerLines.emplace_back(curLineOffset, curLineLen);
    curLineOffset += curLineLen;
    curLineLen = 0;
}

/* SaveVersion - the version token, case ignored; HTTP/1.0 by default. */
void HTTPHeader::SaveVersion()
{
    const char *v = versionStr.c_str();
    if (strcasecmp(v, "HTTP/2.0") == 0)
        version = HTTP_2_0;
    else if (strcasecmp(v, "HTTP/1.1") == 0)
        version = HTTP_1_1;
    else if (strcasecmp(v, "HTTP/0.9") == 0)
        version = HTTP_0_9;
    else
        version = HTTP_1_0;
}

/* ---- requests ---- */

HTTPRequestHeader::HTTPRequestHeader(HTTPConnContext *context) : HTTPHeader(context) {}

HTTPRequestHeader::HTTPRequestHeader(HTTPConnContext *context, DataBuffer *previous)
    : HTTPHeader(context, previous)
{}

HTTPRequestHeader::~HTTPRequestHeader() = default;

/* OnBlockTooLarge - the client is told with the 400 page. */
int HTTPRequestHeader::OnBlockTooLarge()
{
    SendClientStatusMsg(clientConn, REQUEST_TOO_LARGE, HTTP_1_0, std::string());
    return HEADER_TOO_LARGE;
}

/* OnMalformedLine - the client is told with the 400 page. */
ParseHeaderReturns HTTPRequestHeader::OnMalformedLine()
{
    parseState = REQUEST_PARSE_ERROR;
    if (ErrorMode)
        RaiseMgmtEvent(EVENT_SYS_ERROR, GW_WARNING, AUD_MAINT, Reason_BadValue, "ParseHeader", {});
    SendClientStatusMsg(clientConn, BAD_REQUEST_HEADER, version, std::string());
    return HEADER_MALFORMED;
}

/* SaveMethod - methodStr to method, case ignored. */
void HTTPRequestHeader::SaveMethod()
{
    static const struct {
        const char *name;
        HTTPMethod method;
    } methods[] = {{"GET", METHOD_GET},     {"OPTIONS", METHOD_OPTIONS}, {"HEAD", METHOD_HEAD},
                   {"POST", METHOD_POST},   {"PUT", METHOD_PUT},         {"DELETE", METHOD_DELETE},
                   {"TRACE", METHOD_TRACE}, {"CONNECT", METHOD_CONNECT}, {"RPC_CONNECT", METHOD_RPC_CONNECT}};
    method = METHOD_UNKNOWN;
    for (const auto &m : methods)
        if (strcasecmp(methodStr.c_str(), m.name) == 0)
            method = m.method;
}

/* SaveScheme - the URL's scheme, case ignored. */
void HTTPRequestHeader::SaveScheme()
{
    const char *s = url.GetScheme().c_str();
    if (strcasecmp(s, "http") == 0)
        scheme = SCHEME_HTTP;
    else if (strcasecmp(s, "ftp") == 0)
        scheme = SCHEME_FTP;
    else if (strcasecmp(s, "gopher") == 0)
        scheme = SCHEME_GOPHER;
    else if (strcasecmp(s, "telnet") == 0)
        scheme = SCHEME_TELNET;
    else if (strcasecmp(s, "wais") == 0)
        scheme = SCHEME_WAIS;
    else
        scheme = SCHEME_UNKNOWN;
}

/* parseError - enter the error state. */
ParseHeaderReturns HTTPRequestHeader::parseError(Reason reason)
{
    parseState = REQUEST_PARSE_ERROR;
    if (ErrorMode)
        RaiseMgmtEvent(EVENT_SYS_ERROR, GW_WARNING, AUD_MAINT, reason, "ParseHeader", {});
    return PARSING_ERROR;
}

/* urlComplete - the blank after the URL: parse it, take the destination,
 * and rewrite the request line for where it goes. */
ParseHeaderReturns HTTPRequestHeader::urlComplete()
{
    HTTPConnContext *ctx = clientConn;
    int prefixLen = 0;
    int rc;
    if (method == METHOD_CONNECT || method == METHOD_RPC_CONNECT) {
        ctx->request.isSSL = true;
        rc = url.ParseSSL(urlStr);
    } else {
        rc = url.Parse(urlStr, ctx->settings->BadUrlChar, prefixLen, ctx->settings->isTransparent);
    }
    if (rc == -1) {
        parseState = REQUEST_PARSE_ERROR;
        return REQUEST_DENIED;
    }
    destinationHost = url.GetHost();
    urlPort = url.GetPort();
    if (!ctx->settings->isTransparent) {
        ctx->request.DestHost = url.GetHost();
        ctx->request.DestPort = url.GetPort();
    }
    SaveScheme();
    ctx->request.urlScheme = url.GetScheme();
    ctx->request.urlPath = url.GetPath();

    try {
        if (ctx->settings->isHandoff && ctx->settings->isTransparent && !ctx->request.isSSL) {
            // The handoff proxy needs the absolute form.
            if (HasControls(ctx->request.DestHost))
                return parseError(Reason_BadValue);
            schemePlusHost = url.GetScheme() + "://" + ctx->request.DestHost;
            if (data->InsertData(static_cast<uint32_t>(startOffsetForURL), schemePlusHost.data(),
                                 static_cast<uint32_t>(schemePlusHost.size())) != 0)
                return parseError(Reason_Unknown);
            curLineLen += static_cast<uint32_t>(schemePlusHost.size());
        } else if (!ctx->settings->isHandoff && !ctx->settings->isTransparent && !ctx->request.isSSL &&
                   prefixLen > 0) {
            // An origin server gets the origin form; an empty path is "/".
            if (data->RemoveData(urlOffset, static_cast<uint32_t>(prefixLen)) != 0)
                return parseError(Reason_Unknown);
            curLineLen -= static_cast<uint32_t>(prefixLen);
            if (url.GetPath().empty()) {
                if (data->InsertData(urlOffset, "/", 1) != 0)
                    return parseError(Reason_Unknown);
                curLineLen += 1;
            }
        }
    } catch (ZOD_FWException &) {
        return parseError(Reason_OutOfMemory);
    }
    // The URL that scans and events report keeps the user, never the
    // password; the request line itself goes on as the client wrote it.
    ctx->request.actualURL = URL::WithoutPassword(urlStr);
    parseState = REQUEST_READ_VERSION;
    return NEED_MORE_DATA;
}

/* ParseHeader - request line, then header lines to the empty line. */
ParseHeaderReturns HTTPRequestHeader::ParseHeader()
{
    char c;
    for (;;) {
        if (parseState == REQUEST_DONE_HEADERS)
            return PARSING_DONE;
        if (parseState == REQUEST_PARSE_ERROR)
            return parseError(Reason_Unknown);
        if (data->GetChar(&c) != 0)
            return NEED_MORE_DATA;
        ++curLineLen;
        switch (parseState) {
        case REQUEST_READ_METHOD:
            if (c == '\0')
                return parseError(Reason_BadValue);
            if (c != ' ') {
                methodStr += c;
                break;
            }
            SaveMethod();
            parseState = REQUEST_READ_URL;
            urlOffset = data->GetParseOffset();
            if (clientConn->settings->isHandoff) {
                isHandoff = true;
                startOffsetForURL = static_cast<int>(urlOffset);
            }
            break;
        case REQUEST_READ_URL:
            if (c == '\r' || c == '\n' || c == '\0')
                return parseError(Reason_Unknown);  // no version, or a NUL byte
            if (c != ' ') {
                urlStr += c;
                curLineLen += data->ReadTo(" \r\n", urlStr);
                break;
            }
            {
                ParseHeaderReturns r = urlComplete();
                if (r != NEED_MORE_DATA)
                    return r;
            }
            break;
        case REQUEST_READ_VERSION:
            if (c == '\0')
                return parseError(Reason_BadValue);
            if (c == '\r')
                break;
            if (c != '\n') {
                versionStr += c;
                break;
            }
            SaveVersion();
            if (version == HTTP_1_1) {
                // The request travels on as HTTP/1.0; version keeps 1.1 for
                // the client side.
                uint32_t pos = data->GetParseOffset() - 1;  // the LF
                if (pos > 0 && data->GetBuffer()[pos - 1] == '\r')
                    --pos;
                if (pos > 0 && data->GetBuffer()[pos - 1] == '1')
                    data->GetBuffer()[pos - 1] = '0';
            }
            SaveHeaderLine();
            parseState = REQUEST_NEW_HEADER;
            break;
        case REQUEST_NEW_HEADER:
            if (c == '\r')
                break;
            if (c == '\n') {
                SaveHeaderLine();
                parseState = REQUEST_DONE_HEADERS;
                return PARSING_DONE;
            }
            parseState = REQUEST_READ_HEADER;
            [[fallthrough]];
        case REQUEST_READ_HEADER:
            if (c == '\n') {
                if (LineMalformed())
                    return OnMalformedLine();
                SaveHeaderLine();
                parseState = REQUEST_NEW_HEADER;
            } else {
                curLineLen += data->IgnoreTo('\n');
            }
            break;
        default:
            if (ErrorMode)
                RaiseMgmtEvent(EVENT_SYS_ERROR, GW_WARNING, AUD_MAINT, Reason_Range, "ParseHeader",
                               {EventProp(EPROP_STATE, static_cast<int>(parseState))});
            parseState = REQUEST_PARSE_ERROR;
            return PARSING_ERROR;
        }
    }
}

/* ---- replies ---- */

HTTPReplyHeader::HTTPReplyHeader(HTTPConnContext *context) : HTTPHeader(context) {}

HTTPReplyHeader::HTTPReplyHeader(HTTPConnContext *context, DataBuffer *previous)
    : HTTPHeader(context, previous)
{}

HTTPReplyHeader::~HTTPReplyHeader() = default;

/* takeCode - the status code; only three digits count as one. */
bool HTTPReplyHeader::takeCode()
{
    ReplyCode = 0;
    if (strReplyCode.size() == 3 && std::isdigit(static_cast<unsigned char>(strReplyCode[0])) &&
        std::isdigit(static_cast<unsigned char>(strReplyCode[1])) &&
        std::isdigit(static_cast<unsigned char>(strReplyCode[2])))
        ReplyCode = static_cast<unsigned>(std::atoi(strReplyCode.c_str()));
    if ((ReplyCode == 301 || ReplyCode == 302 || ReplyCode == 304 || ReplyCode == 307) &&
        version == HTTP_1_1) {
        // Relayed as HTTP/1.0: the minor digit after the first "." of the
        // status line becomes "0".
        const char *line = data->GetBuffer() + curLineOffset;
        const void *dot = std::memchr(line, '.', data->GetParseOffset() - curLineOffset);
        if (!dot)
            return false;
        uint32_t at = static_cast<uint32_t>(static_cast<const char *>(dot) - data->GetBuffer()) + 1;
        if (at >= data->NumBytesInUse())
            return false;
        data->GetBuffer()[at] = '0';
        version = HTTP_1_0;
    }
    return true;
}

/* statusLineDone - index the status line, or put a made-up one in front of
 * a reply that has none; the reply's own first line is kept as body. */
ParseHeaderReturns HTTPReplyHeader::statusLineDone()
{
    if (ReplyCode == 0) {
        const uint32_t len = sizeof kSyntheticStatus - 1;
        try {
            if (data->InsertData(curLineOffset, kSyntheticStatus, len) != 0)
                return PARSING_ERROR;
        } catch (ZOD_FWException &) {
            return PARSING_ERROR;
        }
        headerLines.emplace_back(curLineOffset, 17);
        headerLines.emplace_back(curLineOffset + 17, 2);
        data->SetParseOffset(curLineOffset + len);
        curLineOffset += len;
        curLineLen = 0;
        version = HTTP_1_0;
        parseState = 4;
        return PARSING_DONE;
    }
    SaveHeaderLine();
    if (ReplyCode == 405 || ReplyCode == 406 || ReplyCode == 410 || ReplyCode == 411) {
        // The status line alone forms the block; the lines after it are
        // relayed as body.
        parseState = 4;
        return PARSING_DONE;
    }
    parseState = 3;
    return NEED_MORE_DATA;
}

/* headerLineDone - index a header line, or forward an upstream scanner's
 * keep-alive line at once and drop it from the block. */
bool HTTPReplyHeader::headerLineDone()
{
    parseState = 3;
    if (LineMalformed())
        return false;
    if (curLineLen < kXJoxLen ||
        !sameIgnoringCase(data->GetBuffer() + curLineOffset, kXJoxPrefix, kXJoxLen)) {
        SaveHeaderLine();
        return true;
    }
    if (!destStream)
        return false;
    if (bytesSent == 0 && SendBeginHeader() != 0)
        return false;
    if (SendAllData(destStream, data->GetBuffer() + curLineOffset, curLineLen) != 0)
        return false;
    if (data->RemoveData(curLineOffset, curLineLen) != 0)
        return false;
    curLineLen = 0;
    return true;
}

/* ParseHeader - status line (states 1, 5, 6), then header lines (3, 2)
 * until the empty line (4). */
ParseHeaderReturns HTTPReplyHeader::ParseHeader()
{
    char c;
    for (;;) {
        if (parseState == 4)
            return PARSING_DONE;
        if (data->GetChar(&c) != 0)
            return NEED_MORE_DATA;
        ++curLineLen;
        switch (parseState) {
        case 3:
            if (c == '\r')
                break;
            if (c == '\n') {
                SaveHeaderLine();
                parseState = 4;
                return PARSING_DONE;
            }
            parseState = 2;
            [[fallthrough]];
        case 2:
            if (c != '\n') {
                curLineLen += data->IgnoreTo('\n');
                break;
            }
            if (!headerLineDone())
                return PARSING_ERROR;
            break;
        case 1:
            if (versionStr.empty() && (c == '\r' || c == '\n')) {
                // A stray line end before the status line (left over from
                // the previous message) is dropped, not taken as the line.
                data->RemoveData(data->GetParseOffset() - 1, 1);
                --curLineLen;
                break;
            }
            if (c == ' ') {
                SaveVersion();
                curLineLen += data->SkipChars(' ');
                parseState = 5;
            } else if (c == '\n') {
                ReplyCode = 0;  // a line without a status code
                return statusLineDone() == PARSING_ERROR ? PARSING_ERROR : PARSING_DONE;
            } else if (c != '\r') {
                versionStr += c;
            }
            break;
        case 5:
            // Blanks before the code are skipped here as well as by the
            // SkipChars after the version: a block split after "HTTP/1.1 "
            // parses as it does whole.
            if (c == ' ' && strReplyCode.empty())
                break;
            if (c == ' ' || c == '\n') {
                if (!takeCode())
                    return PARSING_ERROR;
                if (c == '\n') {
                    ParseHeaderReturns r = statusLineDone();
                    if (r != NEED_MORE_DATA)
                        return r;
                    break;
                }
                parseState = 6;
            } else if (c != '\r') {
                strReplyCode += c;
            }
            break;
        case 6:
            if (c == '\r')
                break;
            if (c != '\n') {
                responseTextStr += c;
                break;
            }
            {
                ParseHeaderReturns r = statusLineDone();
                if (r != NEED_MORE_DATA)
                    return r;
            }
            break;
        default:
            return PARSING_ERROR;
        }
    }
}

}  // namespace httpzod
