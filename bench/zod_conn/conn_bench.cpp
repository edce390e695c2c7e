/* conn_bench - the connection framework beside direct baselines, in one run:
 *   1. bulk transfer over loopback through TCPStream::SendData/RecvData
 *      against plain send/recv on the same kind of socket pair;
 *   2. request/reply round trips served by an I/O thread (asynchronous read,
 *      then asynchronous write of the echo) against a thread that serves the
 *      same socket with blocking read and write.
 * Prints the rates and the ratio to the baseline.
 *
 * Usage: zod_conn_bench [megabytes] [round-trips]   (default 256, 20000) */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "AsyncIO.h"
#include "Connection.h"
#include "ProxyCommon.h"
#include "Reporter.h"
#include "TCPStream.h"

using evrep::AbstractReporter;
using evrep::Reporter;

using zod::AsyncIO;
using zod::AsyncThreadPool;
using zod::Connection;
using zod::MaxIOThreads;
using zod::ProxyCommon;
using zod::TCPStream;

AbstractReporter *Reporter::makeInstance()
{
    return nullptr;
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 16384;

/* socket_pair - a connected loopback TCP pair (a, b). */
void socket_pair(int *a, int *b)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    listen(l, 1);
    socklen_t len = sizeof addr;
    getsockname(l, reinterpret_cast<sockaddr *>(&addr), &len);
    *a = socket(AF_INET, SOCK_STREAM, 0);
    connect(*a, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    *b = accept(l, nullptr, nullptr);
    close(l);
    int one = 1;
    setsockopt(*a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(*b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

double seconds(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

/* bulk - MB/s moving total bytes from one end to the other. */
double bulk(size_t total, bool framework)
{
    int a, b;
    socket_pair(&a, &b);
    TCPStream sa(a), sb(b);  // own the descriptors in both cases
    std::thread reader([&] {
        std::vector<char> buf(kChunk);
        size_t got = 0;
        while (got < total) {
            if (framework) {
                unsigned int n = 0;
                if (sb.RecvData(buf.data(), kChunk, &n, 1) != 0 || n == 0)
                    break;
                got += n;
            } else {
                ssize_t n = recv(b, buf.data(), kChunk, 0);
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
        }
    });
    std::vector<char> data(kChunk, 'x');
    auto t0 = Clock::now();
    size_t sent = 0;
    while (sent < total) {
        size_t want = std::min(kChunk, total - sent);
        if (framework) {
            unsigned int n = 0;
            if (sa.SendData(data.data(), static_cast<unsigned>(want), &n, 1) != 0)
                break;
            sent += n;
        } else {
            ssize_t n = send(a, data.data(), want, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
    }
    reader.join();
    return static_cast<double>(total) / (1 << 20) / seconds(t0);
}

/* EchoConn - serves one socket on an I/O thread: read, then echo it back. */
class EchoConn : public Connection {
public:
    EchoConn(AsyncIO *thread, int fd) : stream(fd)
    {
        SetAsyncThread(thread);
        stream.SetConnection(this);
        stream.SetREventId(1);
        stream.SetWEventId(2);
    }
    void Go() { stream.AsyncRecvData(buf, sizeof buf, nullptr, 0, nullptr); }
    void IOComplete(int eventId, int bytes, int error, void *) override
    {
        if (error != 0 || bytes == 0) {
            finished = true;
            return;
        }
        if (eventId == 1)
            stream.AsyncSendData(buf, static_cast<unsigned>(bytes), nullptr, 0, nullptr);
        else
            stream.AsyncRecvData(buf, sizeof buf, nullptr, 0, nullptr);
    }
    TCPStream stream;
    char buf[256];
    std::atomic<bool> finished{false};
};

/* round_trips - request/reply pairs per second. */
double round_trips(long count, bool framework, AsyncIO *thread)
{
    int client, server;
    socket_pair(&client, &server);
    EchoConn *conn = nullptr;
    std::thread blocking;
    if (framework) {
        conn = new EchoConn(thread, server);
        conn->Go();
        thread->IOWakeUp();
    } else {
        blocking = std::thread([server] {
            char buf[256];
            ssize_t n;
            while ((n = read(server, buf, sizeof buf)) > 0)
                if (write(server, buf, static_cast<size_t>(n)) != n)
                    break;
            close(server);
        });
    }
    char msg[64] = "ping";
    auto t0 = Clock::now();
    for (long i = 0; i < count; ++i) {
        if (write(client, msg, sizeof msg) != static_cast<ssize_t>(sizeof msg))
            break;
        size_t got = 0;
        while (got < sizeof msg) {
            ssize_t n = read(client, msg + got, sizeof msg - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
    }
    double rate = static_cast<double>(count) / seconds(t0);
    close(client);
    if (framework) {
        while (!conn->finished.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        conn->Close();
        delete conn;  // its thread is idle: the read ended the conversation
    } else {
        blocking.join();
    }
    return rate;
}

}  // namespace

int main(int argc, char **argv)
{
    size_t megabytes = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 256;
    long trips = argc > 2 ? std::atol(argv[2]) : 20000;
    ProxyCommon *proc = new ProxyCommon();
    proc->ProxyTimeout = 30;
    proc->ProxyConnectTimeout = 30;

    double base = bulk(megabytes << 20, false);
    double ours = bulk(megabytes << 20, true);
    std::printf("bulk transfer    send/recv %8.0f MB/s   TCPStream %8.0f MB/s   ratio %.2f\n", base, ours,
                ours / base);

    MaxIOThreads = 1;
    {
        AsyncThreadPool pool;
        double direct = round_trips(trips, false, nullptr);
        double async = round_trips(trips, true, pool.GetThread());
        std::printf("echo round trips blocking  %8.0f /s     I/O thread %8.0f /s    ratio %.2f\n", direct,
                    async, async / direct);
    }
    delete proc;
    return 0;
}
