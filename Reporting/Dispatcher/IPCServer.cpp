/* IPCServer - accept, assemble, queue; process, reply, flush when idle. */
#include "IPCServer.h"

#include "DispatcherLog.h"
#include "EventArchive.h"
#include "IniFile.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

using evrep::CIPAddr;
using evrep::CMemArchive;
using evrep::Crc32;
using evrep::CSendFooter;
using evrep::CSendHeader;
using evrep::CSocket;
using evrep::CSocketAddr;
using evrep::CTransfer;
using evrep::GW_EVENT;
using evrep::GW_FILTER;
using evrep::IniFile;
using evrep::JOX_FOOTER;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace dispatcher {

std::atomic<int> nEchoRequests{0}, nEventRequests{0}, nFilterRequests{0};
std::atomic<CIPCServer *> CIPCServer::m_pServer{nullptr};

namespace {
/* Spent transfers go back to the reading thread this many at a time. */
constexpr std::size_t kGiveBackBatch = 64;
/* Frames with more data than this are freed on the dispatcher thread. */
constexpr std::int32_t kGiveBackMaxBytes = 64 * 1024;
/* Spent transfers kept by the reading thread for the next frames: one
 * pass over busy connections can take thousands of frames, and what comes
 * back beyond what is kept is freed only to be allocated again.  A kept
 * transfer holds at most CTransfer::kKeptDataBytes of data buffer. */
constexpr std::size_t kSpareTransfers = 16384;

thread_local std::vector<std::unique_ptr<CTransfer>> t_spareTransfers;

/* new_transfer - a transfer to receive a frame for socket: a spare one
 * when there is one. */
std::unique_ptr<CTransfer> new_transfer(CSocket *socket)
{
    if (t_spareTransfers.empty()) {
        // One pass over busy connections can take many thousands of
        // frames: what the dispatching threads are done with is taken
        // back whenever the spares run out, not only between passes.
        if (CIPCServer *server = CIPCServer::GetIPCServer())
            server->TakeBackSpent();
    }
    if (t_spareTransfers.empty())
        return std::make_unique<CTransfer>(socket);
    std::unique_ptr<CTransfer> t = std::move(t_spareTransfers.back());
    t_spareTransfers.pop_back();
    t->Recycle(socket);
    return t;
}

/* keep_spares - keep spent transfers for reuse, up to a bound; free the rest. */
void keep_spares(std::vector<std::unique_ptr<CTransfer>> &spent)
{
    for (auto &t : spent)
        if (t && t_spareTransfers.size() < kSpareTransfers) {
            t->Recycle(nullptr);  // lets go of an unusually large data buffer now
            t_spareTransfers.push_back(std::move(t));
        }
    spent.clear();
}
}  // namespace

/* ---- CWorkerSocket ---------------------------------------------------- */

CWorkerSocket::CWorkerSocket(int fd) : CSocket(AF_INET, SOCK_STREAM, "tcp")
{
    tcontext = "CWorkerSocket::CWorkerSocket";
    m_nRefCount = 1;
    Attach(fd);
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::size_t CWorkerSocket::PendingReplyBytes() const
{
    std::size_t total = 0;
    for (const auto &t : m_sendQueue)
        if (CMemArchive *data = t->Data())
            total += data->Size();
    return total;
}

namespace {

/* InputChunk - the bytes one recv took from a connection and the parts of
 * frames have not taken yet.  One per thread: a connection's Read takes
 * every byte it received before it returns, so nothing is left here for
 * another connection to see. */
struct InputChunk {
    std::vector<char> bytes = std::vector<char>(64 * 1024);
    std::size_t at = 0, end = 0;
    std::size_t left() const { return end - at; }
};

thread_local InputChunk t_input;

}  // namespace

/* Take - n bytes into out: from the chunk, refilled by one recv of up to a
 * chunk of the socket's `pending` bytes whenever it runs dry.  The count
 * taken (short only when recv gives fewer bytes than it announced), 0 at
 * the end of the stream, -1 on an error. */
static int Take(CSocket &socket, char *out, int n, int &pending)
{
    InputChunk &in = t_input;
    int taken = 0;
    while (taken < n) {
        if (in.left() == 0) {
            if (pending <= 0)
                break;
            int want =
                static_cast<int>(std::min<std::size_t>(in.bytes.size(), static_cast<std::size_t>(pending)));
            int got = socket.CSocket::Read(in.bytes.data(), want);
            if (got <= 0)
                return taken ? taken : got;
            in.at = 0;
            in.end = static_cast<std::size_t>(got);
            pending -= got;
        }
        std::size_t step = std::min(in.left(), static_cast<std::size_t>(n - taken));
        std::memcpy(out + taken, in.bytes.data() + in.at, step);
        in.at += step;
        taken += static_cast<int>(step);
    }
    return taken;
}

int CWorkerSocket::Read()
{
    tcontext = "CWorkerSocket::Read";
    int pending = 0;
    if (ioctl(Descriptor(), FIONREAD, &pending) < 0) {
        debug("Error while checking for bytes to read - errno %d\r\n", errno);
        return -1;
    }
    // What a frame may take: the socket's bytes, read a chunk at a time
    // (one recv for many small frames, not one for each of their parts).
    t_input.at = t_input.end = 0;
    int available = pending;
    int last = 0;
    while (available >= 1) {
        if (!m_pRecv) {
            m_pRecv = new_transfer(this);
            m_pFooter = nullptr;
            m_partialSince = std::chrono::steady_clock::now();
        }
        while (CMemArchive *buf = m_pRecv->GetReadBuffer()) {
            if (m_pRecv->State() == CTransfer::FOOTER)
                m_pFooter = buf;
            unsigned want = buf->BytesLeftToRead();
            if (want > 0) {
                debug("For buffer %p there are now %d bytes required to be read\r\n",
                      static_cast<void *>(buf), static_cast<int>(want));
                if (available <= 0)
                    return last;
                if (want > static_cast<unsigned>(available)) {
                    debug("The number of required bytes exceeds the number of bytes available. "
                          "Only reading the available bytes (%d)\r\n",
                          available);
                    want = static_cast<unsigned>(available);
                }
                int got = Take(*this, buf->CurrentWritePtr(), static_cast<int>(want), pending);
                if (got < 0) {
                    if (errno == EAGAIN)
                        debug("There was a read error. The read would block\r\n");
                    return -1;
                }
                if (got == 0)
                    return last;
                buf->Received(static_cast<unsigned>(got));
                available -= got;
                last = got;
                if (buf->BytesLeftToRead() > 0) {
                    debug(
                        "Did not fill the buffer. Stored %d bytes to this buffer. Defer until next read\r\n",
                        got);
                    return last;
                }
                debug("Read enough to fill buffer %p\r\n", static_cast<void *>(buf));
            }
            if (m_pRecv->Transition() == CTransfer::FINISHED)
                break;
            debug("Bytes available now %d\r\n", available);
        }
        // A frame is taken when it is finished and both its header and its
        // footer pass the checks; the data's CRC is not verified.
        bool accepted = m_pRecv->State() == CTransfer::FINISHED && m_pRecv->Header().IsValid() && m_pFooter &&
                        m_pFooter->Size() == sizeof(CSendFooter) &&
                        std::memcmp(m_pFooter->GetBuffer(), JOX_FOOTER, 17) == 0;
        if (!accepted) {
            debug("The data was invalid. Discarding it\r\n");
            m_pRecv.reset();
            m_pFooter = nullptr;
            return -2;
        }
        debug("******** Adding completed CTransfer object to IO queue\r\n");
        CIPCServer *server = CIPCServer::GetIPCServer();
        if (server)
            server->queue(m_nShard).push(Request{std::move(m_pRecv), shared_from_this()});
        m_pRecv.reset();
        m_pFooter = nullptr;
    }
    return last;
}

/* ---- CProtectedQueue -------------------------------------------------- */

CProtectedQueue::CProtectedQueue(std::size_t maxRequests, std::size_t maxBytes)
    : m_nMaxRequests(maxRequests), m_nMaxBytes(maxBytes), m_nEventFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{}

CProtectedQueue::~CProtectedQueue()
{
    if (m_nEventFd >= 0)
        close(m_nEventFd);
}

/* request_bytes - the data bytes a request holds. */
static std::size_t request_bytes(Request &r)
{
    CMemArchive *data = r.transfer ? r.transfer->Data() : nullptr;
    return data ? data->Size() : 0;
}

void CProtectedQueue::push(Request request)
{
    std::size_t bytes = request_bytes(request);
    bool signal = false;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_in.push_back(std::move(request));
        m_nCount.fetch_add(1, std::memory_order_relaxed);
        m_nBytes.fetch_add(bytes, std::memory_order_relaxed);
        // One write wakes the dispatcher thread; until it drains, further
        // requests find it woken already (a write per request cost the
        // reading thread a system call each).
        signal = !m_fSignalled;
        m_fSignalled = true;
    }
    if (signal)
        wake();
}

bool CProtectedQueue::pop(Request &out)
{
    if (m_outAt == m_out.size()) {
        m_out.clear();  // every element was moved from: nothing to free
        m_outAt = 0;
        std::lock_guard<std::mutex> hold(m_mutex);
        m_in.swap(m_out);
    }
    if (m_outAt == m_out.size())
        return false;
    out = std::move(m_out[m_outAt++]);
    // Sequentially consistent against Full's mark and second look: either
    // the producer sees these counts, or this sees its mark.
    std::size_t count = m_nCount.fetch_sub(1) - 1;
    std::size_t bytes = request_bytes(out);
    bytes = m_nBytes.fetch_sub(bytes) - bytes;
    if (m_fProducerWaits.load() && count <= m_nMaxRequests / 2 && bytes <= m_nMaxBytes / 2 &&
        m_fProducerWaits.exchange(false) && m_nSpaceFd >= 0) {
        uint64_t one = 1;
        ssize_t rc = write(m_nSpaceFd, &one, sizeof one);
        (void)rc;  // a full counter already wakes the producer
    }
    return true;
}

std::size_t CProtectedQueue::bytes()
{
    return m_nBytes.load(std::memory_order_relaxed);
}

bool CProtectedQueue::Full()
{
    auto over = [this](std::memory_order order) {
        return m_nCount.load(order) >= m_nMaxRequests || m_nBytes.load(order) >= m_nMaxBytes;
    };
    if (!over(std::memory_order_relaxed))
        return false;
    // Marked before looking again: a consumer that empties the queue in
    // between either sees the mark and writes, or has emptied it already.
    // (Both sides sequentially consistent: with a relaxed look the two
    // could miss each other, and the producer would sleep on a queue with
    // room.)
    m_fProducerWaits = true;
    return over(std::memory_order_seq_cst);
}

std::size_t CProtectedQueue::size()
{
    return m_nCount.load(std::memory_order_relaxed);
}

void CProtectedQueue::giveBack(std::vector<std::unique_ptr<CTransfer>> &spent)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    for (auto &t : spent)
        m_spent.push_back(std::move(t));
    spent.clear();
}

