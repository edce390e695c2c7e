/* HTTPCommon - client status pages and the HTTP proxy's shared helpers.
 *
 * Page texts are the proxy's own; the only text that reaches a page from
 * outside (URLs, host names, reasons, realms, scanner reports) goes
 * through HtmlEscape, and a realm that goes into the Proxy-Authenticate
 * line is also stripped of CR, LF and NUL and quoted, so that a server or
 * client cannot inject markup or header lines.  The deny-message file is
 * the administrator's own HTML and is copied as it is. */
#include "HTTPCommon.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "CoreEvents.h"
#include "DataBuffer.h"
#include "FileStream.h"
#include "HTTPConnContext.h"
#include "IOStream.h"
#include "TCPStream.h"
#include "URL.h"
#include "getlocation.h"

using evrep::AUD_MAINT;
using evrep::ErrorMode;
using evrep::GW_WARNING;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::E_ZOZU_CB_DATAREQ;
using zod::E_ZOZU_CB_TIMER;
using zod::EventProp;
using zod::FileStream;
using zod::RaiseMgmtEvent;
using zod::SendAllData;
using zod::ZOD_FWException;
using zod::ZOZU_CALLBACK_TAG_T;

namespace httpzod {

namespace {

// Product name that AssembleMessage puts into every page title.
const char kProduct[] = "Brackwell r310 Appliance";
// Holds only the opening anchor; the category-filter denial detail closes it with "</a>" after the
// vendor name.
const char kCategoryVendorLink[] = "<a href=\"http://www.cyberpatrol.com/\">";
// Appended last by AssembleMessage, after the closing rule.
const char kFooter[] = "<h6>Brackwell r310 Appliance&reg; content security gateway. "
                       "<a href=\"http://www.brackwell.example/\">www.brackwell.example</a></h6>\r\n";

/* versionStart - "HTTP/x.y " of the status line. */
const char *versionStart(ProtoVersion version)
{
    // The return after the switch covers a value outside the four enumerators, so such a value
    // still yields a parseable 1.0 status line.
    switch (version) {
    case HTTP_2_0:
        return "HTTP/2.0 ";
    case HTTP_1_1:
        return "HTTP/1.1 ";
    case HTTP_1_0:
        return "HTTP/1.0 ";
    case HTTP_0_9:
        return "HTTP/0.9 ";
    }
    return "HTTP/1.0 ";
}

/* quotedRealm - a realm as the inside of a quoted-string: no CR, LF or
 * NUL, and quote and backslash escaped. */
std::string quotedRealm(const std::string &text)
{
    std::string out;
    // CR, LF and NUL are removed first, so the realm cannot end the Proxy-Authenticate line. Then
    // each quote or backslash gets a backslash: a"b\c becomes a\"b\\c.
    for (char c : StripControls(text)) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

/* denyFile - the administrator's deny message, read in 1024-byte pieces;
 * nothing when it cannot be read. */
std::string denyFile(const std::string &configured)
{
    std::string out;
    if (configured.empty())
        return out;
    // A configured path starting with "/" is resolved through logclient::location. Any other path
    // is opened as given.
    std::string path = configured[0] == '/' ? logclient::location(configured) : configured;
    try {
        FileStream file(path.c_str(), O_RDONLY);
        char piece[1024];
        for (;;) {
            unsigned int count = 0;
            int rc = file.RecvData(piece, sizeof piece, &count, 0);
            // An interrupted read is retried. Any other error, or a read of zero bytes, ends the
            // loop and keeps what was read so far.
            if (rc == EINTR)
                continue;
            if (rc != 0 || count == 0)
                break;
            out.append(piece, count);
        }
    } catch (ZOD_FWException &) {
        // An unreadable file contributes nothing to the page.
    }
    return out;
}

/* failConnectLine - the reason line of FAIL_CONNECT_SERVER, cut to the
 * 1023 characters of its format buffer without splitting an entity. */
std::string failConnectLine(const std::string &host, unsigned int port, const std::string &reason)
{
    char line[1024];
    // snprintf cuts the line at 1023 characters plus the NUL. Host and reason are escaped before
    // formatting, so the limit counts escaped text.
    std::snprintf(line, sizeof line, "<p>%s (%u)\n\n<BR><BR>Reason: %s</p>", HtmlEscape(host).c_str(), port,
                  HtmlEscape(reason).c_str());
    std::string out(line);
    // Every "&" in the formatted line starts an entity, because the inputs were escaped. An "&"
    // with no ";" after it therefore marks an entity cut by the limit, and the line is cut back to
    // it: a line ending "…&am" loses those three characters.
    size_t amp = out.rfind('&');
    if (amp != std::string::npos && out.find(';', amp) == std::string::npos)
        out.erase(amp);
    return out;
}

}  // namespace

/* UrlPathEscape - percent-encode what a URL path may not carry as it
 * stands, "%" included. */
std::string UrlPathEscape(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // Bytes up to and including space, bytes from 0x7F upward, and the listed delimiters
        // become "%" plus two upper-case hex digits. A space becomes "%20" and "%" becomes "%25",
        // so decoding the result gives back the input.
        if (c <= 0x20 || c >= 0x7F || std::strchr("%\"#?<>\\^`{|}'", c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

/* InternalIconTag - the inside address and port (80 when unset). */
std::string InternalIconTag(const HTTPConnContext *ctx, const std::string &icon)
{
    // A port of 0 is shown as 80. The address is escaped; the icon name is inserted as the caller
    // gives it.
    const unsigned port = ctx->conn.InsideHostPort;
    return "<IMG SRC = \"http://" + HtmlEscape(ctx->conn.InsideHostIPAddr) + ":" +
           std::to_string(port ? port : 80) + "/-http-zod-internal-/" + icon + "\">";
}

/* HtmlEscape - the five characters that HTML gives a meaning. */
std::string HtmlEscape(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Each of & < > " ' becomes its entity, so <b> becomes &lt;b&gt;. NUL bytes are dropped
        // and every other byte passes unchanged.
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        case '\0':
            break;
        default:
            out += c;
        }
    }
    return out;
}

/* StripControls - drop CR, LF and NUL. */
std::string StripControls(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n' && c != '\0')
            out += c;
    return out;
}

/* HasControls - CR, LF or NUL present. */
bool HasControls(const std::string &text)
{
    // The three-argument constructor keeps the NUL in the search set; a set built from the literal
    // alone would end before the NUL.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

/* AssembleMessage - the page frame: title, heading, logo, detail, footer. */
void AssembleMessage(std::string &out, const char *heading, const char *title, const std::string &detail,
                     const char *host, const char *port)
{
    // A null title becomes empty text, used in both <title> and <h2>. A null heading leaves out
    // the <h1>.
    const char *t = title ? title : "";
    out += "<head>\r\n";
    out += "<title>";
    out += kProduct;
    out += "&reg; ";
    out += t;
    out += "</title>\r\n";
    out += "</head>\r\n\r\n";
    if (heading) {
        out += "<h1>";
        out += heading;
        out += "</h1>\r\n";
    }
    out += "<hr>\r\n";
    out += "<table border=0 width=100% cellpadding=2\r\n";
    out += "\t<tr>\r\n";
    // With a host, the first cell shows the logo fetched from the proxy's internal path at
    // host:port, both escaped. Without a host, the cell is empty.
    if (host) {
        out += "\t\t<td valign=top align=left><img hspace=6 border=0 alt=\"";
        out += "Brackwell r310 Appliance<sup>&reg;</sup>";
        out += " Logo\"";
        out += " src=\"";
        out += "http://";
        out += HtmlEscape(host);
        out += ":";
        out += HtmlEscape(port ? port : "");
        out += "/http://";
        out += "-internal-/-http-zod-internal-/brackwell.jpg";
        out += "\" ";
    } else {
        out += "\t\t<td";
    }
    out += "></td>\r\n";
    out += "\t\t<td valign=top align=left width=100%>\r\n";
    out += "\t\t\t<h2>";
    out += "Brackwell r310 Appliance<sup>&reg;</sup> ";
    out += t;
    out += "</h2>\r\n\t\t\t<br>";
    out += "<h3>";
    // detail goes in unchanged, so callers must pass text already escaped, as BuildClientStatusMsg
    // does.
    out += detail;
    out += "</h3>";
    out += "\r\n\t\t</td>\r\n";
    out += "\t</tr>\r\n";
    out += "</table>\r\n";
    out += "<hr>\r\n";
    out += kFooter;
}

/* BuildClientStatusMsg - status line, headers and body of one page. */
std::string BuildClientStatusMsg(const HTTPConnContext &ctx, ClientStatusMsg msg, ProtoVersion version,
                                 const std::string &text)
{
    std::string status;
    std::string body;
    // The caller's text is escaped once here and serves as detail for every case that shows it.
    // Only quotedRealm and failConnectLine take the raw text, and each applies its own rules.
    const std::string detail = HtmlEscape(text);

    switch (msg) {
    case URL_FILTER_DENY:
        status = "403 Access Denied\r\n";
        AssembleMessage(body, "403 Access Denied", "reports access denied by URL Filter",
                        "Access Denied to destination " + detail + " by URL Filter.", nullptr, nullptr);
        break;
    case CYBERPATROL_DENY:
        status = "403 Access Denied\r\n";
        AssembleMessage(body, "403 Access Denied", "reports access denied by CyberPatrol",
                        "Access Denied to destination " + detail + " by " + kCategoryVendorLink +
                            "CyberPatrol<sup>&reg</sup></a>",
                        nullptr, nullptr);
        break;
    case AUTH_DENY:
        status = "401 Proxy Authentication Failed\r\n";
        body = "<HEAD><title>Proxy Authentication Failed</title></HEAD><BODY><h1>Error - 401</h1>\r\n<HR>\r\n"
               "<PRE>\r\n\r\nFailed to authenticate to the proxy.<br></BODY>\r\n";
        break;
    case REQUEST_AUTH:
        status = "407 Proxy Authentication Required\r\n";
        // Extra header lines are added to status, so they land after the status line and before
        // Content-Type.
        if (text.empty()) {
            status += "Proxy-Authenticate: Basic realm=\"Enter Username and Password \"\r\n";
            body = "<title>Proxy Authentication Required</title>Enter your Username and/or Password.<br>";
        } else {
            // The realm comes from the raw text through quotedRealm, while the body shows the
            // escaped form.
            status += "Proxy-Authenticate: Basic realm=\"" + quotedRealm(text) + "\"\r\n";
            body = "<title>Proxy Authentication Required</title>" + detail;
        }
        break;
    case SRC_DENY:
        status = "403 Error\r\n";
        AssembleMessage(body, "Error - 403", "reports access denied by policy", detail, nullptr, nullptr);
        break;
    case DEST_DENY:
        status = "403 Error\r\n";
        // With the flag set, the administrator's file is copied unescaped between the <PRE> tags.
        // An unset or unreadable file leaves that block empty.
        if (ctx.settings->denyDestMsgFlag) {
            body = "<h1>Error - 403</h1>\r\n<HR>\r\n<PRE>\r\n" + denyFile(ctx.settings->denyDestPath) +
                   "<br>\r\n</PRE>\r\n<br><hr>\r\n";
        } else {
            body = "<h1>Error - 403</h1>\r\n<HR>\r\n<PRE>\r\n Access denied to destination http://" +
                   HtmlEscape(ctx.request.DestHost) + ":" + std::to_string(ctx.request.DestPort) +
                   "<br>\r\n</PRE>\r\n<br><hr>\r\n";
        }
        break;
    case UNEXPECTED_SERVER_CLOSE:
        status = "502 Bad Gateway\r\n";
        body = "<h1>Error - 502</h1>\r\n<HR>\r\n<PRE>Server unexpectedly closed connection.\r\n<BR><HR>";
        break;
    case SEND_REQUEST_HEADERS_FAILED:
        status = "403 Error\r\n";
        body = "<h1>Error - 403</h1>\r\n<HR>\r\n<PRE>Failed to send headers to server.\r\n<BR><HR>";
        break;
    case READ_REPLY_HEADERS_FAILED:
        status = "403 Error\r\n";
        body = "<h1>Error - 403</h1>\r\n<HR>\r\n<PRE>Failed to read headers returned by server.\r\n"
               "Headers were invalid or incomplete.\r\n<BR><HR>";
        break;
    case HANDOFF_INITIALIZATION_FAILED:
        status = "403 Handoff Initialization Failed\r\n";
        body =
            "<h1>Error - 403</h1>\r\n<HR>\r\n<PRE>Handoff Initialization Failed.\r\n" + detail + "<BR><HR>";
        break;
    case SSL_INITIALIZATION_FAILED:
        status = "403 SSL Initialization Failed\r\n";
        body = "<h1>Error - 403</h1>\r\n<HR>\r\n<PRE>SSL Initialization Failed.\r\n<BR><HR>";
        break;
    case FAIL_CONNECT_SERVER:
        // The server could not be reached: a gateway's failure, with the
        // reason (connection refused, host not found) on the page.
        status = "502 Bad Gateway\r\n";
        body = "<h1>Error - 502</h1>\r\n<HR>\r\n<PRE>\r\n";
        body += "<p>Failed to connect to server:</p>\n";
        // Receives the raw reason, because failConnectLine escapes it and cuts the result to
        // length.
        body += failConnectLine(ctx.request.DestHost, ctx.request.DestPort, text);
        body += "</PRE><hr></body></html>";
        break;
    case INVALID_URL:
        status = "404 Error\r\n";
        // The destination is named only when a host was parsed from the request.
        if (!ctx.request.DestHost.empty())
            body = "<h1>Error - 404</h1>\r\n<HR>\r\n<PRE>\r\nRequested URL is not valid<BR><BR>Failed to "
                   "connect to "
                   "http server http://" +
                   HtmlEscape(ctx.request.DestHost) + ":" + std::to_string(ctx.request.DestPort) +
                   "<br>\r\n</PRE>\r\n<br><hr>\r\n";
        else
            body = "<h1>Error - 404</h1>\r\n<HR>\r\n<PRE>\r\nRequested URL is not valid<BR><BR>Failed to "
                   "connect to "
                   "http server<br>\r\n</PRE>\r\n<br><hr>\r\n";
        break;
    case FTP_FAIL_LOGIN:
        status = "403 Access Denied\r\n";
        body = "<H1>Error - 403</H1><HR><PRE>The user could not be logged into the FTP server.\r\n</PRE><HR>";
        break;
    case FTP_ERROR_REQUEST:
        status = "403 Server Error\r\n";
        body = "<H1>Error - " + detail +
               "</H1><HR><PRE>The FTP server could not complete the user request.\r\n"
               "</PRE><HR>";
        break;
    case FTP_ERROR_SENDING_DATA:
        status = "403 Error\r\n";
        body =
            "<H1>Error - 403</H1><HR><PRE>The FTP server could not complete sending data to the client.\r\n"
            "</PRE><HR>";
        break;
    case GOPHER_REQUEST_FAILURE:
        status = "403 Error\r\n";
        body =
            "<HEAD><title>Failed to send gopher request</title></HEAD><H1>Error - 403</H1><HR><PRE>Failed to "
            "send gopher request to gopher server.";
        break;
    case GOPHER_ERROR_SENDING_DATA:
        status = "403 Error\r\n";
        body = "<H1>Error - 403</H1><HR><PRE>Unable to complete sending gopher data to the "
               "client.\r\n</PRE><HR>";
        break;
    case ZOZU_SETUP_FAILURE:
    case ZOZU_REJECTED: {
        status = "403 Error\r\n";
        // The scanner pages take the logo from the inside address and port; the port is written in
        // decimal and is 0 when unset.
        std::string port = std::to_string(ctx.conn.InsideHostPort);
        AssembleMessage(body, "Error - 403",
                        msg == ZOZU_SETUP_FAILURE ? "temporarily unable to initialise scanner!"
                                                  : "blocked a suspicious document!",
                        detail, ctx.conn.InsideHostIPAddr.c_str(), port.c_str());
        break;
    }
    case REQ_TYPE_DIR_DENY:
    case REQ_TYPE_BINARY_DENY:
    case REQ_TYPE_EXEC_DENY:
    case REQ_TYPE_WAIS_DENY:
    case REQ_TYPE_GPLUS_DENY:
    case REQ_TYPE_FTP_DENY:
    case REQ_TYPE_HTTP_DENY:
    case REQ_TYPE_GOPHER_DENY:
    case REQ_TYPE_WRITE_DENY:
        status = "403 Access Denied\r\n";
        body = "<h1>Error - 403</h1><HR><PRE>Access denied - request type is not permitted.\r\n" + detail +
               "</PRE><HR>";
        break;
    case FAIL_CONNECT_HANDOFF:
        // This case has no body, so the reply carries Content-Length 0.
        status = "502 Bad Gateway\r\n";
        break;
    case REQUEST_TOO_LARGE:
        status = "400 Bad Request\r\n";
        body = "<h1>Error - 400</h1>\r\n<HR>\r\n<PRE>Request header too large.\r\n<BR><HR>";
        break;
    case BAD_REQUEST_HEADER:
        status = "400 Bad Request\r\n";
        body = "<h1>Error - 400</h1>\r\n<HR>\r\n<PRE>Malformed request header line.\r\n<BR><HR>";
        break;
    default:
        // Situations without a page of their own still get a status line
        // that a client can parse.
        status = "500 Internal Server Error\r\n";
        break;
    }

    // The reply is the status line, any extra header lines, fixed headers with Content-Length
    // counted from the body, a blank line, and then the body. The no-cache headers keep these
    // pages out of caches.
    std::string out = versionStart(version);
    out += status;
    out += "Content-Type: text/html\r\n";
    out += "Content-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n";
    out += body;
    return out;
}

/* SendClientStatusMsg - build and send in one write sequence. */
int SendClientStatusMsg(HTTPConnContext *context, ClientStatusMsg msg, ProtoVersion version, std::string text)
{
    // Without a context nothing is built or sent, and the result is -1.
    if (!context)
        return -1;
    std::string page = BuildClientStatusMsg(*context, msg, version, text);
    // The whole page is handed to SendAllData in one call, and its result is returned.
    return SendAllData(context->conn.clientStream, page.data(), static_cast<unsigned int>(page.size()));
}

namespace {
// Index is the 6-bit value each character encodes; sextet is its inverse.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* sextet - value of a Base64 character, -1 outside the alphabet. */
int sextet(unsigned char c)
{
    // Characters outside the alphabet, "=" included, give -1 so that decode64 can refuse them.
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}
}  // namespace

/* encode64 - RFC 2045 Base64 with "=" padding. */
int encode64(const unsigned char *in, unsigned int len, char *out, unsigned int outSize)
{
    // Empty input writes nothing, not even a NUL, and returns 0.
    if (len == 0)
        return 0;
    // Each started group of three bytes takes four characters, so 5 bytes need (5 + 2) / 3 * 4 =
    // 8. outSize must also hold the NUL, which makes 9. The sum is done in 64 bits so that a len
    // near the unsigned maximum cannot wrap.
    uint64_t need = (static_cast<uint64_t>(len) + 2) / 3 * 4;
    if (!in || !out || outSize < need + 1)
        return -1;
    unsigned int o = 0;
    for (unsigned int i = 0; i < len; i += 3) {
        // Missing bytes of the last group count as zero, and the positions they would fill become
        // "=". Two input bytes give three characters and one "=".
        uint32_t v = static_cast<uint32_t>(in[i]) << 16;
        if (i + 1 < len)
            v |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (i + 2 < len)
            v |= in[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < len ? kAlphabet[v & 63] : '=';
    }
    out[o] = '\0';
    return static_cast<int>(o);
}

/* decode64 - strict Base64: whole quads, at most two trailing "=". */
int decode64(const char *in, unsigned int len, unsigned char *out, unsigned int outSize)
{
    if (len == 0)
        return 0;
    // Only whole quads are accepted; any length that is not a multiple of 4 gives -1.
    if (!in || !out || len % 4 != 0)
        return -1;
    // At most the last two characters count as padding. A quad ending "=X", with "=" before a data
    // character, is refused.
    unsigned int pads = 0;
    if (in[len - 1] == '=')
        ++pads;
    if (in[len - 2] == '=')
        ++pads;
    if (pads == 1 && in[len - 2] == '=')
        return -1;
    // Eight characters ending "==" decode to 8 / 4 * 3 - 2 = 4 bytes. The length is checked
    // against outSize before any byte is written.
    uint64_t decoded = static_cast<uint64_t>(len) / 4 * 3 - pads;
    if (decoded > outSize)
        return -1;
    unsigned int o = 0;
    for (unsigned int i = 0; i < len; i += 4) {
        int s[4];
        for (int k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(in[i + k]);
            // Only padding positions in the final quad read as zero. An "=" anywhere else fails
            // sextet and returns -1, though out may already hold earlier bytes.
            bool padSlot = i + 4 == len && k >= 4 - static_cast<int>(pads);
            s[k] = padSlot ? 0 : sextet(c);
            if (s[k] < 0)
                return -1;
        }
        uint32_t v = (s[0] << 18) | (s[1] << 12) | (s[2] << 6) | s[3];
        unsigned char bytes[3] = {static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
                                  static_cast<unsigned char>(v)};
        // Output stops at the decoded count, so padding positions add no bytes.
        for (int k = 0; k < 3 && o < decoded; ++k)
            out[o++] = bytes[k];
    }
    return static_cast<int>(decoded);
}

/* Unhex - as URL::Unhex. */
bool Unhex(const char *p, int &value)
{
    return URL::Unhex(p, value);
}

/* DeHexify - as URL::Unesc, in place. */
void DeHexify(std::string &text)
{
    text = URL::Unesc(text);
}

/* str2bitmask - most significant digit first, low 16 bits kept. */
uint16_t str2bitmask(const char *text, unsigned int maxLen)
{
    // A null text, or one longer than maxLen, gives 0, the same as an all-zero mask.
    if (!text || std::strlen(text) > maxLen)
        return 0;
    uint32_t mask = 0;
    for (const char *p = text; *p; ++p) {
        int value = 0;
        char c = *p;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        else
            return 0;
        // Each hex digit is shifted in as four new low bits, and bits above 16 are dropped. "1F"
        // gives 0x1F and "12345" gives 0x2345; any non-hex character makes the result 0.
        mask = ((mask << 4) | static_cast<uint32_t>(value)) & 0xFFFF;
    }
    return static_cast<uint16_t>(mask);
}

/* set_hour_min - "HMM" or "HHMM"; the characters are taken as digits. */
int set_hour_min(const char *text, int &hour, int &minute)
{
    if (!text)
        return -1;
    size_t len = std::strlen(text);
    // "930" gives 9:30 and "1745" gives 17:45. Any other length returns -1 and leaves hour and
    // minute unchanged.
    if (len == 3) {
        hour = text[0] - '0';
        minute = (text[1] - '0') * 10 + (text[2] - '0');
        return 0;
    }
    if (len == 4) {
        hour = (text[0] - '0') * 10 + (text[1] - '0');
        minute = (text[2] - '0') * 10 + (text[3] - '0');
        return 0;
    }
    return -1;
}

/* ZozuHttpCallbackFunc - route the agent's data requests and timer ticks
 * to the handler of the running scan. */
int ZozuHttpCallbackFunc(void *context, ZOZU_CALLBACK_TAG_T tag, int)
{
    // A null context raises an event and returns -1 without reaching any handler.
    if (!context) {
        if (ErrorMode)
            RaiseMgmtEvent(EVENT_CI_ERROR, GW_WARNING, AUD_MAINT, Reason_NullPtr, "ZozuHttpCallbackFunc",
                           {EventProp(EPROP_ATTRIBUTE, "Context data")});
        return -1;
    }
    // context must be the ScanCallbackHandler registered with the running scan; both tags are
    // dispatched to its virtual callbacks.
    auto *handler = static_cast<ScanCallbackHandler *>(context);
    switch (tag) {
    case E_ZOZU_CB_DATAREQ:
        return handler->ReadDataCallback();
    case E_ZOZU_CB_TIMER:
        return handler->SendXtickCallback();
    }
    // Any other tag is reported with its numeric value and answered with -1.
    if (ErrorMode)
        RaiseMgmtEvent(
            EVENT_CI_ERROR, GW_WARNING, AUD_MAINT, Reason_BadValue, "ZozuHttpCallbackFunc",
            {EventProp(EPROP_ATTRIBUTE, "Callback action"), EventProp(EPROP_INDEX, static_cast<int>(tag))});
    return -1;
}

}  // namespace httpzod
