/* EngineHarness - what the engine's tests share: the process-wide set-up
 * the plug-in does at initialisation, a composite that records what its
 * members report, and a rule set that loads <Rule> documents and scans
 * 8-bit or wide texts the way the scanner does. */
#ifndef CFENGINE_TEST_ENGINEHARNESS_H
#define CFENGINE_TEST_ENGINEHARNESS_H

#include <memory>
#include <string>
#include <vector>

#include "BasicWord.h"
#include "BufferedStream.h"
#include "LowerCaseMap.h"
#include "MemoryStream.h"
#include "RuleXml.h"
#include "TopLevelRule.h"
#include "WordState.h"

namespace harness {

using namespace cfengine;

/* InitEngine - the folding map and the separators space, comma, full stop. */
inline void InitEngine()
{
    UnicodeLowerCaseMap::m_gLowerCaseMap.BuildMap();
    BasicWord::SetWordSeperatorChars(L" ,.");
}

/* Recorder - a parent that records each trigger with the member's bounds. */
class Recorder : public cs_ConcreteComposite {
public:
    struct Hit {
        cs_Rule *rule;
        long start;
        long end;
    };
    bool SetXMLProperties(AttributeList &) override { return true; }
    void Trigger(cs_Rule *member) override
    {
        long s = -1, e = -1;
        member->GetBounds(s, e);
        hits.push_back(Hit{member, s, e});
    }
    void Untrigger(cs_Rule *) override { ++untriggers; }
    RuleState GetRuleState() const override { return RS_Undecided; }

    std::vector<Hit> hits;
    int untriggers = 0;
};

/* FindWords - one search over a stream with a table of these words. */
inline void FindWords(const std::vector<BasicWord *> &words, MemoryStream &stream, bool wide)
{
    if (wide) {
        WideWordState table;
        table.m_Words = words;
        table.BuildTable();
        joxsdk::JOXWideCharStreamIterator iterator(stream);
        BufferedStream<wchar_t> buffered(iterator);
        table.Find(&buffered);
    } else {
        NarrowWordState table;
        table.m_Words = words;
        table.BuildTable();
        joxsdk::JOXCharStreamIterator iterator(stream);
        BufferedStream<char> buffered(iterator);
        table.Find(&buffered);
    }
}

/* RuleSet - named rules under a master rule, scanned like the scanner does. */
class RuleSet {
public:
    /* Add - load one <Rule> document; false when it is malformed. */
    bool Add(const std::string &xml)
    {
        if (!rulexml::Load(xml, &m_master))
            return false;
        m_words.clear();
        for (size_t i = 0; i < m_master.MemberCount(); ++i) {
            auto *rule = static_cast<cs_TopLevelOrRule *>(m_master.GetMember(i));
            rule->ClearWords();
            rule->SetWord(rule);
            m_words.insert(m_words.end(), rule->GetWords().begin(), rule->GetWords().end());
        }
        return true;
    }
    cs_TopLevelOrRule *Rule(size_t i) const
    {
        return static_cast<cs_TopLevelOrRule *>(m_master.GetMember(i));
    }
    cs_TopLevelOrRule &Master() { return m_master; }

    /* Scan - the rules over one text; false when nothing was searched. */
    bool Scan(MemoryStream &stream, bool wide)
    {
        if (m_words.empty())
            return false;
        m_master.Reset(wide ? cs_Rule::ST_Wide : cs_Rule::ST_Narrow);
        FindWords(m_words, stream, wide);
        m_master.OnEnd();
        return true;
    }
    /* Fires - whether rule 0 fires on an 8-bit text. */
    bool Fires(const std::string &text)
    {
        MemoryStream stream(text);
        return Scan(stream, false) && Rule(0)->GetRuleState() == cs_Rule::RS_Triggered;
    }
    /* Fires - whether rule 0 fires on a wide text. */
    bool Fires(const std::wstring &text)
    {
        MemoryStream stream(text);
        return Scan(stream, true) && Rule(0)->GetRuleState() == cs_Rule::RS_Triggered;
    }

private:
    cs_TopLevelOrRule m_master;
    std::vector<BasicWord *> m_words;
};

/* widen - a Latin-1 text as wide text. */
inline std::wstring widen(const std::string &text)
{
    std::wstring out;
    for (char c : text)
        out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace harness

#endif
