/* HeaderWait - the first-header wait of the service loop (see HeaderWait.h).
 *
 * Why the loop peeks before it reads: a worker must find on the socket
 * whatever follows the header (a request body, a pipelined request, a
 * tunnel's first bytes) as if nobody had read before it, so only the
 * header itself is taken and put back on the stream. */
#include "HeaderWait.h"

#include "Connection.h"
#include "CoreEvents.h"
#include "ProxyCommon.h"
#include "ProxyGlobals.h"
#include "TCPStream.h"
#include "logging.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

using evrep::AUD_MAINT;
using evrep::ErrorMode;
using evrep::GW_WARNING;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

namespace {

/* peer_text - "address:port" of a socket's peer, or "?". */
std::string peer_text(int fd)
{
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    char text[INET_ADDRSTRLEN] = "?";
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 || peer.sin_family != AF_INET)
        return text;
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

}  // namespace

HeaderWait::HeaderWait(size_t cap, size_t limit)
    : ep(epoll_create1(EPOLL_CLOEXEC)), capacity(cap), byteLimit(limit)
{}

/* ~HeaderWait - end whoever still waits. */
HeaderWait::~HeaderWait()
{
    while (!waiting.empty())
        End(waiting.begin(), false);
    if (ep >= 0)
        close(ep);
}

/* HeaderWait::DescriptorRoom - the soft descriptor limit above the budget. */
size_t HeaderWait::DescriptorRoom()
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 0;
    const rlim_t reserve = static_cast<rlim_t>(MaxFdsPerProcess) + 16;
    if (rl.rlim_cur == RLIM_INFINITY)
        return 1u << 20;
    return rl.rlim_cur > reserve ? static_cast<size_t>(rl.rlim_cur - reserve) : 0;
}

/* HeaderWait::Add - a new connection, for "header-timeout" seconds. */
bool HeaderWait::Add(Connection *conn)
{
    return Watch(conn, ProxyCommon::GetProxyHeaderTimeout(), false);
}

/* HeaderWait::AddIdle - a kept-alive connection, for its idle time. */
bool HeaderWait::AddIdle(Connection *conn, int seconds)
{
    return Watch(conn, seconds, true);
}

/* HeaderWait::Watch - register the client socket, the longest waiting
 * making room when the wait is full. */
bool HeaderWait::Watch(Connection *conn, int seconds, bool keptAlive)
{
    TCPStream *stream = conn->GetSrcStream();
    if (ep < 0 || capacity == 0 || !stream || stream->GetSocket() < 0)
        return false;
    MakeRoom(0);
    while (waiting.size() >= capacity)
        End(waiting.begin(), false);
    const int fd = stream->GetSocket();
    const Clock::time_point now = Clock::now();
    waiting.push_back(Waiter{conn, stream, fd, now, now + std::chrono::seconds(seconds), seconds,
                             peer_text(fd), std::string(), keptAlive});
    auto it = std::prev(waiting.end());
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
        waiting.erase(it);
        return false;
    }
    if (it->deadline < nearest)
        nearest = it->deadline;
    byFd[fd] = it;
    if (keptAlive)
        ++idle;
    return true;
}

