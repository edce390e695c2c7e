// cvp_bench - what the CVP agent costs on top of the bytes it moves.
//
// An in-process CVP sink answers every request, reads the object to its end
// and reports it clean.  The agent sends objects of several sizes through it
// (three connections and four records per object); the baseline sends the
// same bytes over one fresh plain TCP connection per object to a sink that
// acknowledges the end with one byte.  Prints both rates and their ratio.
//
//   cvp_bench [total-MiB]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CVPConn.h"
#include "scanagents_support.h"

using zod::CVPConn;
using zod::E_ZOZU_AGT_CVP;
using zod::E_ZOZU_HTTP;
using zod::NOCRLF;
using zod::UNSPECIFIED;
using zod::USE_ORIG;
using zod::ZOZUConn;

namespace {

// Binds to loopback with a zeroed port, so the kernel picks a free one, which getsockname then
// reads back into *port.
int listen_any(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    listen(fd, 64);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

// Loops until exactly n bytes have arrived, and returns false on end of stream or error, leaving
// any partial data in b.
bool recv_exact(int fd, unsigned char *b, size_t n)
{
    for (size_t got = 0; got < n;) {
        ssize_t r = recv(fd, b + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Reads until the peer half-closes or an error occurs. The buffer is thread_local, so each sink
// thread has its own 64 KiB buffer. The returned count is not used by callers here.
size_t drain(int fd)
{
    static thread_local std::vector<char> buf(1 << 16);
    size_t total = 0;
    ssize_t n;
    while ((n = recv(fd, buf.data(), buf.size(), 0)) > 0)
        total += static_cast<size_t>(n);
    return total;
}

// Writes the low `bytes` bytes of v big-endian. For example, put(p, 28, 4) gives 00 00 00 1C.
void put(unsigned char *p, uint32_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i, v >>= 8)
        p[i] = static_cast<unsigned char>(v);
}

// cvp_sink - serve control connections until the listener is shut down.
void cvp_sink(int listener)
{
    int c;
    // The loop ends only when main shuts the listener down and accept starts failing.
    while ((c = accept(listener, nullptr, nullptr)) >= 0) {
        unsigned char req[CVPConn::kBufferSize];
        if (recv_exact(c, req, 4)) {
            // The first four bytes give the big-endian total length, counting those four bytes
            // too.
            uint32_t len =
                (uint32_t(req[0]) << 24) | (uint32_t(req[1]) << 16) | (uint32_t(req[2]) << 8) | req[3];
            // A length of at least 12 makes sure bytes 8 to 11 exist to be copied into the
            // replies. Capping it at the buffer size keeps the rest of the request inside req.
            if (len >= 12 && len <= sizeof req && recv_exact(c, req + 4, len - 4)) {
                uint16_t dport;
                // Each request gets its own data listener, and that listener's port is sent in the
                // reply.
                int dl = listen_any(&dport);
                unsigned char resp[28] = {};
                // Builds the 28-byte reply: length 28, two 16-bit fields of 2, the request's bytes
                // 8 to 11 copied back, the loopback address at offset 16 and the data port at
                // offset 24.
                put(resp, 28, 4), put(resp + 4, 2, 2), put(resp + 6, 2, 2);
                memcpy(resp + 8, req + 8, 4);
                put(resp + 16, INADDR_LOOPBACK, 4);
                put(resp + 24, dport, 2);
                send(c, resp, sizeof resp, MSG_NOSIGNAL);
                // Blocks for exactly one data connection from the agent, then closes the listener.
                int d = accept(dl, nullptr, nullptr);
                close(dl);
                if (d >= 0) {
                    drain(d);
                    close(d);
                    // Builds the 25-byte result: length 25, fields 2 and 3, the copied request
                    // bytes, 1 and 5 at offsets 14 and 16, then the five bytes "clean".
                    unsigned char res[25] = {};
                    put(res, 25, 4), put(res + 4, 2, 2), put(res + 6, 3, 2);
                    memcpy(res + 8, req + 8, 4);
                    put(res + 14, 1, 2), put(res + 16, 5, 2);
                    memcpy(res + 20, "clean", 5);
                    send(c, res, sizeof res, MSG_NOSIGNAL);
                }
            }
        }
        // Once answered, the control connection is read until the agent closes it.
        drain(c);
        close(c);
    }
}

// plain_sink - read each connection to its end and acknowledge it.
void plain_sink(int listener)
{
    int c;
    while ((c = accept(listener, nullptr, nullptr)) >= 0) {
        drain(c);
        // The acknowledgement goes out only after the client's half-close has been drained. This
        // means the client's one-byte recv marks the point where every byte was read.
        send(c, "k", 1, MSG_NOSIGNAL);
        close(c);
    }
}

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char **argv)
{
    // A size given on the command line is raised to at least 1 MiB; with no argument it defaults
    // to 64.
    const size_t totalMiB = argc > 1 ? static_cast<size_t>(std::max(1, atoi(argv[1]))) : 64;
    uint16_t cvpPort, plainPort;
    int cvpL = listen_any(&cvpPort), plainL = listen_any(&plainPort);
    std::thread cvp(cvp_sink, cvpL), plain(plain_sink, plainL);

    MapConfig cfg;
    cfg.values["cvp-server"] = {"127.0.0.1", std::to_string(cvpPort)};
    cfg.values["badcontent-handling"] = {"reject"};
    std::unique_ptr<ZOZUConn> agent(ZOZUConn::InitScanner(E_ZOZU_AGT_CVP, &cfg));
    if (!agent || agent->IsEnabled() != 0) {
        fprintf(stderr, "cvp_bench: no agent\n");
        return 1;
    }
    std::vector<unsigned char> block(16384, 'a');
    char name[] = "http://bench.test/object";
    printf("%-12s %10s %14s %14s %12s\n", "object", "objects", "agent MiB/s", "plain MiB/s", "agent/plain");
    for (size_t objectSize : {size_t(1) << 10, size_t(64) << 10, size_t(1) << 20, size_t(16) << 20}) {
        // Objects per size are the total divided by the size, clamped to between 1 and 2000. For
        // example, 64 MiB of 1 KiB objects is 65536, capped to 2000, while 16 MiB objects give 4.
        const size_t objects = std::max<size_t>(1, std::min<size_t>((totalMiB << 20) / objectSize, 2000));
        auto t = std::chrono::steady_clock::now();
        for (size_t i = 0; i < objects; ++i) {
            agent->SetUpScan(name, E_ZOZU_HTTP, nullptr);
            // Data is sent in 16 KiB blocks with a short last block, so a 1 KiB object goes as one
            // 1024-byte block.
            for (size_t at = 0; at < objectSize; at += block.size())
                agent->InputData(block.data(), static_cast<int>(std::min(block.size(), objectSize - at)),
                                 UNSPECIFIED, NOCRLF);
            // The sink always reports clean, so any verdict other than USE_ORIG aborts the run.
            if (agent->ScanData() != USE_ORIG) {
                fprintf(stderr, "cvp_bench: unexpected verdict\n");
                return 1;
            }
        }
        double agentS = seconds_since(t);
        t = std::chrono::steady_clock::now();
        for (size_t i = 0; i < objects; ++i) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(plainPort);
            connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            for (size_t at = 0; at < objectSize; at += block.size())
                send(s, block.data(), std::min(block.size(), objectSize - at), MSG_NOSIGNAL);
            // The half-close marks the end of the object, and waiting for the ack makes the timing
            // include the sink's full read.
            shutdown(s, SHUT_WR);
            char k;
            recv(s, &k, 1, 0);
            close(s);
        }
        double plainS = seconds_since(t);
        // The printed ratio is plainS/agentS, which equals the agent rate divided by the plain
        // rate.
        double mib = double(objects * objectSize) / (1 << 20);
        printf("%-12zu %10zu %14.1f %14.1f %12.2f\n", objectSize, objects, mib / agentS, mib / plainS,
               plainS / agentS);
    }
    agent->Shutdown();
    // Shutting the listeners down makes each sink's blocked accept fail, so both threads leave
    // their loops and join can return.
    shutdown(cvpL, SHUT_RDWR);
    shutdown(plainL, SHUT_RDWR);
    cvp.join();
    plain.join();
    close(cvpL);
    close(plainL);
    return 0;
}
