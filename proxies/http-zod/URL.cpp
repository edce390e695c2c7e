/* URL - request-line URL parsing and %-unescaping.  The cursor walks the
 * text once; what is left behind it is the path.  Refused URLs are reported
 * with their text stripped of CR, LF and NUL, since event properties end up
 * in log lines, and without the password of a user part. */
#include "URL.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "CoreEvents.h"
#include "HTTPCommon.h"
#include "NetUtil.h"
#include "logging.h"

using evrep::AUD_MAINT;
using evrep::DebugMode;
using evrep::ErrorMode;
using evrep::GW_WARNING;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

using zod::EventProp;
using zod::RaiseMgmtEvent;
using zod::SendLog;
using zod::StrToTCPPort;

namespace httpzod {

namespace {

const char kInternalMarker[] = "-http-zod-internal-";

/* debugLog - the parser's debug lines, only under DebugMode. */
void debugLog(const char *line)
{
    if (DebugMode)
        SendLog(5, EVNT_CI_ERROR, "%s", line);
}

/* isHex - a hexadecimal digit of either case. */
bool isHex(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

/* SchemeToPort - http 80, gopher 70, ftp 21, others 80. */
uint16_t URL::SchemeToPort(const std::string &scheme)
{
    if (strcasecmp(scheme.c_str(), "gopher") == 0)
        return 70;
    if (strcasecmp(scheme.c_str(), "ftp") == 0)
        return 21;
    return 80;
}

/* Unhex - decode "%XY" at p. */
bool URL::Unhex(const char *p, int &value)
{
    if (!p || p[0] != '%' || !isHex(p[1]) || !isHex(p[2]))
        return false;
    auto digit = [](char c) {
        return std::isdigit(static_cast<unsigned char>(c))
                   ? c - '0'
                   : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    };
    value = digit(p[1]) * 16 + digit(p[2]);
    return true;
}

/* Unesc - replace %XY by its byte, except %00. */
std::string URL::Unesc(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    const char *s = text.c_str();
    size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        int value = 0;
        if (s[i] == '%' && i + 2 < n && !(s[i + 1] == '0' && s[i + 2] == '0') && Unhex(s + i, value)) {
            out += static_cast<char>(value);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

/* WithoutPassword - see URL.h.  The authority is found the way Parse finds
 * it (an optional leading "/", the scheme, "//"), and so is the password:
 * after the first ":" of the authority, when no "@" came before that ":",
 * up to an "@" that comes before the next "/". */
std::string URL::WithoutPassword(const std::string &urlText)
{
    const std::string &t = urlText;
    size_t pos = 0;
    for (size_t at = 3; !t.empty() && t[0] == '/' && at <= 8 && at + 3 <= t.size() && pos == 0; ++at)
        if (t.compare(at, 3, "://") == 0)
            pos = 1;
    size_t stop = t.find_first_of(":/", pos);
    if (stop == std::string::npos)
        return t;
    pos = t[stop] == ':' ? stop + 1 : stop;
    if (t.compare(pos, 2, "//") != 0)
        return t;
    pos += 2;
    const size_t colon = t.find_first_of(":/", pos);
    if (colon == std::string::npos || t[colon] != ':' || t.find('@', pos) < colon)
        return t;
    const size_t end = t.find_first_of("/@", colon + 1);
    if (end == std::string::npos || t[end] != '@')
        return t;
    return t.substr(0, colon) + t.substr(end);
}

/* refuse - the refusal event of steps 10, 11 and 13. */
int URL::refuse(const char *attribute, const std::string &text, int badChar)
{
    if (ErrorMode) {
        const std::string shown = StripControls(WithoutPassword(text));
        if (badChar >= 0)
            RaiseMgmtEvent(EVENT_CONN_ERROR, GW_WARNING, AUD_MAINT, Reason_BadValue, "Parse",
                           {EventProp(EPROP_ATTRIBUTE, attribute), EventProp(EPROP_FILENAME, shown),
                            EventProp(EPROP_ERROR_CODE, badChar),
                            EventProp(EPROP_SERVER, StripControls(Host)),
                            EventProp(EPROP_PORT, static_cast<int>(Port))});
        else
            RaiseMgmtEvent(EVENT_CONN_ERROR, GW_WARNING, AUD_MAINT, Reason_BadValue, "Parse",
                           {EventProp(EPROP_ATTRIBUTE, attribute), EventProp(EPROP_FILENAME, shown),
                            EventProp(EPROP_SERVER, StripControls(Host)),
                            EventProp(EPROP_PORT, static_cast<int>(Port))});
    }
    return -1;
}

/* setPort - number or service name; an empty text keeps the port.  A text
 * that names no TCP port (or port 0) is refused rather than wrapped. */
bool URL::setPort(const std::string &text)
{
    if (text.empty())
        return true;
    std::optional<uint16_t> port = StrToTCPPort(text);
    if (!port || *port == 0)
        return false;
    Port = *port;
    return true;
}

/* Parse - see the module comment; the steps follow the URL's own order:
 * scheme, authority (user, password, host, port), then the rest. */
int URL::Parse(const std::string &urlText, const std::string &badChars, int &prefixLen, bool transparent)
{
    Scheme = "http";
    Host.clear();
    User.clear();
    Passwd.clear();
    Path.clear();
    URLTrans = false;
    prefixLen = 0;

    const std::string &t = urlText;
    const size_t n = t.size();
    size_t pos = 0;
    bool noScheme = false;

    if (!transparent) {
        if (n > 0 && t[0] == '/') {
            bool absolute = false;
            for (size_t at = 3; at <= 8 && !absolute; ++at)
                absolute = at + 3 <= n && t.compare(at, 3, "://") == 0;
            if (absolute)
                pos = 1;
            else
                noScheme = true;
        }
        size_t stop = t.find_first_of(":/", pos);
        if (stop == std::string::npos) {
            debugLog("URL::Parse(): error, no scheme (proxied)");
            return -1;
        }
        if (t[stop] == ':') {
            if (stop > pos)
                Scheme = t.substr(pos, stop - pos);
            pos = stop + 1;
        } else {
            pos = stop;
        }
        if (t.compare(pos, 2, "//") == 0) {
            pos += 2;
            // Authority: each at sign ends a user name.
            std::string field;
            while (pos < n && t[pos] != ':' && t[pos] != '/') {
                if (t[pos] == '@') {
                    User = field;
                    field.clear();
                } else {
                    field += t[pos];
                }
                ++pos;
            }
            if (field.empty()) {
                debugLog("URL::Parse(): error, no host field (proxied)");
                return -1;
            }
            Host = field;
            if (pos >= n || t[pos] != ':') {
                Port = SchemeToPort(Scheme);
            } else {
                bool portDone = false;
                while (!portDone) {
                    ++pos;  // the ":"
                    std::string portText;
                    bool password = false;
                    while (pos < n && t[pos] != '/') {
                        if (t[pos] == '@' && User.empty()) {
                            password = true;
                            break;
                        }
                        portText += t[pos];
                        ++pos;
                    }
                    if (!password) {
                        if (!setPort(portText))
                            return refuse("URL port", t, -1);
                        portDone = true;
                        break;
                    }
                    // host:password@host - the first field was the user.
                    User = Host;
                    Passwd = portText;
                    Host.clear();
                    ++pos;  // the at sign
                    while (pos < n && t[pos] != ':' && t[pos] != '/')
                        Host += t[pos++];
                    if (Host.empty()) {
                        debugLog("URL::Parse(): error, no host field (proxied)");
                        return -1;
                    }
                    if (pos + 1 < n && t[pos] == ':' &&
                        std::isdigit(static_cast<unsigned char>(t[pos + 1]))) {
                        continue;  // a port follows
                    }
                    Port = SchemeToPort(Scheme);
                    portDone = true;
                }
            }
        }
    }

    const std::string rest = t.substr(pos);
    if (!badChars.empty()) {
        const std::string bad = Unesc(badChars);
        size_t hit = rest.find_first_of(bad);
        if (hit != std::string::npos)
            return refuse("URL", rest, static_cast<unsigned char>(rest[hit]));
        // The server reads the path decoded: "%5C" is the "\" it refuses.
        const std::string decoded = Unesc(rest);
        hit = decoded.find_first_of(bad);
        if (hit != std::string::npos)
            return refuse("URL", rest, static_cast<unsigned char>(decoded[hit]));
    }
    if (!transparent && !rest.empty() && rest[0] != '/')
        return refuse("URL", rest, -1);

    prefixLen = static_cast<int>(pos);
    if (!rest.empty())
        Path = rest;
    if (Path.find(kInternalMarker) != std::string::npos) {
        URLTrans = true;
        return 0;
    }
    if (noScheme)
        return refuse("URL no scheme", t, -1);
    return 0;
}

/* ParseSSL - CONNECT target: host, then an optional port (443 without). */
int URL::ParseSSL(const std::string &target)
{
    Scheme = "SSL";
    size_t stop = target.find_first_of(":/");
    Host = target.substr(0, stop);
    if (Host.empty()) {
        debugLog("URL::ParseSSL(): error, no host field");
        return -1;
    }
    if (stop != std::string::npos && target[stop] == ':') {
        size_t end = target.find('/', stop + 1);
        std::string portText =
            target.substr(stop + 1, end == std::string::npos ? std::string::npos : end - stop - 1);
        if (!setPort(portText))
            return -1;
    } else {
        Port = 443;
    }
    return 0;
}

}  // namespace httpzod