void CProtectedQueue::takeBack(std::vector<std::unique_ptr<CTransfer>> &out)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    out.swap(m_spent);
}

void CProtectedQueue::drain()
{
    uint64_t count;
    while (read(m_nEventFd, &count, sizeof count) > 0) {
    }
    // Cleared after the read: a request pushed while the flag was still
    // set is taken by the pops that follow every drain, and every request
    // pushed from here on writes again.  (Cleared before the read, a write
    // in between would be read away with the flag left set, and the next
    // requests would never wake the dispatcher thread.)
    std::lock_guard<std::mutex> hold(m_mutex);
    m_fSignalled = false;
}

void CProtectedQueue::wake()
{
    uint64_t one = 1;
    ssize_t rc = write(m_nEventFd, &one, sizeof one);
    (void)rc;  // a full counter already wakes the reader
}

/* ---- CServerSocket ---------------------------------------------------- */

int CServerSocket::Bind(const CSocketAddr &address)
{
    tcontext = "CServerSocket::Bind";
    return bind(Descriptor(), static_cast<const sockaddr *>(address), address.Length());
}

int CServerSocket::Listen(int backlog)
{
    tcontext = "CServerSocket::Listen";
    return listen(Descriptor(), backlog);
}

std::shared_ptr<CWorkerSocket> CServerSocket::Accept()
{
    tcontext = "CServerSocket::Accept";
    int fd = accept4(Descriptor(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return nullptr;
    try {
        return std::make_shared<CWorkerSocket>(fd);
    } catch (...) {
        close(fd);
        return nullptr;
    }
}

int system_backlog()
{
    // listen() quietly cuts a larger backlog down to this one.
    long value = 0;
    if (FILE *f = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
        if (std::fscanf(f, "%ld", &value) != 1)
            value = 0;
        std::fclose(f);
    }
    if (value <= 0)
        return SOMAXCONN;
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

/* ---- settings --------------------------------------------------------- */

ServerSettings ServerSettings::read(const std::string &path)
{
    ServerSettings s;
    if (access(path.c_str(), R_OK) != 0)
        return s;
    IniFile ini(path.c_str());
    s.debugOn = ini.GetItemBooleanValue("Server", "DebugOn", false);
    s.port = static_cast<int>(ini.GetItemNumericValue("General", "CommunicationsPort", 9142));
    if (const char *server = ini.GetItemValue("General", "Server", "localhost"))
        s.server = server;
    s.idleSeconds = static_cast<int>(ini.GetItemNumericValue("Server", "IdleFlushSeconds", 60));
    long frame = ini.GetItemNumericValue("Server", "FrameTimeoutSeconds", s.frameTimeoutSeconds);
    if (frame > 0 && frame <= 86400)
        s.frameTimeoutSeconds = static_cast<int>(frame);
    long limit = ini.GetItemNumericValue("Server", "ReplyLimitBytes", static_cast<long>(s.replyLimitBytes));
    if (limit > 0)
        s.replyLimitBytes = static_cast<std::size_t>(limit);
    return s;
}

/* ---- CIPCServer ------------------------------------------------------- */

namespace {

/* dispatching_threads - enough to spread decoding and formatting over a
 * few cores, leaving the rest to the reading thread, the writers of the
 * channels and the peers; never fewer than two, so that one connection
 * whose events are slow to handle does not hold up every other. */
std::size_t dispatching_threads()
{
    unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores / 2, 2, 4);
}

}  // namespace

CIPCServer::CIPCServer(int domain, int type, const char *protocol) : CServerSocket(domain, type, protocol)
{
    // The limits of a flood are shared out: together the queues hold no
    // more than one queue did.
    std::size_t n = dispatching_threads();
    for (std::size_t i = 0; i < n; ++i)
        m_shards.push_back(std::make_unique<Shard>(kQueueMaxRequests / n, kQueueMaxBytes / n));
    m_pServer = this;
    if (pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        m_wakePipe[0] = m_wakePipe[1] = -1;
    m_nSpaceFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (auto &shard : m_shards)
        shard->queue.setSpaceNotify(m_nSpaceFd);
}

CIPCServer::~CIPCServer()
{
    StopThreads();
    m_readWatches.Remove(this);
    m_connections.clear();
    m_writers.clear();
    Close();
    for (int fd : m_wakePipe)
        if (fd >= 0)
            close(fd);
    if (m_nSpaceFd >= 0)
        close(m_nSpaceFd);
    CIPCServer *self = this;
    m_pServer.compare_exchange_strong(self, nullptr);
}

CIPCServer *CIPCServer::GetIPCServer()
{
    mcontext = "GetIPCServer";
    return m_pServer.load();
}

void CIPCServer::wake()
{
    if (m_wakePipe[1] >= 0) {
        char c = 1;
        ssize_t rc = write(m_wakePipe[1], &c, 1);
        (void)rc;
    }
}

void CIPCServer::shutdown()
{
    // Closing down: the main loop ends after its current wait, which the
    // shut-down listening socket ends at once.
    m_fClosingDown = true;
    CSocket::Shutdown();
    wake();
}

GW_FILTER CIPCServer::builtinFilter()
{
    GW_FILTER f;
    f.m_fSeverity = 144;
    f.m_fAudience = 4;
    f.m_eventAlways = {17001, 17003, 17004, 17005, 17006, 17002};
    f.m_eventNever = {30001, 30002, 30003, 30004};
    return f;
}

bool CIPCServer::Configure(CIPAddr &address, int backlog, std::string &why)
{
    mcontext = "CIPCServer::Configure";
    for (int attempt = 1; attempt <= 5; ++attempt) {
        int one = 1;
        int flags;
        if (Open() < 0) {
            why = "IPC server can't open socket";
        } else if ((flags = fcntl(Descriptor(), F_GETFL)) < 0) {
            why = "IPC server can't fcntl the socket";
        } else if (fcntl(Descriptor(), F_SETFL, flags | O_NONBLOCK) < 0) {
            why = "IPC server can't set socket non-blocking";
        } else if (setsockopt(Descriptor(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
            why = "IPC server can't set socket opts to reuse address";
        } else if (Bind(address) < 0) {
            int e = errno;
            why = "IPC server can't bind the socket " + std::to_string(e) + " (" + std::strerror(e) + ")";
        } else if (Listen(backlog) < 0) {
            why = "IPC server can't listen on the socket";
        } else {
            return true;
        }
        dlog(kAlert, "%s", why.c_str());
        Close();
        if (attempt < 5)
            sleep(1);
    }
    return false;
}

bool CIPCServer::StartListening(const ServerSettings &settings, std::string &why)
{
    mcontext = "CIPCServer::Run";
    db = settings.debugOn;
    m_nIdleMs = settings.idleSeconds > 0 ? settings.idleSeconds * 1000 : 60000;
    m_nFrameTimeoutMs = settings.frameTimeoutSeconds * 1000;
    m_nReplyLimit = settings.replyLimitBytes;
    debug("Will listen on address %s and port %d\r\n", settings.server.c_str(), settings.port);
    if (settings.port <= 0 || settings.port > 65535) {
        why = "bad CommunicationsPort " + std::to_string(settings.port);
        return false;
    }
    try {
        CIPAddr address(settings.server.c_str(), static_cast<unsigned short>(settings.port), AF_INET);
        mcontext = "CIPCServer::Run 2";
        return Configure(address, system_backlog(), why);
    } catch (const CIPAddr::CUnknownServer &) {
        why = "cannot resolve the listening address \"" + settings.server + "\"";
    } catch (...) {
        why = "bad listening address \"" + settings.server + "\"";
    }
    return false;
}

void CIPCServer::StopThreads()
{
    m_fClosingDown = true;
    for (auto &shard : m_shards) {
        if (shard->thread.joinable()) {
            shard->queue.wake();
            shard->thread.join();
        }
    }
    if (m_replyThread.joinable()) {
        m_replies.wake();
        debug("Waiting on the reply thread\r\n");
        m_replyThread.join();
    }
}

void CIPCServer::TakeBackSpent()
{
    for (auto &shard : m_shards) {
        shard->queue.takeBack(m_spent);
        keep_spares(m_spent);
    }
}

bool CIPCServer::AnyQueueFull()
{
    for (auto &shard : m_shards)
        if (shard->queue.Full())
            return true;
    return false;
}

int CIPCServer::Run()
{
    mcontext = "CIPCServer::Run 3";
    m_readWatches.Add(this, WATCH_READ);
    m_readWatches.SetWakeDescriptor(m_wakePipe[0]);
    try {
        m_replyThread = std::thread([this] {
            tcontext = "CIPCServer:: StartThread";
            Replier();
        });
        for (auto &shard : m_shards) {
            Shard *one = shard.get();
            shard->thread = std::thread([this, one] {
                tcontext = "CIPCServer:: StartThread";
                debug("Starting a dispatching thread\r\n");
                Dispatcher(*one);
            });
        }
    } catch (const std::system_error &e) {
        // Without all of its threads the server would leave requests
        // unanswered: it does not serve at all.
        debug("Could not create the new thread - %d\r\n", e.code().value());
        dlog(kAlert, "IPC server could not start its dispatching threads: %s", e.what());
        StopThreads();
        m_readWatches.Remove(this);
        Close();
        return -1;
    }
    m_lastActivity = Clock::now();
    while (!m_fClosingDown) {
        mcontext = "CIPCServer::Run 4";
        TakeBackSpent();
        if (m_fAcceptPaused &&
            std::chrono::steady_clock::now() >= m_acceptPausedAt + std::chrono::seconds(1)) {
            m_readWatches.Add(this, WATCH_READ);
            m_fAcceptPaused = false;
        }
        if (AnyQueueFull()) {
            // Read nothing more until the dispatching threads have worked
            // off half of the full queue; only a signal is heeded
            // meanwhile.  (The time-out is a safety net only.)
            pollfd wake[2] = {{m_wakePipe[0], POLLIN, 0}, {m_nSpaceFd, POLLIN, 0}};
            if (poll(wake, 2, 20) > 0) {
                if (wake[1].revents) {
                    uint64_t count;
                    ssize_t rc = read(m_nSpaceFd, &count, sizeof count);
                    (void)rc;
                }
                if (wake[0].revents) {
                    char drain[64];
                    while (read(m_wakePipe[0], drain, sizeof drain) > 0) {
                    }
                    if (m_onWake)
                        m_onWake();
                }
            }
            continue;
        }
        int n = m_readWatches.Select(MainWaitMs());
        if (m_readWatches.Woken()) {
            char drain[64];
            while (read(m_wakePipe[0], drain, sizeof drain) > 0) {
            }
            if (m_onWake)
                m_onWake();
        }
        if (m_fClosingDown)
            break;
        Clock::time_point now = Clock::now();
        if (n == 0) {
            mcontext = "CIPCServer::Run 5";
            if (now - m_lastActivity >= std::chrono::milliseconds(m_nIdleMs)) {
                std::vector<std::unique_ptr<CTransfer>>().swap(t_spareTransfers);  // not needed for a while
                RaiseIdleEvent();
                m_lastActivity = now;
            }
        } else if (n < 0) {
            switch (errno) {
            case EINTR:
                debug("Error was EINTR\r\n");
                break;
            case EBADF:
                debug("Error was EBADF\r\n");
                break;
            case ENOMEM:
                debug("Error was ENOMEM\r\n");
                break;
            case EINVAL:
                debug("Error was EINVAL\r\n");
                break;
            default:
                debug("Error was %d\r\n", errno);
            }
        } else {
            mcontext = "CIPCServer::Run 6";
            m_lastActivity = now;
            CWatchIter next(m_readWatches, WATCH_READ);
            while (CSocket *s = next())
                HandleRead(s);
        }
        if (Clock::now() >= m_nextSweep)
            SweepPartialFrames();
        if (m_fTrimWanted && Clock::now() >= m_trimAt) {
            // Buffers of closed connections sit free inside the heap;
            // hand their pages back so that the process shrinks again.
            m_fTrimWanted = false;
            std::vector<std::unique_ptr<CTransfer>>().swap(t_spareTransfers);
            malloc_trim(0);
        }
    }
    mcontext = "CIPCServer::Run 7";
    StopThreads();
    debug("Closing the main socket\r\n");
    m_readWatches.Remove(this);
    Close();
    mcontext = "CIPCServer::Run 8";
    debug("Finished Server Run\r\n");
    return 0;
}

int CIPCServer::MainWaitMs() const
{
    Clock::time_point now = Clock::now();
    Clock::time_point until = m_lastActivity + std::chrono::milliseconds(m_nIdleMs);
    until = std::min(until, m_nextSweep);
    if (m_fAcceptPaused)
        until = std::min(until, m_acceptPausedAt + std::chrono::seconds(1));
    if (m_fTrimWanted)
        until = std::min(until, m_trimAt);
    if (until <= now)
        return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void CIPCServer::SweepPartialFrames()
{
    mcontext = "CIPCServer::SweepPartialFrames";
    Clock::time_point now = Clock::now();
    auto limit = std::chrono::milliseconds(m_nFrameTimeoutMs);
    m_nextSweep = Clock::time_point::max();
    std::vector<CWorkerSocket *> overdue;
    for (auto &entry : m_connections) {
        CWorkerSocket *conn = entry.second.get();
        if (!conn->HasPartialFrame())
            continue;
        Clock::time_point due = conn->PartialSince() + limit;
        if (due <= now)
            overdue.push_back(conn);
        else
            m_nextSweep = std::min(m_nextSweep, due);
    }
    // A peer that starts a frame and never finishes it would otherwise
    // hold the frame's buffer for as long as it stays connected.
    for (CWorkerSocket *conn : overdue) {
        debug("A frame did not complete in time. Closing socket %d\r\n", conn->Descriptor());
        HandleSocketClose(conn);
    }
}

void CIPCServer::RaiseIdleEvent()
{
    FlushChannels();
}

void CIPCServer::FlushChannels()
{
    if (!m_pReporter)
        return;
    GW_EVENT idle;
    idle.m_EventID = EVENT_LOG_FLUSH;
    idle.m_intendedAudience = 8;
    idle.m_EventContext.m_Severity = 8;
    idle.getManagementContext()->m_iReasonID = Reason_TimeOut;
    m_pReporter->report(idle);
}

int CIPCServer::HandleRead(CSocket *socket)
{
    mcontext = "CIPCServer::HandleRead";
    if (!socket)
        return -1;
    if (socket == this) {
        debug("Incoming connection request\r\n");
        HandleConnectionRequest();
        return 0;
    }
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return -1;
    CWorkerSocket *conn = it->second.get();
    if (conn->IsClosed()) {
        // The dispatcher thread gave it up (its peer took no replies).
        HandleSocketClose(conn);
        return 0;
    }
    int available = 0;
    if (ioctl(conn->Descriptor(), FIONREAD, &available) < 0) {
        debug("Error while checking for bytes to read - errno %d\r\n", errno);
        HandleSocketClose(conn);  // poll would report it ready again at once
        return -1;
    }
    if (available > 0) {
        int rc = HandleReadData(conn);
        if (conn->HasPartialFrame())
            m_nextSweep =
                std::min(m_nextSweep, conn->PartialSince() + std::chrono::milliseconds(m_nFrameTimeoutMs));
        if (rc == -2) {
            dlog(kAlert, "RESYNC_ERROR closing socket");
            HandleSocketClose(conn);
        } else if (rc == -1 && errno != EAGAIN) {
            HandleSocketClose(conn);
        }
        return rc;
    }
    debug("The remote socket has closed. Closing %d\r\n", conn->Descriptor());
    HandleSocketClose(conn);
    return 0;
}

void CIPCServer::HandleConnectionRequest()
{
    mcontext = "CIPCServer::HandleConnectionRequest";
    // Take every waiting connection: the listening socket is non-blocking.
    while (std::shared_ptr<CWorkerSocket> conn = Accept()) {
        debug("New connection (socket %d)\r\n", conn->Descriptor());
        conn->SetShard(static_cast<std::size_t>(m_nAccepted) % m_shards.size());
        m_readWatches.Add(conn.get(), WATCH_READ);
        m_connections.emplace(conn.get(), std::move(conn));
        ++m_nAccepted;
        ++m_nOpen;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return;
    debug("Failed to accept connection\r\n");
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The waiting connection stays waiting and would wake every poll at
        // once: stop listening for a second instead of spinning.
        dlog(kAlert, "IPC server can't accept connections: %s", std::strerror(errno));
        m_readWatches.Remove(this, WATCH_READ);
        m_fAcceptPaused = true;
        m_acceptPausedAt = std::chrono::steady_clock::now();
    }
}

int CIPCServer::HandleReadData(CWorkerSocket *socket)
{
    mcontext = "CIPCServer::HandleReadData";
    int rc = socket->Read();
    if (rc == -2)
        debug("Out of sync error for socket %d\r\n", socket->Descriptor());
    return rc;
}

void CIPCServer::HandleSocketClose(CWorkerSocket *socket)
{
    mcontext = "CIPCServer:: HandleSocketClose";
    m_readWatches.Remove(socket, WATCH_REMOVE);
    debug("Closing socket %d\r\n", socket->Descriptor());
    socket->MarkClosed();
    socket->Shutdown();  // the descriptor itself closes with the last owner
    mcontext = "CIPCServer:: HandleSocketClose 2";
    auto it = m_connections.find(socket);
    if (it != m_connections.end()) {
        if (it->second.use_count() > 1)
            debug("Defer deleting the socket object. It is in use elsewhere\r\n");
        else
            debug("Socket object not in use. Deleting socket object\r\n");
        m_connections.erase(it);
    }
    --m_nOpen;
    if (!m_fTrimWanted) {
        // A moment later, so that the dispatcher thread has let go of the
        // connection's replies too.
        m_fTrimWanted = true;
        m_trimAt = Clock::now() + std::chrono::seconds(1);
    }
    mcontext = "CIPCServer:: HandleSocketClose 3";
}

void CIPCServer::Dispatcher(Shard &shard)
{
    std::vector<std::unique_ptr<CTransfer>> spent;
    while (!m_fClosingDown) {
        tcontext = "CIPCServer::Dispatcher";
        Request request;
        while (!m_fClosingDown && shard.queue.pop(request)) {
            tcontext = "CIPCServer::Dispatcher 2";
            ProcessRequest(shard, request);
            // The reading thread made the transfer; freed there, its memory
            // is reused cheaply for the next frames (freed here, every
            // frame would cost both threads the allocator's slow paths).
            // A large frame is freed here at once: given back, its memory
            // would wait for the reading thread's next wake-up, which can
            // come after the memory of closed connections was handed back to
            // the system, and stay in the process.
            if (request.transfer && request.transfer->Header().m_lSize > kGiveBackMaxBytes)
                request.transfer.reset();
            else
                spent.push_back(std::move(request.transfer));
            request = Request{};
            if (spent.size() >= kGiveBackBatch)
                shard.queue.giveBack(spent);
        }
        if (!spent.empty())
            shard.queue.giveBack(spent);
        if (m_fClosingDown)
            break;
        tcontext = "CIPCServer::Dispatcher 3";
        // No event stays in a channel's memory for more than a second,
        // where a crash of the process would take it along.
        int wait = -1;
        if (shard.unflushed) {
            Clock::time_point due = shard.unflushedSince + std::chrono::seconds(1);
            Clock::time_point now = Clock::now();
            if (due <= now) {
                shard.unflushed = false;
                FlushChannels();
            } else {
                wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
            }
        }
        pollfd woken{shard.queue.notifyFd(), POLLIN, 0};
        if (poll(&woken, 1, wait) > 0)
            shard.queue.drain();
    }
    debug("Leaving a dispatching thread\r\n");
}

void CIPCServer::Replier()
{
    m_writeWatches.SetWakeDescriptor(m_replies.notifyFd());
    while (!m_fClosingDown) {
        tcontext = "CIPCServer::Replier";
        Request reply;
        while (!m_fClosingDown && m_replies.pop(reply)) {
            Reply(*reply.socket, std::move(reply.transfer));
            reply = Request{};
        }
        if (m_fClosingDown)
            break;
        // Wait for new replies and, when replies wait, for their sockets;
        // nothing spins while a slow peer does not take its replies.
        int n = m_writeWatches.Select(-1);
        tcontext = "CIPCServer::Replier 2";
        if (m_writeWatches.Woken())
            m_replies.drain();
        if (n > 0) {
            CWatchIter next(m_writeWatches, WATCH_WRITE);
            while (CSocket *s = next())
                HandleWrite(s);
        }
    }
    debug("Leaving the reply thread\r\n");
}

void CIPCServer::NoteWriter(CSocket *socket)
{
    auto it = m_writers.find(socket);
    if (it == m_writers.end())
        return;
    m_nPendingTotal -= std::min(m_nPendingTotal, it->second.pending);
    it->second.pending = it->second.conn->PendingReplyBytes();
    m_nPendingTotal += it->second.pending;
}

void CIPCServer::DropWriter(CSocket *socket)
{
    auto it = m_writers.find(socket);
    if (it == m_writers.end())
        return;
    m_nPendingTotal -= std::min(m_nPendingTotal, it->second.pending);
    m_writers.erase(it);
}

void CIPCServer::ShedSlowReaders(std::size_t incoming)
{
    while (m_nPendingTotal + incoming > m_nReplyLimit && !m_writers.empty()) {
        auto worst = std::max_element(m_writers.begin(), m_writers.end(), [](const auto &a, const auto &b) {
            return a.second.pending < b.second.pending;
        });
        if (worst->second.pending == 0)
            break;
        CWorkerSocket &conn = *worst->second.conn;
        dlog(kAlert, "IPC server closed a connection whose peer left %zu bytes of replies unread",
             worst->second.pending);
        // The main thread sees the shut-down connection and closes it;
        // the replies go now.
        conn.MarkClosed();
        conn.DropQueue();
        conn.Shutdown();
        m_writeWatches.Remove(worst->first, WATCH_REMOVE);
        DropWriter(worst->first);
    }
}

void CIPCServer::Reply(CWorkerSocket &socket, std::unique_ptr<CTransfer> reply)
{
    if (socket.IsClosed())
        return;  // the peer has gone: nothing to answer
    if (socket.PendingReplyBytes() >= kReplyMaxBytes) {
        debug("The peer does not take its replies. Dropping one\r\n");
        return;
    }
    CMemArchive *data = reply ? reply->Data() : nullptr;
    std::size_t incoming = data ? data->Size() : 0;
    if (m_nPendingTotal + incoming > m_nReplyLimit) {
        ShedSlowReaders(incoming);
        if (socket.IsClosed())
            return;
    }
    if (!socket.Queue(std::move(reply)))
        return;  // 500 replies already wait: this one is dropped
    errno = 0;
    int rc = socket.Write();
    if (socket.QueueSize() > 0 && (rc >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) &&
        !m_writers.count(&socket)) {
        m_writeWatches.Add(&socket, WATCH_WRITE);
        m_writers.emplace(&socket, Writer{socket.shared_from_this(), 0});
    }
    NoteWriter(&socket);
}

int CIPCServer::ProcessRequest(Shard &shard, Request &request)
{
    tcontext = "CIPCServer::ProcessRequest";
    if (!request.transfer || !request.socket)
        return -1;
    const CSendHeader &in = request.transfer->Header();
    CMemArchive *data = request.transfer->Data();
    const char *bytes = data && data->Size() ? data->GetBuffer() : "";
    unsigned size = data ? data->Size() : 0;
    CSendHeader out;
    switch (in.m_nTaskVerb) {
    case CSendHeader::TASK_ECHO: {
        tcontext = "CIPCServer::ProcessRequest 4";
        ++nEchoRequests;
        // The answer confirms the events sent before this echo: they go
        // to the channels' files first.  They were all reported on this
        // thread, and only this thread clears its mark, each time right
        // before a flush that is over before it goes on: an unmarked
        // thread's events are in the files.
        if (shard.unflushed) {
            shard.unflushed = false;
            FlushChannels();
        }
        out.Fill(CSendHeader::TASK_ECHO_RESULT);
        out.m_lSize = static_cast<int32_t>(size);
        out.m_lDataCRC = Crc32(bytes, size);
        auto reply = std::make_unique<CTransfer>();
        reply->Send(out, bytes, static_cast<int>(size));
        m_replies.push(Request{std::move(reply), request.socket});
        break;
    }
    case CSendHeader::TASK_EVENT: {
        tcontext = "CIPCServer::ProcessRequest 5";
        ++nEventRequests;
        if (size == 0)
            break;
        CMemArchive view(bytes, size);
        GW_EVENT event;
        view >> event;
        if (view.Failed()) {
            debug("The event could not be decoded. Dropping it\r\n");
            dlog(kAlert, "IPC server dropped an event it could not decode");
            break;
        }
        tcontext = "CIPCServer::ProcessRequest 6";
        if (m_pReporter) {
            m_pReporter->report(event);
            if (!shard.unflushed) {
                shard.unflushed = true;
                shard.unflushedSince = Clock::now();
            }
        }
        break;
    }
    case CSendHeader::TASK_RETURN_FILTER: {
        tcontext = "CIPCServer::ProcessRequest 7";
        ++nFilterRequests;
        GW_FILTER filter = m_pReporter ? m_pReporter->getEventFilter() : builtinFilter();
        CMemArchive encoded;
        encoded << filter;
        out.Fill(CSendHeader::TASK_RETURN_FILTER_RESULT);
        out.m_lSize = static_cast<int32_t>(encoded.Size());
        out.m_lDataCRC = Crc32(encoded.GetBuffer(), encoded.Size());
        auto reply = std::make_unique<CTransfer>();
        reply->Send(out, encoded);
        m_replies.push(Request{std::move(reply), request.socket});
        break;
    }
    default:
        break;
    }
    tcontext = "CIPCServer::ProcessRequest 9";
    debug("*** Finished processing task\r\n");
    debug("Number Of Echo Requests = %d\r\n", nEchoRequests.load());
    debug("Number Of Event Requests = %d\r\n", nEventRequests.load());
    debug("Number Of Filter Requests = %d\r\n", nFilterRequests.load());
    return 0;
}

void CIPCServer::HandleWrite(CSocket *socket)
{
    tcontext = "CIPCServer::HandleWrite";
    auto it = m_writers.find(socket);
    if (it == m_writers.end()) {
        m_writeWatches.Remove(socket, WATCH_REMOVE);
        return;
    }
    CWorkerSocket &conn = *it->second.conn;
    errno = 0;
    int rc = conn.IsClosed() ? -1 : conn.Write();
    bool again = rc >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    if (conn.QueueSize() == 0 || !again || conn.IsClosed()) {
        tcontext = "CIPCServer::HandleWrite 2";
        if (conn.QueueSize() == 0)
            debug("All data has been written to the socket. Removing the watch\r\n");
        else
            conn.DropQueue();  // the peer is gone: its replies with it
        m_writeWatches.Remove(socket, WATCH_REMOVE);
        DropWriter(socket);
    } else {
        NoteWriter(socket);
    }
    tcontext = "CIPCServer::HandleWrite 3";
}

}  // namespace dispatcher
