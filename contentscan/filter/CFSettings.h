/* CFSettings - the content filter's section of a scan policy
 * ("ContentSettings"): the description template, the switches, and the
 * named rules hung under one master rule.
 *
 * Loaded through the policy reader's callbacks after Reset; EndObject
 * collects every rule's words.  For a scan context it answers which rules
 * apply, the words to search for and a key naming that set of rules, under
 * which the scanner caches its search tables.  Owns the rule trees through
 * the master rule; the word lists point into them. */
#ifndef ESCANFILTER_CFSETTINGS_H
#define ESCANFILTER_CFSETTINGS_H

#include <memory>
#include <string>
#include <vector>

#include "BasicWord.h"
#include "TopLevelRule.h"
#include "XMLLoading.h"

namespace joxsdk {
class IJOXScanPolicy;
}

namespace escanfilter {

using cfengine::BasicWord;
using cfengine::cs_TopLevelOrRule;

class CFSettings : public joxsdk::XMLLoading {
public:
    CFSettings() = default;
    virtual ~CFSettings() = default;
    CFSettings(const CFSettings &) = delete;
    CFSettings &operator=(const CFSettings &) = delete;

    joxsdk::XMLLoading *NewObject(const wchar_t *element,
                                  XERCES_CPP_NAMESPACE::AttributeList &attributes) override;
    void EndObject() override;
    void Characters(const wchar_t *, int) override {}
    void Spaces(const wchar_t *, int) override {}

    /* Reset - forget every rule and start an empty master rule. */
    void Reset();
    cs_TopLevelOrRule *GetTopRuleForScanning() { return m_master.get(); }
    /* GetApplicableRulesHashAndWords - the key and words of the rules that
     * apply in the policy's current context (their positions go to
     * applicable when given); false when there is no word to search. */
    bool GetApplicableRulesHashAndWords(joxsdk::IJOXScanPolicy *policy, std::string &key,
                                        std::vector<BasicWord *> &words,
                                        std::vector<size_t> *applicable = nullptr);
    /* RuleApplies - whether the rule at that position applies in the context. */
    bool RuleApplies(size_t index, joxsdk::IJOXScanPolicy *policy) const;

    const std::vector<cs_TopLevelOrRule *> &GetRules() const { return m_rules; }
    const std::wstring &GetMessage() const { return m_message; }
    bool GetGruntScan() const { return m_gruntScan; }
    int GetCacheLimit() const { return m_cacheLimit; }

private:
    std::vector<cs_TopLevelOrRule *> m_rules;  // owned by the master rule
    std::wstring m_message;
    bool m_gruntScan = false;
    int m_cacheLimit = 5;
    std::unique_ptr<cs_TopLevelOrRule> m_master;
    bool m_allApplyEverywhere = false;
    std::vector<BasicWord *> m_allWords;  // not owned
};

}  // namespace escanfilter

#endif
