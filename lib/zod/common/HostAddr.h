/* HostAddr - one destination matched against many patterns.
 *
 * Holds the destination as given and the other form (address or name),
 * looked up at most once; owned by the caller for one check on one thread. */
#ifndef ZOD_HOSTADDR_H
#define ZOD_HOSTADDR_H

#include <string>

namespace zod {

struct HostAddr {
    HostAddr() = default;
    explicit HostAddr(std::string s) : str(std::move(s)) {}

    std::string str;      /* the destination as the caller passed it */
    std::string IP;       /* the dotted address, filled on demand */
    std::string name;     /* the host name, filled on demand */
    bool bMapped = false; /* the look-up between the two forms is done */
    bool bFailed = false; /* that look-up failed */
};

}  // namespace zod

#endif
