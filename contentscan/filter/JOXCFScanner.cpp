/* JOXCFScanner - the scanner, its table caches and the plug-in entry
 * points of ESCANfilter.so. */
#include "JOXCFScanner.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "JOXPluginAPI.h"
#include "JOXStreamIterator.h"
#include "LowerCaseMap.h"

using joxsdk::GetOSLanguage;
using joxsdk::IJOXError;
using joxsdk::IJOXScanner;
using joxsdk::IJOXScanResult;
using joxsdk::IJOXStreamTransport;
using joxsdk::jox_as_component;
using joxsdk::jox_query;
using joxsdk::JOXCharStreamIterator;
using joxsdk::JOXExtensibleComponent;
using joxsdk::JOXResourceTable;
using joxsdk::JOXWideCharStreamIterator;
using joxsdk::XMLLoading;

using cfengine::BasicWord;
using cfengine::BufferedStream;
using cfengine::cs_Rule;
using cfengine::cs_TopLevelOrRule;

namespace escanfilter {

namespace {

JOXResourceTable g_ResourceTable;

/* narrow_resource - a resource text in 8-bit form. */
std::string narrow_resource(const char *key)
{
    return cfengine::narrow_form(JOXResourceTable::GetString(&g_ResourceTable, key));
}

}  // namespace

JOXResourceTable &JOXCFScanner::Resources()
{
    return g_ResourceTable;
}

JOXCFScanner::~JOXCFScanner()
{
    EmptyCaches();
}

JOXExtensibleComponent *JOXCFScanner::QueryInterface(const char *name)
{
    if (name != nullptr && std::strcmp(name, "JOXCFScanner") == 0)
        return jox_as_component(this);
    return IJOXScanner::QueryInterface(name);
}

void JOXCFScanner::EmptyCaches()
{
    m_narrowCache.clear();
    m_wideCache.clear();
}

/* GetXMLLoadingObject - exactly "ContentSettings": new settings, new caches. */
XMLLoading *JOXCFScanner::GetXMLLoadingObject(const wchar_t *element)
{
    if (element == nullptr || std::wcscmp(element, L"ContentSettings") != 0)
        return nullptr;
    EmptyCaches();
    m_settings.Reset();
    return &m_settings;
}

/* StateTable - the cached table for the current context's rules, built and
 * cached when new (evicting the least recently used beyond the limit). */
template <class Table, class Cache>
Table *JOXCFScanner::StateTable(Cache &cache)
{
    std::string key;
    std::vector<BasicWord *> words;
    if (!m_settings.GetApplicableRulesHashAndWords(m_pPolicy, key, words))
        return nullptr;
    auto found = cache.find(key);
    if (found != cache.end()) {
        found->second.m_nLastUsed = ++m_nUseCounter;
        return found->second.m_pTable.get();
    }
    auto table = std::make_unique<Table>();
    while (!cache.empty() && cache.size() >= static_cast<size_t>(m_settings.GetCacheLimit())) {
        auto oldest = cache.begin();
        for (auto it = cache.begin(); it != cache.end(); ++it)
            if (it->second.m_nLastUsed < oldest->second.m_nLastUsed)
                oldest = it;
        cache.erase(oldest);
    }
    table->m_Words = words;
    table->BuildTable();
    auto &entry = cache[key];
    entry.m_pTable = std::move(table);
    entry.m_nLastUsed = ++m_nUseCounter;
    return entry.m_pTable.get();
}

/* ScanText - the rules over one part in one character width. */
template <class T, class Table, class Cache, class Iterator>
void JOXCFScanner::ScanText(IJOXStreamTransport &stream, Cache &cache, JOXCFScanResult *result)
{
    Table *table = StateTable<Table>(cache);
    if (table == nullptr)
        return;
    cs_TopLevelOrRule *master = m_settings.GetTopRuleForScanning();
    master->Reset(std::is_same_v<T, char> ? cs_Rule::ST_Narrow : cs_Rule::ST_Wide);
    Iterator iterator(stream);
    BufferedStream<T> buffered(iterator);
    table->Find(&buffered);
    master->OnEnd();
    if (master->GetRuleState() != cs_Rule::RS_Triggered)
        return;
    // Only rules that apply here are reported: a rule that fires on a part
    // outside its sections (a NotRule whose word is simply not searched
    // there) must not put its actions on that part.
    const auto &rules = m_settings.GetRules();
    for (size_t i = 0; i < rules.size(); ++i) {
        if (rules[i]->GetRuleState() != cs_Rule::RS_Triggered || !m_settings.RuleApplies(i, m_pPolicy))
            continue;
        JOXFilterDesc fired(rules[i]->GetName().c_str());
        if (rules[i]->ShouldReplace())
            fired.SetReplace();
        for (const std::wstring &action : rules[i]->GetActions())
            fired.AddAction(action);
        result->AddFiredRule(fired);
    }
}

/* Scan - one text part: a result for the policy, even when nothing fired. */
void JOXCFScanner::Scan(IJOXStreamTransport &stream, const wchar_t *objectName)
{
    if (m_pPolicy == nullptr || m_settings.GetTopRuleForScanning() == nullptr)
        return;
    const char *type = m_pPolicy->GetCurrentScanContextComponentType();
    if (!m_settings.GetGruntScan() && type != nullptr && std::strcmp(type, "BINFILE") == 0)
        return;
    auto *result = new JOXCFScanResult();
    m_pCurrentResult = result;
    result->Init();
    result->SetObjectName(objectName != nullptr ? objectName : L"");
    result->SetScannerClassName(GetClassName());
    try {
        if (stream.CanSeekTell())
            stream.seek(0);
        if (stream.GetRecommendedBase() == IJOXStreamTransport::RB_WIDE)
            ScanText<wchar_t, cfengine::WideWordState, WideCache, JOXWideCharStreamIterator>(
                stream, m_wideCache, result);
        else
            ScanText<char, cfengine::NarrowWordState, NarrowCache, JOXCharStreamIterator>(
                stream, m_narrowCache, result);
    } catch (...) {
        result->Release();
        m_pCurrentResult = nullptr;
        throw;
    }
    m_pPolicy->AddScanResult(result);
}

/* GetDescription - the template with the fired rules' names, the object's
 * name and what was done filled in. */
bool JOXCFScanner::GetDescription(wchar_t *buffer, int size, IJOXScanResult *result)
{
    if (buffer == nullptr || size < 1)
        return false;
    buffer[0] = L'\0';
    auto *own = jox_query<JOXCFScanResult>(result, "JOXCFScanResult");
    if (own == nullptr)
        return false;
    std::wstring names;
    own->GetInfectionList(names, L',');
    std::wstring text = m_settings.GetMessage();
    if (text.empty())
        text = JOXResourceTable::GetString(&g_ResourceTable, "DEFAULT_REPLACEMENT");
    ReplaceToken(text, names, L"%FILTERNAME%");
    ReplaceToken(text, own->GetObjectName(), L"%ATTACHMENTNAME%");
    if (own->IsCleaned() == 5) {
        ReplaceToken(text, JOXResourceTable::GetString(&g_ResourceTable, "CONTENT_REPLACED"),
                     L"%ACTIONNAME%");
    } else {
        // Nothing was replaced: the placeholder names the actions the fired
        // rules ask for (none: it goes), never stays in a user's text.
        std::wstring actions;
        JOXFilterDescList &fired = own->GetFiredRules();
        for (long i = 0; i < fired.size(); ++i)
            for (const std::wstring &action : fired[i].GetActionList())
                actions += (actions.empty() ? L"" : L",") + action;
        ReplaceToken(text, actions, L"%ACTIONNAME%");
    }
    size_t count = std::min(text.size(), static_cast<size_t>(size - 1));
    text.copy(buffer, count);
    buffer[count] = L'\0';
    return true;
}

/* PluginInit - separators "WORD_SEP_CHARS1".."n" (hexadecimal code points
 * split at ';'; above U+FFFF dropped), then the lower-case map. */
bool JOXCFScanner::PluginInit()
{
    int count = std::atoi(narrow_resource("WORD_SEP_COUNT").c_str());
    std::wstring separators;
    for (int k = 1; k <= count; ++k) {
        std::string line = narrow_resource(("WORD_SEP_CHARS" + std::to_string(k)).c_str());
        size_t from = 0;
        while (from <= line.size()) {
            size_t semicolon = line.find(';', from);
            std::string piece =
                line.substr(from, semicolon == std::string::npos ? std::string::npos : semicolon - from);
            if (!piece.empty()) {
                unsigned long value = std::strtoul(piece.c_str(), nullptr, 16);
                if (value < 0x10000)
                    separators.push_back(static_cast<wchar_t>(value));
            }
            if (semicolon == std::string::npos)
                break;
            from = semicolon + 1;
        }
    }
    if (!separators.empty())
        BasicWord::SetWordSeperatorChars(separators);
    cfengine::UnicodeLowerCaseMap::m_gLowerCaseMap.BuildMap();
    return true;
}

}  // namespace escanfilter

