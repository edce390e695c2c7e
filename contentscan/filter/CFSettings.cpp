/* CFSettings - loading "ContentSettings" and choosing the applicable rules. */
#include "CFSettings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "IJOXScanPolicy.h"

using joxsdk::IJOXScanPolicy;
using joxsdk::XMLLoading;

namespace escanfilter {

using cfengine::getAttributeValue;
using cfengine::narrow_form;

/* Reset - the rule trees go with the old master rule. */
void CFSettings::Reset()
{
    // Destroying the old master rule first leaves m_rules and m_allWords pointing into the freed
    // tree, so both are cleared right after, before anything can read them.
    m_master.reset();
    m_rules.clear();
    m_allWords.clear();
    m_allApplyEverywhere = false;
    // A fresh, empty master is what lets NewObject accept "Rule" elements; before any Reset
    // m_master is null and every rule is skipped.
    m_master = std::make_unique<cs_TopLevelOrRule>();
}

/* NewObject - the children of "ContentSettings"; names are case-sensitive. */
XMLLoading *CFSettings::NewObject(const wchar_t *element, XERCES_CPP_NAMESPACE::AttributeList &attributes)
{
    // A null element becomes an empty name, which matches no branch, so nothing is loaded for it.
    std::wstring_view name = element != nullptr ? element : L"";
    if (name == L"Message") {
        m_message = getAttributeValue(attributes, L"text", L"");
    } else if (name == L"GruntScan") {
        std::string value = narrow_form(getAttributeValue(attributes, L"value", L"0"));
        // Only the first character counts: "1" and "10" switch the scan on, while "0", "true" and
        // an empty value leave it off.
        m_gruntScan = !value.empty() && value[0] == '1';
    } else if (name == L"WSCacheMax") {
        // An unsigned decimal number; anything else gives 5, 0 gives 1.
        std::string value = narrow_form(getAttributeValue(attributes, L"value", L"5"));
        const char *start = value.c_str();
        while (*start == ' ' || *start == '\t')
            ++start;
        char *end = nullptr;
        errno = 0;
        // The sign is tested by hand because strtoul would accept "-3" and wrap it to a huge
        // value; errno is zeroed just before, so an earlier ERANGE cannot be read as this call's.
        unsigned long limit = *start == '-' ? 0 : std::strtoul(start, &end, 10);
        // For example, " 12" gives 12, "-3" and "abc" give 5, "0" gives 1, and a value above
        // INT_MAX that strtoul can still hold is clamped to INT_MAX.
        if (*start == '-' || end == start || errno == ERANGE)
            m_cacheLimit = 5;
        else
            m_cacheLimit = limit == 0 ? 1 : static_cast<int>(std::min<unsigned long>(limit, INT_MAX));
    } else if (name == L"Rule") {
        // Without a master rule nothing would own the new rule.
        if (!m_master)
            return nullptr;
        // The master takes the rule, and m_rules keeps it in document order; that order is the
        // index used by RuleApplies and the cache key, and returning the rule sends its child
        // elements to it.
        auto *rule = new cs_TopLevelOrRule();
        rule->SetXMLProperties(attributes);
        m_master->Add(rule);
        m_rules.push_back(rule);
        return rule;
    }
    return nullptr;
}

/* EndObject - every rule's words, and whether all rules apply everywhere. */
void CFSettings::EndObject()
{
    if (!m_master)
        return;
    // The word lists are rebuilt from scratch, and the flag starts true, so with no rules it stays
    // true and the key becomes "*" with no words.
    m_allWords.clear();
    m_allApplyEverywhere = true;
    for (cs_TopLevelOrRule *rule : m_rules) {
        rule->ClearWords();
        // Each rule gathers its own leaves here; a BasicWord's SetWord hands itself to the rule
        // through SetAWord.
        rule->SetWord(rule);
        m_allWords.insert(m_allWords.end(), rule->GetWords().begin(), rule->GetWords().end());
        if (!rule->AppliesEverywhere())
            m_allApplyEverywhere = false;
    }
}

bool CFSettings::RuleApplies(size_t index, IJOXScanPolicy *policy) const
{
    if (index >= m_rules.size())
        return false;
    return m_rules[index]->AppliesEverywhere() || m_rules[index]->AppliesForContext(policy);
}

/* GetApplicableRulesHashAndWords - "*" when every rule applies
 * everywhere, else the applying positions joined by ":". */
bool CFSettings::GetApplicableRulesHashAndWords(IJOXScanPolicy *policy, std::string &key,
                                                std::vector<BasicWord *> &words,
                                                std::vector<size_t> *applicable)
{
    // Only the key is cleared; the "*" branch replaces words, while the loop below appends to
    // whatever the caller left in it.
    key.clear();
    if (m_allApplyEverywhere) {
        words = m_allWords;
        key.assign(1, '*');
        if (applicable != nullptr)
            for (size_t i = 0; i < m_rules.size(); ++i)
                applicable->push_back(i);
        return !words.empty();
    }
    for (size_t i = 0; i < m_rules.size(); ++i) {
        if (!RuleApplies(i, policy))
            continue;
        if (!key.empty())
            key.push_back(':');
        // For example, when rules 0 and 2 apply, the key is "0:2".
        key += std::to_string(i);
        words.insert(words.end(), m_rules[i]->GetWords().begin(), m_rules[i]->GetWords().end());
        if (applicable != nullptr)
            applicable->push_back(i);
    }
    return !words.empty();
}

}  // namespace escanfilter
