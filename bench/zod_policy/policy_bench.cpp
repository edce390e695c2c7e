/* policy_bench - the policy caches beside the uncached checks, in one run:
 *   1. a source check (best "hosts" rule of 200) against a source-cache hit;
 *   2. the first rule of an attribute behind 500 others: the rule walk
 *      against the per-source rule cache;
 *   3. a destination check over 200 "destination" rules against a
 *      destination-cache hit;
 *   4. cached rule look-ups on 1 and 8 threads (the source-table lock).
 * Prints operations per second and the ratio to the uncached path.
 *
 * Usage: zod_policy_bench [operations]   (default 200000) */
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ConnConfig.h"
#include "FWExceptions.h"
#include "ProxyCommon.h"
#include "Reporter.h"
#include "benchlib.h"
#include "getlocation.h"

using evrep::AbstractReporter;
using evrep::Reporter;

using zod::ConnConfig;
using zod::FWExceptionLogSink;
using zod::LogSpecific;
using zod::ProxyCommon;
using zod::Rule;
using zod::ServiceType;
using zod::SVC_TCP;

// The benchmark supplies its own reporter factory, and it returns no reporter instance.
AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}

namespace {

void report(const char *what, double ours, double base)
{
    // A ratio above 1 means the cached path is faster: 2000000/s against 100000/s prints 20.00.
    printf("%-48s %12.0f/s  uncached %12.0f/s  ratio %.2f\n", what, ours, base, ours / base);
}

}  // namespace

int main(int argc, char **argv)
{
    long ops = argc > 1 ? atol(argv[1]) : 200000;
    // The process id in the directory name keeps runs that happen at the same time apart.
    auto root = std::filesystem::temp_directory_path() / ("zod_policy_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "usr/local/etc");
    {
        std::ofstream t(root / "usr/local/etc/zazazed-table");
        t << "webrelay: bind-port 1\n";
        for (int i = 0; i < 200; ++i)
            t << "webrelay: deny-hosts 10." << i << ".*\n";
        t << "webrelay: permit-hosts 172.16.* -ruleName lan -ruleNumber 1\n";
        for (int i = 0; i < 200; ++i)
            t << "webrelay: deny-destination 192.168." << i << ".*\n";
        t << "webrelay: permit-destination *\n";
        // The 500 filler attributes come before "wanted", so an uncached look-up of "wanted" has
        // those rules ahead of it.
        for (int i = 0; i < 500; ++i)
            t << "webrelay: filler-" << i << " x\n";
        t << "webrelay: wanted yes\n";
    }
    // TARVENS names the temporary root before ConfigureProxy runs.
    setenv("TARVENS", root.c_str(), 1);
    // Exception log lines are discarded by a sink that ignores both arguments.
    FWExceptionLogSink = [](int, const char *) {};
    ServiceType = SVC_TCP;
    auto *proxy = new ProxyCommon();
    proxy->ProxyName = "webrelay";
    if (proxy->ConfigureProxy() != 0) {
        fprintf(stderr, "configuration failed\n");
        return 1;
    }
    std::string src = "172.16.0.1";
    {
        // A separate ConnConfig records one real source check in the cache, so the cached loop
        // below has an entry for src to find.
        ConnConfig seed;
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        inet_pton(AF_INET, src.c_str(), &peer.sin_addr);
        std::string ip, host, dest;
        LogSpecific d;
        bool ok = seed.SrcPermitted(&peer, ip, host, dest, d);
        seed.AddSrcToCache(ip, host, d, ok);
    }

    // A twentieth of the operations keeps the slow path short: the default of 200000 gives 10000
    // checks.
    double uncached = rate(ops / 20, [&](long n) {
        for (long i = 0; i < n; ++i) {
            ConnConfig c;
            sockaddr_in peer{};
            peer.sin_family = AF_INET;
            inet_pton(AF_INET, src.c_str(), &peer.sin_addr);
            std::string ip, host, dest;
            LogSpecific d;
            c.SrcPermitted(&peer, ip, host, dest, d);
        }
    });
    double cached = rate(ops, [&](long n) {
        for (long i = 0; i < n; ++i) {
            // Each iteration builds a new ConnConfig, different from seed, so a hit can only come
            // from state kept outside the object.
            ConnConfig c;
            std::string ip = src, host;
            LogSpecific d;
            bool p;
            c.LookupSrcInCache(ip, host, d, p);
        }
    });
    report("source check: cache hit", cached, uncached);

    ConnConfig conn;
    Rule r;
    uncached = rate(ops / 20, [&](long n) {
        for (long i = 0; i < n; ++i)
            conn.GetRule("wanted", r);
    });
    cached = rate(ops, [&](long n) {
        for (long i = 0; i < n; ++i)
            conn.GetCachedRule(src, "wanted", r);
    });
    report("rule look-up: rule cache", cached, uncached);

    std::string dest = "10.9.9.9";
    uncached = rate(ops / 20, [&](long n) {
        for (long i = 0; i < n; ++i)
            conn.DestNumericPermitted(dest, 80);
    });
    cached = rate(ops, [&](long n) {
        for (long i = 0; i < n; ++i)
            conn.DestPermitted(src, dest, 80);
    });
    report("destination check: cache hit", cached, uncached);

    double one = rate(ops, [&](long n) {
        for (long i = 0; i < n; ++i)
            conn.GetCachedRule(src, "wanted", r);
    });
    // Each of the 8 threads has its own ConnConfig and Rule and does n/8 look-ups: 200000 gives
    // 25000 each, and only src is shared.
    double eight = rate(ops, [&](long n) {
        std::vector<std::thread> th;
        for (int t = 0; t < 8; ++t)
            th.emplace_back([&, n] {
                ConnConfig own;
                Rule local;
                for (long i = 0; i < n / 8; ++i)
                    own.GetCachedRule(src, "wanted", local);
            });
        for (auto &x : th)
            x.join();
    });
    printf("%-48s %12.0f/s  1 thread %12.0f/s  ratio %.2f\n", "cached rule look-up on 8 threads", eight, one,
           eight / one);
    std::filesystem::remove_all(root);
    // The flush is needed because _exit ends the process without flushing stdio buffers.
    fflush(stdout);
    // _exit also skips destructors and atexit handlers, and the proxy is never deleted.
    _exit(0);
}
