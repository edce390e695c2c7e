/* ScanAgentChoice - the choice of a session's scan agent, its callback and the
 * verdicts; see ScanAgentChoice.h. */
#include "ScanAgentChoice.h"

#include <cstdlib>

#include "LibConfig.h"
#include "ZozuCfg.h"

namespace zod {

/* ChooseScanAgent - fail-unsafe first, then the agent's name and type,
 * then the agent, then the no-op agent where fail-unsafe allows it. */
AgentChoice ChooseScanAgent(LibConfig *config, AgentFactory factory, const AgentChoiceReport &report,
                            const AgentChoiceRules &rules)
{
    using Without = AgentChoiceRules::WithoutAgentRule;
    AgentChoice choice;
    ZOZU_FAILUNSAFE_T failunsafe = E_FAILUNSAFE_OFF_NOT_SAFE_TO_CONTINUE;
    if (ZozuCfg_content_failunsafe(config, &failunsafe) < 0)
        failunsafe = E_FAILUNSAFE_OFF_NOT_SAFE_TO_CONTINUE;
    const bool unsafeOk = failunsafe == E_FAILUNSAFE_ON_OK_TO_CONTINUE;
    const bool agentRule =
        rules.withoutAgentRule == Without::TypeRequired || config->HasValue("scanning-agent");

    auto refuse = [&](AgentTrouble what) {
        report(what, true, choice.type);
        return AgentChoice{nullptr, false, choice.type};
    };
    // goOn - the trouble is told, and the session goes on unscanned.
    auto goOn = [&](AgentTrouble what) {
        report(what, false, choice.type);
        choice.unscanned = true;
    };

    char *name = nullptr;
    if (ZozuCfg_scanning_agent(config, &name) < 0) {
        if (!unsafeOk)
            return refuse(AgentTrouble::NameUnreadable);
        goOn(AgentTrouble::NameUnreadable);
    } else {
        free(name);
        if (agentRule || rules.withoutAgentRule == Without::TypeOptional) {
            ZOZU_AGENT_T type = E_ZOZU_AGT_DUMMY;
            if (ZozuCfg_agent_type(config, &type) >= 0 && type >= 0) {
                choice.type = type;
            } else if (agentRule) {
                if (!unsafeOk)
                    return refuse(AgentTrouble::TypeUnreadable);
                goOn(AgentTrouble::TypeUnreadable);
            }
        }
    }

    choice.agent.reset(factory(choice.type, config));
    AgentTrouble trouble;
    if (!choice.agent) {
        if (choice.type == E_ZOZU_AGT_DUMMY || !unsafeOk)
            return refuse(AgentTrouble::AgentFailed);
        trouble = AgentTrouble::AgentFailed;
    } else if (choice.type != E_ZOZU_AGT_DUMMY && choice.agent->IsEnabled() != 0) {
        // The configured agent could not start: content never passes
        // unscanned unless fail-unsafe says so.
        if (!unsafeOk)
            return refuse(AgentTrouble::AgentDisabled);
        if (rules.keepDisabledAgent)
            return choice;
        trouble = AgentTrouble::AgentDisabled;
    } else {
        return choice;
    }
    choice.agent.reset(factory(E_ZOZU_AGT_DUMMY, config));
    if (!choice.agent)
        return refuse(AgentTrouble::NoOpFailed);
    goOn(trouble);
    return choice;
}

/* AttachScanCallback - function, context and interval to the agent. */
void AttachScanCallback(ZOZUConn &agent, ZozuCallback_T fn, void *context, int intervalMs)
{
    agent.SetValue(reinterpret_cast<void *>(fn), ZOZU_CALLBACK_FN);
    agent.SetValue(context, ZOZU_CALLBACK_CONTEXT);
    // Counts travel in the pointer argument itself, not behind it.
    agent.SetValue(reinterpret_cast<void *>(static_cast<intptr_t>(intervalMs)), ZOZU_CALLBACK_INTERVAL);
}

/* ScanVerdictOf - one name for each ScanData result. */
ScanVerdict ScanVerdictOf(int scanResult)
{
    switch (scanResult) {
    case NOT_CHECKED:
        return ScanVerdict::NotChecked;
    case USE_ORIG:
        return ScanVerdict::Clean;
    case OKAY_MODIFIED:
        return ScanVerdict::Repaired;
    case DONT_USE:
        return ScanVerdict::Refused;
    case NO_DATA_SENT:
        return ScanVerdict::NoData;
    case FAIL_ERROR:
        return ScanVerdict::Failed;
    default:
        return ScanVerdict::Unknown;
    }
}

}  // namespace zod
