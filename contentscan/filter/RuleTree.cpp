/* RuleTree - composite bookkeeping, logical and counting rules. */
#include "RuleTree.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "JOXXMLText.h"
#include "Prototypes.h"

using joxsdk::jox_get_attribute;
using joxsdk::XMLLoading;

namespace cfengine {

/* getAttributeValue - present but empty stays empty. */
std::wstring getAttributeValue(AttributeList &attributes, const wchar_t *name, const wchar_t *defaultValue)
{
    std::wstring value;
    if (jox_get_attribute(attributes, name, value))
        return value;
    return defaultValue != nullptr ? std::wstring(defaultValue) : std::wstring();
}

/* narrow_form - Latin-1 narrowing as the SDK's mutable string does it. */
std::string narrow_form(const std::wstring &text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        auto code = static_cast<unsigned int>(c);
        out.push_back(code < 256 ? static_cast<char>(code) : '?');
    }
    return out;
}

/* scan_long - "%ld" without its undefined overflow: strtol clamps. */
bool scan_long(const std::string &text, long &value)
{
    const char *start = text.c_str();
    char *end = nullptr;
    errno = 0;
    long parsed = std::strtol(start, &end, 10);
    if (end == start)
        return false;
    value = parsed;
    return true;
}

// ---------------------------------------------------------------- composite

cs_ConcreteComposite::~cs_ConcreteComposite()
{
    DeleteMembers();
}

/* DeleteMembers - the composite owns its members. */
void cs_ConcreteComposite::DeleteMembers()
{
    std::vector<RuleContainer> members;
    members.swap(m_Members);
    for (RuleContainer &member : members)
        delete member.m_Rule;
}

/* Reset - members back to undecided; a member may declare itself invalid
 * from its own Reset. */
void cs_ConcreteComposite::Reset(StreamType type)
{
    m_ValidCount = 0;
    for (size_t i = 0; i < m_Members.size(); ++i) {
        m_Members[i].m_State = RS_Undecided;
        m_Members[i].m_Rule->Reset(type);
        if (m_Members[i].m_State != RS_Invalid)
            ++m_ValidCount;
    }
}

/* OnEnd - every member is told the text ended. */
void cs_ConcreteComposite::OnEnd()
{
    for (size_t i = 0; i < m_Members.size(); ++i)
        m_Members[i].m_Rule->OnEnd();
}

/* SetWord - pass the top-level rule to every member. */
void cs_ConcreteComposite::SetWord(cs_TopLevelOrRule *top)
{
    for (RuleContainer &member : m_Members)
        member.m_Rule->SetWord(top);
}

/* GetBounds - the span of the decided members that have one. */
bool cs_ConcreteComposite::GetBounds(long &start, long &end) const
{
    bool found = false;
    long lo = 0, hi = 0;
    for (const RuleContainer &member : m_Members) {
        long s = 0, e = 0;
        if (member.m_State == RS_Undecided || !member.m_Rule->GetBounds(s, e))
            continue;
        if (!found || s < lo)
            lo = s;
        if (!found || e > hi)
            hi = e;
        found = true;
    }
    if (found) {
        start = lo;
        end = hi;
    }
    return found;
}

/* Add - append as undecided and become its parent. */
void cs_ConcreteComposite::Add(cs_Rule *rule)
{
    if (rule == nullptr)
        return;
    m_Members.emplace_back(RS_Undecided, rule);
    rule->SetParent(this);
}

void cs_ConcreteComposite::Invalid(cs_Rule *member)
{
    SetState(member, RS_Invalid);
}

bool cs_ConcreteComposite::GetState(RuleState s, StateCondition condition) const
{
    if (condition == SC_Any) {
        for (const RuleContainer &member : m_Members)
            if (member.m_State == s)
                return true;
        return false;
    }
    if (condition == SC_All) {
        for (const RuleContainer &member : m_Members)
            if (member.m_State != s && member.m_State != RS_Invalid)
                return false;
        return true;
    }
    return false;
}

cs_Rule::RuleState cs_ConcreteComposite::SetState(cs_Rule *member, RuleState s)
{
    for (RuleContainer &container : m_Members) {
        if (container.m_Rule == member) {
            RuleState previous = container.m_State;
            container.m_State = s;
            return previous;
        }
    }
    return RS_Undecided;
}

