/* IdleReturn - the hand-back of kept-alive connections (see IdleReturn.h).
 *
 * Why an eventfd: the service loop sleeps in ppoll over its listeners, so
 * a worker wakes it through a descriptor; one counter write per hand-back
 * and one read per batch taken. */
#include "IdleReturn.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

namespace zod {

namespace {

std::mutex guard;
int wake = -1;  // the eventfd; -1 while closed
std::vector<Connection *> handed;

}  // namespace

/* IdleReturn::Open - a fresh eventfd, nothing handed yet. */
bool IdleReturn::Open()
{
    std::lock_guard<std::mutex> g(guard);
    if (wake >= 0)
        return true;
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    handed.clear();
    return wake >= 0;
}

/* IdleReturn::Hand - queue conn and wake the loop. */
bool IdleReturn::Hand(Connection *conn)
{
    std::lock_guard<std::mutex> g(guard);
    if (wake < 0)
        return false;
    handed.push_back(conn);
    const uint64_t one = 1;
    // A full counter (never in practice) still leaves it readable.
    ssize_t w = write(wake, &one, sizeof one);
    (void)w;
    return true;
}

/* IdleReturn::GetFd - the eventfd. */
int IdleReturn::GetFd()
{
    std::lock_guard<std::mutex> g(guard);
    return wake;
}

/* IdleReturn::Take - reset the counter, hand over the list. */
void IdleReturn::Take(std::vector<Connection *> &out)
{
    std::lock_guard<std::mutex> g(guard);
    if (wake >= 0) {
        uint64_t count;
        ssize_t r = read(wake, &count, sizeof count);
        (void)r;
    }
    out.insert(out.end(), handed.begin(), handed.end());
    handed.clear();
}

/* IdleReturn::Close - the rest to the caller, the descriptor closed. */
void IdleReturn::Close(std::vector<Connection *> &left)
{
    std::lock_guard<std::mutex> g(guard);
    left.insert(left.end(), handed.begin(), handed.end());
    handed.clear();
    if (wake >= 0)
        close(wake);
    wake = -1;
}

}  // namespace zod
