/* IPCServer - the dispatcher's side of the event protocol.
 *
 * The main thread accepts connections, assembles frames from whatever
 * bytes are waiting (never blocking) and queues each complete frame; the
 * dispatcher thread answers echo and filter requests, hands events to the
 * reporter and finishes replies that could not be written at once.  After
 * a quiet period (60 seconds unless configured) the main thread raises the
 * flush event 16509.
 *
 * Bounds: a frame that does not complete within the frame timeout ends
 * its connection; replies waiting for slow readers have a total cap
 * across connections, past which the connections holding the most are
 * closed; memory freed by closed connections goes back to the system.
 * Events handed to the channels are flushed before an echo is answered
 * and within a second of arriving, so an answered echo confirms that the
 * events sent before it are in the channels' files.
 *
 * Ownership: a connection is shared (std::shared_ptr) by the main thread's
 * table of open connections, every queued request of it and the dispatcher
 * thread's table of unfinished replies; its descriptor is closed only when
 * the last of them lets go, so a descriptor number is never reused while a
 * thread can still use it.  The main thread only reads and shuts down; the
 * dispatcher thread only writes.
 * Refuses: frames whose header or footer fail the checks (the connection is
 * closed, others go on). */
#ifndef DISPATCHER_IPCSERVER_H
#define DISPATCHER_IPCSERVER_H

#include "ChannelInterface.h"
#include "ManageablesRegistry.h"
#include "Sockets.h"
#include "Transfer.h"
#include "WatchedSockets.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dispatcher {

using managed::ChannelInterface;
using managed::GetInterfaceFn;
using managed::ManageableIF;
using managed::ManageablesRegistry;
using managed::Managed;

/* CWorkerSocket - one accepted connection. */
class CWorkerSocket : public evrep::CSocket, public std::enable_shared_from_this<CWorkerSocket> {
public:
    explicit CWorkerSocket(int fd);
    /* Read - assemble frames from the waiting bytes and queue the complete
     * ones: the count of the last read, -1 on a read error, -2 for a frame
     * that fails the checks. */
    int Read();
    /* MarkClosed / IsClosed - the main thread has given the connection up. */
    void MarkClosed() { m_fClosed = true; }
    bool IsClosed() const { return m_fClosed; }
    /* PendingReplyBytes - bytes of queued replies not yet sent (dispatcher thread). */
    std::size_t PendingReplyBytes() const;
    /* HasPartialFrame / PartialSince - a frame is being received, and since when (main thread). */
    bool HasPartialFrame() const { return m_pRecv != nullptr; }
    std::chrono::steady_clock::time_point PartialSince() const { return m_partialSince; }

private:
    std::unique_ptr<evrep::CTransfer> m_pRecv;
    std::chrono::steady_clock::time_point m_partialSince;
    evrep::CMemArchive *m_pFooter = nullptr;
    std::atomic<bool> m_fClosed{false};
};

/* Request - one complete frame and the connection it came from. */
struct Request {
    std::unique_ptr<evrep::CTransfer> transfer;
    std::shared_ptr<CWorkerSocket> socket;
};

/* CProtectedQueue - requests from the main thread to the dispatcher
 * thread; an eventfd wakes the dispatcher thread's wait. */
class CProtectedQueue {
public:
    CProtectedQueue();
    ~CProtectedQueue();
    CProtectedQueue(const CProtectedQueue &) = delete;
    CProtectedQueue &operator=(const CProtectedQueue &) = delete;

    void push(Request request);
    /* pop - the front request into out; false when empty. */
    bool pop(Request &out);
    std::size_t size();
    /* bytes - the data bytes of the queued requests. */
    std::size_t bytes();
    /* Full - so much waits that the main thread should stop reading. */
    bool Full();
    /* notifyFd - readable while something was pushed since the last drain. */
    int notifyFd() const { return m_nEventFd; }
    /* giveBack - hand spent transfers back (dispatcher thread); spent is
     * left empty.  takeBack - the transfers handed back so far (reading
     * thread), which then frees them: memory goes back to the thread that
     * took it, where the allocator reuses it cheaply. */
    void giveBack(std::vector<std::unique_ptr<evrep::CTransfer>> &spent);
    void takeBack(std::vector<std::unique_ptr<evrep::CTransfer>> &out);
    /* drain - empty the eventfd; the caller pops every request after it. */
    void drain();
    /* wake - make notifyFd readable (push does it when not done already). */
    void wake();

private:
    std::mutex m_mutex;
    std::deque<Request> m_queue;
    std::size_t m_nBytes = 0;
    bool m_fSignalled = false;  // the eventfd was written since the last drain
    std::vector<std::unique_ptr<evrep::CTransfer>> m_spent;
    int m_nEventFd;
};

/* Limits that keep a flood from growing the process without bound: the
 * main thread stops reading while the queue is over its limit (the peers
 * then feel TCP's back-pressure), and replies a peer does not take are
 * dropped past their limit. */
constexpr std::size_t kQueueMaxRequests = 50000;
constexpr std::size_t kQueueMaxBytes = 64u << 20;
constexpr std::size_t kReplyMaxBytes = 16u << 20;

/* system_backlog - the largest listen backlog the system grants. */
int system_backlog();

