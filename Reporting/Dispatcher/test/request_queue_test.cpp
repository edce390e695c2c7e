/* request_queue_test - the hand-over between the dispatcher's threads:
 * whatever the timing, every pushed request is popped once, in each
 * producer's order, none waits in the queue while the consumer sleeps, and
 * a producer stopped by a full queue is woken once half of it is popped. */
#include "IPCServer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using dispatcher::CProtectedQueue;
using dispatcher::Request;

TEST(request_queue, no_request_waits_for_a_wake_up_that_never_comes)
{
    // The consumer does what the dispatcher thread does: pop everything,
    // sleep on the descriptor, drain, pop again.  A wake-up lost between
    // a push and a drain leaves a request behind the sleeping consumer,
    // which the bounded wait turns into a failure instead of a hang.
    CProtectedQueue queue;
    const int total = 200000;
    int popped = 0;
    bool stranded = false;
    std::thread consumer([&] {
        Request r;
        while (popped < total) {
            while (queue.pop(r))
                ++popped;
            if (popped == total)
                break;
            pollfd p{queue.notifyFd(), POLLIN, 0};
            if (poll(&p, 1, 5000) == 0) {
                stranded = queue.size() > 0;
                if (stranded)
                    return;
            }
            queue.drain();
        }
    });
    for (int i = 0; i < total; ++i) {
        queue.push(Request{});
        if (i % 64 == 0)
            std::this_thread::yield();  // let the consumer catch up and sleep now and then
    }
    consumer.join();
    EXPECT_FALSE(stranded) << "a request waited while the consumer slept";
    EXPECT_EQ(popped, total);
}

namespace {

/* data_request - a request whose transfer carries the given bytes. */
Request data_request(const std::string &bytes)
{
    Request r;
    r.transfer = std::make_unique<evrep::CTransfer>();
    evrep::CSendHeader h;
    h.Fill(evrep::CSendHeader::TASK_EVENT);
    r.transfer->Send(h, bytes.data(), static_cast<int>(bytes.size()));
    return r;
}

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

/* Descriptor - an eventfd of the test's, closed at the end. */
struct Descriptor {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Descriptor() { close(fd); }
};

}  // namespace

