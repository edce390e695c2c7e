/* NearRules - rules that fire when their members occur close together.
 *
 * Closeness is measured in character positions between the bounds the
 * members report (a word: its last accepted occurrence; a pattern: its
 * last match; other composites: the span of their decided members).
 * "NearRule" wants all members within one window; "NearAll" every listed
 * member near the anchor; "NearAny" the anchor near at least one listed
 * member; "NotNear" the anchor with no listed member near it (it fires at
 * the end of the text).  The anchor is the member written directly inside
 * the element, the listed members are those inside its "List".  Each rule
 * remembers the distinct spans its members reported lately, within the
 * distance of the newest one. */
#ifndef CFENGINE_NEARRULES_H
#define CFENGINE_NEARRULES_H

#include <list>

#include "RuleTree.h"

namespace cfengine {

class cs_Near : public cs_ConcreteComposite {
public:
    struct TriggerRange {
        long m_Start;
        long m_End;
    };

    cs_Near() = default;
    explicit cs_Near(long distance);
    explicit cs_Near(const wchar_t *element);

    cs_Rule *CloneType() const override { return new cs_Near(); }
    /* SetXMLProperties - "distance", 10 when absent or unparsable. */
    bool SetXMLProperties(AttributeList &attributes) override;
    void Reset(StreamType type) override;
    void OnEnd() override;
    void Trigger(cs_Rule *member) override;
    void Untrigger(cs_Rule *member) override;
    RuleState GetRuleState() const override { return m_State; }
    virtual bool CheckRanges();
    virtual bool CheckLocality();

    long GetDistance() const { return m_Distance; }
    size_t RangeCount() const { return m_Ranges.size(); }

protected:
    /* AccumulateTriggerRanges - remember the member's span. */
    void AccumulateTriggerRanges(cs_Rule *member);
    /* Near - whether two spans fit within the distance. */
    bool Near(long a0, long e0, long s, long e) const;

    RuleState m_State = RS_Undecided;
    long m_Distance = 0;
    std::list<TriggerRange> m_Ranges;
};

/* cs_NearOP - base of the anchor-and-list operators. */
class cs_NearOP : public cs_Near {
public:
    cs_NearOP() = default;
    explicit cs_NearOP(const wchar_t *element) : cs_Near(element) {}
    joxsdk::XMLLoading *NewObject(const wchar_t *element, AttributeList &attributes) override;
    void EndObject() override { m_InList = false; }

protected:
    bool m_InList = false;
};

class cs_NearAll : public cs_NearOP {
public:
    cs_NearAll() = default;
    explicit cs_NearAll(const wchar_t *element) : cs_NearOP(element) {}
    cs_Rule *CloneType() const override { return new cs_NearAll(); }
    bool CheckLocality() override;
};

class cs_NearAny : public cs_NearOP {
public:
    cs_NearAny() = default;
    explicit cs_NearAny(const wchar_t *element) : cs_NearOP(element) {}
    cs_Rule *CloneType() const override { return new cs_NearAny(); }
    void Trigger(cs_Rule *member) override;
    bool CheckLocality() override;
    bool CheckRanges() override;
};

class cs_NotNear : public cs_NearAny {
public:
    cs_NotNear() = default;
    explicit cs_NotNear(const wchar_t *element) : cs_NearAny(element) {}
    cs_Rule *CloneType() const override { return new cs_NotNear(); }
    void Trigger(cs_Rule *member) override;
    void OnEnd() override;
};

}  // namespace cfengine

#endif
