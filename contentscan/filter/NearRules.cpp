/* NearRules - nearness tests over the members' reported spans. */
#include "NearRules.h"

#include <algorithm>

#include "Prototypes.h"

using joxsdk::XMLLoading;

namespace cfengine {

cs_Near::cs_Near(long distance) : cs_ConcreteComposite("Near"), m_Distance(distance)
{
    cs_Near::Reset(ST_Wide);
}
cs_Near::cs_Near(const wchar_t *element)
{
    Register(element, this);
}

bool cs_Near::SetXMLProperties(AttributeList &attributes)
{
    m_Distance = 10;
    return scan_long(narrow_form(getAttributeValue(attributes, L"distance", L"10")), m_Distance);
}

void cs_Near::Reset(StreamType type)
{
    m_State = RS_Undecided;
    m_Ranges.clear();
    cs_ConcreteComposite::Reset(type);
}

/* Untrigger - a member decided not to fire: so does the rule. */
void cs_Near::Untrigger(cs_Rule *member)
{
    if (m_State == RS_Undecided)
        SetState(member, RS_Untriggered);
    m_State = RS_Untriggered;
    if (m_Parent != nullptr)
        m_Parent->Untrigger(this);
}

/* OnEnd - an undecided nearness rule stays undecided. */
void cs_Near::OnEnd()
{
    if (m_State == RS_Undecided)
        cs_ConcreteComposite::OnEnd();
}

/* Near - the union of both spans is no wider than the distance.  Computed
 * without overflow for any positions. */
bool cs_Near::Near(long a0, long e0, long s, long e) const
{
    long hi = std::max(e0, e);
    long lo = std::min(a0, s);
    return hi - lo <= m_Distance;
}

/* AccumulateTriggerRanges - drop spans too old for the newest one, then
 * keep the new span unless it is already known; a span it covers is
 * replaced by it. */
void cs_Near::AccumulateTriggerRanges(cs_Rule *member)
{
    long s = 0, e = 0;
    if (member == nullptr || !member->GetBounds(s, e))
        return;
    while (!m_Ranges.empty() && e - m_Ranges.front().m_Start > m_Distance)
        m_Ranges.pop_front();
    bool handled = false;
    for (TriggerRange &range : m_Ranges) {
        if (range.m_Start == s && range.m_End == e) {
            handled = true;
            break;
        }
        if (s <= range.m_Start && e >= range.m_End) {
            range.m_Start = s;
            range.m_End = e;
            handled = true;
        }
    }
    if (!handled)
        m_Ranges.push_back(TriggerRange{s, e});
}

/* Trigger - fires once all members fired within one window. */
void cs_Near::Trigger(cs_Rule *member)
{
    if (m_State == RS_Undecided)
        SetState(member, RS_Triggered);
    AccumulateTriggerRanges(member);
    if (m_State == RS_Undecided && GetState(RS_Triggered, SC_All) && CheckLocality() && CheckRanges())
        m_State = RS_Triggered;
    if (m_State == RS_Triggered && m_Parent != nullptr)
        m_Parent->Trigger(this);
}

/* CheckLocality - the members' spans fit into one window. */
bool cs_Near::CheckLocality()
{
    bool started = false;
    long lo = 0, hi = 0;
    for (const RuleContainer &container : m_Members) {
        long s = 0, e = 0;
        if (!container.m_Rule->GetBounds(s, e))
            continue;
        if (!started) {
            lo = s;
            hi = e;
            started = true;
        } else {
            lo = std::min(lo, s);
            hi = std::max(hi, e);
        }
        if (hi - lo > m_Distance)
            return false;
    }
    return true;
}

/* CheckRanges - as many distinct spans as members. */
bool cs_Near::CheckRanges()
{
    return m_Ranges.size() >= m_Members.size();
}

/* NewObject - "List" opens the listed members; an element outside it
 * becomes the anchor (put first). */
XMLLoading *cs_NearOP::NewObject(const wchar_t *element, AttributeList &attributes)
{
    if (element != nullptr && std::wstring_view(element) == L"List") {
        m_InList = true;
        return this;
    }
    cs_Rule *clone = CreateRule(element);
    if (clone == nullptr)
        return nullptr;
    clone->SetXMLProperties(attributes);
    if (m_InList) {
        Add(clone);
    } else {
        m_Members.insert(m_Members.begin(), RuleContainer(RS_Undecided, clone));
        clone->SetParent(this);
    }
    return clone;
}

/* CheckLocality - every listed member measured against the anchor alone. */
bool cs_NearAll::CheckLocality()
{
    if (m_Members.empty())
        return false;
    long a0 = 0, e0 = 0;
    if (!m_Members[0].m_Rule->GetBounds(a0, e0))
        return false;
    for (size_t i = 1; i < m_Members.size(); ++i) {
        long s = 0, e = 0;
        if (m_Members[i].m_Rule->GetBounds(s, e) && !Near(a0, e0, s, e))
            return false;
    }
    return true;
}

/* Trigger - as cs_Near without waiting for all members. */
void cs_NearAny::Trigger(cs_Rule *member)
{
    if (m_State == RS_Undecided)
        SetState(member, RS_Triggered);
    AccumulateTriggerRanges(member);
    if (m_State == RS_Undecided && CheckLocality() && CheckRanges())
        m_State = RS_Triggered;
    if (m_State == RS_Triggered && m_Parent != nullptr)
        m_Parent->Trigger(this);
}

/* CheckLocality - the anchor has fired and some fired listed member is near. */
bool cs_NearAny::CheckLocality()
{
    if (m_Members.empty() || m_Members[0].m_State != RS_Triggered)
        return false;
    long a0 = 0, e0 = 0;
    if (!m_Members[0].m_Rule->GetBounds(a0, e0))
        return false;
    for (size_t i = 1; i < m_Members.size(); ++i) {
        long s = 0, e = 0;
        if (m_Members[i].m_State == RS_Triggered && m_Members[i].m_Rule->GetBounds(s, e) &&
            Near(a0, e0, s, e))
            return true;
    }
    return false;
}

bool cs_NearAny::CheckRanges()
{
    return m_Ranges.size() >= 2;
}

/* Trigger - a listed member near the anchor decides against the rule. */
void cs_NotNear::Trigger(cs_Rule *member)
{
    if (m_State == RS_Undecided)
        SetState(member, RS_Triggered);
    AccumulateTriggerRanges(member);
    if (m_State == RS_Undecided && CheckLocality() && CheckRanges())
        m_State = RS_Untriggered;
    if (m_State == RS_Untriggered && m_Parent != nullptr)
        m_Parent->Untrigger(this);
}

/* OnEnd - fires when the anchor occurred and nothing listed came near. */
void cs_NotNear::OnEnd()
{
    if (m_State != RS_Undecided)
        return;
    cs_ConcreteComposite::OnEnd();
    if (m_State == RS_Undecided && !m_Members.empty() && m_Members[0].m_State == RS_Triggered &&
        m_Parent != nullptr)
        m_Parent->Trigger(this);
}

}  // namespace cfengine
