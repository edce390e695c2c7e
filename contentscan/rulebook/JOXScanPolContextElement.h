/* JOXScanPolContextElement - one node of a policy's scan-context tree, and
 * _JOXContextChecker, the matcher of context patterns such as
 * "MAILMSG:ATT".
 *
 * A node owns its children; destroying a node destroys its subtree,
 * deepest first.  Setting the infected or error flag sets it on every
 * ancestor too, so the root summarises the whole scan. */
#ifndef RULEBOOK_JOXSCANPOLCONTEXTELEMENT_H
#define RULEBOOK_JOXSCANPOLCONTEXTELEMENT_H

#include <string>
#include <vector>

#include "IJOXScanPolContextElement.h"
#include "JOXVector.h"

namespace rulebook {

class JOXScanPolContextElement;
class JOXScanPolContextElementList : public joxsdk::JOXVector<JOXScanPolContextElement *> {};

class JOXScanPolContextElement : public joxsdk::IJOXScanPolContextElement {
public:
    JOXScanPolContextElement(const char *type, const wchar_t *name, int index = -1);
    ~JOXScanPolContextElement() override;
    JOXScanPolContextElement(const JOXScanPolContextElement &) = delete;
    JOXScanPolContextElement &operator=(const JOXScanPolContextElement &) = delete;

    int GetComponentIndex() override { return m_nIndex; }
    const char *GetComponentType() override { return m_strType.c_str(); }
    const wchar_t *GetComponentName() override { return m_strName.c_str(); }
    void GetScanContextString(wchar_t *buffer, int size, wchar_t levelSeparator,
                              wchar_t nameSeparator) override;
    joxsdk::IJOXScanPolContextElement *GetParent() override { return m_pParent; }
    joxsdk::IJOXScanPolContextElement *GetFirstChild(long &position) override;
    joxsdk::IJOXScanPolContextElement *GetNextChild(long &position) override;
    bool CheckInContext(const char *pattern, bool searchAncestors) override;

    /* ContextString - the node's context text, root first. */
    std::wstring ContextString(wchar_t levelSeparator, wchar_t nameSeparator);
    void SetComponentName(const wchar_t *name) { m_strName = name != nullptr ? name : L""; }
    void SetParent(JOXScanPolContextElement *parent) { m_pParent = parent; }
    /* AddChild - append (the node takes ownership) and set its parent. */
    void AddChild(JOXScanPolContextElement *child);
    bool GetInfectedStatus() const { return m_bInfected; }
    bool GetErrorStatus() const { return m_bError; }
    void SetInfectedStatus(bool infected);
    void SetErrorStatus();
    /* IsChildOf - whether node is a proper ancestor of this one. */
    bool IsChildOf(joxsdk::IJOXScanPolContextElement *node);
    /* KillChildren - destroy every descendant. */
    void KillChildren();
    JOXScanPolContextElement *Parent() { return m_pParent; }

private:
    std::string m_strType;
    int m_nIndex;
    std::wstring m_strName;
    JOXScanPolContextElement *m_pParent = nullptr;
    JOXScanPolContextElementList m_children;
    bool m_bInfected = false;
    bool m_bError = false;
};

class _JOXContextChecker {
public:
    struct ContextCheckItem {
        std::string type;
    };
    explicit _JOXContextChecker(const char *pattern);
    /* Check - match the pattern at node (and its ancestors when asked). */
    bool Check(joxsdk::IJOXScanPolContextElement *node, bool searchAncestors);

private:
    std::vector<ContextCheckItem> m_items;
};

}  // namespace rulebook

#endif
