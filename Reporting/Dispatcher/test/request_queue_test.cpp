/* request_queue_test - the hand-over from the reading thread to the
 * dispatcher thread: whatever the timing, every pushed request is popped
 * and none waits in the queue while the dispatcher thread sleeps. */
#include "IPCServer.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <thread>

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