// The plug-in's entry points, looked up by name: outside the namespace.
using escanfilter::JOXCFScanner;

/* PluginInit - the host's version must be 1.0; the resource file must load. */
JOX_PLUGIN_EXPORT void PluginInit(unsigned char &major, unsigned char &minor, IJOXError *error,
                                  const wchar_t *pluginDirectory)
{
    if (error != nullptr)
        error->Clear();
    bool host10 = major == 1 && minor == 0;
    major = 1;
    minor = 0;
    if (!host10)
        return;
    char language[8] = {0};
    char country[8] = {0};
    GetOSLanguage(language, country);
    std::string file = std::string("wordengine_") + language + ".xml";
    std::wstring path = pluginDirectory != nullptr ? pluginDirectory : L".";
    path += L"/";
    path.append(file.begin(), file.end());
    char version[] = "1.2";
    escanfilter::g_ResourceTable.Clear();
    if (!JOXResourceTable::Load(&escanfilter::g_ResourceTable, path.c_str(), version)) {
        if (error != nullptr) {
            error->Set(
                1, L"JOX Content Scanner",
                L"The XML resource file could not be loaded or does not contain all the required strings - "
                L"please check the installation.",
                IJOXError::JOXERR_ERROR);
            std::wstring bare(file.begin(), file.end());
            error->SetAttribute(L"XML", bare.c_str());
        }
        return;
    }
    JOXCFScanner::PluginInit();
}

JOX_PLUGIN_EXPORT JOXExtensibleComponent *FindFirstObject()
{
    return new (std::nothrow) JOXCFScanner();
}

JOX_PLUGIN_EXPORT JOXExtensibleComponent *FindNextObject()
{
    return nullptr;
}
