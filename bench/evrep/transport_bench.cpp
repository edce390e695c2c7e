/* transport_bench - events per second through Reporter and CIPCSender at 1,
 * 8 and 32 threads against a fast loopback sink, side by side with a plain
 * socket loop writing the same frames; then the caller's latency while the
 * sink has stopped reading, in windows, to show that it stays flat.
 *
 * Usage: evrep_transport_bench [events-per-run]   (default 200000) */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EventArchive.h"
#include "IPCSender.h"
#include "Reporter.h"

using evrep::AbstractReporter;
using evrep::AUD_MAINT;
using evrep::CIPCSender;
using evrep::CMemArchive;
using evrep::CTransfer;
using evrep::GW_EVENT;
using evrep::GW_WARNING;
using evrep::ReportableEvent;
using evrep::Reporter;
using enum evrep::PropEnum;
using enum evrep::Reason;

namespace {
using Clock = std::chrono::steady_clock;

// Wall-clock seconds from a to b as a double, used both for throughput and, times 1e6, for
// per-call latency in microseconds.
double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

/* Sink - a loopback listener that reads and discards, or stops reading. */
class Sink {
public:
    explicit Sink(bool reads) : m_reads(reads)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listen, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            ::listen(m_listen, 64) != 0) {
            std::perror("sink");
            std::exit(1);
        }
        // sa.sin_port was left zero by the value-initialisation, so bind took a free port from the
        // kernel; getsockname reads back which one, and ntohs turns it to host order.
        socklen_t len = sizeof sa;
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&sa), &len);
        m_port = ntohs(sa.sin_port);
        // Started last, once m_port and m_listen are set, because the thread runs Run on this
        // object.
        m_thread = std::thread([this] { Run(); });
    }
    // Shutting down the listening socket makes the blocked accept fail, so Run returns; m_thread
    // is joined before m_readers is walked because Run is what appends to that vector.
    ~Sink()
    {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_thread.join();
        for (std::thread &t : m_readers)
            t.join();
    }
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;
    unsigned short Port() const { return m_port; }

private:
    // Accepts connections until accept fails and gives each its own reader thread, so a sink
    // serves any number of clients.
    void Run()
    {
        for (;;) {
            int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                return;
            m_readers.emplace_back([this, fd] {
                std::vector<char> buf(1 << 16);
                while (!m_stop) {
                    // A non-reading sink never drains its socket, so the kernel buffers fill and
                    // the peer's sends stall; the 10 ms sleep keeps checking m_stop.
                    if (!m_reads) {
                        ::usleep(10000);
                        continue;
                    }
                    // m_stop is checked only between reads, so a reading reader leaves when recv
                    // returns 0 or an error, for example after the peer closes its end.
                    if (::recv(fd, buf.data(), buf.size(), 0) <= 0)
                        break;
                }
                ::close(fd);
            });
        }
    }
    bool m_reads;
    int m_listen;
    unsigned short m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<std::thread> m_readers;
};

// Temporary root created in main and exported there as TARVENS; configure writes under it.
std::filesystem::path g_root;

// Rewritten before each Reporter::startup with the port of the sink about to be used, since every
// sink gets a new port.
void configure(unsigned short port)
{
    std::ofstream(g_root / "usr/local/etc/ipcclient.cfg")
        << "[General]\nServer=127.0.0.1\nCommunicationsPort=" << port << "\n[Client]\nReadTimeout=5\n";
}

// Index and identity carry the sequence number and thread, so the events differ from call to call.
GW_EVENT makeEvent(unsigned thread, int seq)
{
    GW_EVENT ev =
        Reporter::createEvent(GW_EVENT::MANAGEMENT_CONTEXT, GW_WARNING, AUD_MAINT,
                              static_cast<ReportableEvent>(6502), Reason_TimeOut, "bench::report", "");
    ev.m_PropertyBag.Set(EPROP_INDEX, seq);
    ev.m_PropertyBag.Set(EPROP_IDENTITY, thread);
    ev.m_PropertyBag.Set(EPROP_HOST, "relay.example.org");
    return ev;
}

/* frameBytes - the whole frame of an event, as the client would send it. */
std::string frameBytes(const GW_EVENT &ev)
{
    CTransfer t;
    t.Send(ev);
    std::string out;
    // Takes each write archive that CTransfer holds, appending its bytes and calling Transition,
    // until GetWriteData returns null.
    while (CMemArchive *a = t.GetWriteData()) {
        out.append(a->GetBuffer(), a->Size());
        t.Transition();
    }
    return out;
}

