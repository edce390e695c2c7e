/* WatchedSockets - poll()-based watch sets keyed by socket object. */
#include "WatchedSockets.h"

#include "DispatcherLog.h"
#include "Sockets.h"

#include <algorithm>
#include <cerrno>

using evrep::CSocket;

namespace dispatcher {

int SWatchedSocket::getSocketNumber() const
{
    tcontext = "SWatchedSocket:: getSocketNumber";
    return m_pSock ? m_pSock->Descriptor() : -1;
}

// A null socket, or one whose descriptor is negative, is ignored and nothing is added.
void CWatchedSockets::Add(CSocket *socket, int bits)
{
    bcontext = "CWatchedSockets::Add";
    if (!socket || socket->Descriptor() < 0) {
        bcontext = "CWatchedSockets::Add 2";
        return;
    }
    // An existing entry gets the new bits ORed into m_nSet: an entry watching READ (1) that gets
    // WRITE (2) then wants 3. m_nWatchFlags is left alone, so the added bit counts only from the
    // next Select. A slot whose bits were all cleared, but which has not been swept yet, is found
    // here and revived.
    if (SWatchedSocket *w = Find(socket)) {
        w->m_nSet |= bits;
    } else {
        // A new entry enters its bits both as wanted and as watched, with no readiness yet. Its
        // descriptor may be the highest, so m_nFDS is recomputed.
        m_vWatches.push_back(SWatchedSocket{socket, bits, bits, 0});
        CalcMaxFDS();
    }
    bcontext = "CWatchedSockets::Add 5";
}

int CWatchedSockets::Remove(CSocket *socket, int bits)
{
    bcontext = "CWatchedSockets::Remove(2)";
    // Only exactly 8 removes the whole entry; 9 is treated as ordinary bits, clearing bit 1 and
    // bit 8 from m_nSet.
    if (bits == WATCH_REMOVE) {
        Remove(socket);
        return 0;
    }
    SWatchedSocket *w = Find(socket);
    // An unknown socket, or bits that are not set, change nothing; the result is 0 in every case.
    if (w && (w->m_nSet & bits)) {
        bcontext = "CWatchedSockets::Remove(2) 2";
        w->m_nSet &= ~bits;  // the slot goes at the next Select when nothing is left
    }
    bcontext = "CWatchedSockets::Remove(2) 3";
    return 0;
}

void CWatchedSockets::Remove(CSocket *socket)
{
    bcontext = "CWatchedSockets::Remove";
    // Blanking the slot keeps the vector's size, so the indices held by CWatchIter and
    // m_vPollEntry stay valid until the sweep in Select.
    if (SWatchedSocket *w = Find(socket)) {
        // Forget the object now: the caller may delete it at once.
        *w = SWatchedSocket{};
    }
    CalcMaxFDS();
    bcontext = "CWatchedSockets::Remove 5";
}

SWatchedSocket *CWatchedSockets::Find(CSocket *socket)
{
    bcontext = "CWatchedSockets::Find";
    if (!socket)
        return nullptr;
    // Linear search on the object pointer; Add merges into a live match, so one live entry per
    // socket is found.
    for (SWatchedSocket &w : m_vWatches)
        if (w.m_pSock == socket) {
            bcontext = "CWatchedSockets::Find 2";
            return &w;
        }
    bcontext = "CWatchedSockets::Find 3";
    return nullptr;
}

SWatchedSocket *CWatchedSockets::GetWatch(int i)
{
    tcontext = "CWatchedSockets::GetWatch";
    // Indices still count blanked and zero-bit slots until the next Select sweeps them.
    if (i < 0 || static_cast<std::size_t>(i) >= m_vWatches.size())
        return nullptr;
    return &m_vWatches[static_cast<std::size_t>(i)];
}

bool CWatchedSockets::Empty() const
{
    // True when every slot is blanked or wants nothing, even while Size() is still non-zero.
    return std::none_of(m_vWatches.begin(), m_vWatches.end(),
                        [](const SWatchedSocket &w) { return w.m_pSock && w.m_nSet; });
}

void CWatchedSockets::ClearDeadWood()
{
    tcontext = "CWatchedSockets::ClearDeadWood";
    // Erasing shifts indices, which is why this runs only at the start of Select and never during
    // a walk.
    std::erase_if(m_vWatches, [](const SWatchedSocket &w) { return !w.m_pSock || w.m_nSet == 0; });
    tcontext = "CWatchedSockets::ClearDeadWood 3";
}

void CWatchedSockets::Set()
{
    tcontext = "CWatchedSockets::Set";
    m_vPoll.clear();
    m_vPollEntry.clear();
    for (std::size_t i = 0; i < m_vWatches.size(); ++i) {
        SWatchedSocket &w = m_vWatches[i];
        // A snapshot of the wanted bits for this wait; CWatchIter tests against it, so a later
        // Remove(socket, bits) does not hide a ready socket until the next Select.
        w.m_nWatchFlags = w.m_nSet;
        w.m_nReady = 0;
        int fd = w.getSocketNumber();
        if (fd < 0)
            continue;  // a closed socket is never passed to poll
        short events = 0;
        if (w.m_nSet & WATCH_READ)
            events |= POLLIN;
        if (w.m_nSet & WATCH_WRITE)
            events |= POLLOUT;
        // Error watching maps to POLLPRI only; poll reports POLLERR and POLLHUP without being
        // asked.
        if (w.m_nSet & WATCH_ERROR)
            events |= POLLPRI;
        m_vPoll.push_back(pollfd{fd, events, 0});
        // m_vPollEntry[k] is the entry index of m_vPoll[k], because skipped sockets make the two
        // sequences differ.
        m_vPollEntry.push_back(i);
    }
    // The wake descriptor goes last, so Select finds it at back() and it has no m_vPollEntry
    // index.
    if (m_nWakeFd >= 0)
        m_vPoll.push_back(pollfd{m_nWakeFd, POLLIN, 0});
    tcontext = "CWatchedSockets::Set 4";
}

void CWatchedSockets::CalcMaxFDS()
{
    bcontext = "CWatchedSockets::CalcMaxFDS";
    int highest = -1;
    for (const SWatchedSocket &w : m_vWatches)
        if (w.m_pSock)
            highest = std::max(highest, w.m_pSock->Descriptor());
    // Descriptors 4 and 9 give 10; no socket gives 0.
    m_nFDS = highest + 1;
}

int CWatchedSockets::Select(int timeoutMs)
{
    tcontext = "CWatchedSockets::Select";
    // The sweep must come before Set, so the pollfd-to-entry indices refer to the compacted
    // vector.
    ClearDeadWood();
    CalcMaxFDS();
    Set();
    m_fWoken = false;
    tcontext = "CWatchedSockets::Select 2";
    int n = poll(m_vPoll.data(), m_vPoll.size(), timeoutMs);
    tcontext = "CWatchedSockets::Select 3";
    // On a timeout (0) or an error (-1), readiness stays at the zero Set gave it, so every
    // CWatchIter finds nothing.
    if (n <= 0)
        return n;
    for (std::size_t p = 0; p < m_vPollEntry.size(); ++p)
        m_vWatches[m_vPollEntry[p]].m_nReady = m_vPoll[p].revents;
    // A hang-up or an error on the wake descriptor also counts as a wake.
    if (m_nWakeFd >= 0 && (m_vPoll.back().revents & (POLLIN | POLLHUP | POLLERR)))
        m_fWoken = true;
    return n;
}

CSocket *CWatchIter::operator()()
{
    tcontext = "CWatchIter::operator()";
    // A hang-up or an error counts as readable and writable: the next
    // read or write then finds out what happened.
    short want = m_nBit == WATCH_READ    ? (POLLIN | POLLHUP | POLLERR)
                 : m_nBit == WATCH_WRITE ? (POLLOUT | POLLHUP | POLLERR)
                                         : (POLLPRI | POLLERR);
    // m_nNext persists between calls, so each call resumes after the last socket returned; entries
    // added after the Select have no readiness and are passed over.
    while (m_nNext < m_set.m_vWatches.size()) {
        SWatchedSocket &w = m_set.m_vWatches[m_nNext++];
        if (w.m_pSock && (w.m_nWatchFlags & m_nBit) && (w.m_nReady & want)) {
            tcontext = "CWatchIter::operator()3";
            return w.m_pSock;
        }
    }
    tcontext = "CWatchIter::operator()4";
    // Once it is exhausted the iterator stays at the end; walking again needs a new CWatchIter.
    return nullptr;
}

}  // namespace dispatcher
