// Scan contexts of a policy and the result queries over them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JOXRefCounted.h"
#include "JOXScanContext.h"
#include "JOXScanPolicy.h"

using joxsdk::IJOXScanPolContextElement;
using joxsdk::IJOXScanResult;
using joxsdk::JOXExtensibleComponent;
using joxsdk::JOXRefCounted;
using joxsdk::JOXScanContext;

using rulebook::JOXScanPolicy;

namespace {

/* FakeResult - a finding with names, actions and a cleaning state. */
class FakeResult : public JOXRefCounted<IJOXScanResult> {
public:
    // The defaults describe one infected item, cleaning state 1, scanner "FakeScanner" and no scan
    // error. s_alive counts live instances, so a test can check that the policy released every
    // result it was handed.
    FakeResult(std::wstring names, std::vector<std::wstring> actions, int infected = 1, int cleaned = 1,
               const char *scanner = "FakeScanner", bool error = false)
        : m_names(std::move(names)), m_actions(std::move(actions)), m_infected(infected), m_cleaned(cleaned),
          m_scanner(scanner), m_error(error)
    {
        ++s_alive;
    }
    ~FakeResult() override { --s_alive; }
    JOXExtensibleComponent *Clone() override { return nullptr; }
    const char *GetClassName() override { return "FakeResult"; }
    void Init() override {}
    void GetInfectionList(wchar_t *buffer, int size, wchar_t) override
    {
        // Copies at most size-1 characters and always terminates. With size 4 and "Bad", n is
        // min(3, 3) = 3. The separator is ignored because a result holds a single name string.
        size_t n = std::min(m_names.size(), static_cast<size_t>(size - 1));
        m_names.copy(buffer, n);
        buffer[n] = L'\0';
    }
    int IsCleaned() override { return m_cleaned; }
    int InfectedItems() override { return m_infected; }
    const char *GetScannerClassName() override { return m_scanner; }
    bool GetScanErrorStatus() override { return m_error; }
    void SetScanPolContext(IJOXScanPolContextElement *context) override { m_context = context; }
    IJOXScanPolContextElement *GetScanPolContext() override { return m_context; }
    // Any attribute name reports present whenever there is at least one action, but only E_ACTION
    // reports a value count.
    bool HasNamedAttribute(const wchar_t *) override { return !m_actions.empty(); }
    bool IsNamedAttributeMultiVal(const wchar_t *) override { return true; }
    unsigned int GetNamedAttributeValCount(const wchar_t *name) override
    {
        return std::wstring(name) == L"E_ACTION" ? static_cast<unsigned int>(m_actions.size()) : 0;
    }
    bool GetNamedAttributeValue(const wchar_t *, wchar_t *buffer, unsigned int &size,
                                unsigned int index) override
    {
        // Fails for an index past the end, or for a buffer that cannot hold the action plus its
        // terminator; size is left unchanged on failure.
        if (index >= m_actions.size() || m_actions[index].size() + 1 > size)
            return false;
        m_actions[index].copy(buffer, m_actions[index].size());
        buffer[m_actions[index].size()] = L'\0';
        return true;
    }
    static int s_alive;

private:
    std::wstring m_names;
    std::vector<std::wstring> m_actions;
    int m_infected;
    int m_cleaned;
    const char *m_scanner;
    bool m_error;
    IJOXScanPolContextElement *m_context = nullptr;
};
int FakeResult::s_alive = 0;

/* PolicyPtr - a policy without a loader, released at the end. */
struct PolicyPtr {
    // Built with a null loader; Release drops the one reference this holder owns.
    JOXScanPolicy *p = new JOXScanPolicy(nullptr);
    ~PolicyPtr() { p->Release(); }
    JOXScanPolicy *operator->() { return p; }
};

// Infection names of the current subtree joined by ';', for every scanner when scanner is null.
std::wstring names(JOXScanPolicy *policy, const char *scanner = nullptr)
{
    wchar_t buffer[256];
    policy->GetInfectionNames(buffer, 256, L';', scanner);
    return buffer;
}

}  // namespace

