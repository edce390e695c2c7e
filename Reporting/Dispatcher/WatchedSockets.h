/* WatchedSockets - the sockets a thread waits for, and which are ready.
 *
 * A watch set remembers per socket object which conditions are wanted
 * (readable 1, writable 2, error 4) and waits with poll(), so descriptors
 * of any number are fine.  Entries are keyed by the socket object, never
 * by descriptor: a closed connection cannot leave an entry that a new
 * connection on the same descriptor number would inherit.  Removing a
 * socket entirely (bits 8, or Remove(socket)) forgets the object at once,
 * so the caller may delete it right after; the slot itself is swept at the
 * next Select, which keeps a walk with CWatchIter valid while it removes.
 * A watch set has no lock: each belongs to one thread. */
#ifndef DISPATCHER_WATCHEDSOCKETS_H
#define DISPATCHER_WATCHEDSOCKETS_H

#include <poll.h>

#include <cstddef>
#include <vector>

namespace evrep {
class CSocket;  // the event library's socket
}

namespace dispatcher {

enum WatchBits { WATCH_READ = 1, WATCH_WRITE = 2, WATCH_ERROR = 4, WATCH_REMOVE = 8 };

/* SWatchedSocket - one watched socket (not owned). */
struct SWatchedSocket {
    evrep::CSocket *m_pSock = nullptr;
    int m_nSet = 0;         // bits wanted
    int m_nWatchFlags = 0;  // bits entered for the current wait
    short m_nReady = 0;     // poll's answer for the current wait

    /* getSocketNumber - the socket's descriptor, -1 without a socket. */
    int getSocketNumber() const;
};

class CWatchedSockets {
public:
    CWatchedSockets() = default;
    CWatchedSockets(const CWatchedSockets &) = delete;
    CWatchedSockets &operator=(const CWatchedSockets &) = delete;

    /* Add - watch socket for bits (merged into an existing entry). */
    void Add(evrep::CSocket *socket, int bits);
    /* Remove - stop watching bits (8: the whole entry); always 0. */
    int Remove(evrep::CSocket *socket, int bits);
    /* Remove - forget the socket now. */
    void Remove(evrep::CSocket *socket);
    /* Find - the live entry of socket, or null. */
    SWatchedSocket *Find(evrep::CSocket *socket);
    /* GetWatch - entry i, or null out of range. */
    SWatchedSocket *GetWatch(int i);
    /* Select - wait at most timeoutMs (-1: no limit); poll's result. */
    int Select(int timeoutMs);
    /* SetWakeDescriptor - also wait for fd to become readable. */
    void SetWakeDescriptor(int fd) { m_nWakeFd = fd; }
    /* Woken - the wake descriptor was readable after the last Select. */
    bool Woken() const { return m_fWoken; }
    /* Empty - no entry wants anything. */
    bool Empty() const;
    /* MaxFDS - one more than the highest descriptor watched, 0 for none. */
    int MaxFDS() const { return m_nFDS; }
    std::size_t Size() const { return m_vWatches.size(); }

private:
    friend class CWatchIter;
    void ClearDeadWood();
    void Set();
    void CalcMaxFDS();

    std::vector<SWatchedSocket> m_vWatches;
    std::vector<pollfd> m_vPoll;
    std::vector<std::size_t> m_vPollEntry;  // entry index of each pollfd
    int m_nFDS = 0;
    int m_nWakeFd = -1;
    bool m_fWoken = false;
};

/* CWatchIter - the ready sockets of one condition after a Select, in the
 * order they were added; removed entries are skipped. */
class CWatchIter {
public:
    CWatchIter(CWatchedSockets &set, int bit) : m_set(set), m_nBit(bit) {}
    evrep::CSocket *operator()();

private:
    std::size_t m_nNext = 0;
    CWatchedSockets &m_set;
    int m_nBit;
};

}  // namespace dispatcher

#endif
