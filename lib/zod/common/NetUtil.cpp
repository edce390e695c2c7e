/* NetUtil - network utilities (see NetUtil.h). */
#include "NetUtil.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "Connection.h"
#include "CoreEvents.h"
#include "FWExceptions.h"
#include "MTSafe.h"
#include "ProxyCommon.h"
#include "Reporter.h"
#include "Resolver.h"
#include "SockStream.h"
#include "ThreadRunner.h"
#include "logging.h"

using evrep::AUD_MAINT;
using evrep::DebugMode;
using evrep::GW_DEBUG;
using evrep::TraceMode;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

namespace {

// Walks of the privileged range start at 1023 and go down to port 1.
constexpr int kHighestReservedPort = 1023;

/* HostEntry - a look-up's entry and buffer, released on every way out. */
struct HostEntry {
    // The three pointers are filled by GetHostAddr, and the destructor frees them even when a
    // later step throws; copying is deleted so they are freed only once.
    hostent *entry = nullptr;
    char **addrList = nullptr;
    void *buffer = nullptr;
    HostEntry() = default;
    HostEntry(const HostEntry &) = delete;
    HostEntry &operator=(const HostEntry &) = delete;
    ~HostEntry() { FreeHostEnt(entry, buffer); }
};

/* fresh_socket - a busy port spoils the socket's binding; the next port
 * needs a new socket in the stream. */
void fresh_socket(SockStream *stream)
{
    // The old descriptor is closed and -1 stored before socket() runs, so if socket() fails the
    // stream never holds a closed descriptor, and the walk ends with the same out-of-range
    // message.
    if (stream->GetSocket() >= 0)
        close(stream->GetSocket());
    stream->SetSocket(-1);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        throw ZOD_IOException(-1, "FSA Cannot get port in privileged range");
    stream->SetSocket(s);
}

/* connect_from_reserved_port - bind to the highest free reserved port and
 * connect; a port that is busy (at bind or at connect) moves the walk one
 * port down, so many such connections can exist at once. */
void connect_from_reserved_port(SockStream *stream, sockaddr_in &dest)
{
    // Each try binds INADDR_ANY at the counter's port; a busy port gets a new socket before the
    // next, lower port is tried.
    for (int counter = kHighestReservedPort; counter >= 1; --counter) {
        if (TraceMode)
            SendLog(5, EVNT_SVC_INFO, "Do a Bind on reserved port(%d)", counter);
        sockaddr_in local;
        std::memset(&local, 0, sizeof local);
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(static_cast<uint16_t>(counter));
        try {
            stream->Bind(reinterpret_cast<sockaddr *>(&local), sizeof local);
        } catch (const ZOD_IOException &e) {
            // Only EADDRINUSE moves the walk on; any other bind error goes straight to the caller.
            if (e.ErrCode != EADDRINUSE)
                throw;
            fresh_socket(stream);
            continue;
        }
        try {
            stream->Connect(reinterpret_cast<sockaddr *>(&dest), sizeof dest, true);
            return;
        } catch (const ZOD_IOException &e) {
            // For a busy port Connect has already put a fresh socket there.
            if ((e.ErrCode == EADDRINUSE || e.ErrCode == EADDRNOTAVAIL) &&
                e.msg == "SockStream::Connect(): Unable to connect" && stream->GetSocket() >= 0)
                continue;
            // Any other connect failure, or a busy one that left the stream without a socket, ends
            // the walk.
            throw;
        }
    }
    // Reached only after port 1 has also failed as busy.
    throw ZOD_IOException(-1, "FSA Cannot get port in privileged range");
}

/* fake_bind_reserved - fake-bind from the highest reserved port the device
 * grants, walking down to 1; throws when none is left. */
void fake_bind_reserved(SockStream *stream, std::string &fakeIP, sockaddr_in &dest, int direction)
{
    // The loop has no bound of its own; the counter > 1 test below ends it, so port 1 is the last
    // try.
    for (int counter = kHighestReservedPort;; --counter) {
        // errno is cleared so a negative rc without an errno gives e = 0, which is not retried and
        // throws.
        errno = 0;
        // FakeBind stores the port as given, the way a caller's sockaddr_in
        // holds it (network order); the counter is a host-order number.
        int rc = stream->FakeBind(fakeIP, htons(static_cast<uint16_t>(counter)), &dest, direction);
        if (rc == 0)
            return;
        // A positive rc carries the error itself, otherwise errno does; for example rc = -1 with
        // errno EADDRINUSE counts as busy.
        int e = rc > 0 ? rc : errno;
        bool busy = e == EADDRNOTAVAIL || e == EADDRINUSE;
        // EEXIST also moves the walk down but raises no debug event; at port 1 every failure
        // throws.
        if ((busy || e == EEXIST) && counter > 1) {
            if (busy && DebugMode)
                RaiseMgmtEvent(
                    EVENT_DEBUG, GW_DEBUG, AUD_MAINT, e == EADDRNOTAVAIL ? Reason_Unavailable : Reason_InUse,
                    "(UtilCommon)ConnectHostCommon",
                    {EventProp(EPROP_ATTRIBUTE, "FakeBind on priv_port"), EventProp(EPROP_PORT, counter)});
            fresh_socket(stream);
            continue;
        }
        throw ZOD_IOException(-1, "FSA Cannot get port in privileged range");
    }
}

}  // namespace

