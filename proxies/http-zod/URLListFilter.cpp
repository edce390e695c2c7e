/* URLListFilter - matching of the "url" lists (see URLListFilter.h). */
#include "URLListFilter.h"

#include "UtilCommon.h"

using zod::AsciiLower;
using zod::IsPlainAddress;
using zod::MapHostName;
using zod::RevMap;

namespace httpzod {

namespace {

/* hexval - value of a hex digit, -1 for another byte. */
int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* decode - %-unescape (a "%" without two hex digits stays). */
std::string decode(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hexval(s[i + 1]);
            int lo = hexval(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

/* strip_scheme - text after "scheme://" when it has one. */
std::string strip_scheme(const std::string &s)
{
    size_t slash = s.find('/');
    size_t sep = s.find("://");
    if (sep != std::string::npos && sep > 0 && (slash == std::string::npos || slash > sep))
        return s.substr(sep + 3);
    return s;
}

}  // namespace

/* HostWithoutPort - drop a trailing ":digits". */
std::string HostWithoutPort(const std::string &host)
{
    size_t colon = host.rfind(':');
    if (colon == std::string::npos || host.find_first_not_of("0123456789", colon + 1) != std::string::npos)
        return host;
    return host.substr(0, colon);
}

/* SplitURLForMatch - host, path and query of one URL text. */
URLMatchText SplitURLForMatch(const std::string &urlText, const std::string &host)
{
    URLMatchText m;
    std::string rest = urlText;
    if (!rest.empty() && rest[0] == '/' && rest.find("://") != std::string::npos && rest.find("://") <= 8)
        rest.erase(0, 1);  // "/http://host/..." as some clients send it
    std::string authority;
    if (!rest.empty() && rest[0] != '/') {
        rest = strip_scheme(rest);
        size_t end = rest.find_first_of("/?");
        authority = rest.substr(0, end);
        rest = end == std::string::npos ? std::string() : rest.substr(end);
        size_t at = authority.rfind('@');
        if (at != std::string::npos)
            authority.erase(0, at + 1);
    }
    m.host = AsciiLower(host.empty() ? authority : host);
    size_t q = rest.find('?');
    m.path = AsciiLower(decode(rest.substr(0, q)));
    if (q != std::string::npos)
        m.query = AsciiLower(decode(rest.substr(q)));
    return m;
}

/* URLEntryMatches - a deny entry anywhere; a permit entry starting in the
 * host, or in the path for an entry that begins with "/". */
bool URLEntryMatches(const std::string &entryText, bool deny, const URLMatchText &url)
{
    std::string entry = AsciiLower(strip_scheme(entryText));
    if (entry.empty())
        return false;
    std::string hostPath = url.host + url.path;
    if (deny)
        return (hostPath + url.query).find(entry) != std::string::npos;
    if (entry[0] == '/')
        return url.path.find(entry) != std::string::npos;
    size_t at = hostPath.find(entry);
    return at != std::string::npos && at < url.host.size();
}

/* DefaultHostMapper - address of a name, confirmed name of an address. */
std::string DefaultHostMapper(const std::string &host)
{
    std::string other;
    try {
        if (IsPlainAddress(host)) {
            if (!RevMap(host, other) || other == "unknown")
                other.clear();
        } else if (!MapHostName(host, other)) {
            other.clear();
        }
    } catch (...) {
        other.clear();  // an answer that is no IPv4 address maps to nothing
    }
    return other;
}

}  // namespace httpzod