TEST(RulebookContext, TreeStringsAndCurrentNode)
{
    PolicyPtr policy;
    EXPECT_EQ(policy->GetCurrentScanContextComponentType(), nullptr);
    EXPECT_EQ(policy->GetCurrentScanContextComponentName(), nullptr);
    EXPECT_EQ(policy->GetCurrentScanContextComponentIndex(), 0);
    EXPECT_STREQ(policy->GetCurrentScanContext(), L"");
    // An empty name and a null name both give a node with no name part, and index -1 adds no
    // number. ATT with index 3 and name report.doc renders as ATT3:report.doc.
    policy->PushScanContext("MAILMSG", L"", -1);
    policy->PushScanContext("MIME", nullptr, -1);
    policy->PushScanContext("ATT", L"report.doc", 3);
    EXPECT_STREQ(policy->GetCurrentScanContext(), L"MAILMSG/MIME/ATT3:report.doc");
    EXPECT_STREQ(policy->GetCurrentScanContextComponentType(), "ATT");
    EXPECT_EQ(policy->GetCurrentScanContextComponentIndex(), 3);
    policy->SetCurrentScanContextComponentName(L"other.txt");
    EXPECT_STREQ(policy->GetCurrentScanContextComponentName(), L"other.txt");
    // Popping makes the parent current again, here MIME with its index of -1.
    policy->PopScanContext();
    EXPECT_STREQ(policy->GetCurrentScanContextComponentType(), "MIME");
    EXPECT_EQ(policy->GetCurrentScanContextComponentIndex(), -1);
    policy->PopScanContext();
    policy->PopScanContext();
    EXPECT_EQ(policy->GetCurrentScanContextComponentType(), nullptr);
    // With no current node no pattern matches, even with ancestors allowed.
    EXPECT_FALSE(policy->CheckInContext("MAILMSG", true));
    policy->PopScanContext();  // nothing current: no effect
    {
        // An empty component type pushes no node, so there is still no current node.
        JOXScanContext none(*policy.p, "", L"x", 1);
        EXPECT_EQ(policy->GetCurrentScanContextComponentType(), nullptr);
        // Leaving this scope pops BODY, which leaves MAILMSG current rather than nothing.
        JOXScanContext body(*policy.p, "BODY", L"", -1);
        EXPECT_STREQ(policy->GetCurrentScanContext(), L"MAILMSG/BODY");
    }
    // A node pushed with no current node hangs below the root.
    EXPECT_STREQ(policy->GetCurrentScanContextComponentType(), "MAILMSG");
}

