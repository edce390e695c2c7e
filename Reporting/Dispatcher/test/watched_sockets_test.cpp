/* watched_sockets_test - watch sets: merging bits, dropping entries, the
 * descriptor bound, closed sockets, readiness order, and removal during a
 * walk or before the socket object is deleted. */
#include "WatchedSockets.h"

#include "Sockets.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

using evrep::CSocket;

using dispatcher::CWatchedSockets;
using dispatcher::CWatchIter;
using dispatcher::SWatchedSocket;
using dispatcher::WATCH_ERROR;
using dispatcher::WATCH_READ;
using dispatcher::WATCH_REMOVE;
using dispatcher::WATCH_WRITE;

namespace {

/* Pair - a connected socket pair; ours is wrapped in a CSocket. */
struct Pair {
    // The end that the watch set sees, wrapped so that tests can pass a CSocket pointer to Add,
    // Remove and Find.
    std::unique_ptr<CSocket> ours;
    int peer = -1;
    // With at set, the socket's end is moved to that exact descriptor number with dup2 and the
    // first copy closed, so a test knows the numbers MaxFDS works from and can place them above
    // select()'s 1024 limit.
    explicit Pair(int at = -1)
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        int mine = fds[0];
        if (at >= 0) {
            EXPECT_EQ(dup2(fds[0], at), at);
            close(fds[0]);
            mine = at;
        }
        ours = std::make_unique<CSocket>(AF_INET, SOCK_STREAM, "tcp");
        ours->Attach(mine);
        peer = fds[1];
    }
    // Only the peer end is closed here; the wrapped end stays with the CSocket in ours.
    ~Pair()
    {
        if (peer >= 0)
            close(peer);
    }
    CSocket *get() { return ours.get(); }
};

TEST(dispatcher_watch, bits_merge_into_one_entry)
{
    Pair a;
    CWatchedSockets set;
    set.Add(a.get(), WATCH_READ);
    set.Add(a.get(), WATCH_WRITE);
    ASSERT_EQ(set.Size(), 1u);
    // Read and then write on one socket give one entry, whose bits the test expects to be 3, both
    // together; GetWatch answers null for any index outside 0 to Size()-1.
    EXPECT_EQ(set.Find(a.get())->m_nSet, 3);
    EXPECT_EQ(set.GetWatch(0)->m_pSock, a.get());
    EXPECT_EQ(set.GetWatch(1), nullptr);
    EXPECT_EQ(set.GetWatch(-1), nullptr);
}

TEST(dispatcher_watch, cleared_bits_drop_entry_at_next_select)
{
    Pair a;
    CWatchedSockets set;
    set.Add(a.get(), WATCH_WRITE);
    // Clearing the only bit that was set is expected to return 0; the entry then counts as empty
    // but keeps its slot.
    EXPECT_EQ(set.Remove(a.get(), WATCH_WRITE), 0);
    EXPECT_TRUE(set.Empty());
    EXPECT_EQ(set.Size(), 1u) << "the slot goes only at the next Select";
    EXPECT_EQ(set.Select(0), 0) << "nothing is polled for it";
    EXPECT_EQ(set.Size(), 0u);
}

TEST(dispatcher_watch, max_descriptor_follows_entries)
{
    Pair a(103), b(109), c(105);
    CWatchedSockets set;
    EXPECT_EQ(set.MaxFDS(), 0);
    set.Add(a.get(), WATCH_READ);
    set.Add(b.get(), WATCH_READ);
    set.Add(c.get(), WATCH_READ);
    // One past the highest descriptor: 109 + 1 = 110; with 109 removed, the highest left is 105,
    // giving 106; with no entries left, 0.
    EXPECT_EQ(set.MaxFDS(), 110);
    set.Remove(b.get());
    EXPECT_EQ(set.MaxFDS(), 106);
    set.Remove(a.get());
    set.Remove(c.get(), WATCH_REMOVE);
    EXPECT_EQ(set.MaxFDS(), 0);
}

TEST(dispatcher_watch, closed_socket_is_not_added)
{
    CSocket closed(AF_INET, SOCK_STREAM, "tcp");
    CWatchedSockets set;
    // A CSocket that was never attached has no open descriptor and is refused, as is a null
    // pointer.
    set.Add(&closed, WATCH_READ);
    EXPECT_EQ(set.Size(), 0u);
    set.Add(nullptr, WATCH_READ);
    EXPECT_EQ(set.Size(), 0u);
}

TEST(dispatcher_watch, ready_sockets_in_added_order_and_descriptors_above_1023)
{
    // Descriptors past select()'s limit work with poll.
    Pair a(1500), b(1040), c(1200);
    CWatchedSockets set;
    for (Pair *p : {&a, &b, &c})
        set.Add(p->get(), WATCH_READ);
    // c is written before a, yet the walk yields a first: the order is that of Add, not of
    // readiness, and b, with nothing to read, is skipped.
    ASSERT_EQ(write(c.peer, "x", 1), 1);
    ASSERT_EQ(write(a.peer, "x", 1), 1);
    ASSERT_EQ(set.Select(1000), 2);
    CWatchIter next(set, WATCH_READ);
    EXPECT_EQ(next(), a.get());
    EXPECT_EQ(next(), c.get());
    EXPECT_EQ(next(), nullptr);
    CWatchIter writable(set, WATCH_WRITE);
    EXPECT_EQ(writable(), nullptr) << "nobody asked for writability";
}

TEST(dispatcher_watch, removal_during_walk_and_before_delete)
{
    // On the heap, so that b can be deleted in the middle of the walk.
    auto a = std::make_unique<Pair>(), b = std::make_unique<Pair>();
    CWatchedSockets set;
    set.Add(a->get(), WATCH_READ);
    set.Add(b->get(), WATCH_READ);
    ASSERT_EQ(write(a->peer, "x", 1), 1);
    ASSERT_EQ(write(b->peer, "x", 1), 1);
    ASSERT_EQ(set.Select(1000), 2);
    CWatchIter next(set, WATCH_READ);
    EXPECT_EQ(next(), a->get());
    // Close and delete b while the walk is on: the walk skips it and the
    // set keeps no pointer to the deleted object.
    CSocket *gone = b->get();
    set.Remove(gone);
    b.reset();
    EXPECT_EQ(next(), nullptr);
    EXPECT_EQ(set.Find(gone), nullptr);

    // A new socket that reuses the descriptor number is a new entry.
    Pair c;
    set.Add(c.get(), WATCH_WRITE);
    // Only the write bit: nothing of b's read watch carries over to the new entry.
    EXPECT_EQ(set.Find(c.get())->m_nSet, WATCH_WRITE);
}

TEST(dispatcher_watch, wake_descriptor_ends_wait)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    CWatchedSockets set;
    // The pipe's read end is the wake descriptor; a byte written to the other end makes Select
    // return 1 at once instead of waiting out 5000 ms, and Woken reports it.
    set.SetWakeDescriptor(p[0]);
    EXPECT_EQ(set.Select(0), 0);
    EXPECT_FALSE(set.Woken());
    ASSERT_EQ(write(p[1], "w", 1), 1);
    EXPECT_EQ(set.Select(5000), 1);
    EXPECT_TRUE(set.Woken());
    close(p[0]);
    close(p[1]);
}

}  // namespace
