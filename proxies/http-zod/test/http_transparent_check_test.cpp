// Unit tests of the loopback test behind the start-up refusal of transparent
// mode with a handoff proxy on the loopback network.  Only literal addresses
// and the names that never need a resolver are asked, so no look-up leaves
// the machine.
#include <string>

#include <gtest/gtest.h>

#include "HTTPTransparentCheck.h"
#include "Reporter.h"

using evrep::AbstractReporter;
using evrep::Reporter;

using httpzod::IsLoopbackHost;

AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}

namespace {

TEST(HttpTransparentCheck, LoopbackHostsAreTheWholeLoopbackNetworkAndLocalhost)
{
    const struct {
        const char *host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},        {"127.255.3.4", true},   {"::1", true},       {"localhost", true},
        {"LocalHost", true},        {"web.localhost", true}, {"10.9.5.5", false}, {"128.0.0.1", false},
        {"126.255.255.255", false}, {"::2", false},          {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

}  // namespace
