/* TopLevelRule - a named rule of the content settings: an Or over the
 * rule elements written inside it, with the name reported when it fires,
 * the replace flag, the actions and the scan-context sections where it
 * applies.  It also serves as the master rule over all named rules.
 * It collects the word leaves of its tree (not owned: the tree owns
 * them).  Nested inside another rule it is an ordinary Or member whose
 * own name, sections and actions are never consulted. */
#ifndef CFENGINE_TOPLEVELRULE_H
#define CFENGINE_TOPLEVELRULE_H

#include <string>
#include <vector>

#include "RuleTree.h"

namespace joxsdk {
class IJOXScanPolicy;
}

namespace cfengine {

class BasicWord;

class cs_TopLevelOrRule : public cs_Or {
public:
    cs_TopLevelOrRule() = default;
    explicit cs_TopLevelOrRule(const wchar_t *element);

    cs_Rule *CloneType() const override { return new cs_TopLevelOrRule(); }
    bool SetXMLProperties(AttributeList &attributes) override;
    /* OnEnd - the members' end of text only: an unfired named rule tells
     * the master rule nothing. */
    void OnEnd() override { cs_ConcreteComposite::OnEnd(); }
    joxsdk::XMLLoading *NewObject(const wchar_t *element, AttributeList &attributes) override;

    /* SetAWord - a word leaf of this rule's tree registers. */
    void SetAWord(BasicWord *word) { m_Words.push_back(word); }
    /* AppliesForContext - the current scan context or an ancestor matches
     * one of the sections (the first match decides). */
    bool AppliesForContext(joxsdk::IJOXScanPolicy *policy) const;

    const std::wstring &GetName() const { return m_Name; }
    const std::vector<std::string> &GetSections() const { return m_Sections; }
    bool AppliesEverywhere() const { return m_AppliesEverywhere; }
    bool ShouldReplace() const { return m_Replace; }
    const std::vector<std::wstring> &GetActions() const { return m_Actions; }
    const std::vector<BasicWord *> &GetWords() const { return m_Words; }
    void ClearWords() { m_Words.clear(); }

private:
    std::wstring m_Name;
    std::vector<std::string> m_Sections;
    bool m_AppliesEverywhere = false;
    bool m_Replace = true;
    std::vector<std::wstring> m_Actions;
    std::vector<BasicWord *> m_Words;
};

}  // namespace cfengine

#endif
