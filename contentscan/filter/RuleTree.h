/* RuleTree - the content filter's rule tree: base classes, the registry of
 * rule elements, and the logical and counting rules.
 *
 * Evaluation is event driven: a word that occurs triggers its parent,
 * composites record their members' states and pass triggers and
 * untriggers upwards; at the end of the text OnEnd lets undecided
 * composites resolve themselves.  Reset returns a tree to undecided for
 * the next text.  A composite owns its members; m_Parent is a back
 * pointer.  Rule elements become objects by cloning the prototype
 * registered under the element's name; an unknown element yields no rule.
 * A tree is used by one scan at a time. */
#ifndef CFENGINE_RULETREE_H
#define CFENGINE_RULETREE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include <xercesc/sax/AttributeList.hpp>

#include "XMLLoading.h"

namespace cfengine {

using XERCES_CPP_NAMESPACE::AttributeList;

class cs_Rule;
class cs_Composite;
class cs_TopLevelOrRule;

/* SimpleList - one registry entry; the head's m_Next is the first entry. */
template <class T>
struct SimpleList {
    const T *m_Proto = nullptr;
    const wchar_t *m_Name = nullptr;  // not copied: names are literals
    SimpleList *m_Next = nullptr;

    constexpr SimpleList() {}
    SimpleList(const T *proto, const wchar_t *name, SimpleList *next)
        : m_Proto(proto), m_Name(name), m_Next(next)
    {}
    SimpleList(const SimpleList &) = delete;
    SimpleList &operator=(const SimpleList &) = delete;
    /* ~SimpleList - the head deletes the chain behind it. */
    ~SimpleList()
    {
        SimpleList *entry = m_Next;
        m_Next = nullptr;
        while (entry != nullptr) {
            SimpleList *next = entry->m_Next;
            entry->m_Next = nullptr;
            delete entry;
            entry = next;
        }
    }
};

/* XMLLoadable - prototype registry mix-in.  The head and the flag are
 * constant-initialised, so prototypes of any unit may register during
 * static initialisation in any order. */
template <class T>
class XMLLoadable {
public:
    virtual ~XMLLoadable() = default;
    /* CloneType - a new object of the same class, or null. */
    virtual T *CloneType() const = 0;
    /* SetXMLProperties - take the element's attributes. */
    virtual bool SetXMLProperties(AttributeList &attributes) = 0;

    /* Register - put a prototype at the front of the registry. */
    static void Register(const wchar_t *element, const T *prototype)
    {
        if (!g_DoneMasterListInit) {
            cs_List.m_Next = nullptr;
            g_DoneMasterListInit = true;
        }
        cs_List.m_Next = new SimpleList<T>(prototype, element, cs_List.m_Next);
    }
    /* CreateFor - a clone of the first prototype registered under that
     * exact name that yields one; null when none does. */
    static T *CreateFor(const wchar_t *element)
    {
        if (element == nullptr)
            return nullptr;
        for (const SimpleList<T> *entry = cs_List.m_Next; entry != nullptr; entry = entry->m_Next) {
            if (std::wstring_view(entry->m_Name) != std::wstring_view(element))
                continue;
            if (T *clone = entry->m_Proto->CloneType())
                return clone;
        }
        return nullptr;
    }

    static inline SimpleList<T> cs_List{};
    static inline bool g_DoneMasterListInit = false;
};

/* getAttributeValue - an attribute's value, or the default when absent. */
std::wstring getAttributeValue(AttributeList &attributes, const wchar_t *name, const wchar_t *defaultValue);
/* narrow_form - the 8-bit form of a text (characters above U+00FF as "?"). */
std::string narrow_form(const std::wstring &text);
/* scan_long - read a number as "%ld" does (leading space, sign, digits);
 * false when there is none.  Out-of-range values are clamped. */
bool scan_long(const std::string &text, long &value);

class cs_Rule : public XMLLoadable<cs_Rule>, public joxsdk::XMLLoading {
public:
    enum RuleState : int32_t { RS_Undecided = 0, RS_Triggered = 1, RS_Untriggered = 2, RS_Invalid = 3 };
    enum StreamType : int32_t { ST_Narrow = 0, ST_Wide = 1 };

