// Test support of the HTTP message layer.
#include "http_msg_support.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

#include "Reporter.h"
#include "TCPStream.h"

using evrep::AbstractReporter;
using evrep::GW_EVENT;
using evrep::GW_MANAGEMENT_CONTEXT;
using evrep::Reporter;
using enum evrep::PropEnum;

using zod::TCPStream;

// Every call counts in reads and zeroes *rbytes first. Pending interrupts answer EINTR before any
// data, then come the chunks, then endCode. A chunk longer than bytes is split over calls: for a
// chunk "hello" and bytes 3, this call returns "hel" and leaves "lo" at the front.
int ScriptStream::RecvData(char *buf, unsigned bytes, unsigned *rbytes, int)
{
    ++reads;
    *rbytes = 0;
    if (interruptReads > 0) {
        --interruptReads;
        return EINTR;
    }
    if (chunks.empty())
        return endCode;
    std::string &front = chunks.front();
    unsigned n = front.size() < bytes ? static_cast<unsigned>(front.size()) : bytes;
    std::memcpy(buf, front.data(), n);
    front.erase(0, n);
    if (front.empty())
        chunks.pop_front();
    *rbytes = n;
    return 0;
}

// Interrupts come first, then failWriteCode on every call while it is non-zero. Otherwise at most
// maxWrite bytes are kept in sent (0 means no cap): for bytes 10 and maxWrite 4, *wbytes is 4, so
// the caller must loop.
int ScriptStream::SendData(char *buf, unsigned bytes, unsigned *wbytes, int)
{
    *wbytes = 0;
    if (interruptWrites > 0) {
        --interruptWrites;
        return EINTR;
    }
    if (failWriteCode)
        return failWriteCode;
    unsigned n = maxWrite && bytes > maxWrite ? maxWrite : bytes;
    sent.append(buf, n);
    *wbytes = n;
    return 0;
}

// sv[0] goes to the TCPStream and sv[1] stays as the test's peer end. The peer is made
// non-blocking so Drain stops when nothing is queued instead of blocking.
ClientPair::ClientPair()
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        throw std::runtime_error("socketpair");
    m_stream = std::make_unique<TCPStream>(sv[0]);
    m_peer = sv[1];
    fcntl(m_peer, F_SETFL, fcntl(m_peer, F_GETFL) | O_NONBLOCK);
}

// Only the peer end is closed here; the other end is left to m_stream.
ClientPair::~ClientPair()
{
    if (m_peer >= 0)
        close(m_peer);
}

// Reads until read returns 0 (closed) or -1 (nothing queued on the non-blocking peer), so it
// returns only what was already written.
std::string ClientPair::Drain()
{
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(m_peer, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// EAGAIN and EINTR are retried in a busy loop; any other error drops the rest of the text without
// notice.
void ClientPair::Write(const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(m_peer, text.data() + done, text.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            return;
    }
}

void ClientPair::ClosePeer()
{
    if (m_peer >= 0)
        close(m_peer);
    // Setting -1 keeps the destructor from closing the descriptor a second time.
    m_peer = -1;
}

namespace {
// g_lock guards g_events, which every Capture appends to and SeenEvents and ClearEvents read or
// empty.
std::mutex g_lock;
std::vector<SeenEvent> g_events;

class Capture : public AbstractReporter {
public:
    // Keeps the event ID, a reason of -1 unless a management context is present, the code location
    // only when the property lookup succeeds, and a copy of the whole event.
    void report(const GW_EVENT &ev) override
    {
        std::lock_guard<std::mutex> g(g_lock);
        SeenEvent s{static_cast<int>(ev.m_EventID), -1, "", ev};
        const GW_MANAGEMENT_CONTEXT *m = ev.getManagementContext();
        if (m)
            s.reason = m->m_iReasonID;
        char buf[512] = "";
        if (ev.m_PropertyBag.Get(EPROP_CODE_LOCATION, buf, sizeof buf, ""))
            s.location = buf;
        g_events.push_back(s);
    }
};
}  // namespace

// The factory hands out a Capture, so events the code under test reports land in g_events.
AbstractReporter *Reporter::makeInstance()
{
    return new Capture;
}

std::vector<SeenEvent> SeenEvents()
{
    std::lock_guard<std::mutex> g(g_lock);
    // Returns a copy taken under the lock, so the caller's vector does not change with later
    // events.
    return g_events;
}

void ClearEvents()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_events.clear();
}