// A plain connect passes an empty fake address, no fake bind and direction -1.
void ConnectHost(SockStream *stream, std::string &host, uint16_t port)
{
    std::string none;
    ConnectHostCommon(stream, host, port, false, none, 0, false, -1);
}

void ConnectHost(SockStream *stream, std::string &host, uint16_t port, bool resvPort)
{
    std::string none;
    ConnectHostCommon(stream, host, port, false, none, 0, resvPort, -1);
}

void ConnectHost(SockStream *stream, std::string &host, uint16_t port, std::string &fakeIP, uint16_t fakePort,
                 bool resvPort, int direction)
{
    ConnectHostCommon(stream, host, port, true, fakeIP, fakePort, resvPort, direction);
}

void ConnectHostCommon(SockStream *stream, std::string &host, uint16_t port, bool fakeBind,
                       std::string &fakeIP, uint16_t fakePort, bool resvPort, int direction)
{
    // Declared before the look-up so the entry is released on the throw below and on any throw
    // from the connect.
    HostEntry looked;
    sockaddr_in dest;
    int rc = GetHostAddr(host, &dest, &looked.entry, &looked.addrList, &looked.buffer);
    // The error code is GetHostAddr's result, -1 for an unresolved name or -2 for a numeric text
    // that is no address.
    if (rc != 0)
        throw ZOD_IOException(rc, "Error getting host address");
    ConnectToAddress(stream, dest, port, fakeBind, fakeIP, fakePort, resvPort, direction);
}

void ConnectToAddress(SockStream *stream, const sockaddr_in &addr, uint16_t port, bool fakeBind,
                      std::string &fakeIP, uint16_t fakePort, bool resvPort, int direction)
{
    // The caller's address is copied, and only the copy gets the family and the port in network
    // order, e.g. 80 becomes htons(80).
    sockaddr_in dest = addr;
    dest.sin_family = AF_INET;
    dest.sin_port = htons(port);
    // Without a fake bind and without resvPort, the only step is the Connect below; the reserved
    // walk connects by itself and returns early.
    if (!fakeBind) {
        if (resvPort) {
            // This tells the caller that no fake source address was used.
            fakeIP = "0.0.0.0";
            connect_from_reserved_port(stream, dest);
            return;
        }
    } else if (!resvPort) {
        // fakePort is passed as given, without conversion.
        int rc = stream->FakeBind(fakeIP, fakePort, &dest, direction);
        if (rc != 0)
            throw ZOD_IOException(rc, "ConnectHostCommon, Fakebind failed.");
    } else {
        fake_bind_reserved(stream, fakeIP, dest, direction);
    }
    stream->Connect(reinterpret_cast<sockaddr *>(&dest), sizeof dest, resvPort);
}

