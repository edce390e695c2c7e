/* HTTPCommon - the HTTP proxy's client status pages and its small shared
 * functions: reliable sending, line reading, Base64, %-unescaping,
 * hexadecimal bit masks, time-of-day parsing, the null check for new
 * objects, text neutralising, and the scanning agent's callback.
 *
 * Pages promise a well-formed reply: a status line, "Content-Type",
 * a "Content-Length" equal to the body's bytes, no-cache lines.  Every
 * detail that comes from a client, a server or a scanner is HTML-escaped
 * before it enters a page, and text that enters a header line loses CR, LF
 * and NUL, so that no peer can add markup or header lines of its own.
 * All functions are reentrant. */
#ifndef HTTPZOD_HTTPCOMMON_H
#define HTTPZOD_HTTPCOMMON_H

#include <cstdint>
#include <string>

#include "FWExceptions.h"
#include "HTTPTypes.h"
#include "StreamData.h"
#include "ZOZUConn.h"

namespace zod {
class DataBuffer;
class IOStreamCommon;
}  // namespace zod

namespace httpzod {

struct HTTPConnContext;

/* SendClientStatusMsg - build the page for msg and send it to the
 * context's client stream; 0, or -1 when sending failed. */
int SendClientStatusMsg(HTTPConnContext *context, ClientStatusMsg msg, ProtoVersion version,
                        std::string text);
/* BuildClientStatusMsg - the bytes that SendClientStatusMsg sends. */
std::string BuildClientStatusMsg(const HTTPConnContext &context, ClientStatusMsg msg, ProtoVersion version,
                                 const std::string &text);
/* AssembleMessage - append the standard page frame to out.  detail is HTML
 * (escape client text first); heading and host may be null. */
void AssembleMessage(std::string &out, const char *heading, const char *title, const std::string &detail,
                     const char *host, const char *port);

/* encode64 - Base64 of len bytes into out (NUL-terminated): the encoded
 * length, 0 for len 0, -1 when out is too small. */
int encode64(const unsigned char *in, unsigned int len, char *out, unsigned int outSize);
/* decode64 - Base64 decoding (not terminated): the decoded length, 0 for
 * len 0, -1 for a bad length or byte, or when out is too small. */
int decode64(const char *in, unsigned int len, unsigned char *out, unsigned int outSize);

/* Unhex - value of the two hex digits after the "%" at p. */
bool Unhex(const char *p, int &value);
/* DeHexify - %-unescape text in place ("%00" stays). */
void DeHexify(std::string &text);
/* str2bitmask - hex digits to a 16-bit mask; 0 for a bad or long text. */
uint16_t str2bitmask(const char *text, unsigned int maxLen);
/* set_hour_min - "HMM" or "HHMM" to hour and minute; 0, or -1. */
int set_hour_min(const char *text, int &hour, int &minute);

/* SafeAllocate - p, or ZOD_ResourceException when it is null. */
template <class T>
T *SafeAllocate(T *p)
{
    if (!p)
        throw zod::ZOD_ResourceException(std::string());
    return p;
}

/* HtmlEscape - text safe for HTML content and attribute values. */
std::string HtmlEscape(const std::string &text);
/* UrlPathEscape - a name or selector as it goes into a link's path: bytes
 * that would end or change the path (controls, blanks, 8-bit, quotes,
 * "#", "?", "%" and the like) percent-encoded, so that decoding gives the
 * text back. */
std::string UrlPathEscape(const std::string &text);
/* InternalIconTag - an IMG tag for an icon of the proxy's internal URL
 * space, addressed as the client reaches the proxy. */
std::string InternalIconTag(const HTTPConnContext *ctx, const std::string &icon);
/* StripControls - text without CR, LF and NUL (for protocol and log lines). */
std::string StripControls(const std::string &text);
/* HasControls - true when text holds CR, LF or NUL. */
bool HasControls(const std::string &text);

/* ScanCallbackHandler - what a scan's callback drives: the content
 * handler of the running scan.  Register the handler with the agent as
 * static_cast<ScanCallbackHandler *>(handler). */
class ScanCallbackHandler {
public:
    virtual ~ScanCallbackHandler() = default;
    /* ReadDataCallback - feed the agent; 0 goes on, -1 aborts. */
    virtual int ReadDataCallback() = 0;
    /* SendXtickCallback - keep the peer alive; 0 goes on, -1 aborts. */
    virtual int SendXtickCallback() = 0;
};

/* ZozuHttpCallbackFunc - the callback the HTTP proxy registers with its
 * scanning agent; context is a ScanCallbackHandler. */
int ZozuHttpCallbackFunc(void *context, zod::ZOZU_CALLBACK_TAG_T tag, int arg);

}  // namespace httpzod

#endif