    cs_Rule() = default;
    cs_Rule(const cs_Rule &) = delete;
    cs_Rule &operator=(const cs_Rule &) = delete;

    cs_Rule *CloneType() const override { return nullptr; }
    ~cs_Rule() override = default;
    /* Reset - ready for a new text of that width. */
    virtual void Reset(StreamType) {}
    /* OnEnd - the text has ended. */
    virtual void OnEnd() {}
    virtual void SetParent(cs_Composite *parent) { m_Parent = parent; }
    /* SetWord - let every word leaf register with the top-level rule. */
    virtual void SetWord(cs_TopLevelOrRule *top) = 0;
    virtual cs_Composite *GetComposite() { return nullptr; }
    /* GetBounds - the span the rule stands for in the text, if any. */
    virtual bool GetBounds(long &start, long &end) const
    {
        start = 0;
        end = 0;
        return false;
    }
    cs_Composite *GetParent() const { return m_Parent; }

    // XMLLoading: a plain rule takes no children and ignores text.
    joxsdk::XMLLoading *NewObject(const wchar_t *, AttributeList &) override { return nullptr; }
    void Characters(const wchar_t *, int) override {}
    void Spaces(const wchar_t *, int) override {}

protected:
    cs_Composite *m_Parent = nullptr;
};

class cs_Composite : public cs_Rule {
public:
    /* Add - make the rule a member (owned from then on). */
    virtual void Add(cs_Rule *rule) = 0;
    /* Trigger - a member has fired. */
    virtual void Trigger(cs_Rule *member) = 0;
    /* Untrigger - a member has decided not to fire. */
    virtual void Untrigger(cs_Rule *member) = 0;
    /* Invalid - a member cannot take part in this scan. */
    virtual void Invalid(cs_Rule *member) = 0;
    virtual RuleState GetRuleState() const = 0;
    cs_Composite *GetComposite() override = 0;
};

/* cs_ConcreteComposite - member bookkeeping shared by every composite.
 * Invariant: m_Members holds each member once, in the order added; the
 * recorded states are this composite's view, reset by Reset. */
class cs_ConcreteComposite : public cs_Composite {
public:
    enum StateCondition : int32_t { SC_Any = 0, SC_All = 1 };

    struct RuleContainer {
        RuleState m_State = RS_Undecided;
        cs_Rule *m_Rule = nullptr;  // owned by the composite, not by this record
        RuleContainer(RuleState state, cs_Rule *rule) : m_State(state), m_Rule(rule) {}
        virtual ~RuleContainer() = default;
        RuleContainer(const RuleContainer &) = default;
        RuleContainer &operator=(const RuleContainer &) = default;
    };

    cs_ConcreteComposite() = default;
    explicit cs_ConcreteComposite(const char *name) : m_Name(name) {}
    ~cs_ConcreteComposite() override;

    void Reset(StreamType type) override;
    void OnEnd() override;
    void SetWord(cs_TopLevelOrRule *top) override;
    cs_Composite *GetComposite() override { return this; }
    bool GetBounds(long &start, long &end) const override;
    void Add(cs_Rule *rule) override;
    void Invalid(cs_Rule *member) override;
    /* GetState - SC_Any: some member recorded s; SC_All: all are s or invalid. */
    virtual bool GetState(RuleState s, StateCondition condition) const;
    /* SetState - record s for the member; answers its previous state. */
    virtual RuleState SetState(cs_Rule *member, RuleState s);

    joxsdk::XMLLoading *NewObject(const wchar_t *element, AttributeList &attributes) override;
    void EndObject() override {}

    int GetValidMembersCount() const { return m_ValidCount; }
    size_t MemberCount() const { return m_Members.size(); }
    cs_Rule *GetMember(size_t index) const
    {
        return index < m_Members.size() ? m_Members[index].m_Rule : nullptr;
    }
    const std::string &GetName() const { return m_Name; }

protected:
    /* RecordedState - the state recorded for a member (undecided if none). */
    RuleState RecordedState(const cs_Rule *member) const;
    /* DeleteMembers - delete every member and empty the list. */
    void DeleteMembers();

