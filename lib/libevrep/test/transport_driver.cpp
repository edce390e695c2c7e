/* transport_driver - drives the dispatcher client for the end-to-end tests.
 *
 * The program's reporter is a CIPCSender (it reads "ipcclient.cfg" below
 * $TARVENS).  Commands, one a line on standard input, each answered with one
 * line on standard output:
 *   report SEQ          one event through Reporter::reportEvent
 *   burst THREADS N     N events from each of THREADS threads
 *   latency N           N events; the longest and mean time of one call
 *   state               ok, error text, connect attempts, queue, failures
 *   filter              getEventFilter and how long it took
 *   echo TEXT           an echo round trip
 *   payload N           add a text of N bytes to every later event
 *   shutdown            shut the client down
 *   quit
 * Every event carries EPROP_INDEX (its sequence number in its thread) and
 * EPROP_IDENTITY (the thread number), so a receiver can check order. */
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IPCSender.h"
#include "Reporter.h"

using evrep::AbstractReporter;
using evrep::AUD_ADMIN;
using evrep::CIPCSender;
using evrep::GW_EVENT;
using evrep::GW_FILTER;
using evrep::GW_INFORMATIONAL;
using evrep::ReportableEvent;
using evrep::Reporter;
using enum evrep::PropEnum;
using enum evrep::Reason;

namespace {
CIPCSender *g_sender = nullptr;
std::string g_payload;

/* makeEvent - a management event with every property type. */
GW_EVENT makeEvent(unsigned thread, int seq)
{
    GW_EVENT ev =
        Reporter::createEvent(GW_EVENT::MANAGEMENT_CONTEXT, GW_INFORMATIONAL, AUD_ADMIN,
                              static_cast<ReportableEvent>(10002), Reason_TimeOut, "driver::report", "");
    ev.m_PropertyBag.Set(EPROP_INDEX, seq);
    ev.m_PropertyBag.Set(EPROP_IDENTITY, thread);
    ev.m_PropertyBag.Set(EPROP_DELTA, static_cast<long>(-seq));
    std::string name = "file-" + std::to_string(seq);
    ev.m_PropertyBag.Set(EPROP_FILENAME, name.c_str());
    ev.m_PropertyBag.Set(EPROP_HOST, L"h\u00e9ll\u00f6");
    if (!g_payload.empty())
        ev.m_PropertyBag.Set(EPROP_ATTRIBUTE, g_payload.c_str());
    return ev;
}

long long micros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

/* Reporter::makeInstance - this program's reporter is the client itself. */
AbstractReporter *Reporter::makeInstance()
{
    g_sender = new CIPCSender();
    return g_sender;
}

int main()
{
    std::snprintf(Reporter::c_szSubSystemName, sizeof Reporter::c_szSubSystemName, "%s", "transport driver");
    std::snprintf(Reporter::c_szSubSystemVersion, sizeof Reporter::c_szSubSystemVersion, "%s", "1.0");
    Reporter::startup();
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "report") {
            int seq = 0;
            in >> seq;
            GW_EVENT ev = makeEvent(0, seq);
            Reporter::reportEvent(ev);
            std::cout << "reported " << seq << std::endl;
        } else if (cmd == "burst") {
            unsigned threads = 1;
            int n = 0;
            in >> threads >> n;
            std::vector<std::thread> pool;
            for (unsigned t = 0; t < threads; ++t)
                pool.emplace_back([t, n] {
                    for (int i = 0; i < n; ++i) {
                        GW_EVENT ev = makeEvent(t, i);
                        Reporter::reportEvent(ev);
                    }
                });
            for (auto &th : pool)
                th.join();
            std::cout << "burst done" << std::endl;
        } else if (cmd == "latency") {
            int n = 0;
            in >> n;
            long long worst = 0, total = 0;
            for (int i = 0; i < n; ++i) {
                GW_EVENT ev = makeEvent(0, i);
                long long t0 = micros();
                Reporter::reportEvent(ev);
                long long dt = micros() - t0;
                worst = std::max(worst, dt);
                total += dt;
            }
            std::cout << "latency max_us=" << worst << " mean_us=" << (n ? total / n : 0) << std::endl;
        } else if (cmd == "state") {
            std::cout << "state ok=" << g_sender->ok() << " attempts=" << g_sender->ConnectAttempts()
                      << " queued=" << g_sender->QueuedFrames() << " fails=" << g_sender->FailuresInRow()
                      << " port=" << g_sender->Port() << " timeout=" << g_sender->ReadTimeout()
                      << " server=" << g_sender->ServerName() << " error=" << g_sender->getError()
                      << std::endl;
        } else if (cmd == "filter") {
            long long t0 = micros();
            GW_FILTER f = g_sender->getEventFilter();
            long long ms = (micros() - t0) / 1000;
            std::cout << "filter valid=" << g_sender->IsValidFilter() << " sev=" << f.m_fSeverity
                      << " aud=" << f.m_fAudience << " always=";
            for (int id : f.m_eventAlways)
                std::cout << id << ":";
            std::cout << " never=";
            for (int id : f.m_eventNever)
                std::cout << id << ":";
            std::cout << " ms=" << ms << std::endl;
        } else if (cmd == "echo") {
            std::string text;
            std::getline(in >> std::ws, text);
            bool ok = g_sender->Echo(text.data(), static_cast<int>(text.size()));
            std::cout << "echo " << ok << std::endl;
        } else if (cmd == "payload") {
            std::size_t n = 0;
            in >> n;
            g_payload.assign(n, 'p');
            std::cout << "payload " << n << std::endl;
        } else if (cmd == "shutdown") {
            g_sender->shutdown();
            std::cout << "shut down" << std::endl;
        } else if (cmd == "quit") {
            break;
        } else {
            std::cout << "unknown " << cmd << std::endl;
        }
    }
    Reporter::shutdown();
    return 0;
}