/* CServerSocket - the listening socket. */
class CServerSocket : public evrep::CSocket {
public:
    CServerSocket(int domain, int type, const char *protocol) : evrep::CSocket(domain, type, protocol) {}
    int Bind(const evrep::CSocketAddr &address);
    int Listen(int backlog);
    /* Accept - the next connection, or null. */
    std::shared_ptr<CWorkerSocket> Accept();
};

/* ServerSettings - what "ipcserver.cfg" says. */
struct ServerSettings {
    bool debugOn = false;
    int port = 9142;
    std::string server = "localhost";
    int idleSeconds = 60;
    /* a frame not complete this long after its first byte ends its connection */
    int frameTimeoutSeconds = 30;
    /* replies waiting for all slow readers together, at most */
    std::size_t replyLimitBytes = std::size_t{64} << 20;

    /* read - the settings of the INI file at path (defaults when absent). */
    static ServerSettings read(const std::string &path);
};

class CIPCServer : public CServerSocket, public Managed {
public:
    CIPCServer(int domain, int type, const char *protocol);
    ~CIPCServer() override;

    void setReporter(ChannelInterface *reporter) { m_pReporter = reporter; }
    /* setWakeHandler - called on the main thread when wake() was used. */
    void setWakeHandler(std::function<void()> handler) { m_onWake = std::move(handler); }
    /* wake - async-signal-safe: make the main loop call the wake handler. */
    void wake();

    /* StartListening - apply the settings and set up the listening socket. */
    bool StartListening(const ServerSettings &settings, std::string &why);
    /* Configure - up to five attempts at socket, bind and listen. */
    bool Configure(evrep::CIPAddr &address, int backlog, std::string &why);
    /* Run - serve until shutdown; 0. */
    int Run();

    void shutdown() override;
    void flush() override {}

    int acceptedCount() const { return m_nAccepted; }
    int openCount() const { return m_nOpen; }
    static CIPCServer *GetIPCServer();
    CProtectedQueue &queue() { return m_queue; }

    /* the built-in filter, for a server without reporter */
    static evrep::GW_FILTER builtinFilter();

private:
    void Dispatcher();
    int HandleRead(evrep::CSocket *socket);
    void HandleConnectionRequest();
    int HandleReadData(CWorkerSocket *socket);
    void HandleSocketClose(CWorkerSocket *socket);
    int ProcessRequest(Request &request);
    void Reply(CWorkerSocket &socket, std::unique_ptr<evrep::CTransfer> reply);
    void HandleWrite(evrep::CSocket *socket);
    void RaiseIdleEvent();
    /* FlushChannels - the flush event 16509 through the reporter. */
    void FlushChannels();
    /* SweepPartialFrames - close connections whose frame is overdue (main thread). */
    void SweepPartialFrames();
    /* MainWaitMs - how long the main loop may wait for its next duty. */
    int MainWaitMs() const;
    /* NoteWriter - account a writer's pending replies after a write (dispatcher thread). */
    void NoteWriter(evrep::CSocket *socket);
    /* DropWriter - forget a writer and its pending bytes (dispatcher thread). */
    void DropWriter(evrep::CSocket *socket);
    /* ShedSlowReaders - close the connections holding the most replies until
     * incoming more bytes fit under the total cap (dispatcher thread). */
    void ShedSlowReaders(std::size_t incoming);

    int m_nAccepted = 0;
    int m_nOpen = 0;
    CProtectedQueue m_queue;
    ChannelInterface *m_pReporter = nullptr;
    std::atomic<bool> m_fClosingDown{false};
    std::thread m_dispatcherThread;
    CWatchedSockets m_readWatches;                                      // main thread
    CWatchedSockets m_writeWatches;                                     // dispatcher thread
    std::map<evrep::CSocket *, std::shared_ptr<CWorkerSocket>> m_connections;  // main thread
    /* A connection with replies that wait for its peer, and their bytes. */
    struct Writer {
        std::shared_ptr<CWorkerSocket> conn;
        std::size_t pending = 0;
    };
    std::map<evrep::CSocket *, Writer> m_writers;  // dispatcher thread
    std::size_t m_nPendingTotal = 0;        // dispatcher thread
    bool m_fUnflushed = false;              // dispatcher thread: events since the last flush
    std::chrono::steady_clock::time_point m_unflushedSince;
    int m_wakePipe[2] = {-1, -1};
    std::function<void()> m_onWake;
    int m_nIdleMs = 60000;
    int m_nFrameTimeoutMs = 30000;
    std::size_t m_nReplyLimit = std::size_t{64} << 20;
    using Clock = std::chrono::steady_clock;
    Clock::time_point m_lastActivity;  // main thread: the idle flush counts from here
    Clock::time_point m_nextSweep = Clock::time_point::max();
    bool m_fTrimWanted = false;  // main thread: freed memory goes back to the system at m_trimAt
    Clock::time_point m_trimAt;
    bool m_fAcceptPaused = false;  // out of descriptors: not listening for a while
    std::chrono::steady_clock::time_point m_acceptPausedAt;
    static std::atomic<CIPCServer *> m_pServer;
};

extern std::atomic<int> nEchoRequests, nEventRequests, nFilterRequests;

}  // namespace dispatcher

#endif