cs_Rule::RuleState cs_ConcreteComposite::RecordedState(const cs_Rule *member) const
{
    for (const RuleContainer &container : m_Members)
        if (container.m_Rule == member)
            return container.m_State;
    return RS_Undecided;
}

/* NewObject - a registered rule element becomes a member. */
XMLLoading *cs_ConcreteComposite::NewObject(const wchar_t *element, AttributeList &attributes)
{
    cs_Rule *clone = CreateRule(element);
    if (clone == nullptr)
        return nullptr;
    clone->SetXMLProperties(attributes);
    Add(clone);
    return clone;
}

// ---------------------------------------------------------------------- And

cs_And::cs_And() : cs_ConcreteComposite("AND")
{
    cs_And::Reset(ST_Wide);
}
cs_And::cs_And(const wchar_t *element)
{
    Register(element, this);
}

void cs_And::Reset(StreamType type)
{
    m_State = RS_Undecided;
    cs_ConcreteComposite::Reset(type);
}

/* Trigger - fires once every valid member fired; a single valid member
 * is not enough. */
void cs_And::Trigger(cs_Rule *member)
{
    if (m_State != RS_Undecided)
        return;
    SetState(member, RS_Triggered);
    if (GetState(RS_Triggered, SC_All) && m_ValidCount >= 2) {
        m_State = RS_Triggered;
        if (m_Parent != nullptr)
            m_Parent->Trigger(this);
    }
}

/* Untrigger - any member that decides not to fire decides the And. */
void cs_And::Untrigger(cs_Rule *member)
{
    if (m_State == RS_Undecided)
        SetState(member, RS_Untriggered);
    m_State = RS_Untriggered;
    if (m_Parent != nullptr)
        m_Parent->Untrigger(this);
}

void cs_And::OnEnd()
{
    if (m_State != RS_Undecided)
        return;
    cs_ConcreteComposite::OnEnd();
    if (m_State == RS_Undecided && m_Parent != nullptr)
        m_Parent->Untrigger(this);
}

// ----------------------------------------------------------------------- Or

cs_Or::cs_Or() : cs_ConcreteComposite("OR")
{
    cs_Or::Reset(ST_Wide);
}
cs_Or::cs_Or(const wchar_t *element)
{
    Register(element, this);
}

void cs_Or::Reset(StreamType type)
{
    m_State = RS_Undecided;
    cs_ConcreteComposite::Reset(type);
}

/* Trigger - every member trigger is passed up again. */
void cs_Or::Trigger(cs_Rule *member)
{
    if (m_State == RS_Undecided)
        SetState(member, RS_Triggered);
    m_State = RS_Triggered;
    if (m_Parent != nullptr)
        m_Parent->Trigger(this);
}

/* Untrigger - untriggered once every valid member is. */
void cs_Or::Untrigger(cs_Rule *member)
{
    SetState(member, RS_Untriggered);
    if (GetState(RS_Untriggered, SC_All)) {
        m_State = RS_Untriggered;
        if (m_Parent != nullptr)
            m_Parent->Untrigger(this);
    }
}

void cs_Or::OnEnd()
{
    if (m_State != RS_Undecided)
        return;
    cs_ConcreteComposite::OnEnd();
    if (m_State == RS_Undecided && m_Parent != nullptr)
        m_Parent->Untrigger(this);
}

// ---------------------------------------------------------------------- Not

cs_Not::cs_Not() : cs_ConcreteComposite("NOT")
{
    cs_Not::Reset(ST_Wide);
}
cs_Not::cs_Not(const wchar_t *element)
{
    Register(element, this);
}

void cs_Not::Reset(StreamType type)
{
    m_State = RS_Undecided;
    cs_ConcreteComposite::Reset(type);
}

void cs_Not::Trigger(cs_Rule *member)
{
    if (m_State == RS_Undecided)
        SetState(member, RS_Triggered);
    m_State = RS_Untriggered;
    if (m_Parent != nullptr)
        m_Parent->Untrigger(this);
}

void cs_Not::Untrigger(cs_Rule *member)
{
    if (m_State == RS_Undecided)
        SetState(member, RS_Untriggered);
    m_State = RS_Triggered;
    if (m_Parent != nullptr)
        m_Parent->Trigger(this);
}

/* OnEnd - a member that never fired makes the Not fire (its own state
 * stays undecided). */
