/* html_filter_driver - runs the HTML filter over pages given on standard
 * input, for the end-to-end check of its output with an HTML5 parser.
 *
 * Input, repeated: a line "feature pfeature ncuts cut... length", then
 * length bytes of page.  Each page is filtered in the chunks the cut
 * offsets make (ascending, inside the page) with a fresh filter.  Output
 * for each: a line with the output's length, then the output's bytes.
 * Refuses: a malformed header line ends the run with status 2. */
#include <cstdio>
#include <string>
#include <vector>

#include "DataBuffer.h"
#include "html_filter.h"
#include "html_policy.h"

using httpzod::gw_param;
using httpzod::html_filter_policy_preload;
using httpzod::HTMLFilterContext;

using zod::DataBuffer;

/* filter_page - the page filtered in the given chunks; false on a failure. */
static bool filter_page(const std::string &page, int feature, int pfeature, const std::vector<size_t> &cuts,
                        std::string &out)
{
    gw_param request;
    request.feature = feature;
    request.pfeature = pfeature;
    HTMLFilterContext ctx(request);
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(page.size());
    for (size_t to : ends) {
        if (to < from || to > page.size())
            return false;
        DataBuffer buf(64);
        if (ctx.Filter(page.data() + from, static_cast<uint32_t>(to - from), &buf) != 0)
            return false;
        out.append(buf.GetBuffer(), buf.NumBytesInUse());
        from = to;
    }
    return true;
}

int main()
{
    if (html_filter_policy_preload() != 0)
        return 1;
    int feature, pfeature, ncuts;
    while (std::scanf("%d %d %d", &feature, &pfeature, &ncuts) == 3) {
        if (ncuts < 0 || ncuts > 100000)
            return 2;
        std::vector<size_t> cuts(static_cast<size_t>(ncuts));
        for (size_t &c : cuts)
            if (std::scanf("%zu", &c) != 1)
                return 2;
        size_t length;
        if (std::scanf("%zu", &length) != 1 || std::getchar() != '\n')
            return 2;
        std::string page(length, '\0');
        if (length && std::fread(page.data(), 1, length, stdin) != length)
            return 2;
        std::string out;
        if (!filter_page(page, feature, pfeature, cuts, out))
            return 3;
        std::printf("%zu\n", out.size());
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    std::fflush(stdout);
    return 0;
}
