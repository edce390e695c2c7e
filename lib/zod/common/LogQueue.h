/* LogQueue - a bounded queue that one thread of its own drains into a
 * consumer; the log's record and syslog threads are both one of these.
 *
 * Promises: Put waits only while the queue is full; the consumer runs on the
 * queue's thread, one item at a time in the order put, and never under the
 * queue's lock, so a slow consumer holds up only writers that find the queue
 * full.  Stop delivers what is queued, then ends the thread; the destructor
 * stops.
 * Refuses: items put once Stop has begun (dropped: nothing would deliver
 * them). */
#ifndef ZOD_LOGQUEUE_H
#define ZOD_LOGQUEUE_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace zod {

template <class T>
class LogQueue {
public:
    /* LogQueue - start the thread; bound is the most items held at once. */
    LogQueue(size_t bound, std::function<void(T &)> consume) : m_bound(bound), m_consume(std::move(consume))
    {
        m_thread = std::thread([this] { ThreadMain(); });
    }
    ~LogQueue() { Stop(); }
    LogQueue(const LogQueue &) = delete;
    LogQueue &operator=(const LogQueue &) = delete;

    /* Put - queue an item; waits while the queue is full. */
    void Put(T item)
    {
        std::unique_lock<std::mutex> hold(queueLock);
        m_hasRoom.wait(hold, [this] { return bStopLogging || m_items.size() < m_bound; });
        if (bStopLogging)
            return;  // the thread is gone or going; nobody would deliver it
        m_items.push_back(std::move(item));
        m_hasWork.notify_one();
    }

    /* Stop - deliver what is queued, then end the thread. */
    void Stop()
    {
        {
            std::lock_guard<std::mutex> hold(queueLock);
            bStopLogging = true;
        }
        m_hasWork.notify_all();
        m_hasRoom.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    /* ThreadMain - hand items to the consumer until stopped and empty. */
    void ThreadMain()
    {
        std::unique_lock<std::mutex> hold(queueLock);
        for (;;) {
            m_hasWork.wait(hold, [this] { return bStopLogging || !m_items.empty(); });
            while (!m_items.empty()) {
                T item = std::move(m_items.front());
                m_items.pop_front();
                m_hasRoom.notify_all();
                hold.unlock();
                m_consume(item);
                hold.lock();
            }
            if (bStopLogging)
                return;
        }
    }

    std::deque<T> m_items;
    std::mutex queueLock;
    std::condition_variable m_hasWork;
    std::condition_variable m_hasRoom;
    const size_t m_bound;
    bool bStopLogging = false;
    std::function<void(T &)> m_consume;
    std::thread m_thread;  // last: it starts once the members above exist
};

}  // namespace zod

#endif