/* HeaderWait::Read - peek, find the header's end, take up to it. */
HeaderWait::ReadResult HeaderWait::Read(Waiter &w)
{
    const size_t limit = w.conn->ClientHeaderLimit();
    if (w.data.size() >= limit)
        return ReadResult::ToWorker;
    char buf[16384];
    size_t room = limit - w.data.size();
    if (room > sizeof buf)
        room = sizeof buf;
    ssize_t n;
    do {
        n = recv(w.fd, buf, room, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return ReadResult::Wait;
    if (n <= 0) {
        // A kept-alive client that closes between requests has simply
        // finished; otherwise the worker's read reports the end or error.
        return w.idle && w.data.empty() ? ReadResult::Closed : ReadResult::ToWorker;
    }
    const size_t old = w.data.size();
    if (w.idle && old == 0) {
        // A next request has begun: its header gets "header-timeout", not
        // what is left of the idle time.
        const Clock::time_point due =
            Clock::now() + std::chrono::seconds(ProxyCommon::GetProxyHeaderTimeout());
        if (due < w.deadline) {
            w.deadline = due;
            if (due < nearest)
                nearest = due;
        }
    }
    w.data.append(buf, static_cast<size_t>(n));
    const size_t end = w.conn->ClientHeaderEnd(w.data.data(), w.data.size(), old);
    size_t take = static_cast<size_t>(n);
    if (end != 0)
        take = end > old ? (end - old < take ? end - old : take) : 0;
    w.data.resize(old + take);
    if (take > 0) {
        ssize_t got;
        do {
            got = recv(w.fd, buf, take, MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got != static_cast<ssize_t>(take))
            return ReadResult::ToWorker;  // cannot happen with peeked bytes; the worker finds out
    }
    bytes += take;
    return end != 0 || w.data.size() >= limit ? ReadResult::ToWorker : ReadResult::Wait;
}

/* HeaderWait::Serve - one batch of ready descriptors. */
void HeaderWait::Serve(std::vector<Connection *> &ready)
{
    epoll_event events[256];
    int n;
    do {
        n = epoll_wait(ep, events, 256, 0);
    } while (n < 0 && errno == EINTR);
    for (int i = 0; i < n; ++i) {
        auto found = byFd.find(events[i].data.fd);
        if (found == byFd.end())
            continue;
        List::iterator it = found->second;
        const ReadResult r = Read(*it);
        if (r == ReadResult::Wait)
            continue;
        if (r == ReadResult::Closed) {
            End(it, false);
            continue;
        }
        Connection *conn = it->conn;
        TCPStream *stream = it->stream;
        std::string header;
        header.swap(it->data);
        bytes -= header.size();
        Forget(it);
        stream->PutBack(std::move(header));
        ready.push_back(conn);
    }
    MakeRoom(0);
}

/* HeaderWait::Expire - a pass over every waiting connection when due. */
int HeaderWait::Expire()
{
    const Clock::time_point now = Clock::now();
    if (now < nearest)
        return 0;
    int ended = 0;
    nearest = Clock::time_point::max();
    for (auto it = waiting.begin(); it != waiting.end();) {
        auto next = std::next(it);
        if (it->deadline <= now) {
            End(it, true);
            ++ended;
        } else if (it->deadline < nearest) {
            nearest = it->deadline;
        }
        it = next;
    }
    return ended;
}

/* HeaderWait::EndIdle - the kept-alive connections with nothing begun. */
int HeaderWait::EndIdle()
{
    int ended = 0;
    for (auto it = waiting.begin(); it != waiting.end();) {
        auto next = std::next(it);
        if (it->idle && it->data.empty()) {
            End(it, false);
            ++ended;
        }
        it = next;
    }
    return ended;
}

/* HeaderWait::MillisToDeadline - the nearest deadline from now. */
long HeaderWait::MillisToDeadline() const
{
    if (waiting.empty())
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - Clock::now()).count();
    return left > 0 ? static_cast<long>(left) + 1 : 0;
}

/* HeaderWait::Forget - out of the epoll set, the index and the list. */
void HeaderWait::Forget(List::iterator it)
{
    epoll_ctl(ep, EPOLL_CTL_DEL, it->fd, nullptr);
    byFd.erase(it->fd);
    bytes -= it->data.size();
    if (it->idle)
        --idle;
    waiting.erase(it);
}

/* HeaderWait::End - event and log line, then the connection goes, and its
 * client stream with it.  A kept-alive one that sent nothing of a next
 * request ends without a report. */
void HeaderWait::End(List::iterator it, bool timedOut)
{
    const int waited =
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - it->since).count());
    const std::string peer = it->peer;
    const size_t got = it->data.size();
    const int seconds = it->seconds;
    const bool keptAlive = it->idle;
    Connection *conn = it->conn;
    Forget(it);
    if (keptAlive) {
        if (got > 0 && timedOut) {
            if (ErrorMode)
                RaiseMgmtEvent(EVENT_CONN_TIMEOUT, GW_WARNING, AUD_MAINT, Reason_TimeOut, "HeaderWait::End",
                               {{EPROP_IPADDRESS, peer},
                                {EPROP_ATTRIBUTE, "header-timeout"},
                                {EPROP_DELTA, waited},
                                {EPROP_COUNT, static_cast<long>(got)}});
            SendLog(
                LOG_NOTICE, EVNT_CONN_TIMEOUT,
                "No complete header from %s within %d seconds (header-timeout), %zu bytes; connection closed",
                peer.c_str(), ProxyCommon::GetProxyHeaderTimeout(), got);
        }
        delete conn;
        return;
    }
    if (ErrorMode)
        RaiseMgmtEvent(EVENT_CONN_TIMEOUT, GW_WARNING, AUD_MAINT, Reason_TimeOut, "HeaderWait::End",
                       {{EPROP_IPADDRESS, peer},
                        {EPROP_ATTRIBUTE, timedOut ? "header-timeout" : "connections waiting for a header"},
                        {EPROP_DELTA, waited},
                        {EPROP_COUNT, static_cast<long>(got)}});
    if (timedOut)
        SendLog(LOG_NOTICE, EVNT_CONN_TIMEOUT,
                "No complete header from %s within %d seconds (header-timeout), %zu bytes; connection closed",
                peer.c_str(), seconds, got);
    else
        SendLog(LOG_NOTICE, EVNT_CONN_TIMEOUT,
                "Too many connections waiting for a header: the one from %s (waiting %d seconds) closed",
                peer.c_str(), waited);
    delete conn;
}

/* HeaderWait::MakeRoom - the byte limit: the connection holding the most
 * bytes goes first (the oldest of equals). */
void HeaderWait::MakeRoom(size_t moreBytes)
{
    while (!waiting.empty() && bytes + moreBytes > byteLimit) {
        auto most = waiting.begin();
        for (auto it = waiting.begin(); it != waiting.end(); ++it)
            if (it->data.size() > most->data.size())
                most = it;
        End(most, false);
    }
}

}  // namespace zod