int connectTo(unsigned short port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

/* runThreads - total events split over threads, each calling body. */
template <typename F>
double runThreads(unsigned threads, int total, F body)
{
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    // Integer split: 200000 events over 32 threads gives 6250 each, but 100 events over 32 gives 3
    // each, 96 in all.
    int each = total / static_cast<int>(threads);
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < each; ++i)
                body(t, i);
        });
    for (auto &th : pool)
        th.join();
    // Divides by each * threads, the events actually run, not by total; in the second example
    // above that is 96, not 100.
    return (each * threads) / seconds(t0, Clock::now());
}
}  // namespace

// Reporter builds its instance through this function, so every reportEvent in this program goes
// through a CIPCSender.
AbstractReporter *Reporter::makeInstance()
{
    return new CIPCSender();
}

int main(int argc, char **argv)
{
    int events = argc > 1 ? std::atoi(argv[1]) : 200000;
    char tmpl[] = "/tmp/evrep_bench_XXXXXX";
    if (!::mkdtemp(tmpl))
        return 1;
    g_root = tmpl;
    std::filesystem::create_directories(g_root / "usr/local/etc");
    ::setenv("TARVENS", g_root.c_str(), 1);
    std::snprintf(Reporter::c_szSubSystemName, sizeof Reporter::c_szSubSystemName, "bench");

    std::printf("events per second, %d events a run, fast sink\n", events);
    std::printf("%8s %16s %16s %8s\n", "threads", "Reporter+client", "plain socket", "ratio");
    for (unsigned threads : {1u, 8u, 32u}) {
        double viaClient, plain;
        {
            Sink sink(true);
            configure(sink.Port());
            Reporter::startup();
            viaClient = runThreads(threads, events, [](unsigned t, int i) {
                GW_EVENT ev = makeEvent(t, i);
                Reporter::reportEvent(ev);
            });
            Reporter::shutdown();
        }
        {
            Sink sink(true);
            int fd = connectTo(sink.Port());
            // One connection is shared by all threads, so the lock keeps frames from different
            // threads from interleaving; frameBytes runs outside it, in parallel.
            std::mutex lock;
            plain = runThreads(threads, events, [&](unsigned t, int i) {
                std::string f = frameBytes(makeEvent(t, i));
                std::lock_guard<std::mutex> g(lock);
                ::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
            });
            ::close(fd);
        }
        std::printf("%8u %16.0f %16.0f %8.2f\n", threads, viaClient, plain, viaClient / plain);
    }

    std::printf("\ncaller latency in microseconds while the sink has stopped reading\n");
    std::printf("%10s %14s %14s %18s\n", "events", "client p50", "client max", "plain nb-send max");
    {
        // A separate stalled sink for the client and for the plain socket, so each fills only its
        // own buffers.
        Sink stalled(false);
        configure(stalled.Port());
        Reporter::startup();
        Sink stalled2(false);
        int fd = connectTo(stalled2.Port());
        // Five windows of 2000 events; rows are labelled with the running total, 2000 to 10000.
        const int window = 2000;
        for (int w = 0; w < 5; ++w) {
            std::vector<double> lat;
            double plainMax = 0;
            for (int i = 0; i < window; ++i) {
                GW_EVENT ev = makeEvent(0, w * window + i);
                std::string f = frameBytes(ev);
                auto t0 = Clock::now();
                Reporter::reportEvent(ev);
                auto t1 = Clock::now();
                ::send(fd, f.data(), f.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                auto t2 = Clock::now();
                lat.push_back(seconds(t0, t1) * 1e6);
                plainMax = std::max(plainMax, seconds(t1, t2) * 1e6);
            }
            // Sorted so lat[1000] of the 2000 values is the median and back() the maximum.
            std::sort(lat.begin(), lat.end());
            std::printf("%10d %14.1f %14.1f %18.1f\n", (w + 1) * window, lat[lat.size() / 2], lat.back(),
                        plainMax);
        }
        Reporter::shutdown();
        ::close(fd);
    }
    // Removes the whole temporary tree, the written config included.
    std::filesystem::remove_all(g_root);
    return 0;
}
