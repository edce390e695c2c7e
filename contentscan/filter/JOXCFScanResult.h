/* JOXCFScanResult - what one content-filter scan of one part found: the
 * named rules that fired (with their actions and replace flags), handed to
 * the scan policy, which owns it from then on.
 *
 * JOXScanResult is the common part of a scanner result (class name of the
 * scanner, scanned object's name, counts, policy context); JOXCFScanResult
 * adds the fired rules and answers the multi-valued attribute "E_ACTION"
 * (the fired rules' actions in order) and IsCleaned 5 when a fired rule
 * replaces content.  Also: ReplaceToken, the placeholder substitution used
 * for description texts. */
#ifndef ESCANFILTER_JOXCFSCANRESULT_H
#define ESCANFILTER_JOXCFSCANRESULT_H

#include <string>
#include <vector>

#include "CMutableString.h"
#include "IJOXScanner.h"
#include "JOXVector.h"

#define ESCANFILTER_EXPORT __attribute__((visibility("default")))

namespace escanfilter {

class JOXScanResult : public joxsdk::IJOXScanResult {
public:
    JOXScanResult() = default;
    JOXScanResult(const JOXScanResult &other);
    ~JOXScanResult() override = default;

    joxsdk::JOXExtensibleComponent *QueryInterface(const char *name) override;
    void Init() override;
    void GetInfectionList(wchar_t *buffer, int size, wchar_t separator) override;
    int InfectedItems() override { return m_nInfectedItems; }
    const char *GetScannerClassName() override { return m_strScannerClassName.c_str(); }
    bool GetScanErrorStatus() override { return m_bScanError; }
    void SetScanPolContext(joxsdk::IJOXScanPolContextElement *context) override { m_pContext = context; }
    joxsdk::IJOXScanPolContextElement *GetScanPolContext() override { return m_pContext; }
    virtual JOXScanResult &operator=(const JOXScanResult &other);
    /* GetInfectionList - the names found, appended to out with separators. */
    virtual void GetInfectionList(std::wstring &out, wchar_t separator) = 0;

    void SetScannerClassName(const char *name) { m_strScannerClassName = name != nullptr ? name : ""; }
    void SetObjectName(const wchar_t *name) { m_strObjectName.SetWideValue(name); }
    const wchar_t *GetObjectName() { return m_strObjectName.GetWideValue(); }
    /* ConvertBoolAttrib - "1" or "0". */
    static void ConvertBoolAttrib(bool value, std::wstring &out) { out = value ? L"1" : L"0"; }

protected:
    std::string m_strScannerClassName;
    joxsdk::CMutableString m_strObjectName;
    int m_nInfectedItems = 0;
    bool m_bScanError = false;
    joxsdk::IJOXScanPolContextElement *m_pContext = nullptr;  // not owned
};

/* JOXFilterDesc - one fired named rule. */
class JOXFilterDesc {
public:
    JOXFilterDesc() = default;
    explicit JOXFilterDesc(const wchar_t *name) : m_name(name != nullptr ? name : L"") {}
    virtual ~JOXFilterDesc() = default;
    JOXFilterDesc(const JOXFilterDesc &) = default;
    JOXFilterDesc &operator=(const JOXFilterDesc &) = default;

    void AddAction(const std::wstring &action) { m_actions.push_back(action); }
    void AddAction(const wchar_t *action) { m_actions.emplace_back(action != nullptr ? action : L""); }
    const std::vector<std::wstring> &GetActionList() const { return m_actions; }
    const wchar_t *GetName() const { return m_name.c_str(); }
    bool ShouldReplace() const { return m_replace; }
    void SetReplace() { m_replace = true; }

private:
    std::wstring m_name;
    std::vector<std::wstring> m_actions;
    bool m_replace = false;
};

class JOXFilterDescList : public joxsdk::JOXVector<JOXFilterDesc> {};

class JOXCFScanResult : public JOXScanResult {
public:
    JOXCFScanResult() = default;
    JOXCFScanResult(const JOXCFScanResult &other);
    ~JOXCFScanResult() override = default;

    joxsdk::JOXExtensibleComponent *Clone() override { return new JOXCFScanResult(); }
    joxsdk::JOXExtensibleComponent *QueryInterface(const char *name) override;
    long AddRef() override { return ++m_nRefCount; }
    long Release() override;
    const char *GetClassName() override { return "JOXCFScanResult"; }
    void Init() override;
    int IsCleaned() override;
    bool HasNamedAttribute(const wchar_t *name) override;
    bool IsNamedAttributeMultiVal(const wchar_t *name) override { return HasNamedAttribute(name); }
    unsigned int GetNamedAttributeValCount(const wchar_t *name) override;
    bool GetNamedAttributeValue(const wchar_t *name, wchar_t *buffer, unsigned int &size,
                                unsigned int index) override;
    using JOXScanResult::GetInfectionList;
    void GetInfectionList(std::wstring &out, wchar_t separator) override;

    /* AddFiredRule - one more finding. */
    void AddFiredRule(const JOXFilterDesc &rule);
    JOXFilterDescList &GetFiredRules() { return m_fired; }

private:
    JOXFilterDescList m_fired;
    long m_nRefCount = 1;
};

/* ReplaceToken - replace the first token in text by value; false if absent. */
ESCANFILTER_EXPORT bool ReplaceToken(std::wstring &text, const std::wstring &value, std::wstring token);
/* ReplaceToken - the same in a terminated buffer of size characters. */
ESCANFILTER_EXPORT bool ReplaceToken(wchar_t *buffer, const wchar_t *value, wchar_t *token, int size);

}  // namespace escanfilter

#endif