// The event and the text are chosen together: code 0 or ETIMEDOUT is a timeout, ECONNREFUSED is a
// refusal, and everything else is a plain failure.
std::string ConnectFailureReason(const ZOD_FWException &e, events &event)
{
    // SockStream::Connect throws code 0 when the connect limit ran out.
    if (e.ErrCode == 0 || e.ErrCode == ETIMEDOUT) {
        event = EVNT_CONN_TIMEOUT;
        return "no answer within connect-timeout (" + std::to_string(ProxyCommon::GetProxyConnectTimeout()) +
               " s)";
    }
    if (e.ErrCode == ECONNREFUSED) {
        event = EVNT_CONN_REFUSED;
        return "connection refused";
    }
    event = EVNT_CONN_FAILED;
    // Positive codes are errno values turned into the system's text; others fall back to the
    // message, e.g. -1 from the reserved walk gives "FSA Cannot get port in privileged range".
    if (e.ErrCode > 0) {
        char text[128];
        return strerror_r(e.ErrCode, text, sizeof text);  // the GNU form: thread-safe, returns the text
    }
    return e.msg;
}

int PeerName(SockStream *stream, std::string &peerIP, std::string &peerName)
{
    try {
        sockaddr_in peer;
        // The length is sized for an IPv4 peer.
        unsigned int len = sizeof peer;
        stream->GetPeerName(reinterpret_cast<sockaddr *>(&peer), &len);
        // The source port is stored in host order on the thread's active connection, when there is
        // one.
        if (Connection *active = ThreadRunner::GetActiveLogContext())
            active->SrcPort = ntohs(peer.sin_port);
        DoPeerChk(&peer.sin_addr, peerIP, peerName);
        // The IP-option check is skipped for the SVC_DPF service type.
        if (ServiceType != SVC_DPF)
            CheckIPOptions(stream);
    } catch (const ZOD_IOException &) {
        // A failure from GetPeerName leaves peerIP and peerName unchanged.
        return -1;
    }
    return 0;
}

void CheckIPOptions(SockStream *) {}

int Select(std::vector<SockStream *> *readers, std::vector<SockStream *> *writers,
           std::vector<SockStream *> *errors, const timeval *timeout)
{
    // Swapping empties each given vector, so only ready streams are pushed back; if poll fails,
    // the caller's vectors stay empty.
    std::vector<SockStream *> lists[3];
    std::vector<SockStream *> *given[3] = {readers, writers, errors};
    const short wanted[3] = {POLLIN, POLLOUT, POLLPRI};
    std::vector<pollfd> fds;
    // Maps each pollfd back to its list and its position, so a stream that is in two lists is
    // polled twice.
    std::vector<std::pair<int, size_t>> owner;  // (list, index in list)
    for (int k = 0; k < 3; ++k) {
        if (!given[k])
            continue;
        lists[k].swap(*given[k]);
        for (size_t i = 0; i < lists[k].size(); ++i) {
            fds.push_back(pollfd{lists[k][i]->GetSocket(), wanted[k], 0});
            owner.emplace_back(k, i);
        }
    }
    int ms = -1;
    if (timeout)
        ms = static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_usec / 1000);
    int rc = poll(fds.data(), fds.size(), ms);
    if (rc < 0)
        throw ZOD_IOException(-1, "UtilCommon select error");
    for (const pollfd &p : fds)
        if (p.revents & POLLNVAL)
            throw ZOD_IOException(-1, "UtilCommon select error");  // as select's EBADF
    // The count is per list entry, so a stream that is ready in two lists counts twice.
    int ready = 0;
    for (size_t j = 0; j < fds.size(); ++j) {
        short got = fds[j].revents;
        int k = owner[j].first;
        // select reports hang-ups and errors as readable or writable; so do we.
        bool hit = k == 2 ? (got & (POLLPRI | POLLERR)) != 0 : (got & (wanted[k] | POLLERR | POLLHUP)) != 0;
        if (hit) {
            given[k]->push_back(lists[k][owner[j].second]);
            ++ready;
        }
    }
    return ready;
}

}  // namespace zod
