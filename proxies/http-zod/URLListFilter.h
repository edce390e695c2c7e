/* URLListFilter - the verdict of a connection's "url" lists on one
 * request, and the whole URL filter of a request (lists first, then the
 * URL-category server).
 *
 * Promises: both sides are compared in lower case; the URL is split into
 * host (user information removed, port kept), path (%-decoded) and query,
 * and an entry is matched against them separately: a denying entry matches
 * a fragment anywhere in host, path or query, a permitting entry only one
 * that starts in the host (or, for an entry that begins with "/", one in
 * the path).  So a permitted name placed in a path or query can neither
 * skip the deny entries nor the category check.  An entry written with a
 * scheme ("http://...") is matched without it.  The first matching entry
 * in list order decides.
 * Refuses: a request without URL text when the list is not empty. */
#ifndef HTTPZOD_URLLISTFILTER_H
#define HTTPZOD_URLLISTFILTER_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HTTPTypes.h"

namespace zod {
class ConnConfig;
}  // namespace zod

namespace httpzod {

class AuthRemote;
struct HTTPConnContext;

enum URLFilterResult : int { URL_NOMATCH = 1, URL_DENIED = 2, URL_PERMITTED = 3 };

/* URLMatchText - one URL as the lists see it (lower case). */
struct URLMatchText {
    std::string host;
    std::string path;   // from the first "/" up to "?", %-decoded
    std::string query;  // from "?" on, %-decoded
};

/* SplitURLForMatch - split a request's URL text (absolute, origin-form or
 * a CONNECT target); host overrides the host when not empty. */
URLMatchText SplitURLForMatch(const std::string &urlText, const std::string &host = std::string());

/* HostWithoutPort - host text without its ":port". */
std::string HostWithoutPort(const std::string &host);

/* URLEntryMatches - does one entry (deny or permit) match the URL. */
bool URLEntryMatches(const std::string &entry, bool deny, const URLMatchText &url);

/* IsURLFiltered - the first matching entry decides; Entry has filterStr
 * and access (2 denies). */
template <class Entry>
URLFilterResult IsURLFiltered(const std::vector<Entry> &list, const URLMatchText &url)
{
    for (const Entry &e : list)
        if (URLEntryMatches(e.filterStr, e.access == 2, url))
            return e.access == 2 ? URL_DENIED : URL_PERMITTED;
    return URL_NOMATCH;
}

/* URLFilterQuery - what the lists are asked about one request. */
struct URLFilterQuery {
    std::string urlText;   // the request's URL text
    std::string destHost;  // the server of the request
    bool transparent = false;
    std::string hostHeader;  // the "Host:" value (transparent clients)
};

/* HostMapper - the other name of a host (address for a name, name for an
 * address); empty when there is none. */
using HostMapper = std::function<std::string(const std::string &host)>;
/* DefaultHostMapper - through the framework's resolver. */
std::string DefaultHostMapper(const std::string &host);

/* IsURLPermittedBy - the lists' verdict: the URL, then under the host's
 * other name, then (transparent) under the "Host:" name. */
template <class Entry>
URLFilterResult IsURLPermittedBy(const std::vector<Entry> &list, const URLFilterQuery &q,
                                 const HostMapper &mapper)
{
    if (q.urlText.empty())
        return URL_DENIED;
    URLMatchText url = SplitURLForMatch(q.urlText, q.transparent ? q.destHost : std::string());
    URLFilterResult r = IsURLFiltered(list, url);
    if (r != URL_NOMATCH)
        return r;
    std::string other =
        mapper ? mapper(q.destHost.empty() ? HostWithoutPort(url.host) : q.destHost) : std::string();
    if (!other.empty()) {
        URLMatchText mapped = url;
        mapped.host = SplitURLForMatch(other).host;
        r = IsURLFiltered(list, mapped);
        if (r != URL_NOMATCH)
            return r;
    }
    if (q.transparent && !q.hostHeader.empty()) {
        URLMatchText named = url;
        named.host = SplitURLForMatch(q.hostHeader).host;
        r = IsURLFiltered(list, named);
        if (r != URL_NOMATCH)
            return r;
    }
    return URL_NOMATCH;
}

/* URLFilterSession - the session data that the URL filter reports and
 * answers with. */
struct URLFilterSession {
    HTTPConnContext *context = nullptr;
    zod::ConnConfig *config = nullptr;
    std::string srcIP;
    std::string srcHost;
    ProtoVersion version = HTTP_1_0;
};

/* CategoryFactory - makes the category check of one request (tests
 * replace it); the default is the appliance's URL-category server. */
using CategoryFactory = std::function<std::unique_ptr<AuthRemote>(const URLFilterSession &)>;

/* FilterURLDecide - act on the lists' verdict: 0 the URL may be fetched;
 * 1 denied by the list; 2 the category server cannot be used; 3 denied by
 * category.  The refusal pages have been sent when it returns non-zero. */
int FilterURLDecide(URLFilterResult listVerdict, const URLFilterQuery &q, const URLFilterSession &s,
                    const CategoryFactory &factory = CategoryFactory());

/* FilterURLRequest - the whole URL filter of one request. */
template <class Entry>
int FilterURLRequest(const std::vector<Entry> &list, const URLFilterQuery &q, const URLFilterSession &s,
                     const HostMapper &mapper = DefaultHostMapper,
                     const CategoryFactory &factory = CategoryFactory())
{
    URLFilterResult verdict = URL_NOMATCH;
    if (!list.empty())
        verdict = IsURLPermittedBy(list, q, mapper);
    return FilterURLDecide(verdict, q, s, factory);
}

}  // namespace httpzod

#endif
