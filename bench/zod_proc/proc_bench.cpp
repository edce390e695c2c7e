/* proc_bench - the service child's hand-over of accepted connections to
 * its workers, beside a direct baseline, in one run:
 *   the accept loop's calls (QueueRequest, AdjustConnCnt, CheckThreads,
 *   Release on smNewConn) with 4 permanent workers running each
 *   connection's Start() and deleting it, against four std::threads taking
 *   the same connections from a std::deque under std::mutex and
 *   std::condition_variable, running and deleting them.
 * Prints connections per second and the ratio to the baseline.
 *
 * Usage: zod_proc_bench [connections]   (default 200000) */
#include "ConnThreadPool.h"
#include "Connection.h"
#include "ProxyCommon.h"
#include "Reporter.h"
#include "ServiceLoop.h"
#include "benchlib.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using evrep::AbstractReporter;
using evrep::Reporter;

using zod::Connection;
using zod::ConnThreadPool;
using zod::JobQueue;
using zod::ProxyCommon;
using zod::ServiceLoop;

AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}

namespace {

std::atomic<long> g_done{0};

/* QuickConn - a session that ends at once. */
class QuickConn : public Connection {
public:
    int Start() override
    {
        g_done.fetch_add(1, std::memory_order_relaxed);
        return 1;
    }
};

/* through_pool - the framework's hand-over. */
void through_pool(long ops)
{
    JobQueue queue;
    ServiceLoop::ConnQ = &queue;
    ServiceLoop::smNewConn.Unbreak();
    g_done = 0;
    {
        ConnThreadPool pool;
        for (long i = 0; i < ops; ++i) {
            queue.QueueRequest(new QuickConn());
            pool.AdjustConnCnt(1);
            pool.CheckThreads();
            ServiceLoop::smNewConn.Release(1);
        }
        while (g_done.load() < ops)
            std::this_thread::yield();
        pool.ShutDownThreads();
    }
    ServiceLoop::ConnQ = nullptr;
}

/* through_baseline - four threads over a locked deque. */
void through_baseline(long ops)
{
    std::mutex m;
    std::condition_variable cv;
    std::deque<Connection *> q;
    bool stop = false;
    g_done = 0;
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([&] {
            for (;;) {
                Connection *j;
                {
                    std::unique_lock<std::mutex> l(m);
                    cv.wait(l, [&] { return stop || !q.empty(); });
                    if (q.empty())
                        return;
                    j = q.front();
                    q.pop_front();
                }
                if (j->Start() != 0)
                    delete j;
            }
        });
    for (long i = 0; i < ops; ++i) {
        {
            std::lock_guard<std::mutex> l(m);
            q.push_back(new QuickConn());
        }
        cv.notify_one();
    }
    {
        std::lock_guard<std::mutex> l(m);
        stop = true;
    }
    cv.notify_all();
    for (auto &t : workers)
        t.join();
}

}  // namespace

int main(int argc, char **argv)
{
    long ops = argc > 1 ? atol(argv[1]) : 200000;
    ProxyCommon process; /* the active-connection list lives here */
    double ours = rate(ops, through_pool);
    double base = rate(ops, through_baseline);
    printf("%-44s %12.0f/s  baseline %12.0f/s  ratio %.2f\n", "connection hand-over to 4 workers", ours, base,
           ours / base);
    return 0;
}
