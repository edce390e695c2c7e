/* HostIP - the addresses of one destination name, each marked when a
 * permitting address rule has covered it; and MapMultiHostName, which
 * resolves a name into all of them.
 *
 * A destination name is permitted by address rules only when every one of
 * its addresses is, so no answer of the resolver can slip past a rule. */
#ifndef ZOD_HOSTIP_H
#define ZOD_HOSTIP_H

#include <string>
#include <vector>

namespace zod {

struct HostIP {
    std::string IPnumber;     /* dotted address */
    bool permit_deny = false; /* a rule has permitted this address */
};

/* MapMultiHostName - every IPv4 address of host (a text that does not
 * resolve gives the address a connect would read from it, else "invalid"
 * alone; an address-kind text gives itself); throws
 * ZOD_SecurityException for an answer that is not IPv4. */
void MapMultiHostName(std::string const &host, std::vector<HostIP> &out);

}  // namespace zod

#endif
