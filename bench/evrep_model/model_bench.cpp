/* model_bench - what the event model costs a reporting program, measured side
 * by side in one run and printed as ratios:
 *   1. Reporter::createEvent + reportEvent through the front end (range check,
 *      stamping, process-wide lock) against building the same event and
 *      calling the instance directly, at 1 and 8 threads;
 *   2. ReportableEvents::severitiesFor (segment search) against a plain scan
 *      of the table.
 *
 * Usage: evrep_model_bench [events-per-run]   (default 200000) */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Reporter.h"

using evrep::AbstractReporter;
using evrep::AUD_MAINT;
using evrep::GW_EVENT;
using evrep::GW_WARNING;
using evrep::ReportableEvent;
using evrep::ReportableEvents;
using evrep::Reporter;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace {
using Clock = std::chrono::steady_clock;

/* Sink - an instance that only counts. */
class Sink : public AbstractReporter {
public:
    void report(const GW_EVENT &event) override
    {
        total.fetch_add(event.m_EventID, std::memory_order_relaxed);
    }
    std::atomic<long> total{0};
};

Sink sink;

/* make_event - a typical management event of the framework. */
GW_EVENT make_event(int i)
{
    auto id = static_cast<ReportableEvent>(i % 2 ? EVENT_CONN_ERROR : EVENT_CI_ERROR);
    GW_EVENT e = Reporter::createEvent(GW_EVENT::MANAGEMENT_CONTEXT, GW_WARNING, AUD_MAINT, id,
                                       Reason_ReadError, "SockStream::Read", "");
    e.m_PropertyBag.Set(EPROP_PORT, 8080);
    return e;
}

/* run - events per second over threads, through the front end or direct. */
double run(int threads, long events, bool front_end)
{
    std::mutex direct_lock;
    auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (long i = t; i < events; i += threads) {
                GW_EVENT e = make_event(static_cast<int>(i));
                if (front_end) {
                    Reporter::reportEvent(e);
                } else {
                    e.m_EventContext.setSubSystemName(Reporter::c_szSubSystemName);
                    e.m_EventContext.setSubSystemVersion(Reporter::c_szSubSystemVersion);
                    std::lock_guard<std::mutex> guard(direct_lock);
                    sink.report(e);
                }
            }
        });
    }
    for (auto &th : pool)
        th.join();
    return events / std::chrono::duration<double>(Clock::now() - start).count();
}

/* linear - the severity of an id by scanning every row. */
unsigned linear(ReportableEvent id)
{
    for (int i = 0; i < ReportableEvents::EVENT_LASTslot; ++i)
        if (ReportableEvents::EventSeverities[i].event == id)
            return static_cast<unsigned>(ReportableEvents::EventSeverities[i].severity);
    return 0;
}

/* lookups - lookups per second of one function over every id in the table. */
template <typename F>
double lookups(F &&f, long rounds, unsigned &sum)
{
    auto start = Clock::now();
    for (long r = 0; r < rounds; ++r)
        for (int i = 0; i <= ReportableEvents::EVENT_LASTslot; ++i)
            sum += f(ReportableEvents::EventSeverities[i].event);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return rounds * (ReportableEvents::EVENT_LASTslot + 1) / secs;
}

}  // namespace

namespace {
/* Forward - the instance Reporter owns; it passes events to the sink. */
class Forward : public AbstractReporter {
public:
    void report(const GW_EVENT &e) override { sink.report(e); }
};
}  // namespace

/* makeInstance - the benchmark's instance: forwards to the counting sink. */
AbstractReporter *Reporter::makeInstance()
{
    return new Forward;
}

int main(int argc, char **argv)
{
    long events = argc > 1 ? std::atol(argv[1]) : 200000;
    std::strcpy(Reporter::c_szSubSystemName, "bench");
    std::strcpy(Reporter::c_szSubSystemVersion, "1");
    Reporter::startup();
    std::printf("%-28s %14s %14s %8s\n", "events", "direct/s", "Reporter/s", "ratio");
    for (int threads : {1, 8}) {
        double direct = run(threads, events, false);
        double front = run(threads, events, true);
        std::printf("%-2d thread(s) %-15s %14.0f %14.0f %8.2f\n", threads, "", direct, front, front / direct);
    }
    unsigned sum = 0;
    long rounds = events / 100 + 1;
    double scan = lookups(linear, rounds, sum);
    double segment = lookups(ReportableEvents::severitiesFor, rounds, sum);
    std::printf("%-28s %14s %14s %8s\n", "severity lookups", "scan/s", "segment/s", "ratio");
    std::printf("%-28s %14.0f %14.0f %8.2f\n", "all ids", scan, segment, segment / scan);
    Reporter::shutdown();
    return sum == 0 ? 1 : 0;
}
