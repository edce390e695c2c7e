/* ConnWait - bounded poll on one descriptor (see ConnWait.h). */
#include "ConnWait.h"

#include <cerrno>
#include <chrono>

namespace zod {

int WaitFd(int fd, short events, int seconds)
{
    using clock = std::chrono::steady_clock;
    const bool bounded = seconds > 0;
    const auto deadline = clock::now() + std::chrono::seconds(bounded ? seconds : 0);
    for (;;) {
        int ms = -1;
        if (bounded) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd p{fd, events, 0};
        int rc = poll(&p, 1, ms);
        if (rc > 0) {
            if (p.revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
            return 1;  // ready, or an error/hang-up that the transfer will report
        }
        if (rc == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

}  // namespace zod
