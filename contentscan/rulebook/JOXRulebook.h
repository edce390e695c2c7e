/* JOXRulebook - the process's scan-policy loader.
 *
 * Built once per process by JOXInitRulebook: loads rulebook's resource
 * table, starts the XML platform, discovers the format and the scanner
 * plug-ins and records any failure in its own error object (LoadedOK).
 * A second JOXInitRulebook while a loader is registered answers that
 * loader with a reference added, never a hollow second one.
 * Owns the factory and the scanner container; each policy it creates holds
 * a reference on it, so plug-in code stays loaded while a policy lives. */
#ifndef RULEBOOK_JOXRULEBOOK_H
#define RULEBOOK_JOXRULEBOOK_H

#include <memory>
#include <string>

#include "IJOXScanPolicy.h"
#include "JOXBaseError.h"
#include "JOXPlugin.h"
#include "JOXRefCounted.h"
#include "JOXResourceTable.h"
#include "JOXScanHostFactory.h"

namespace rulebook {

class JOXRulebook : public joxsdk::JOXRefCounted<joxsdk::IJOXRulebook> {
public:
    /* Create - the registered loader (one more reference) or a new one. */
    static JOXRulebook *Create(const wchar_t *pluginDirectory);
    static JOXRulebook *GetLoader() { return g_Rulebook; }
    static joxsdk::JOXResourceTable *GetResTable() { return &g_ResourceTable; }

    ~JOXRulebook() override;
    JOXRulebook(const JOXRulebook &) = delete;
    JOXRulebook &operator=(const JOXRulebook &) = delete;

    joxsdk::JOXExtensibleComponent *Clone() override { return nullptr; }
    joxsdk::JOXExtensibleComponent *QueryInterface(const char *name) override;
    const char *GetClassName() override { return "JOXRulebook"; }

    joxsdk::IJOXError *LoadedOK() override { return &m_error; }
    joxsdk::IJOXScanPolicy *CreateScanPolicy() override;
    joxsdk::IJOXScanHostFactory *GetScanHostFactory() override { return m_pFactory.get(); }
    joxsdk::IJOXScanner *GetFirstScanner() override;
    joxsdk::IJOXScanner *GetNextScanner() override;

    const std::wstring &GetDirectory() const { return m_strDirectory; }

private:
    explicit JOXRulebook(const wchar_t *pluginDirectory);
    bool Unusable() { return m_error.IsError() && m_error.GetLevel() == joxsdk::IJOXError::JOXERR_ERROR; }

    std::wstring m_strDirectory;
    std::unique_ptr<JOXScanHostFactory> m_pFactory;
    std::unique_ptr<JOXPluginContainer> m_pScanners;
    long m_nScanPlugin = 0;   // position of the scanner plug-in being walked
    long m_nScanObject = -1;  // position among its prototypes, -1 before the first
    joxsdk::JOXBaseError m_error;
    bool m_bXMLStarted = false;

    static JOXRulebook *g_Rulebook;
    static joxsdk::JOXResourceTable g_ResourceTable;
};

}  // namespace rulebook

#endif
