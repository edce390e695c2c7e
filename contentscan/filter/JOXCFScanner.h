/* JOXCFScanner - the content filter's scanner object (ESCANfilter.so).
 *
 * Takes the policy element "ContentSettings"; for each text part the scan
 * host hands it, it searches the words of the rules that apply in the
 * part's scan context, lets the rule trees decide, and hands one
 * JOXCFScanResult to the policy (which owns it).  Only rules that apply in
 * the part's context are reported, so a rule never acts on parts its
 * Applies sections exclude.  Search tables are cached per set of
 * applicable rules and per character width, the least recently used one
 * going beyond the settings' limit.  Parts of type "BINFILE" are skipped
 * unless grunt scan is on.  One thread uses a scanner at a time.
 * Plug-in-wide: the resource table "wordengine_<lang>.xml", the word
 * separators and the lower-case map, set up by PluginInit. */
#ifndef ESCANFILTER_JOXCFSCANNER_H
#define ESCANFILTER_JOXCFSCANNER_H

#include <map>
#include <memory>
#include <string>

#include "CFSettings.h"
#include "IJOXScanPolicy.h"
#include "IJOXScanner.h"
#include "JOXCFScanResult.h"
#include "JOXRefCounted.h"
#include "JOXResourceTable.h"
#include "WordState.h"

namespace escanfilter {

class JOXCFScanner : public joxsdk::JOXRefCounted<joxsdk::IJOXScanner> {
public:
    /* WSCacheEntry - one cached search table and when it was last used
     * (a per-scanner sequence number, so that the order is exact). */
    template <class Table>
    struct WSCacheEntry {
        std::unique_ptr<Table> m_pTable;
        unsigned long m_nLastUsed = 0;
    };
    using NarrowCache = std::map<std::string, WSCacheEntry<cfengine::NarrowWordState>>;
    using WideCache = std::map<std::string, WSCacheEntry<cfengine::WideWordState>>;

    JOXCFScanner() = default;
    ~JOXCFScanner() override;
    JOXCFScanner(const JOXCFScanner &) = delete;
    JOXCFScanner &operator=(const JOXCFScanner &) = delete;

    joxsdk::JOXExtensibleComponent *Clone() override { return new JOXCFScanner(); }
    joxsdk::JOXExtensibleComponent *QueryInterface(const char *name) override;
    const char *GetClassName() override { return "JOXCFScanner"; }

    void Reset() override {}
    void Scan(joxsdk::IJOXStreamTransport &stream, const wchar_t *objectName) override;
    void SetScanPolicy(joxsdk::IJOXScanPolicy *policy) override { m_pPolicy = policy; }
    bool GetDescription(wchar_t *buffer, int size, joxsdk::IJOXScanResult *result) override;
    joxsdk::XMLLoading *GetXMLLoadingObject(const wchar_t *element) override;
    bool AlwaysLoaded() override { return false; }

    /* PluginInit - separators from the resource table, the lower-case map. */
    static bool PluginInit();
    static joxsdk::JOXResourceTable &Resources();

    const NarrowCache &GetNarrowCache() const { return m_narrowCache; }
    const WideCache &GetWideCache() const { return m_wideCache; }
    escanfilter::CFSettings &GetSettings() { return m_settings; }

private:
    template <class T, class Table, class Cache, class Iterator>
    void ScanText(joxsdk::IJOXStreamTransport &stream, Cache &cache, JOXCFScanResult *result);
    template <class Table, class Cache>
    Table *StateTable(Cache &cache);
    void EmptyCaches();

    escanfilter::CFSettings m_settings;
    JOXCFScanResult *m_pCurrentResult = nullptr;  // owned by the policy once handed over
    joxsdk::IJOXScanPolicy *m_pPolicy = nullptr;  // not owned
    WideCache m_wideCache;
    NarrowCache m_narrowCache;
    unsigned long m_nUseCounter = 0;
};

}  // namespace escanfilter

#endif
