/* ScanAgentFactory - ZOZUConn::InitScanner, the one place that knows every
 * agent type: the engine agent, the CVP agent and the no-op agent.  It sits
 * above all of them, so that no agent depends on another.
 *
 * Promises: the agent returned is configured and initialised; an agent
 * that fails either step is deleted, and the failure is raised as an event.
 * Refuses: nothing; an unknown type gets the no-op agent. */
#include "ZOZUConn.h"

#include "CVPConn.h"
#include "FWExceptions.h"
#include "QdaConn.h"
#include "zozu/ScanEvent.h"
#include "zozu/logging.h"

using evrep::GW_WARNING;
using evrep::Reason;
using evrep::ReportableEvent;
using evrep::ReportableEvents;
using enum evrep::PropEnum;
using enum evrep::Reason;
using enum evrep::ReportableEvent;

namespace zod {

using zozu::ScanEvent;

namespace {

/* init_event - the events of InitScanner. */
void init_event(ReportableEvent id, Reason reason, unsigned severity = GW_WARNING)
{
    ScanEvent(id, reason, "ZOZUConn::InitScanner", severity).Set(EPROP_ATTRIBUTE, "Scanner").Raise();
}

/* create_agent - a new agent of the type; null when there is none. */
ZOZUConn *create_agent(ZOZU_AGENT_T type)
{
    switch (type) {
    case E_ZOZU_AGT_QDA:
        return new QdaConn;
    case E_ZOZU_AGT_CVP:
        return new CVPConn;
    default:
        return new ZOZUDummyConn;
    }
}

}  // namespace

ZOZUConn *ZOZUConn::InitScanner(ZOZU_AGENT_T type, LibConfig *config)
{
    ZOZUConn *agent = nullptr;
    try {
        agent = create_agent(type);
    } catch (...) {
        init_event(EVENT_CI_ERROR, Reason_UnknownException);
        agent = nullptr;
    }
    if (!agent) {
        init_event(EVENT_CI_ERROR, Reason_CreateFailed);
        return nullptr;
    }
    agent->SetConfig(config);
    try {
        agent->ChildInit(STREAM_IO);
    } catch (ZOD_ConfigException &e) {
        e.LogException();
        init_event(EVENT_CONFIG_ERROR, Reason_Null);
        delete agent;
        return nullptr;
    } catch (...) {
        init_event(EVENT_CONFIG_ERROR, Reason_UnknownException,
                   ReportableEvents::severitiesFor(EVENT_CONFIG_ERROR));
        delete agent;
        return nullptr;
    }
    return agent;
}

}  // namespace zod
