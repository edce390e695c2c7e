// The choice of a session's scan agent from its settings: which agent,
// when the no-op agent stands in under content-failunsafe, when the session
// is refused, and which troubles are told in which order.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "ScanAgentChoice.h"
#include "scanagents_support.h"

using zod::AgentChoice;
using zod::AgentChoiceReport;
using zod::AgentChoiceRules;
using zod::AgentTrouble;
using zod::ChooseScanAgent;
using zod::E_ZOZU_AGT_CVP;
using zod::E_ZOZU_AGT_DUMMY;
using zod::E_ZOZU_AGT_QDA;
using zod::LibConfig;
using zod::ZOZU_AGENT_T;
using zod::ZOZUConn;
using zod::ZOZUDummyConn;

namespace {

// The outcome fake_factory gives for a type: Ok yields an agent with isEnabled 1, Disabled one
// with isEnabled 0, and None yields no agent at all.
enum class Made { Ok, Disabled, None };

// FakeAgent - the no-op agent under another type, able to scan or not, as
// the factory says.
class FakeAgent : public ZOZUDummyConn {
public:
    // Sets the type and isEnabled fields directly, so no ChildInit runs, and the object behaves as
    // whatever type the factory was asked for.
    FakeAgent(ZOZU_AGENT_T type, bool enabled)
    {
        zozuAgentType = type;
        isEnabled = enabled ? 1 : 0;
    }
    // Reports the stored type, so a test can tell which type was chosen even though each fake is
    // the no-op agent underneath.
    ZOZU_AGENT_T GetScanAgentType() override { return zozuAgentType; }
};

// Outcome per type for fake_factory; a type missing from the map is made with Made::Ok. It is a
// global because the factory is a plain function with no context, and SetUp clears it.
std::map<ZOZU_AGENT_T, Made> made;
// Every type fake_factory was called with, in call order, so a test can check which agents
// ChooseScanAgent tried and in what sequence.
std::vector<ZOZU_AGENT_T> asked;

// The LibConfig argument is ignored; only made decides the result.
ZOZUConn *fake_factory(ZOZU_AGENT_T type, LibConfig *)
{
    asked.push_back(type);
    auto it = made.find(type);
    Made m = it == made.end() ? Made::Ok : it->second;
    if (m == Made::None)
        return nullptr;
    // Each call builds a new FakeAgent, enabled only for Made::Ok.
    return new FakeAgent(type, m == Made::Ok);
}

using Without = AgentChoiceRules::WithoutAgentRule;
using Told = std::vector<std::pair<AgentTrouble, bool>>;

// One row of the choice table: the settings and rules fed in, and the agent, unscanned flag and
// reports expected back.
struct Case {
    const char *name;
    Without without;
    bool keepDisabled;
    bool failunsafe;
    bool agentRule;         // "scanning-agent" has a value
    const char *agentType;  // "agent-type", nullptr: absent
    std::map<ZOZU_AGENT_T, Made> factory;
    std::optional<ZOZU_AGENT_T> got;  // the agent's type; none: refused
    // Expected AgentChoice::unscanned; in the table it is true only in rows where a trouble under
    // fail-unsafe led to the no-op agent.
    bool unscanned;
    // Expected (trouble, refused) pairs in report order; an empty list means report is never
    // called.
    Told told;
};

// Short aliases so the table rows stay readable.
constexpr auto QDA = E_ZOZU_AGT_QDA, CVP = E_ZOZU_AGT_CVP, NOOP = E_ZOZU_AGT_DUMMY;
constexpr auto Name = AgentTrouble::NameUnreadable, Type = AgentTrouble::TypeUnreadable,
               Failed = AgentTrouble::AgentFailed, Disabled = AgentTrouble::AgentDisabled,
               NoOpFailed = AgentTrouble::NoOpFailed;

class ScanAgentChoiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears the recorded events and logs, the factory outcomes and the request list, so no
        // earlier call leaks into a test.
        Recorded::Clear();
        made.clear();
        asked.clear();
    }
    MapConfig cfg;
    Told told;
    // Keeps each trouble with its refused flag and drops the agent type;
    // TheTroubleNamesTheTypeAskedFor checks that argument separately.
    AgentChoiceReport report = [this](AgentTrouble what, bool refused, ZOZU_AGENT_T) {
        told.emplace_back(what, refused);
    };
};