void cs_Not::OnEnd()
{
    if (m_State != RS_Undecided)
        return;
    cs_ConcreteComposite::OnEnd();
    if (m_State == RS_Undecided && m_Parent != nullptr)
        m_Parent->Trigger(this);
}

// ---------------------------------------------------------------- Threshold

cs_Threshold::cs_Threshold(int limit) : cs_ConcreteComposite("Threshold"), m_Limit(limit)
{
    cs_Threshold::Reset(ST_Wide);
}
cs_Threshold::cs_Threshold(const wchar_t *element)
{
    Register(element, this);
}

/* SetXMLProperties - "limit", 100 when absent or unparsable. */
bool cs_Threshold::SetXMLProperties(AttributeList &attributes)
{
    m_Limit = 100;
    return scan_long(narrow_form(getAttributeValue(attributes, L"limit", L"100")), m_Limit);
}

void cs_Threshold::Reset(StreamType type)
{
    m_State = RS_Undecided;
    m_Total = 0;
    cs_ConcreteComposite::Reset(type);
}

/* NewObject - a ThresValue child adds to this threshold. */
XMLLoading *cs_Threshold::NewObject(const wchar_t *element, AttributeList &attributes)
{
    if (element != nullptr && std::wstring_view(element) == L"ThresValue") {
        auto *value = new cs_ThreshValue();
        value->SetXMLProperties(attributes);
        Add(value);
        value->SetThreshold(this);
        return value;
    }
    return cs_ConcreteComposite::NewObject(element, attributes);
}

/* AddToThreshold - the total saturates instead of wrapping, so that a huge
 * value repeated many times still reads as above the limit. */
void cs_Threshold::AddToThreshold(long n)
{
    if (n > 0 && m_Total > LONG_MAX - n)
        m_Total = LONG_MAX;
    else if (n < 0 && m_Total < LONG_MIN - n)
        m_Total = LONG_MIN;
    else
        m_Total += n;
    if (m_Total > m_Limit && m_Parent != nullptr) {
        m_State = RS_Triggered;
        m_Parent->Trigger(this);
    }
}

/* Trigger - members other than ThresValue: fires when all have fired. */
void cs_Threshold::Trigger(cs_Rule *member)
{
    if (dynamic_cast<cs_ThreshValue *>(member) != nullptr)
        return;
    if (m_State != RS_Undecided)
        return;
    SetState(member, RS_Triggered);
    if (GetState(RS_Triggered, SC_All)) {
        m_State = RS_Triggered;
        if (m_Parent != nullptr)
            m_Parent->Trigger(this);
    }
}

void cs_Threshold::Untrigger(cs_Rule *member)
{
    if (m_State == RS_Undecided)
        SetState(member, RS_Untriggered);
    m_State = RS_Untriggered;
    if (m_Parent != nullptr)
        m_Parent->Untrigger(this);
}

void cs_Threshold::OnEnd()
{
    if (m_State == RS_Undecided)
        cs_ConcreteComposite::OnEnd();
}

// --------------------------------------------------------------- ThresValue

cs_ThreshValue::cs_ThreshValue() : cs_ConcreteComposite("OR")
{
    cs_ThreshValue::Reset(ST_Wide);
}
cs_ThreshValue::cs_ThreshValue(const wchar_t *element)
{
    Register(element, this);
}

/* SetXMLProperties - "each" is "yes" exactly; "value" 10 when absent, 100
 * when it does not start with a number. */
bool cs_ThreshValue::SetXMLProperties(AttributeList &attributes)
{
    m_Each = narrow_form(getAttributeValue(attributes, L"each", L"yes")) == "yes";
    m_Value = 100;
    return scan_long(narrow_form(getAttributeValue(attributes, L"value", L"10")), m_Value);
}

void cs_ThreshValue::Reset(StreamType type)
{
    m_State = RS_Undecided;
    cs_ConcreteComposite::Reset(type);
}

/* Trigger - the first occurrence of each member always counts, later ones
 * only with "each". */
void cs_ThreshValue::Trigger(cs_Rule *member)
{
    if (m_State != RS_Undecided)
        return;
    RuleState previous = SetState(member, RS_Triggered);
    if (m_Threshold == nullptr)
        return;
    if (previous != RS_Triggered || m_Each)
        m_Threshold->AddToThreshold(m_Value);
}

void cs_ThreshValue::OnEnd()
{
    if (m_State == RS_Undecided)
        cs_ConcreteComposite::OnEnd();
}

}  // namespace cfengine
