/* FTPWebConn - FTP for web clients (see FTPWebConn.h).
 *
 * The commands carry text of the URL (user, password, path) and are
 * percent-decoded before they are sent; a decoded CR, LF or NUL would let a
 * URL append commands of its own, so such a command is refused instead.
 * The listing page never passes the HTML active-content filter, so every
 * name, the path and the server's welcome text are escaped on the way in,
 * and its links leave the password out: a page that the client may save,
 * bookmark or pass on must not carry a secret. */
#include "FTPWebConn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "ConnWait.h"
#include "CoreEvents.h"
#include "DataBuffer.h"
#include "FWExceptions.h"
#include "HTTPCommon.h"
#include "ProxyCommon.h"
#include "StreamData.h"
#include "TCPStream.h"
#include "URL.h"

using evrep::AUD_MAINT;
using evrep::ErrorMode;
using evrep::GW_WARNING;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::contentPool;
using zod::DataBuffer;
using zod::GetLine;
using zod::headerPool;
using zod::ProxyCommon;
using zod::RaiseMgmtEvent;
using zod::SendAllData;
using zod::TCPStream;
using zod::WaitFd;
using zod::ZOD_ResourceException;

namespace httpzod {

namespace {

/* The wait for the server's data connection when the proxy has no
 * timeout of its own: the framework's accept would wait for ever. */
constexpr int kDefaultAcceptSeconds = 120;

/* The anonymous login's password: an e-mail form that tells the server
 * who is asking, not a secret. */
constexpr const char kAnonPasswd[] = "webrelay@brackwell.example";

constexpr const char kStatusLine[] = "HTTP/1.0 200 OK\r\n";

/* Rows in the order they are searched. */
const imageToMimeType kTable[] = {
    {"JPG", 3, "image/jpeg", "jpeg.gif"},
    {"GIF", 3, "image/gif", "gif.gif"},
    {"HTM", 3, "text/html", "html.gif"},
    {"HTML", 4, "text/html", "html.gif"},
    {"SHTML", 5, "text/html", "html.gif"},
    {"TEXT", 4, "text/plain", "text.gif"},
    {"TXT", 3, "text/plain", "text.gif"},
    {"MP3", 3, "audio/x-mpeg", "audio.gif"},
    {"MPG", 3, "video/mpeg", "video.gif"},
    {"PDF", 3, "application/pdf", "blank.gif"},
    {"ZIP", 3, "application/x-zip-compressed", "binary.gif"},
    {"TGZ", 3, "application/x-compressed", "binary.gif"},
    {"WAV", 3, "audio/x-wav", "audio.gif"},
    {"TAR", 3, "application/x-tar", "binary.gif"},
    {"GZ", 2, "application/x-gzip", "binary.gif"},
    {"Z", 1, "application/x-compress", "binary.gif"},
    {"AIF", 3, "audio/x-aiff", "audio.gif"},
    {"AIFF", 4, "audio/x-aiff", "audio.gif"},
    {"ART", 3, "image/x-jg", "image.gif"},
    {"AU", 2, "audio/x-pn-au", "audio.gif"},
    {"AVI", 3, "video/avi", "video.gif"},
    {"BMP", 3, "image/bmp", "image.gif"},
    {"JPEG", 4, "image/jpeg", "jpeg.gif"},
    {"JPE", 3, "image/jpeg", "jpeg.gif"},
    {"JFIF", 4, "image/jpeg", "jpeg.gif"},
    {"PJP", 3, "image/pjpeg", "jpeg.gif"},
    {"PJPEG", 5, "image/pjpeg", "jpeg.gif"},
    {"HQX", 3, "application/mac-binhex40", "binary.gif"},
    {"MID", 3, "audio/midi", "audio.gif"},
    {"MIDI", 4, "audio/midi", "audio.gif"},
    {"MPA", 3, "audio/x-mpeg", "audio.gif"},
    {"MP2", 3, "audio/x-mpeg", "audio.gif"},
    {"ABS", 3, "audio/x-mpeg", "audio.gif"},
    {"MP2V", 4, "video/x-mpeg2", "video.gif"},
    {"MPV2", 4, "video/x-mpeg2", "video.gif"},
    {"WMA", 3, "audio/x-ms-wma", "audio.gif"},
    {"ASX", 3, "video/x-ms-asf", "video.gif"},
    {"ASF", 3, "video/x-ms-asf", "video.gif"},
    {"WM", 2, "video/x-ms-asf", "video.gif"},
    {"WAX", 3, "audio/x-ms-wax", "audio.gif"},
    {"MIV", 3, "video/mpeg", "video.gif"},
    {"MPE", 3, "video/mpeg", "video.gif"},
    {"MPV", 3, "video/mpeg", "video.gif"},
    {"MPEG", 4, "video/mpeg", "video.gif"},
    {"QT", 2, "video/quicktime", "video.gif"},
    {"MOV", 3, "video/quicktime", "video.gif"},
    {"IVF", 3, "video/x-ivf", "video.gif"},
    {"RTF", 3, "application/rtf", "text.gif"},
    {"SDP", 3, "application/x-sdp", "blank.gif"},
    {"SMIL", 4, "application/x-smil", "blank.gif"},
    {"SMI", 3, "application/x-smil", "blank.gif"},
    {"TIF", 3, "image/tiff", "image.gif"},
    {"TIFF", 4, "image/tiff", "image.gif"},
    {"VCF", 3, "text/x-vcard", "text.gif"},
    {"VDO", 3, "video/vdo", "video.gif"},
    {"XBM", 3, "image/x-xbitmap", "image.gif"},
    {"RMM", 3, "audio/x-pn-realaudio", "audio.gif"},
    {"RAM", 3, "audio/x-pn-realaudio", "audio.gif"},
    {"BAT", 3, "application/x-dos", "binary.gif"},
    {"COM", 3, "application/x-dos", "blank.gif"},
};

/* without_line_end - text without its trailing CR and LF bytes. */
std::string without_line_end(const std::string &text)
{
    std::string out = text;
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n'))
        out.pop_back();
    return out;
}

/* as_failure - a reply code as a failure result: a code of 0 would read
 * as success. */
int as_failure(int code)
{
    return code == 0 ? -1 : code;
}

/* sending - the data connection is about to come. */
bool sending(int code)
{
    return code == 125 || code == 150 || code == 226 || code == 250;
}

/* reset_client - see GopherConn: a reply already begun must not end as if
 * complete. */
void reset_client(TCPStream *s)
{
    if (!s)
        return;
    linger lg{1, 0};
    s->SetSockOpt(SOL_SOCKET, SO_LINGER, reinterpret_cast<char *>(&lg), sizeof lg);
}

}  // namespace

const imageToMimeType DEFAULT_MIME_TYPE = {"", 0, "application/unknown", "blank.gif"};
const imageToMimeType DIRECTORY_IMAGE = {"", 0, "", "menu.gif"};

/* MatchContentType - by the extension after the last dot, case ignored. */
const imageToMimeType &MatchContentType(const std::string &fileName)
{
    const std::string name = without_line_end(fileName);
    if ((!name.empty() && name.back() == '/') || name == "..")
        return DIRECTORY_IMAGE;
    size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return DEFAULT_MIME_TYPE;
    const std::string ext = name.substr(dot + 1);
    for (const auto &row : kTable)
        if (ext.size() == static_cast<size_t>(row.length) && strcasecmp(ext.c_str(), row.extension) == 0)
            return row;
    return DEFAULT_MIME_TYPE;
}

/* FTPRequestHandler::FTPRequestHandler - the reply buffer from headerPool. */
FTPRequestHandler::FTPRequestHandler(HTTPConnContext *ctx) : context(ctx)
{
    content = headerPool.GetBufferFromPool();
    if (!content)
        throw ZOD_ResourceException("Could not get buffer for FTP Request Handler");
}

/* FTPRequestHandler::~FTPRequestHandler - data streams closed, the control
 * stream left to the session, the buffer given back. */
FTPRequestHandler::~FTPRequestHandler()
{
    serverStream.reset();
    boundDataStream.reset();
    controlStream = nullptr;
    headerPool.ReturnBufferToPool(content);
}

/* FTPRequestHandler::MakeAnonPasswd - see kAnonPasswd. */
std::string FTPRequestHandler::MakeAnonPasswd()
{
    return kAnonPasswd;
}

/* FTPRequestHandler::readLine - one reply line from the control stream. */
int FTPRequestHandler::readLine()
{
    if (!controlStream)
        return -1;
    return GetLine(controlStream, content);
}

/* FTPRequestHandler::ParseControlResponseBuf - the first run of digits
 * anywhere in the line is the code; the text after it stays in buf. */
int FTPRequestHandler::ParseControlResponseBuf(DataBuffer *buf)
{
    char *b = buf->GetBuffer();
    const uint32_t n = buf->NumBytesInUse();
    uint32_t i = 0;
    while (i < n && !(b[i] >= '0' && b[i] <= '9'))
        ++i;
    if (i == n) {
        buf->SetNumBytesInUse(0);
        return -1;
    }
    long code = 0;
    uint32_t j = i;
    for (; j < n && b[j] >= '0' && b[j] <= '9'; ++j)
        code = code < 100000 ? code * 10 + (b[j] - '0') : code;  // long runs stay above 999
    if (j == n) {
        buf->SetNumBytesInUse(0);
        return -1;
    }
    std::memmove(b, b + j, n - j);
    buf->SetNumBytesInUse(n - j);
    if (n - j < buf->NumBytesAllocated())
        b[n - j] = '\0';
    return static_cast<int>(code);
}

/* FTPRequestHandler::SendFTPCommand - decode, refuse line breaks, send,
 * read the reply (a multi-line reply becomes the welcome message). */
int FTPRequestHandler::SendFTPCommand(const std::string &command)
{
    std::string cmd = command;
    if (cmd.find('%') != std::string::npos) {
        size_t sp = cmd.find(' ');
        if (sp != std::string::npos)
            cmd = cmd.substr(0, sp + 1) + URL::Unesc(cmd.substr(sp + 1));
    }
    if (HasControls(cmd)) {
        // The command word only: the rest may be a password.
        if (ErrorMode)
            RaiseMgmtEvent(EVENT_SVC_INFO, GW_WARNING, AUD_MAINT, Reason_BadValue, "SendFTPCommand",
                           {{EPROP_ATTRIBUTE, "Line break in command"},
                            {EPROP_RULE, StripControls(cmd.substr(0, cmd.find(' ')))}});
        return -1;
    }
    if (!controlStream)
        return -1;
    cmd += "\r\n";
    int rc = SendAllData(controlStream, cmd.data(), static_cast<unsigned>(cmd.size()));
    if (rc != 0)
        return rc;
    rc = readLine();
    if (rc != 0)
        return rc;
    const int code = ParseControlResponseBuf(content);
    if (code < 0 || code > 999)
        return -1;
    std::string text(content->GetBuffer(), content->NumBytesInUse());
    if (!text.empty() && text[0] == '-') {
        welcomeMessage = text.substr(1);
        char last[8];
        std::snprintf(last, sizeof last, "%03d ", code);
        for (;;) {
            rc = readLine();
            if (rc != 0)
                return rc;
            std::string line(content->GetBuffer(), content->NumBytesInUse());
            if (line.compare(0, 4, last) == 0) {
                welcomeMessage += line.substr(4);
                break;
            }
            welcomeMessage += line;
        }
    }
    return code;
}

/* FTPRequestHandler::LogIntoFTPServer - greeting, USER, PASS. */
int FTPRequestHandler::LogIntoFTPServer(const std::string &user, const std::string &pass)
{
    username = user;
    passwd = pass;
    if (username.empty()) {
        username = "anonymous";
        passwd = MakeAnonPasswd();
    }
    int rc = readLine();
    if (rc != 0)
        return rc;
    int code = ParseControlResponseBuf(content);
    if (content->NumBytesInUse() > 0 && content->GetBuffer()[0] == '-') {
        for (;;) {
            if (readLine() != 0)
                break;
            code = ParseControlResponseBuf(content);
            if (content->NumBytesInUse() > 0 && content->GetBuffer()[0] == ' ')
                break;
        }
    }
    if (code != 220)
        return -1;
    code = SendFTPCommand("USER " + username);
    if (code == 230)
        return 0;
    if (code == 331 || code == 332) {
        code = SendFTPCommand("PASS " + passwd);
        if (code == 230 || code == 202)
            return 0;
    }
    return as_failure(code);
}

/* FTPRequestHandler::GetSystemType - SYST and the first word's letters. */
int FTPRequestHandler::GetSystemType()
{
    int code = SendFTPCommand("SYST");
    if (code != 215)
        return as_failure(code);
    std::string text(content->GetBuffer(), content->NumBytesInUse());
    size_t start = text.find_first_not_of(" -");
    std::string word = start == std::string::npos ? "" : text.substr(start, 3);
    if (strcasecmp(word.c_str(), "UNI") == 0)
        sys = SYS_UNIX;
    else if (strcasecmp(word.c_str(), "VMS") == 0)
        sys = SYS_VMS;
    else if (strcasecmp(word.c_str(), "Win") == 0)
        sys = SYS_NT;
    else
        sys = SYS_OTHER;
    return 0;
}

/* FTPRequestHandler::InitPortActive - listen on a fresh port of the
 * control connection's own address (or the client's, when the connection
 * forces the client's address as source). */
int FTPRequestHandler::InitPortActive()
{
    boundDataStream.reset();
    portStr.clear();
    if (!controlStream)
        return -1;
    auto listener = std::make_unique<TCPStream>();
    listener->CreateSocket(false);
    sockaddr_in addr{};
    unsigned len = sizeof addr;
    int got = context->settings->forceSourceAddress && context->conn.clientStream
                  ? context->conn.clientStream->GetPeerName(reinterpret_cast<sockaddr *>(&addr), &len)
                  : controlStream->GetSockName(reinterpret_cast<sockaddr *>(&addr), &len);
    if (got != 0)
        return -1;
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    listener->Bind(reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    listener->Listen(1);
    len = sizeof addr;
    if (listener->GetSockName(reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return -1;
    const auto *a = reinterpret_cast<const unsigned char *>(&addr.sin_addr.s_addr);
    const auto *p = reinterpret_cast<const unsigned char *>(&addr.sin_port);
    char text[64];
    std::snprintf(text, sizeof text, "PORT %d,%d,%d,%d,%d,%d", a[0], a[1], a[2], a[3], p[0], p[1]);
    portStr = text;
    boundDataStream = std::move(listener);
    return 0;
}

/* FTPRequestHandler::acceptData - the server's connection to the data
 * port, within the proxy's timeout and only from the server's address:
 * anyone else who finds the port must not feed the client. */
int FTPRequestHandler::acceptData()
{
    if (!boundDataStream || !controlStream)
        return -1;
    int limit = ProxyCommon::GetProxyTimeout();
    if (limit <= 0)
        limit = kDefaultAcceptSeconds;
    if (WaitFd(boundDataStream->GetSocket(), POLLIN, limit) != 1) {
        if (ErrorMode)
            RaiseMgmtEvent(EVENT_SVC_INFO, GW_WARNING, AUD_MAINT, Reason_ReadError, "GetFTPFile",
                           {{EPROP_ATTRIBUTE, "Data connection not made"}, {EPROP_ERROR_CODE, limit}});
        return -1;
    }
    sockaddr_in peer{}, server{};
    unsigned plen = sizeof peer, slen = sizeof server;
    std::unique_ptr<TCPStream> data(boundDataStream->Accept(reinterpret_cast<sockaddr *>(&peer), &plen));
    if (controlStream->GetPeerName(reinterpret_cast<sockaddr *>(&server), &slen) != 0 ||
        peer.sin_addr.s_addr != server.sin_addr.s_addr) {
        if (ErrorMode)
            RaiseMgmtEvent(EVENT_SVC_INFO, GW_WARNING, AUD_MAINT, Reason_Unauthorised, "GetFTPFile",
                           {{EPROP_ATTRIBUTE, "Data connection from another address"},
                            {EPROP_IPADDRESS, std::string(inet_ntoa(peer.sin_addr))}});
        return -1;
    }
    serverStream = std::move(data);
    return 0;
}

/* FTPRequestHandler::GetFTPFile - RETR and the data connection. */
int FTPRequestHandler::GetFTPFile(const std::string &path)
{
    int code = SendFTPCommand("RETR " + path);
    if (sending(code))
        return acceptData();
    return as_failure(code);
}

/* FTPRequestHandler::GetCurrentFTPDirectory - "NLST -LF", or a plain NLST
 * on a new data port when that is refused (VMS: plain NLST only). */
int FTPRequestHandler::GetCurrentFTPDirectory()
{
    int code = SendFTPCommand(sys == SYS_VMS ? "NLST" : "NLST -LF");
    if (sending(code))
        return acceptData();
    if (InitPortActive() != 0)
        return -1;
    code = SendFTPCommand(portStr);
    if (code != 200)
        return -1;
    if (sys == SYS_VMS)
        return code;
    code = SendFTPCommand("NLST");
    if (sending(code))
        return acceptData();
    return as_failure(code);
}

/* FTPRequestHandler::SendFTPRequest - TYPE I, SYST, a data port, then the
 * file, the directory, or a walk down the path. */
int FTPRequestHandler::SendFTPRequest(const std::string &pathString)
{
    pathStr = pathString.empty() ? "/" : pathString;
    if (!controlStream)
        return -1;
    int code = SendFTPCommand("TYPE I");
    if (code != 200)
        return as_failure(code);
    int rc = GetSystemType();
    if (rc != 0)
        return rc;
    if (InitPortActive() != 0 || SendFTPCommand(portStr) != 200)
        return -1;
    requestIsDirectory = pathStr.back() == '/';
    if (!requestIsDirectory) {
        if (GetFTPFile(pathStr) == 0)
            return 0;
        if (InitPortActive() != 0)
            return -1;
        code = SendFTPCommand(portStr);
        if (code != 200)
            return as_failure(code);
    }
    if (SendFTPCommand("CWD " + pathStr) == 250) {
        rc = GetCurrentFTPDirectory();
        if (rc != 0)
            return rc;
        requestIsDirectory = true;
        return 0;
    }
    std::string rest = pathStr[0] == '/' ? pathStr.substr(1) : pathStr;
    size_t slash;
    while ((slash = rest.find('/')) != std::string::npos) {
        code = SendFTPCommand("CWD " + rest.substr(0, slash));
        if (code != 250)
            return as_failure(code);
        rest.erase(0, slash + 1);
    }
    if (rest.empty()) {
        requestIsDirectory = true;
        return GetCurrentFTPDirectory();
    }
    if (SendFTPCommand("CWD " + rest) == 250) {
        requestIsDirectory = true;
        return GetCurrentFTPDirectory();
    }
    requestIsDirectory = false;
    return GetFTPFile(rest);
}

/* FTPContentHandler::FTPContentHandler - read until the server closes. */
FTPContentHandler::FTPContentHandler(HTTPConnContext *ctx, FTPRequestHandler *request)
    : ContentHandler(ctx), req(request), requestMimeType(&DEFAULT_MIME_TYPE)
{
    remainingContentLen = -2;
}

/* FTPContentHandler::~FTPContentHandler - the base gives the buffers back. */
FTPContentHandler::~FTPContentHandler() = default;

/* FTPContentHandler::Init - buffer, path, kind and type of the request. */
void FTPContentHandler::Init()
{
    if (!content)
        content = contentPool.GetBufferFromPool();
    if (!content)
        throw ZOD_ResourceException("Unable to obtain content buffer from pool.");
    if (!req)
        throw ZOD_ResourceException("Can't get info from FTP Request object.");
    currentPath = req->GetPath();
    requestIsDirectory = req->IsRequestDirectory();
    requestMimeType = &MatchContentType(currentPath);
}

/* FTPContentHandler::ConstructAndSendHeaders - by the request's kind. */
int FTPContentHandler::ConstructAndSendHeaders()
{
    return ConstructAndSendHeaders(requestIsDirectory ? "text/html" : requestMimeType->mimeType);
}

/* FTPContentHandler::ConstructAndSendHeaders - status line (unless out
 * already), Connection, Content-type, empty line. */
int FTPContentHandler::ConstructAndSendHeaders(const std::string &ftpContentType)
{
    std::string h = sentFirstHeaderLine ? "" : kStatusLine;
    h += "Connection: Close\r\nContent-type: " + ftpContentType + "\r\n\r\n";
    int rc = SendContent(destStream, h.data(), static_cast<unsigned>(h.size()));
    if (rc == 0)
        sentFirstHeaderLine = true;
    return rc;
}

/* FTPContentHandler::SendXtickCallback - the status line goes out before
 * the first keep-alive line of a long scan. */
int FTPContentHandler::SendXtickCallback()
{
    if (ContentClock() < timerCallbackTime)
        return 0;
    if (!sentFirstHeaderLine) {
        if (SendContent(destStream, kStatusLine, sizeof kStatusLine - 1) != 0)
            return -1;
        sentFirstHeaderLine = true;
        SetBeginHeaderSent();
    }
    return ContentHandler::SendXtickCallback();
}

/* FTPContentHandler::ProcessFTPContent - a file is scanned whole before
 * its status line goes out, so that a refusal is a clean page; then the
 * header, and the file or the listing page. */
int FTPContentHandler::ProcessFTPContent()
{
    if (!requestIsDirectory && httpContext->settings->scanReplyData) {
        contentType = requestMimeType->mimeType;
        cType = MapContentType(contentType);
        if (ZOZUProcessContent(false) != 0) {
            // The scan step has answered the client, or, when keep-alive
            // lines had begun the reply, the reply ends short.
            if (sentFirstHeaderLine)
                reset_client(destStream);
            return 0;
        }
    }
    int rc = ConstructAndSendHeaders();
    if (rc != 0)
        return rc;
    if (requestIsDirectory)
        return ProcessDirectory();
    if (httpContext->settings->filterReplyData && std::strcmp(requestMimeType->mimeType, "text/html") == 0)
        InitFilter(httpContext->settings->replyPermitFeatureFlags,
                   httpContext->settings->replyDenyFeatureFlags);
    return ContentHandler::ProcessContent();
}

/* FTPContentHandler::DirectoryHead - title, heading and welcome text. */
std::string FTPContentHandler::DirectoryHead() const
{
    const std::string path = HtmlEscape(currentPath);
    std::string out = "<HTML><HEAD><TITLE>Directory listing for " + path +
                      "</TITLE></HEAD><BODY><h2>Current directory is " + path + "</h2><BR><HR>";
    const std::string &welcome = req ? req->GetWelcomeMessage() : std::string();
    if (!welcome.empty())
        out += "<PRE>" + HtmlEscape(welcome) + "</PRE><BR><HR><DL>";
    return out;
}

/* FTPContentHandler::ProcessDirectory - the listing as a sorted page. */
int FTPContentHandler::ProcessDirectory()
{
    std::string head = DirectoryHead();
    int rc = SendContent(destStream, head.data(), static_cast<unsigned>(head.size()));
    if (rc != 0)
        return rc;
    std::vector<std::string> entries;
    if (currentPath != "/")
        entries.emplace_back("..");
    for (;;) {
        rc = GetLine(srcStream, content);
        httpContext->conn.bytesRead += content->NumBytesInUse();
        std::string line = without_line_end(std::string(content->GetBuffer(), content->NumBytesInUse()));
        // An over-long line ends the listing (rc -1) and is not shown cut.
        if ((rc == 0 || rc == -2) && !line.empty() && line[0] != '.')
            entries.push_back(line);
        if (rc != 0)
            break;
    }
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (const auto &entry : entries) {
        ProcessDirectoryElement(entry, out);
        if (SendContent(destStream, out.data(), static_cast<unsigned>(out.size())) != 0)
            return -1;
    }
    static const char tail[] = "</DL><HR></BODY></HTML>";
    return SendContent(destStream, tail, sizeof tail - 1);
}

/* FTPContentHandler::ProcessDirectoryElement - one entry: icon and link
 * (login without password), every text escaped. */
void FTPContentHandler::ProcessDirectoryElement(const std::string &inBuf, std::string &outBuf)
{
    std::string name = without_line_end(inBuf);
    if (!name.empty() && (name.back() == '@' || name.back() == '*'))
        name.pop_back();
    std::string target = currentPath;
    if (target.empty() || target.back() != '/')
        target += '/';
    if (name == "..") {
        target.pop_back();
        size_t up = target.rfind('/');
        target = up == std::string::npos ? "/" : target.substr(0, up + 1);
    } else {
        target += UrlPathEscape(name);
    }
    for (size_t sp; (sp = target.find(' ')) != std::string::npos;)
        target.replace(sp, 1, "%20");
    const std::string &user = req ? req->GetUserName() : std::string();
    // The user name as the URL gave it; the password never.
    std::string login = user.empty() || user == "anonymous" ? "" : user + "@";
    std::string host = httpContext->request.DestHost;
    if (httpContext->request.DestPort != 0)
        host += ":" + std::to_string(httpContext->request.DestPort);
    std::string icon = InternalIconTag(httpContext, MatchContentType(name).imageName) + "&nbsp;";
    outBuf = "<DD>" + icon + "<A HREF=\"ftp://" + HtmlEscape(login + host + target) + "\">" +
             HtmlEscape(name) + "</A></DD>";
}

}  // namespace httpzod