    std::vector<RuleContainer> m_Members;
    int m_ValidCount = 0;
    std::string m_Name;
};

/* cs_And - fires when every valid member (at least two) has fired. */
class cs_And : public cs_ConcreteComposite {
public:
    cs_And();
    explicit cs_And(const wchar_t *element);
    cs_Rule *CloneType() const override { return new cs_And(); }
    bool SetXMLProperties(AttributeList &) override { return true; }
    void Reset(StreamType type) override;
    void OnEnd() override;
    void Trigger(cs_Rule *member) override;
    void Untrigger(cs_Rule *member) override;
    RuleState GetRuleState() const override { return m_State; }

private:
    RuleState m_State = RS_Undecided;
};

/* cs_Or - fires on any member trigger, passing each one up. */
class cs_Or : public cs_ConcreteComposite {
public:
    cs_Or();
    explicit cs_Or(const wchar_t *element);
    cs_Rule *CloneType() const override { return new cs_Or(); }
    bool SetXMLProperties(AttributeList &) override { return true; }
    void Reset(StreamType type) override;
    void OnEnd() override;
    void Trigger(cs_Rule *member) override;
    void Untrigger(cs_Rule *member) override;
    RuleState GetRuleState() const override { return m_State; }

protected:
    RuleState m_State = RS_Undecided;
};

/* cs_Not - inverts its member; fires at the end when the member never did. */
class cs_Not : public cs_ConcreteComposite {
public:
    cs_Not();
    explicit cs_Not(const wchar_t *element);
    cs_Rule *CloneType() const override { return new cs_Not(); }
    bool SetXMLProperties(AttributeList &) override { return true; }
    void Reset(StreamType type) override;
    void OnEnd() override;
    void Trigger(cs_Rule *member) override;
    void Untrigger(cs_Rule *member) override;
    RuleState GetRuleState() const override { return m_State; }

private:
    RuleState m_State = RS_Undecided;
};

/* cs_Threshold - fires when the values its ThresValue members add exceed
 * the limit (strictly), again on every further addition. */
class cs_Threshold : public cs_ConcreteComposite {
public:
    cs_Threshold() = default;
    explicit cs_Threshold(int limit);
    explicit cs_Threshold(const wchar_t *element);
    cs_Rule *CloneType() const override { return new cs_Threshold(); }
    bool SetXMLProperties(AttributeList &attributes) override;
    void Reset(StreamType type) override;
    void OnEnd() override;
    void Trigger(cs_Rule *member) override;
    void Untrigger(cs_Rule *member) override;
    RuleState GetRuleState() const override { return m_State; }
    joxsdk::XMLLoading *NewObject(const wchar_t *element, AttributeList &attributes) override;
    /* AddToThreshold - add n to the total (saturating) and fire above the limit. */
    virtual void AddToThreshold(long n);

    long GetLimit() const { return m_Limit; }
    long GetTotal() const { return m_Total; }

private:
    RuleState m_State = RS_Undecided;
    long m_Limit = 0;
    long m_Total = 0;
};

/* cs_ThreshValue - adds its value to its threshold per occurrence of a
 * member (each one, or only the first of each member); never fires. */
class cs_ThreshValue : public cs_ConcreteComposite {
public:
    cs_ThreshValue();
    explicit cs_ThreshValue(const wchar_t *element);
    cs_Rule *CloneType() const override { return new cs_ThreshValue(); }
    bool SetXMLProperties(AttributeList &attributes) override;
    void Reset(StreamType type) override;
    void OnEnd() override;
    void Trigger(cs_Rule *member) override;
    void Untrigger(cs_Rule *) override {}
    RuleState GetRuleState() const override { return m_State; }
    virtual void SetThreshold(cs_Threshold *threshold) { m_Threshold = threshold; }

    bool GetEach() const { return m_Each; }
    long GetValue() const { return m_Value; }

private:
    RuleState m_State = RS_Undecided;
    bool m_Each = false;
    long m_Value = 10;
    cs_Threshold *m_Threshold = nullptr;  // back pointer
};

}  // namespace cfengine

#endif
