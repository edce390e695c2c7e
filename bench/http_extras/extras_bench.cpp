/* extras_bench - the HTTP proxy's extras beside direct baselines, in one
 * run:
 *   1. the HTML filter over an 8 KB chunk of a script-laden page (script
 *      filtering on) against copying the chunk, which is what an unfiltered
 *      relay does with it;
 *   2. the URL lists' verdict on a URL against a list of 50 entries,
 *      against 50 plain substring searches in the lower-cased URL.
 * Prints operations per second and the ratio to the baseline.
 *
 * Usage: http_extras_bench [operations]   (default 20000) */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DataBuffer.h"
#include "Reporter.h"
#include "URLListFilter.h"
#include "benchlib.h"
#include "html_filter.h"

using evrep::AbstractReporter;
using evrep::Reporter;

using httpzod::gw_param;
using httpzod::html_filter_policy_preload;
using httpzod::HTMLFilterContext;
using httpzod::IsURLPermittedBy;
using httpzod::URLFilterQuery;

using zod::DataBuffer;

AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}

namespace {

struct Entry {
    std::string filterStr;
    int access;
};

volatile size_t sink;

}  // namespace

int main(int argc, char **argv)
{
    long ops = argc > 1 ? atol(argv[1]) : 20000;
    html_filter_policy_preload();

    std::string page;
    const char *segment =
        "<p class=x onclick=\"a()\">Text &amp; more text here</p><script>var a=1<2;</script>"
        "<a href=\"javascript:go()\" title=\"t\">link</a><img src=\"/i.gif\" alt=\"\">\n";
    while (page.size() < 8192)
        page += segment;
    page.resize(8192);

    gw_param request;
    request.feature = request.pfeature = 2;
    HTMLFilterContext filter(request);
    DataBuffer out(8192), copy(8192);
    double filtered = rate(ops, [&](long n) {
        for (long i = 0; i < n; ++i)
            filter.Filter(page.data(), static_cast<uint32_t>(page.size()), &out);
        sink = out.NumBytesInUse();
    });
    double copied = rate(ops, [&](long n) {
        for (long i = 0; i < n; ++i) {
            memcpy(copy.GetBuffer(), page.data(), page.size());
            copy.SetNumBytesInUse(static_cast<uint32_t>(page.size()));
            sink = copy.GetBuffer()[i % 8192];
        }
    });
    printf("html filter, 8 KB chunk:   %12.0f/s   copy %12.0f/s   ratio %.3f\n", filtered, copied,
           filtered / copied);

    std::vector<Entry> list;
    for (int i = 0; i < 50; ++i)
        list.push_back({"blocked" + std::to_string(i) + ".example", i % 3 == 0 ? 0 : 2});
    URLFilterQuery q;
    q.urlText = "http://www.Some-Site.example/path/to/Page.html?q=search+terms&x=1";
    auto noMapper = [](const std::string &) { return std::string(); };
    double listed = rate(ops * 10, [&](long n) {
        for (long i = 0; i < n; ++i)
            sink = IsURLPermittedBy(list, q, noMapper);
    });
    double plain = rate(ops * 10, [&](long n) {
        for (long i = 0; i < n; ++i) {
            std::string text = q.urlText;
            for (char &c : text)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            size_t hits = 0;
            for (const Entry &e : list)
                hits += text.find(e.filterStr) != std::string::npos;
            sink = hits;
        }
    });
    printf("url lists, 50 entries:     %12.0f/s   plain %11.0f/s   ratio %.3f\n", listed, plain,
           listed / plain);
    return 0;
}