TEST_F(ScanAgentChoiceTest, ChoosesFallsBackOrRefusesAsTheSettingsSay)
{
    // Example, the last row: fail-unsafe is on and "bogus" is not a type, so Type is reported
    // without refusal and the no-op agent is tried; the factory cannot make it, so Failed is
    // reported with refusal and no agent is returned.
    const Case cases[] = {
        {"the configured agent", Without::TypeRequired, false, false, true, "local", {}, QDA, false, {}},
        {"the type from the table without an agent rule",
         Without::TypeRequired,
         false,
         false,
         false,
         "cvp",
         {},
         CVP,
         false,
         {}},
        {"no type, fail-safe",
         Without::TypeRequired,
         false,
         false,
         true,
         nullptr,
         {},
         std::nullopt,
         false,
         {{Type, true}}},
        {"unknown type, fail-unsafe",
         Without::TypeRequired,
         false,
         true,
         true,
         "bogus",
         {},
         NOOP,
         true,
         {{Type, false}}},
        {"no agent rule: no-op, the type unread",
         Without::NoOp,
         false,
         false,
         false,
         "local",
         {},
         NOOP,
         false,
         {}},
        {"agent rule: the type is needed",
         Without::NoOp,
         false,
         false,
         true,
         nullptr,
         {},
         std::nullopt,
         false,
         {{Type, true}}},
        {"no agent rule: a readable type is used",
         Without::TypeOptional,
         false,
         false,
         false,
         "local",
         {},
         QDA,
         false,
         {}},
        {"no agent rule, no type: silently no-op",
         Without::TypeOptional,
         false,
         false,
         false,
         nullptr,
         {},
         NOOP,
         false,
         {}},
        {"agent cannot scan, fail-safe",
         Without::TypeOptional,
         false,
         false,
         true,
         "local",
         {{QDA, Made::Disabled}},
         std::nullopt,
         false,
         {{Disabled, true}}},
        {"agent cannot scan, fail-unsafe",
         Without::NoOp,
         false,
         true,
         true,
         "local",
         {{QDA, Made::Disabled}},
         NOOP,
         true,
         {{Disabled, false}}},
        {"agent cannot scan, kept",
         Without::TypeRequired,
         true,
         true,
         true,
         "local",
         {{QDA, Made::Disabled}},
         QDA,
         false,
         {}},
        {"kept only under fail-unsafe",
         Without::TypeRequired,
         true,
         false,
         true,
         "local",
         {{QDA, Made::Disabled}},
         std::nullopt,
         false,
         {{Disabled, true}}},
        {"no agent, fail-unsafe",
         Without::TypeRequired,
         false,
         true,
         true,
         "cvp",
         {{CVP, Made::None}},
         NOOP,
         true,
         {{Failed, false}}},
        {"no agent, fail-safe",
         Without::TypeRequired,
         false,
         false,
         true,
         "cvp",
         {{CVP, Made::None}},
         std::nullopt,
         false,
         {{Failed, true}}},
        {"not even the no-op agent",
         Without::TypeRequired,
         false,
         true,
         true,
         "cvp",
         {{CVP, Made::None}, {NOOP, Made::None}},
         std::nullopt,
         false,
         {{NoOpFailed, true}}},
        {"a no-op agent that cannot be made is no fallback",
         Without::TypeRequired,
         false,
         true,
         true,
         "bogus",
         {{NOOP, Made::None}},
         std::nullopt,
         false,
         {{Type, false}, {Failed, true}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // TEST_F runs SetUp once per test, so the loop reruns it to reset made, asked and the
        // records for every row.
        SetUp();
        // SetUp does not touch told or cfg, so both are emptied here.
        told.clear();
        cfg.values.clear();
        // content-failunsafe is written in every row, as "on" or "off", so its default is never
        // what decides.
        cfg.values["content-failunsafe"] = {c.failunsafe ? "on" : "off"};
        // The agent rule, when present, always holds "default".
        if (c.agentRule)
            cfg.values["scanning-agent"] = {"default"};
        if (c.agentType)
            cfg.values["agent-type"] = {c.agentType};
        made = c.factory;
        AgentChoiceRules rules;
        rules.withoutAgentRule = c.without;
        rules.keepDisabledAgent = c.keepDisabled;

        // Called with report, which appends to told, and the row's rules.
        AgentChoice choice = ChooseScanAgent(&cfg, &fake_factory, report, rules);

        EXPECT_EQ(told, c.told);
        // ASSERT rather than EXPECT, so a missing agent stops the row before choice.agent is
        // dereferenced.
        ASSERT_EQ(choice.agent != nullptr, c.got.has_value());
        if (c.got) {
            EXPECT_EQ(choice.agent->GetScanAgentType(), *c.got);
        }
        EXPECT_EQ(choice.unscanned, c.unscanned);
    }
}

// Fail-unsafe is on and no CVP agent can be made, so the no-op agent stands in; choice.type still
// names CVP, the single report carries CVP, and the factory was asked for CVP and then NOOP.
TEST_F(ScanAgentChoiceTest, TheTroubleNamesTheTypeAskedFor)
{
    cfg.values["content-failunsafe"] = {"on"};
    cfg.values["agent-type"] = {"cvp"};
    made[CVP] = Made::None;
    std::vector<ZOZU_AGENT_T> types;
    AgentChoice choice = ChooseScanAgent(
        &cfg, &fake_factory, [&](AgentTrouble, bool, ZOZU_AGENT_T type) { types.push_back(type); });
    ASSERT_NE(choice.agent, nullptr);
    EXPECT_EQ(choice.type, CVP);
    EXPECT_EQ(types, std::vector<ZOZU_AGENT_T>{CVP});
    EXPECT_EQ(asked, (std::vector<ZOZU_AGENT_T>{CVP, NOOP}));
}

TEST_F(ScanAgentChoiceTest, UnreadableSettingsRefuseOrReachTheCaller)
{
    // No settings at all: the agent's name cannot be read, and fail-unsafe
    // (unreadable too) is off.
    AgentChoice none = ChooseScanAgent(nullptr, &fake_factory, report);
    EXPECT_EQ(none.agent, nullptr);
    EXPECT_EQ(told, (Told{{Name, true}}));
    // A refusal at the name step happens before any agent is requested.
    EXPECT_TRUE(asked.empty());

    // A failed look-up of the agent rule is the caller's to handle.
    cfg.throwOn = "scanning-agent";
    AgentChoiceRules rules;
    // With the NoOp rule the test expects the lookup exception to pass out of ChooseScanAgent
    // rather than being reported.
    rules.withoutAgentRule = Without::NoOp;
    EXPECT_ANY_THROW(ChooseScanAgent(&cfg, &fake_factory, report, rules));
}

}  // namespace
