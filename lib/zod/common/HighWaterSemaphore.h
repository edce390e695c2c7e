/* HighWaterSemaphore - a semaphore whose count cannot rise above a mark.
 *
 * The producer's Release blocks while the count is at or above the mark;
 * consumers lower the count with Wait and let one producer through.  The
 * count and the mark compare as unsigned numbers.  Release(0, t) only waits
 * until the count is below the mark.  A raised mark lets waiting producers
 * through at the next DecrementCount, not at once. */
#ifndef ZOD_HIGHWATERSEMAPHORE_H
#define ZOD_HIGHWATERSEMAPHORE_H

#include "Semaphore.h"

#include <atomic>

namespace zod {

class HighWaterSemaphore : public Semaphore {
public:
    HighWaterSemaphore(long mark, long count = 0);
    ~HighWaterSemaphore() override;

    /* Release - place count units, waiting while the count is at the mark. */
    long Release(long count = 1, unsigned long timeout = SEM_INFINITE) override;
    /* BreakSemaphore - disallow waiting; wake producers and consumers. */
    void BreakSemaphore() override;
    /* DecrementCount - one unit less; below the mark, wake one producer. */
    void DecrementCount() override;
    /* SetHighWaterMark - store a new mark without waking anyone. */
    void SetHighWaterMark(long mark);

private:
    /* AtMark - whether the count is at or above the mark (unsigned). */
    bool AtMark() const;

    pthread_cond_t m_high;
    uint32_t m_lWaitersHigh;
    std::atomic<uint32_t> m_lHighWaterMark;
};

}  // namespace zod

#endif
