/* PatternRule - "MatchPattern": words joined by the wildcards "?" (one
 * character) and "*" (any number of characters).
 *
 * When the element ends the pattern is cut into words (BasicWord members
 * the search engine looks for like any other) and gap conditions between
 * them.  Occurrences arrive in text order; the rule keeps a queue of
 * candidates per word and prunes them until one occurrence of every word
 * stands in pattern order with the right gaps, then fires and collects
 * anew.  A "?" before the first or after the last word stands for a
 * character of that same word, measured as the distance to the nearest
 * separator.  A pattern without words never fires.
 * Invariant: member i, queue i and the word item with index i belong
 * together; the members are the pattern's words only. */
#ifndef CFENGINE_PATTERNRULE_H
#define CFENGINE_PATTERNRULE_H

#include <deque>
#include <string>
#include <vector>

#include "BasicWord.h"
#include "RuleTree.h"

namespace cfengine {

enum cs_sRE_Type : int32_t { RE_Boundary = 0, RE_Question = 1, RE_Star = 2, RE_Word = 3 };

struct RE_Info {
    cs_sRE_Type m_Type;
    int m_Index;   // a word's queue and member index; 0 otherwise
    int m_Frozen;  // the word's candidate is fixed
    RE_Info(cs_sRE_Type type, int index) : m_Type(type), m_Index(index), m_Frozen(0) {}
};

struct MatchRange {
    long m_Start = 0;  // first character
    long m_End = 0;    // after the last character
    bool m_HasPrev = false;
    long m_PrevDistance = 0;
    bool m_HasNext = false;
    long m_NextDistance = 0;
};

using vectorRangeQueue = std::vector<std::deque<MatchRange>>;

class cs_sRE_Container : public cs_ConcreteComposite {
public:
    cs_sRE_Container() = default;
    explicit cs_sRE_Container(const wchar_t *element);

    cs_Rule *CloneType() const override { return new cs_sRE_Container(); }
    bool SetXMLProperties(AttributeList &attributes) override;
    void Reset(StreamType type) override;
    bool GetBounds(long &start, long &end) const override;
    void Trigger(cs_Rule *member) override;
    void Untrigger(cs_Rule *member) override;
    RuleState GetRuleState() const override { return m_State; }

    void EndObject() override { CreateRE(m_Pattern); }
    void Characters(const wchar_t *text, int length) override;
    void Spaces(const wchar_t *text, int length) override;

    /* CreateRE - build words and items from the pattern. */
    void CreateRE(const std::wstring &pattern);

    const std::wstring &GetPattern() const { return m_Pattern; }
    const std::vector<RE_Info> &GetItems() const { return m_RE_Info; }
    BasicWord *GetWord(size_t index) const;

private:
    void AddWord(size_t from, size_t to);
    void GetGaps(size_t from, size_t to, long &gaps, bool &star) const;
    void MonotonicalTest();
    void GapTest();
    void FreezeItems();
    void CheckForTrigger();
    void InternalReset();
    int ItemOfQueue(int queue) const;

    RuleState m_State = RS_Undecided;
    bool m_Case = false;
    vectorRangeQueue m_Queue;
    std::vector<RE_Info> m_RE_Info;
    std::wstring m_Pattern;
    long m_MatchStart = 0;
    long m_MatchEnd = 0;
    BasicWord *m_FirstWord = nullptr;
    int m_FirstQueue = 0;
    BasicWord *m_LastWord = nullptr;
    int m_LastQueue = 0;
    bool m_QuestionFirst = false;
    bool m_QuestionLast = false;
};

}  // namespace cfengine

#endif
