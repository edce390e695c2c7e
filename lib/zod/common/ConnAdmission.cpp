/* ConnAdmission - the access checks of a client stream: its addresses are
 * read from the stream, then checked by the connection access policy
 * (ConnConfigPolicy.cpp) as a bare address would be, with the decision
 * cached per source.  These two checks sit with the streams, above the
 * policy, because they read a socket.
 *
 * Refuses: a client whose addresses cannot be read. */
#include "ConnConfig.h"

#include <cstring>

#include "Connection.h"
#include "FWExceptions.h"
#include "SockStream.h"
#include "ThreadRunner.h"

namespace zod {

/* ConnConfig::ConnPermitted - source check, then the proxy check. */
bool ConnConfig::ConnPermitted(SockStream *client, std::string &srcIP, std::string &srcHost,
                               std::string &dest, uint16_t &destPort)
{
    LogSpecific scratch;
    Connection *active = ThreadRunner::GetActiveLogContext();
    LogSpecific &details = active ? active->StoredRuleInfo : scratch;
    if (!SrcPermitted(client, srcIP, srcHost, dest, destPort, details))
        return false;
    return ProxyPermitted();
}

/* ConnConfig::SrcPermitted - cached source check of a client stream. */
bool ConnConfig::SrcPermitted(SockStream *client, std::string &srcIP, std::string &srcHost, std::string &dest,
                              uint16_t &destPort, LogSpecific &details)
{
    if (!client)
        return false;
    try {
        sockaddr_in local;
        memset(&local, 0, sizeof local);
        client->GetConnAddrs(srcIP, srcHost, dest, destPort, &local);
    } catch (const ZOD_IOException &) {
        // A client whose address cannot be read cannot be checked.
        return false;
    }
    bool permitted = false;
    if (LookupSrcInCache(srcIP, srcHost, details, permitted))
        return permitted;
    if (LoopBlocked(srcIP)) {
        AddSrcToCache(srcIP, srcHost, details, false);
        return false;
    }
    permitted = SrcRuleCheck(srcIP, srcHost, details);
    AddSrcToCache(srcIP, srcHost, details, permitted);
    return permitted;
}

}  // namespace zod