TEST(RulebookContext, PatternTable)
{
    PolicyPtr policy;
    policy->PushScanContext("MAILMSG", L"", -1);
    policy->PushScanContext("MIME", L"", -1);
    policy->PushScanContext("ATT", L"a", 0);
    // Without ancestors, only a single type equal to the current node's type matches, so MIME:ATT
    // and MAILMSG fail. With ancestors, the listed types must appear along the path from root to
    // current in that order, with gaps allowed. So MAILMSG, MIME and MAILMSG:ATT match, while
    // ATT:MAILMSG does not. Empty segments, as in ::ATT:, are skipped, while an empty pattern
    // matches nothing.
    const struct {
        const char *pattern;
        bool ancestors;
        bool expected;
    } cases[] = {
        {"ATT", false, true},         {"MIME:ATT", false, false},
        {"MIME:ATT", true, true},     {"MAILMSG:ATT", true, true},
        {"MAILMSG", true, true},      {"MAILMSG", false, false},
        {"ATT:MAILMSG", true, false}, {"", true, false},
        {"::ATT:", false, true},      {"MAILMSG:MIME:ATT", true, true},
        {"TNEF:ATT", true, false},    {"MIME", true, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(policy->CheckInContext(c.pattern, c.ancestors), c.expected)
            << c.pattern << " " << c.ancestors;
}

// Duplicates are dropped by comparing whole names, so W32/A does not hide W32/AB as a prefix, and
// the first appearance fixes the order.
TEST(RulebookContext, InfectionNamesCompareWholeNames)
{
    {
        PolicyPtr policy;
        policy->PushScanContext("MAILMSG", L"", -1);
        policy->AddScanResult(new FakeResult(L"W32/A", {}));
        policy->AddScanResult(new FakeResult(L"W32/AB", {}));
        EXPECT_EQ(names(policy.p), L"W32/A;W32/AB");
    }
    {
        PolicyPtr policy;
        policy->PushScanContext("MAILMSG", L"", -1);
        policy->AddScanResult(new FakeResult(L"W32/AB", {}));
        policy->AddScanResult(new FakeResult(L"W32/A", {}));
        policy->AddScanResult(new FakeResult(L"W32/AB", {}));
        EXPECT_EQ(names(policy.p), L"W32/AB;W32/A");
    }
    // Both policies are destroyed by now, and every result they were given has been freed.
    EXPECT_EQ(FakeResult::s_alive, 0);
}

TEST(RulebookContext, SubtreeQueries)
{
    PolicyPtr policy;
    // A null result is accepted and not stored; the orphan, added before any context exists, is
    // stored but has no context node.
    policy->AddScanResult(nullptr);
    policy->AddScanResult(new FakeResult(L"Orphan", {L"delete"}));  // no context
    policy->PushScanContext("MAILMSG", L"", -1);
    policy->PushScanContext("ATT", L"one.doc", 0);
    policy->AddScanResult(new FakeResult(L"Bad", {L"quarantine", L"delete"}, 1, 2, "Filter"));
    policy->PopScanContext();
    policy->PushScanContext("ATT", L"two.doc", 1);
    policy->AddScanResult(new FakeResult(L"Worse", {L"delete"}, 1, 1, "Other"));
    policy->AddScanResult(new FakeResult(L"", {}, 0, 1, "Filter", true));
    policy->PopScanContext();

    long position = 0;
    int total = 0;
    for (IJOXScanResult *r = policy->FindFirstScanResult(position, nullptr); r != nullptr;
         r = policy->FindNextScanResult(position, nullptr))
        ++total;
    // Four results: Orphan, Bad, Worse and the error result; the null was never stored.
    EXPECT_EQ(total, 4);
    // A scanner class name filters the walk, and only Worse comes from Other.
    EXPECT_NE(policy->FindFirstScanResult(position, "Other"), nullptr);
    EXPECT_EQ(policy->FindNextScanResult(position, "Other"), nullptr);

    EXPECT_TRUE(policy->IsInfected(nullptr));
    EXPECT_TRUE(policy->IsInfected("Filter"));
    EXPECT_FALSE(policy->IsInfected("Nobody"));
    EXPECT_TRUE(policy->IsScanError(nullptr));
    EXPECT_TRUE(policy->IsScanError("Other"));  // any result of the scanner below an error
    EXPECT_FALSE(policy->IsScanError("Nobody"));
    EXPECT_EQ(policy->IsCleaned("Filter"), 2);
    EXPECT_EQ(policy->IsCleaned("Other"), 3);
    EXPECT_EQ(policy->IsCleaned(nullptr), 4);
    EXPECT_EQ(names(policy.p), L"Bad;Worse");  // the orphan counts in no subtree
    wchar_t components[64];
    // Component names of the context nodes of infected results, joined by ','; one.doc and two.doc
    // come from Bad and Worse.
    EXPECT_TRUE(policy->GetInfectedComponentNames(components, 64, L',', nullptr));
    EXPECT_STREQ(components, L"one.doc,two.doc");
    EXPECT_TRUE(policy->DidActionOccur(L"quarantine", nullptr));
    EXPECT_FALSE(policy->DidActionOccur(L"quarantine", "Other"));
    // Action names are compared case-sensitively, so DELETE does not find delete.
    EXPECT_FALSE(policy->DidActionOccur(L"DELETE", nullptr));

    wchar_t actions[32];
    unsigned int size = 32;
    unsigned int count = 99;
    // Actions of all results with duplicates removed, in first-seen order. Bad gives quarantine
    // and delete, and Worse's delete adds nothing, so count receives 2.
    EXPECT_TRUE(policy->GetActionList(actions, size, L';', count, nullptr));
    EXPECT_STREQ(actions, L"quarantine;delete");
    EXPECT_EQ(count, 2u);
    size = 17;  // "quarantine;delete" needs 18 with its terminator
    // When the list does not fit, the call fails, count becomes 0 and size returns the length
    // needed.
    EXPECT_FALSE(policy->GetActionList(actions, size, L';', count, nullptr));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(size, 18u);
    size = 32;
    // A scanner with no results succeeds with an empty list and a count of 0.
    EXPECT_TRUE(policy->GetActionList(actions, size, L';', count, "Nobody"));
    EXPECT_EQ(count, 0u);
    EXPECT_STREQ(actions, L"");

    // Narrow the queries to one attachment.
    policy->PushScanContext("ATT", L"three.doc", 2);
    // The new ATT node has no results below it, so queries over the current subtree find nothing,
    // and IsCleaned gives 1 there.
    EXPECT_FALSE(policy->IsInfected(nullptr));
    EXPECT_EQ(policy->IsCleaned(nullptr), 1);
    EXPECT_EQ(names(policy.p), L"");

    wchar_t small[4];
    policy->PopScanContext();
    // A 4-character buffer holds "Bad" and its terminator; the call still returns true with only
    // the names that fit.
    EXPECT_TRUE(policy->GetInfectionNames(small, 4, L';', nullptr));
    EXPECT_STREQ(small, L"Bad");

    // ReleaseStream frees every result, so afterwards the walk and the infection query find
    // nothing.
    policy->ReleaseStream();
    EXPECT_EQ(FakeResult::s_alive, 0);
    EXPECT_EQ(policy->FindFirstScanResult(position, nullptr), nullptr);
    EXPECT_FALSE(policy->IsInfected(nullptr));
}

// A node pushed after the root was popped still joins the tree, so its result is freed by
// ReleaseStream with everything else.
TEST(RulebookContext, PushWithoutCurrentNodeStaysInTheTree)
{
    PolicyPtr policy;
    policy->PushScanContext("MAILMSG", L"", -1);
    policy->PopScanContext();
    policy->PushScanContext("LATE", L"late.txt", -1);
    policy->AddScanResult(new FakeResult(L"Late", {}));
    policy->PopScanContext();
    // This extra pop, with nothing current, has no effect.
    policy->PopScanContext();
    EXPECT_EQ(policy->GetCurrentScanContextComponentType(), nullptr);
    policy->ReleaseStream();
    EXPECT_EQ(FakeResult::s_alive, 0);
}
