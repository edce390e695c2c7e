/* HTTPConnContext - release of the connection's scanning agent. */
#include "HTTPConnContext.h"

/* operator() - an enabled agent ends its work before it is deleted. */
void ScanAgentRelease::operator()(ZOZUConn *agent) const
{
    if (!agent)
        return;
    if (agent->IsEnabled() == 0)
        agent->Shutdown();
    delete agent;
}
