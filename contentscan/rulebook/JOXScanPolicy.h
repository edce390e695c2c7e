/* JOXScanPolicy - one scan policy: its XML settings and scanners, and the
 * run of one scan at a time through the format plug-ins.
 *
 * Cycle: idle -> SetInputStream (host chosen) -> [SetOutputStream] -> Scan
 * (contexts and results accumulate; the root is current afterwards) ->
 * queries -> ReleaseStream (idle again).  Owns one reference on its host,
 * on every result and on every loaded scanner, and one on its loader.
 * Streams are the caller's.  Every call into a plug-in is guarded; a
 * failure leaves the policy usable with the reason in its error object. */
#ifndef RULEBOOK_JOXSCANPOLICY_H
#define RULEBOOK_JOXSCANPOLICY_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "IJOXScanPolicy.h"
#include "JOXBaseError.h"
#include "JOXRefCounted.h"
#include "JOXScanPolContextElement.h"
#include "JOXVector.h"
#include "XMLLoading.h"

namespace rulebook {

class JOXRulebook;
class PolicyXMLDocument;

class JOXScanPolicy : public joxsdk::JOXRefCounted<joxsdk::IJOXScanPolicy>, public joxsdk::XMLLoading {
public:
    explicit JOXScanPolicy(JOXRulebook *loader);
    ~JOXScanPolicy() override;
    JOXScanPolicy(const JOXScanPolicy &) = delete;
    JOXScanPolicy &operator=(const JOXScanPolicy &) = delete;

    // Component.
    joxsdk::JOXExtensibleComponent *Clone() override;
    joxsdk::JOXExtensibleComponent *QueryInterface(const char *name) override;
    const char *GetClassName() override { return "JOXScanPolicy"; }

    // IJOXScanPolicy.
    joxsdk::ScanAction DelegateStream(joxsdk::IJOXStreamTransport &stream,
                                      const char *componentType) override;
    bool LoadXMLFromStream(joxsdk::IJOXStreamTransport &stream) override;
    bool LoadXMLFromFile(const char *path) override;
    bool LoadXMLFromDOM(XERCES_CPP_NAMESPACE::DOMNode &element) override;
    XERCES_CPP_NAMESPACE::HandlerBase *GetSAXHandler() override;
    bool IsLoadedOK() override;
    joxsdk::IJOXError *GetError() override { return &m_error; }
    bool SetInputStream(joxsdk::IJOXStreamTransport &stream, const char *componentType) override;
    joxsdk::IJOXScanHost *GetScanHost() override;
    void SetOutputStream(joxsdk::IJOXStreamTransport &stream) override;
    bool Scan() override;
    void ReleaseStream() override;
    bool IsInfected(const char *scannerClassName) override;
    bool IsScanError(const char *scannerClassName) override;
    int IsCleaned(const char *scannerClassName) override;
    bool GetInfectionDescription(wchar_t *buffer, int size, const char *scannerClassName) override;
    bool GetInfectionNames(wchar_t *buffer, int size, wchar_t separator,
                           const char *scannerClassName) override;
    bool GetInfectedComponentNames(wchar_t *buffer, int size, wchar_t separator,
                                   const char *scannerClassName) override;
    joxsdk::IJOXScanResult *FindFirstScanResult(long &position, const char *scannerClassName) override;
    joxsdk::IJOXScanResult *FindNextScanResult(long &position, const char *scannerClassName) override;
    bool DidActionOccur(const wchar_t *action, const char *scannerClassName) override;
    bool GetActionList(wchar_t *buffer, unsigned int &size, wchar_t separator, unsigned int &count,
                       const char *scannerClassName) override;
    void AddScanResult(joxsdk::IJOXScanResult *result) override;
    joxsdk::IJOXScanHostFactory *GetScanHostFactory() override;
    void PushScanContext(const char *type, const wchar_t *name, int index) override;
    void PopScanContext() override;
    void SetCurrentScanContextComponentName(const wchar_t *name) override;
    bool CheckInContext(const char *pattern, bool searchAncestors) override;
    const wchar_t *GetCurrentScanContext() override;
    const char *GetCurrentScanContextComponentType() override;
    const wchar_t *GetCurrentScanContextComponentName() override;
    int GetCurrentScanContextComponentIndex() override;
    joxsdk::IJOXScanner *GetFirstScanner() override;
    joxsdk::IJOXScanner *GetNextScanner() override;
    bool HasGeneralSetting(const char *name) override;
    const char *GetGeneralSettingStr(const char *name, const char *defaultValue) override;
    bool GetGeneralSettingInt(const char *name, int &value, int defaultValue) override;
    bool GetGeneralSettingBool(const char *name, bool &value, bool defaultValue) override;

    // The policy as the loader of its "Policy" element's children.
    joxsdk::XMLLoading *NewObject(const wchar_t *element,
                                  XERCES_CPP_NAMESPACE::AttributeList &attributes) override;
    void EndObject() override;
    void Characters(const wchar_t *text, int length) override;
    void Spaces(const wchar_t *text, int length) override;

    /* GetPolicyName - the policy's name, null without a document. */
    const wchar_t *GetPolicyName();
    /* GetMaximumDepth - the document's maximum depth, 500 without one. */
    long GetMaximumDepth();
    /* StartXMLSettings - the first "Policy" element: fresh scanner clones. */
    void StartXMLSettings();
    /* LoadedScannerCount - number of scanners taking part. */
    long LoadedScannerCount() { return m_loaded.size(); }

    /* CGeneralSettings - the "GeneralSettings" section: name -> value. */
    class CGeneralSettings : public joxsdk::XMLLoading {
    public:
        joxsdk::XMLLoading *NewObject(const wchar_t *element,
                                      XERCES_CPP_NAMESPACE::AttributeList &attributes) override;
        void EndObject() override {}
        void Characters(const wchar_t *, int) override {}
        void Spaces(const wchar_t *, int) override {}
        std::map<std::string, std::string> m_settings;
    };

private:
    /* Result selection for the subtree queries. */
    std::vector<joxsdk::IJOXScanResult *> SubtreeResults(bool infectedOnly, const char *scannerClassName);
    std::vector<std::wstring> ActionList(const char *scannerClassName);
    bool ReleaseHost(joxsdk::IJOXScanHost *host);
    void ReleaseScanners();
    void DropContexts();
    void DropResults();
    void PrepareHandler();
    void RaisePH(unsigned long id, const char *key,
                 joxsdk::IJOXError::level lvl = joxsdk::IJOXError::JOXERR_ERROR);

    JOXRulebook *m_pLoader;
    joxsdk::JOXBaseError m_error;
    joxsdk::IJOXStreamTransport *m_pInput = nullptr;
    joxsdk::IJOXStreamTransport *m_pOutput = nullptr;
    std::string m_strComponentType;
    joxsdk::IJOXScanHost *m_pHost = nullptr;
    JOXScanPolContextElement *m_pRoot = nullptr;
    JOXScanPolContextElement *m_pCurrent = nullptr;
    std::wstring m_strCurrentContext;
    joxsdk::JOXScanResultList m_results;
    long m_nScannerIndex = 0;
    int m_nDepth = 0;

    joxsdk::JOXPolScannerList m_candidates;
    joxsdk::JOXPolScannerList m_loaded;
    CGeneralSettings m_settings;
    std::unique_ptr<PolicyXMLDocument> m_pDocument;
};

}  // namespace rulebook

#endif