TEST(request_queue, full_queue_wakes_its_producer_once_half_has_been_popped)
{
    // The reading thread stops at a full queue and sleeps on the space
    // descriptor; it must be woken when the queue is down to half of
    // every limit it reached - not while either is still above half (it
    // would read on at once and stop again at every pop), and not never.
    struct Case {
        const char *name;
        std::size_t maxRequests, maxBytes;
        std::vector<std::size_t> sizes;  // the data bytes of the queued requests, in order
        std::size_t wakeAfter;           // pops until both are down to half
    };
    std::vector<std::size_t> small(64, 0), sized(64, 100), mixed(32, 0);
    mixed.insert(mixed.end(), 32, 200);
    const Case cases[] = {
        {"by count", 64, SIZE_MAX, small, 32},
        {"by bytes", SIZE_MAX, 6400, sized, 32},
        // The count is down to half after 32 pops, the bytes after 48.
        {"by count and bytes", 64, 6400, mixed, 48},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CProtectedQueue queue(c.maxRequests, c.maxBytes);
        Descriptor space;
        ASSERT_GE(space.fd, 0);
        queue.setSpaceNotify(space.fd);
        for (int round = 0; round < 3; ++round) {  // the wake-up is armed again each time
            SCOPED_TRACE(round);
            for (std::size_t n : c.sizes)
                queue.push(data_request(std::string(n, 'x')));
            ASSERT_TRUE(queue.Full());
            EXPECT_FALSE(readable(space.fd)) << "written while nothing was popped";
            for (std::size_t i = 1; i <= c.sizes.size(); ++i) {
                Request r;
                ASSERT_TRUE(queue.pop(r));
                EXPECT_EQ(readable(space.fd), i >= c.wakeAfter) << "after " << i << " pops";
            }
            uint64_t count = 0;
            ASSERT_EQ(read(space.fd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
            EXPECT_EQ(count, 1u) << "one wake-up per wait";
            EXPECT_EQ(queue.size(), 0u);
            EXPECT_EQ(queue.bytes(), 0u);
        }
    }
}

TEST(request_queue, producer_blocked_on_a_full_queue_is_woken_by_the_consumer)
{
    // A producer that waits on the space descriptor whenever the queue is
    // full, as the reading thread does, against a consumer that pops and
    // sleeps as a dispatching thread does.  A wake-up lost between the
    // producer's look at the queue and its sleep leaves both asleep: the
    // producer on a queue with room, the consumer on an empty queue.  Each
    // side looks at the other when its wait runs out, so that a lost
    // wake-up fails the test instead of hanging it.
    const std::size_t limit = 16;
    const int total = 100000;
    CProtectedQueue queue(limit, SIZE_MAX);
    Descriptor space;
    ASSERT_GE(space.fd, 0);
    queue.setSpaceNotify(space.fd);
    std::atomic<int> pushed{0}, waits{0};
    std::atomic<unsigned> consumerSleep{0};  // odd while the consumer sleeps
    std::atomic<bool> stranded{false};
    std::thread producer([&] {
        for (int i = 0; i < total && !stranded; ++i) {
            while (queue.Full() && !stranded) {
                ++waits;
                pollfd p{space.fd, POLLIN, 0};
                if (poll(&p, 1, 1000) == 0) {
                    // The consumer slept all the while the queue was down
                    // to half and the descriptor unwritten: a pop that
                    // crossed half would have written it before.
                    unsigned before = consumerSleep;
                    if (before % 2 == 1 && queue.size() <= limit / 2 && !readable(space.fd) &&
                        consumerSleep == before)
                        stranded = true;
                    continue;
                }
                uint64_t count;
                ssize_t rc = read(space.fd, &count, sizeof count);
                (void)rc;
            }
            queue.push(Request{});
            ++pushed;
        }
    });
    int popped = 0;
    Request r;
    while (popped < total && !stranded) {
        while (queue.pop(r))
            ++popped;
        if (popped == total)
            break;
        ++consumerSleep;
        pollfd p{queue.notifyFd(), POLLIN, 0};
        int n = poll(&p, 1, 1000);
        ++consumerSleep;
        // A push that returned before this look and is not popped yet has
        // made the descriptor readable (it or a push before it wrote).
        if (n == 0 && pushed > popped && !readable(queue.notifyFd()))
            stranded = true;
        queue.drain();
    }
    producer.join();
    EXPECT_FALSE(stranded) << "a wake-up was lost";
    EXPECT_EQ(popped, total);
    EXPECT_GT(waits.load(), 0) << "the queue never filled: the wait was not tried";
}

TEST(request_queue, requests_of_several_producers_arrive_once_each_in_each_producers_order)
{
    // The dispatching threads all push replies into the reply thread's
    // queue: the swap of the two vectors must neither lose nor repeat a
    // request, nor reorder one producer's requests.
    const int producers = 4, each = 20000;
    CProtectedQueue queue;
    std::vector<std::thread> threads;
    std::atomic<int> ready{0}, done{0};
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            ++ready;
            while (ready < producers)
                std::this_thread::yield();  // all start at once
            for (int i = 0; i < each; ++i) {
                char tag[8];
                std::memcpy(tag, &p, 4);
                std::memcpy(tag + 4, &i, 4);
                queue.push(data_request(std::string(tag, sizeof tag)));
            }
            ++done;
        });
    std::vector<int> next(producers, 0);
    int popped = 0, wrong = 0;
    bool stranded = false;
    Request r;
    while (popped < producers * each) {
        while (queue.pop(r)) {
            ++popped;
            evrep::CMemArchive *data = r.transfer ? r.transfer->Data() : nullptr;
            int p = -1, i = -1;
            if (data && data->Size() == 8) {
                std::memcpy(&p, data->GetBuffer(), 4);
                std::memcpy(&i, data->GetBuffer() + 4, 4);
            }
            if (p < 0 || p >= producers || i != next[p]) {
                if (wrong++ < 5)
                    ADD_FAILURE() << "producer " << p << " request " << i << " came where "
                                  << (p >= 0 && p < producers ? next[p] : -1) << " was due";
            } else {
                ++next[p];
            }
        }
        if (popped == producers * each)
            break;
        pollfd p{queue.notifyFd(), POLLIN, 0};
        // Once every producer is done, every wake-up has been written: a
        // queued request with the descriptor unreadable waits for good.
        if (poll(&p, 1, 1000) == 0 && done == producers && queue.size() > 0 && !readable(queue.notifyFd())) {
            stranded = true;
            break;
        }
        queue.drain();
    }
    for (auto &t : threads)
        t.join();
    EXPECT_FALSE(stranded) << "a request waited while the consumer slept";
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(popped, producers * each);
    for (int p = 0; p < producers; ++p)
        EXPECT_EQ(next[p], each) << "producer " << p;
    EXPECT_FALSE(queue.pop(r)) << "nothing arrives twice";
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.bytes(), 0u);
}
