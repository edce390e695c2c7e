/* IPCServer - the dispatcher's side of the event protocol.
 *
 * The main thread accepts connections, assembles frames from whatever
 * bytes are waiting (never blocking) and queues each complete frame to the
 * dispatching thread its connection was given at accept.  The dispatching
 * threads (several, so that decoding events and formatting records use
 * more than one core) decode events and hand them to the reporter, and
 * answer echo and filter requests; the replies go, in order, to the reply
 * thread, which writes them and finishes replies that could not be
 * written at once.  One connection's requests are all handled by one
 * dispatching thread in the order they came, so its events reach the
 * channels in that order and its replies follow its earlier events.  After
 * a quiet period (60 seconds unless configured) the main thread raises the
 * flush event 16509.
 *
 * Bounds: a frame that does not complete within the frame timeout ends
 * its connection; replies waiting for slow readers have a total cap
 * across connections, past which the connections holding the most are
 * closed; memory freed by closed connections goes back to the system.
 * Events handed to the channels are flushed before an echo is answered
 * and within a second of arriving, so an answered echo confirms that the
 * events sent before it are in the channels' files.  Channels are called
 * from several dispatching threads at once.
 *
 * Ownership: a connection is shared (std::shared_ptr) by the main thread's
 * table of open connections, every queued request and reply of it and the
 * reply thread's table of unfinished replies; its descriptor is closed
 * only when the last of them lets go, so a descriptor number is never
 * reused while a thread can still use it.  The main thread only reads and
 * shuts down; the reply thread only writes.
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
#include <cstdint>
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
    /* Shard / SetShard - the dispatching thread that handles the connection's requests. */
    std::size_t Shard() const { return m_nShard; }
    void SetShard(std::size_t shard) { m_nShard = shard; }

private:
    std::size_t m_nShard = 0;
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

/* CProtectedQueue - requests from one thread to another; an eventfd wakes
 * the consumer's wait.  Any number of threads may push; one thread pops.
 * The consumer takes every waiting request in one swap of two vectors, so
 * a request costs no allocation of its own in the queue (memory allocated
 * on one thread and freed on another goes through the allocator's slow
 * paths on both). */
class CProtectedQueue {
public:
    /* A queue is full at maxRequests requests or maxBytes data bytes. */
    explicit CProtectedQueue(std::size_t maxRequests = SIZE_MAX, std::size_t maxBytes = SIZE_MAX);
    ~CProtectedQueue();
    CProtectedQueue(const CProtectedQueue &) = delete;
    CProtectedQueue &operator=(const CProtectedQueue &) = delete;

    void push(Request request);
    /* pop - the front request into out; false when empty (the consumer). */
    bool pop(Request &out);
    std::size_t size();
    /* bytes - the data bytes of the queued requests. */
    std::size_t bytes();
    /* Full - so much waits that the producer should stop; once half of
     * it has been popped, the space descriptor (if set) is written. */
    bool Full();
    /* setSpaceNotify - the eventfd that Full's producer waits on. */
    void setSpaceNotify(int fd) { m_nSpaceFd = fd; }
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
    std::vector<Request> m_in;   // pushed and not yet taken (under m_mutex)
    std::vector<Request> m_out;  // the consumer's: taken, popped from m_outAt on
    std::size_t m_outAt = 0;
    std::atomic<std::size_t> m_nCount{0}, m_nBytes{0};  // pushed and not yet popped
    std::atomic<bool> m_fProducerWaits{false};
    int m_nSpaceFd = -1;
    bool m_fSignalled = false;  // the eventfd was written since the last drain
    std::vector<std::unique_ptr<evrep::CTransfer>> m_spent;
    std::size_t m_nMaxRequests, m_nMaxBytes;
    int m_nEventFd;
};

/* Limits that keep a flood from growing the process without bound: the
 * main thread stops reading while a dispatching thread's queue is over its
 * share of these (the peers then feel TCP's back-pressure), and replies a
 * peer does not take are dropped past their limit. */
constexpr std::size_t kQueueMaxRequests = 16384;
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
    /* queue - the requests of a dispatching thread. */
    CProtectedQueue &queue(std::size_t shard) { return m_shards[shard]->queue; }
    /* TakeBackSpent - keep the transfers the dispatching threads are done
     * with for the next frames (main thread). */
    void TakeBackSpent();
    /* dispatchingThreads - how many there are (fixed at construction). */
    std::size_t dispatchingThreads() const { return m_shards.size(); }

    /* the built-in filter, for a server without reporter */
    static evrep::GW_FILTER builtinFilter();

private:
    /* Shard - one dispatching thread, its requests and its unflushed events. */
    struct Shard {
        Shard(std::size_t maxRequests, std::size_t maxBytes) : queue(maxRequests, maxBytes) {}
        CProtectedQueue queue;
        std::thread thread;
        bool unflushed = false;  // its thread only: events reported since its last flush
        std::chrono::steady_clock::time_point unflushedSince;
    };

    void Dispatcher(Shard &shard);
    void Replier();
    /* StopThreads - end and join the dispatching threads and the reply thread. */
    void StopThreads();
    /* AnyQueueFull - whether a dispatching thread has more than it may queue. */
    bool AnyQueueFull();
    int HandleRead(evrep::CSocket *socket);
    void HandleConnectionRequest();
    int HandleReadData(CWorkerSocket *socket);
    void HandleSocketClose(CWorkerSocket *socket);
    int ProcessRequest(Shard &shard, Request &request);
    void Reply(CWorkerSocket &socket, std::unique_ptr<evrep::CTransfer> reply);
    void HandleWrite(evrep::CSocket *socket);
    void RaiseIdleEvent();
    /* FlushChannels - the flush event 16509 through the reporter. */
    void FlushChannels();
    /* SweepPartialFrames - close connections whose frame is overdue (main thread). */
    void SweepPartialFrames();
    /* MainWaitMs - how long the main loop may wait for its next duty. */
    int MainWaitMs() const;
    /* NoteWriter - account a writer's pending replies after a write (reply thread). */
    void NoteWriter(evrep::CSocket *socket);
    /* DropWriter - forget a writer and its pending bytes (reply thread). */
    void DropWriter(evrep::CSocket *socket);
    /* ShedSlowReaders - close the connections holding the most replies until
     * incoming more bytes fit under the total cap (reply thread). */
    void ShedSlowReaders(std::size_t incoming);

    int m_nAccepted = 0;
    int m_nOpen = 0;
    std::vector<std::unique_ptr<Shard>> m_shards;
    CProtectedQueue m_replies;  // from the dispatching threads to the reply thread
    ChannelInterface *m_pReporter = nullptr;
    std::atomic<bool> m_fClosingDown{false};
    std::thread m_replyThread;
    CWatchedSockets m_readWatches;                                             // main thread
    CWatchedSockets m_writeWatches;                                            // reply thread
    std::map<evrep::CSocket *, std::shared_ptr<CWorkerSocket>> m_connections;  // main thread
    /* A connection with replies that wait for its peer, and their bytes. */
    struct Writer {
        std::shared_ptr<CWorkerSocket> conn;
        std::size_t pending = 0;
    };
    std::map<evrep::CSocket *, Writer> m_writers;  // reply thread
    std::size_t m_nPendingTotal = 0;               // reply thread
    int m_wakePipe[2] = {-1, -1};
    int m_nSpaceFd = -1;                                     // written when a full queue has room again
    std::vector<std::unique_ptr<evrep::CTransfer>> m_spent;  // main thread: TakeBackSpent's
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
