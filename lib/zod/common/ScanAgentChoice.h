/* ScanAgentChoice - what every relay does between its session and a scan
 * agent: the agent chosen from the session's settings, the agent's
 * callback (data requests, keep-alive ticks) registered, and the agent's
 * scan result read as a verdict.
 *
 * The choice: "content-failunsafe" decides whether a session whose agent
 * cannot be had goes on unscanned (with the no-op agent) or is refused;
 * "scanning-agent" and "agent-type" name the agent.  Each step that goes
 * wrong is told to the caller's AgentChoiceReport, in order, so that each
 * relay raises its own events and answers its own client.
 * Promises: no agent (a refusal) unless fail-unsafe allows the session to
 * go on; a configured agent that could not start is replaced by the no-op
 * agent only under fail-unsafe.
 * Refuses: nothing itself; the agents are made by the factory it is given
 * (ZOZUConn::InitScanner, which sits in a layer above this one). */
#ifndef ZOD_SCANAGENTCHOICE_H
#define ZOD_SCANAGENTCHOICE_H

#include <functional>
#include <memory>

#include "ZOZUConn.h"

namespace zod {

class LibConfig;

/* AgentTrouble - a step of the choice that went wrong. */
enum class AgentTrouble {
    NameUnreadable,  // "scanning-agent" could not be read
    TypeUnreadable,  // "agent-type" absent or not a known word
    AgentFailed,     // the factory gave no agent of the type
    AgentDisabled,   // the agent of the type came, but cannot scan
    NoOpFailed,      // under fail-unsafe, not even the no-op agent came
};

/* AgentChoiceReport - told of every trouble, in order: what went wrong, and
 * whether the choice ends without an agent (refused) or the session goes
 * on with content unscanned; type is the agent type asked for. */
using AgentChoiceReport = std::function<void(AgentTrouble what, bool refused, ZOZU_AGENT_T type)>;

/* AgentChoiceRules - what the relays differ in. */
struct AgentChoiceRules {
    /* Where the source has no "scanning-agent" value: the agent type ... */
    enum class WithoutAgentRule {
        TypeRequired,  // ... must still be readable (the HTTP relay)
        TypeOptional,  // ... is used when readable, else the no-op agent
        NoOp,          // ... is not read: the no-op agent
    } withoutAgentRule = WithoutAgentRule::TypeRequired;
    /* Under fail-unsafe, an agent that came but cannot scan is kept (its
     * scans then fail or pass content unchecked) instead of the no-op agent;
     * told to no report. */
    bool keepDisabledAgent = false;
};

/* AgentFactory - makes and initialises an agent of a type; null if none. */
using AgentFactory = ZOZUConn *(*)(ZOZU_AGENT_T type, LibConfig *config);

/* AgentChoice - the result: the agent (null: refused), whether the session
 * goes on unscanned under fail-unsafe, and the type asked for. */
struct AgentChoice {
    std::unique_ptr<ZOZUConn> agent;
    bool unscanned = false;
    ZOZU_AGENT_T type = E_ZOZU_AGT_DUMMY;
};

/* ChooseScanAgent - the session's agent from config (see the head
 * comment).  A failed settings look-up's exception goes to the caller. */
AgentChoice ChooseScanAgent(LibConfig *config, AgentFactory factory, const AgentChoiceReport &report,
                            const AgentChoiceRules &rules = {});

/* AttachScanCallback - the agent calls fn with context at least once an
 * interval (milliseconds) during a scan, and for data it wants. */
void AttachScanCallback(ZOZUConn &agent, ZozuCallback_T fn, void *context, int intervalMs);

/* ScanVerdict - what the relay does with a ScanData result. */
enum class ScanVerdict {
    NotChecked,  // NOT_CHECKED: the agent did not look; content as it was
    Clean,       // USE_ORIG: scanned clean
    Repaired,    // OKAY_MODIFIED: the agent's changed content
    Refused,     // DONT_USE: content refused
    NoData,      // NO_DATA_SENT: nothing was scanned
    Failed,      // FAIL_ERROR: the scan itself failed
    Unknown,     // any other value
};

/* ScanVerdictOf - the verdict of a ScanData result. */
ScanVerdict ScanVerdictOf(int scanResult);

}  // namespace zod

#endif
