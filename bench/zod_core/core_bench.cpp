/* core_bench - the framework core beside direct baselines, in one run:
 *   1. producer/consumer hand-over through HighWaterSemaphore against a
 *      bounded queue on std::mutex and std::condition_variable;
 *   2. SAFE_inet_ntoa on 1 and 8 threads against inet_ntop into a local
 *      buffer (the cost of the process-wide lock and the copy);
 *   3. reading a 2000-line zazazed-table into a Policy against reading and
 *      splitting the same file into lines.
 * Prints operations per second and the ratio to the baseline.
 *
 * Usage: zod_core_bench [operations]   (default 200000) */
#include "HighWaterSemaphore.h"
#include "MTSafe.h"
#include "Policy.h"
#include "Reporter.h"
#include "benchlib.h"
#include "getlocation.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

using evrep::AbstractReporter;
using evrep::Reporter;

using zod::HighWaterSemaphore;
using zod::MTSafe;
using zod::Policy;

AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}

namespace {

void report(const char *what, double ours, double base)
{
    printf("%-44s %12.0f/s  baseline %12.0f/s  ratio %.2f\n", what, ours, base, ours / base);
}

/* handover_semaphore - one producer, one consumer, mark 64. */
void handover_semaphore(long ops)
{
    HighWaterSemaphore sem(64, 0);
    std::thread consumer([&] {
        for (long i = 0; i < ops; ++i)
            sem.Wait(1);
    });
    for (long i = 0; i < ops; ++i)
        sem.Release(1);
    consumer.join();
}

/* handover_condvar - the same over a mutex and two conditions. */
void handover_condvar(long ops)
{
    std::mutex m;
    std::condition_variable notEmpty, notFull;
    long count = 0;
    std::thread consumer([&] {
        for (long i = 0; i < ops; ++i) {
            std::unique_lock<std::mutex> g(m);
            notEmpty.wait(g, [&] { return count > 0; });
            --count;
            notFull.notify_one();
        }
    });
    for (long i = 0; i < ops; ++i) {
        std::unique_lock<std::mutex> g(m);
        notFull.wait(g, [&] { return count < 64; });
        ++count;
        notEmpty.notify_one();
    }
    consumer.join();
}

/* on_threads - fn(ops / n) on n threads. */
void on_threads(int n, long ops, const std::function<void(long)> &fn)
{
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i)
        ts.emplace_back([&] { fn(ops / n); });
    for (auto &t : ts)
        t.join();
}

void ntoa_safe(long ops)
{
    MTSafe *m = MTSafe::Current();
    struct in_addr in;
    for (long i = 0; i < ops; ++i) {
        in.s_addr = htonl(0x0a000000u + static_cast<uint32_t>(i));
        if (!m->SAFE_inet_ntoa(in))
            abort();
    }
}

void ntoa_direct(long ops)
{
    char buf[INET_ADDRSTRLEN];
    struct in_addr in;
    for (long i = 0; i < ops; ++i) {
        in.s_addr = htonl(0x0a000000u + static_cast<uint32_t>(i));
        if (!inet_ntop(AF_INET, &in, buf, sizeof buf))
            abort();
    }
}

}  // namespace

int main(int argc, char **argv)
{
    long ops = argc > 1 ? atol(argv[1]) : 200000;
    report("HighWaterSemaphore hand-over", rate(ops, handover_semaphore), rate(ops, handover_condvar));
    report("SAFE_inet_ntoa, 1 thread", rate(ops, ntoa_safe), rate(ops, ntoa_direct));
    report("SAFE_inet_ntoa, 8 threads", rate(ops, [](long n) { on_threads(8, n, ntoa_safe); }),
           rate(ops, [](long n) { on_threads(8, n, ntoa_direct); }));

    namespace fs = std::filesystem;
    fs::path root = fs::temp_directory_path() / ("zod_core_bench_" + std::to_string(getpid()));
    fs::create_directories(root / "usr/local/etc");
    {
        std::ofstream t(root / "usr/local/etc/zazazed-table");
        for (int i = 0; i < 2000; ++i)
            t << (i % 2 ? "webrelay" : "ftprelay, *") << ": permit-hosts 10." << i % 256
              << ".0.0:255.255.0.0 -policy staff\n";
    }
    setenv("TARVENS", root.c_str(), 1);
    logclient::reset_location_for_tests();
    long reads = ops / 1000 > 0 ? ops / 1000 : 1;
    double policy = rate(reads, [](long n) {
        for (long i = 0; i < n; ++i) {
            Policy p("webrelay");
            p.ReadConfig();
        }
    });
    double split = rate(reads, [&](long n) {
        for (long i = 0; i < n; ++i) {
            std::ifstream in(root / "usr/local/etc/zazazed-table");
            std::vector<std::string> lines;
            std::string line;
            while (std::getline(in, line))
                lines.push_back(line);
        }
    });
    report("Policy::ReadConfig of 2000 lines", policy, split);
    fs::remove_all(root);
    return 0;
}
