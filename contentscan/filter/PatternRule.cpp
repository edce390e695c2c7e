/* PatternRule - building patterns and matching their words in order. */
#include "PatternRule.h"

#include <cassert>

namespace cfengine {

// Registers this object under the element name so CreateRule can clone it; CloneType makes copies
// with the default constructor, which registers nothing.
cs_sRE_Container::cs_sRE_Container(const wchar_t *element)
{
    Register(element, this);
}

/* SetXMLProperties - "text" (replaces the pattern when not empty), "case". */
bool cs_sRE_Container::SetXMLProperties(AttributeList &attributes)
{
    m_Case = false;
    // A non-empty text replaces the pattern; content arriving later through Characters is still
    // appended after it.
    std::wstring text = getAttributeValue(attributes, L"text", L"");
    if (!text.empty())
        m_Pattern = text;
    // Any value but care, a missing attribute included, makes the words case-insensitive; AddWord
    // reads this when EndObject cuts the pattern.
    m_Case = getAttributeValue(attributes, L"case", L"nocare") == L"care";
    return true;
}

/* Characters - content is appended to the pattern, attribute or not. */
void cs_sRE_Container::Characters(const wchar_t *text, int length)
{
    if (text != nullptr && length > 0)
        m_Pattern.append(text, static_cast<size_t>(length));
}

void cs_sRE_Container::Spaces(const wchar_t *, int)
{
    // One space per call whatever its length, and none while the pattern is empty, so leading
    // whitespace is dropped.
    if (!m_Pattern.empty())
        m_Pattern.push_back(L' ');
}

void cs_sRE_Container::Reset(StreamType type)
{
    m_State = RS_Undecided;
    cs_ConcreteComposite::Reset(type);
    InternalReset();
}

bool cs_sRE_Container::GetBounds(long &start, long &end) const
{
    if (m_State != RS_Triggered)
        return false;
    start = m_MatchStart;
    end = m_MatchEnd;
    return true;
}

void cs_sRE_Container::Untrigger(cs_Rule *)
{
    // The member is ignored: any word's untrigger marks the whole pattern untriggered and goes on
    // to the parent; queued candidates stay.
    m_State = RS_Untriggered;
    if (m_Parent != nullptr)
        m_Parent->Untrigger(this);
}

BasicWord *cs_sRE_Container::GetWord(size_t index) const
{
    // Member i is the word with queue i, so the cast holds below the member count; past it the
    // answer is null.
    return index < m_Members.size() ? static_cast<BasicWord *>(m_Members[index].m_Rule) : nullptr;
}

/* CreateRE - words between wildcards; a run of stars is one star. */
void cs_sRE_Container::CreateRE(const std::wstring &pattern)
{
    // Example: ab?c*d gives the items Boundary, Word 0 ab, Question, Word 1 c, Star, Word 2 d,
    // Boundary; calling again discards the old words and candidates.
    m_Pattern = pattern;
    DeleteMembers();
    m_RE_Info.clear();
    m_Queue.clear();
    m_FirstWord = m_LastWord = nullptr;
    m_FirstQueue = m_LastQueue = 0;
    m_QuestionFirst = m_QuestionLast = false;

    size_t last = 0;
    for (;;) {
        size_t q = m_Pattern.find(L'?', last);
        size_t s = m_Pattern.find(L'*', last);
        if (q == std::wstring::npos && s == std::wstring::npos)
            break;
        if (q < s) {
            if (last < q)
                AddWord(last, q);
            m_RE_Info.emplace_back(RE_Question, 0);
            last = q + 1;
            // A question mark before any word belongs to the first word, as in ?ab; one after a
            // word is marked trailing until AddWord sees another word.
            if (m_FirstWord == nullptr)
                m_QuestionFirst = true;
            m_QuestionLast = true;
        } else {
            if (last < s)
                AddWord(last, s);
            // Adjacent stars collapse, but in a*?*b both stars stay because the question item lies
            // between them.
            if (m_RE_Info.empty() || m_RE_Info.back().m_Type != RE_Star)
                m_RE_Info.emplace_back(RE_Star, 0);
            last = s + 1;
        }
    }
    if (last < m_Pattern.size()) {
        AddWord(last, m_Pattern.size());
        m_RE_Info.emplace_back(RE_Boundary, 0);
    }
    assert(m_Members.size() == m_Queue.size());

    // The distances are only ever compared with the number of "?" beside
    // the word, so measuring one further is enough; an unbounded walk would
    // make text without separators quadratic to scan.
    if (m_QuestionFirst && m_FirstWord != nullptr) {
        // For ?ab the items are Question, Word 0, Boundary, so gaps is 1 and the word measures its
        // distance to the preceding separator only up to 2.
        long gaps = 0;
        bool star = false;
        GetGaps(0, static_cast<size_t>(ItemOfQueue(m_FirstQueue)), gaps, star);
        m_FirstWord->SetDistanceToPrevWordStart(true, gaps + 1);
    }
    if (m_QuestionLast && m_LastWord != nullptr) {
        long gaps = 0;
        bool star = false;
        GetGaps(static_cast<size_t>(ItemOfQueue(m_LastQueue)) + 1, m_RE_Info.size(), gaps, star);
        m_LastWord->SetDistanceToNextWordEnd(true, gaps + 1);
    }
}

/* AddWord - only a word that begins the pattern needs a boundary before
 * it, only one that ends it a boundary after it. */
void cs_sRE_Container::AddWord(size_t from, size_t to)
{
    // In ab*cd, ab gets atStart true and atEnd false, cd the reverse; a word between two wildcards
    // gets both false.
    bool atStart = from == 0;
    bool atEnd = to == m_Pattern.size();
    if (m_RE_Info.empty())
        m_RE_Info.emplace_back(RE_Boundary, 0);
    auto *word = new BasicWord(m_Pattern.substr(from, to - from), atStart, atEnd, m_Case);
    m_Queue.emplace_back();
    // Queue indices rise in pattern order from 0, so the first word has queue 0 and the last the
    // highest.
    int index = static_cast<int>(m_Queue.size()) - 1;
    m_RE_Info.emplace_back(RE_Word, index);
    Add(word);
    if (m_FirstWord == nullptr) {
        m_FirstWord = word;
        m_FirstQueue = index;
    }
    m_LastWord = word;
    m_LastQueue = index;
    m_QuestionLast = false;
}

/* ItemOfQueue - the item index of the word with that queue. */
int cs_sRE_Container::ItemOfQueue(int queue) const
{
    for (size_t i = 0; i < m_RE_Info.size(); ++i)
        if (m_RE_Info[i].m_Type == RE_Word && m_RE_Info[i].m_Index == queue)
            return static_cast<int>(i);
    return -1;
}

/* GetGaps - "?" items among [from, to) and whether a "*" is among them. */
void cs_sRE_Container::GetGaps(size_t from, size_t to, long &gaps, bool &star) const
{
    gaps = 0;
    star = false;
    for (size_t i = from; i < to && i < m_RE_Info.size(); ++i) {
        switch (m_RE_Info[i].m_Type) {
        case RE_Question:
            ++gaps;
            break;
        case RE_Star:
            star = true;
            break;
        case RE_Word:
            // Callers only pass stretches between neighbouring words or beyond the first or last
            // word, which hold no word item.
            assert(false);
            break;
        case RE_Boundary:
            break;
        }
    }
}

/* Trigger - an occurrence of a word of the pattern was accepted. */
void cs_sRE_Container::Trigger(cs_Rule *member)
{
    int index = -1;
    for (size_t i = 0; i < m_Members.size(); ++i) {
        if (m_Members[i].m_Rule == member) {
            index = static_cast<int>(i);
            m_Members[i].m_State = RS_Triggered;
            break;
        }
    }
    if (index < 0 || static_cast<size_t>(index) >= m_Queue.size())
        return;
    int item = ItemOfQueue(index);
    // A frozen word keeps its one candidate, so later occurrences of it are dropped.
    if (item < 0 || m_RE_Info[static_cast<size_t>(item)].m_Frozen)
        return;
    auto *word = static_cast<BasicWord *>(member);
    MatchRange range;
    word->GetBounds(range.m_Start, range.m_End);
    if (word->GetDistanceToPrevWordStart()) {
        range.m_HasPrev = true;
        range.m_PrevDistance = word->DistanceToPrevWordStart();
    }
    if (word->GetDistanceToNextWordEnd()) {
        range.m_HasNext = true;
        range.m_NextDistance = word->DistanceToNextWordEnd();
    }
    // Occurrences arrive in text order, so each queue stays ordered by position and the tests
    // below only need to look at fronts.
    m_Queue[static_cast<size_t>(index)].push_back(range);
    MonotonicalTest();
    GapTest();
    FreezeItems();
    CheckForTrigger();
}

/* MonotonicalTest - each queue must begin after the previous word's front. */
void cs_sRE_Container::MonotonicalTest()
{
    long previousEnd = 0;
    size_t k = 0;
    for (; k < m_Queue.size(); ++k) {
        std::deque<MatchRange> &queue = m_Queue[k];
        while (!queue.empty() && queue.front().m_Start < previousEnd)
            queue.pop_front();
        if (queue.empty())
            break;
        previousEnd = queue.front().m_End;
    }
    // Once a queue is empty every later one is cleared: for a*b, a b that arrives before any a is
    // dropped, as no later a can precede it.
    for (; k < m_Queue.size(); ++k)
        m_Queue[k].clear();
}

/* GapTest - neighbouring words' fronts must stand the right gap apart. */
void cs_sRE_Container::GapTest()
{
    int lastItem = -1;
    for (size_t i = 0; i < m_RE_Info.size(); ++i) {
        if (m_RE_Info[i].m_Type != RE_Word)
            continue;
        if (m_Queue[static_cast<size_t>(m_RE_Info[i].m_Index)].empty())
            break;
        lastItem = static_cast<int>(i);
    }
    if (lastItem < 0)
        return;

    long gaps = 0;
    bool star = false;
    const RE_Info &lastInfo = m_RE_Info[static_cast<size_t>(lastItem)];
    // With ab? only a candidate at distance exactly 1 from the next separator survives, with ab?*
    // any distance of at least 1.
    if (m_QuestionLast && lastInfo.m_Index == m_LastQueue) {
        GetGaps(static_cast<size_t>(lastItem) + 1, m_RE_Info.size(), gaps, star);
        std::deque<MatchRange> &queue = m_Queue[static_cast<size_t>(lastInfo.m_Index)];
        while (!queue.empty()) {
            assert(queue.front().m_HasNext);
            long d = queue.front().m_NextDistance;
            if (star ? d < gaps : d != gaps)
                queue.pop_front();
            else
                break;
        }
    }

    // Walks back over neighbouring word pairs until a frozen word. For ab?cd with ab at 0..2 the
    // reach is 3: a cd front at 4 drops ab's front, one at 2 drops cd's front. With a star only a
    // next word starting before the reach is dropped.
    int current = lastItem;
    while (!m_RE_Info[static_cast<size_t>(current)].m_Frozen) {
        int previous = current - 1;
        while (previous >= 0 && m_RE_Info[static_cast<size_t>(previous)].m_Type != RE_Word)
            --previous;
        if (previous < 0)
            break;
        GetGaps(static_cast<size_t>(previous) + 1, static_cast<size_t>(current), gaps, star);
        std::deque<MatchRange> &before =
            m_Queue[static_cast<size_t>(m_RE_Info[static_cast<size_t>(previous)].m_Index)];
        std::deque<MatchRange> &after =
            m_Queue[static_cast<size_t>(m_RE_Info[static_cast<size_t>(current)].m_Index)];
        assert(!before.empty());
        while (!before.empty() && !after.empty()) {
            if (!star && before.front().m_End + gaps < after.front().m_Start)
                before.pop_front();
            else if (before.front().m_End + gaps > after.front().m_Start)
                after.pop_front();
            else
                break;
        }
        current = previous;
    }

    const RE_Info &currentInfo = m_RE_Info[static_cast<size_t>(current)];
    // Reached when the walk ends on the first word, so a leading run of question marks is checked
    // the same way against the distance to the preceding separator.
    if (m_QuestionFirst && currentInfo.m_Index == m_FirstQueue) {
        GetGaps(0, static_cast<size_t>(current), gaps, star);
        std::deque<MatchRange> &queue = m_Queue[static_cast<size_t>(currentInfo.m_Index)];
        while (!queue.empty()) {
            assert(queue.front().m_HasPrev);
            long d = queue.front().m_PrevDistance;
            if (star ? d < gaps : d != gaps)
                queue.pop_front();
            else
                break;
        }
    }
}

/* FreezeItems - words before a "*" whose queues all hold a candidate keep
 * their earliest one and take no more. */
void cs_sRE_Container::FreezeItems()
{
    // For a*b, once a has a candidate the scan meets the star, a's queue is cut to its earliest
    // candidate and frozen, and the next pass starts after the star and stops at b's empty queue.
    size_t from = 0;
    for (;;) {
        size_t star = m_RE_Info.size();
        // Each pass rescans from item 0 so an empty queue anywhere before the next star blocks
        // freezing; stars before from were handled already.
        for (size_t i = 0; i < m_RE_Info.size(); ++i) {
            const RE_Info &info = m_RE_Info[i];
            if (info.m_Type == RE_Word && m_Queue[static_cast<size_t>(info.m_Index)].empty())
                break;
            if (i >= from && info.m_Type == RE_Star) {
                star = i;
                break;
            }
        }
        if (star == m_RE_Info.size())
            return;
        for (size_t i = 0; i < star; ++i) {
            RE_Info &info = m_RE_Info[i];
            if (info.m_Type != RE_Word || info.m_Frozen)
                continue;
            std::deque<MatchRange> &queue = m_Queue[static_cast<size_t>(info.m_Index)];
            if (queue.size() > 1)
                queue.resize(1);
            info.m_Frozen = 1;
        }
        from = star + 1;
    }
}

/* CheckForTrigger - every word's front in order with the right gaps. */
void cs_sRE_Container::CheckForTrigger()
{
    // For ab?cd on abxcd: ab's front is 0..2, the question mark gives reach 3 and cd starts at 3,
    // so the rule fires with bounds 0 to 5.
    int previous = -1;
    bool anyWord = false;
    for (size_t i = 0; i < m_RE_Info.size(); ++i) {
        if (m_RE_Info[i].m_Type != RE_Word)
            continue;
        anyWord = true;
        const std::deque<MatchRange> &queue = m_Queue[static_cast<size_t>(m_RE_Info[i].m_Index)];
        if (queue.empty())
            return;
        if (previous >= 0) {
            long gaps = 0;
            bool star = false;
            GetGaps(static_cast<size_t>(previous) + 1, i, gaps, star);
            long reach =
                m_Queue[static_cast<size_t>(m_RE_Info[static_cast<size_t>(previous)].m_Index)].front().m_End +
                gaps;
            long start = queue.front().m_Start;
            // Without a star the start must equal the reach; with one it may lie anywhere at or
            // after it.
            if (star ? reach > start : reach != start)
                return;
        }
        previous = static_cast<int>(i);
    }
    // A pattern of wildcards only has no word and never fires.
    if (!anyWord)
        return;
    m_State = RS_Triggered;
    // Bounds are read before InternalReset clears the queues they come from, and the reset
    // precedes telling the parent so collecting starts anew; without a parent only the state
    // changes.
    if (m_Parent != nullptr) {
        m_MatchStart = m_Queue[static_cast<size_t>(m_FirstQueue)].front().m_Start;
        m_MatchEnd = m_Queue[static_cast<size_t>(m_LastQueue)].front().m_End;
        InternalReset();
        m_Parent->Trigger(this);
    }
}

/* InternalReset - forget every candidate and unfreeze. */
void cs_sRE_Container::InternalReset()
{
    for (std::deque<MatchRange> &queue : m_Queue)
        queue.clear();
    for (RE_Info &info : m_RE_Info)
        info.m_Frozen = 0;
}

}  // namespace cfengine
