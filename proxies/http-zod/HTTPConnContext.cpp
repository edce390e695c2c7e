/* HTTPConnContext - the next request's state; release of the connection's
 * scanning agent. */
#include "HTTPConnContext.h"

using zod::ZOZUConn;

namespace httpzod {

/* operator() - an enabled agent ends its work before it is deleted. */
void ScanAgentRelease::operator()(ZOZUConn *agent) const
{
    if (!agent)
        return;
    if (agent->IsEnabled() == 0)
        agent->Shutdown();
    delete agent;
}

/* HTTPConnContext::NewRequest - keep only a redirected client's server. */
void HTTPConnContext::NewRequest()
{
    HTTPRequestState next;
    if (settings->isTransparent) {
        next.DestHost = std::move(request.DestHost);
        next.DestPort = request.DestPort;
    }
    request = std::move(next);
}

}  // namespace httpzod
