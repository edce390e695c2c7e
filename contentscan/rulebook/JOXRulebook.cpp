/* JOXRulebook - resource table, XML platform, plug-in discovery and the
 * export JOXInitRulebook. */
#include "JOXRulebook.h"

#include <new>
#include <xercesc/util/PlatformUtils.hpp>

#include "JOXRulebookErrors.h"
#include "JOXScanPolicy.h"

using joxsdk::GetOSLanguage;
using joxsdk::IJOXError;
using joxsdk::IJOXRulebook;
using joxsdk::IJOXScanner;
using joxsdk::IJOXScanPolicy;
using joxsdk::jox_query;
using joxsdk::JOXExtensibleComponent;
using joxsdk::JOXResourceTable;

namespace rulebook {

JOXRulebook *JOXRulebook::g_Rulebook = nullptr;
JOXResourceTable JOXRulebook::g_ResourceTable;

namespace {
const wchar_t kFixedContext[] = L"JOX Content Management Rulebook";
const wchar_t kFixedDescription[] =
    L"The XML resource file could not be loaded or does not contain all the required strings - please check "
    L"the installation.";
char kResourceVersion[] = "1.1";
}  // namespace

/* Create - at most one loader per process. */
JOXRulebook *JOXRulebook::Create(const wchar_t *pluginDirectory)
{
    if (g_Rulebook != nullptr) {
        g_Rulebook->AddRef();
        return g_Rulebook;
    }
    return new JOXRulebook(pluginDirectory);
}

/* JOXRulebook - the construction steps; failures land in the error. */
JOXRulebook::JOXRulebook(const wchar_t *pluginDirectory)
    : m_strDirectory(pluginDirectory != nullptr ? pluginDirectory : L"")
{
    char language[16];
    char country[16];
    GetOSLanguage(language, country);
    std::string fileName = std::string("rulebook_") + language + ".xml";
    std::wstring path = m_strDirectory + L"/" + widen(fileName.c_str());
    g_ResourceTable.Clear();
    if (!JOXResourceTable::Load(&g_ResourceTable, path.c_str(), kResourceVersion)) {
        g_ResourceTable.Clear();
        m_error.Set(PL_ERR_RESOURCES, kFixedContext, kFixedDescription, IJOXError::JOXERR_ERROR);
        m_error.SetAttribute(L"XML", widen(fileName.c_str()).c_str());
        return;
    }
    XERCES_CPP_NAMESPACE::XMLPlatformUtils::Initialize();
    m_bXMLStarted = true;
    m_pFactory.reset(new (std::nothrow) JOXScanHostFactory(m_strDirectory.c_str(), m_error));
    if (!m_pFactory)
        raise(m_error, PL_ERR_NOMEMORY, "PL_MODNAME", "ERR_NOMEMORY");
    if (!Unusable()) {
        m_pScanners.reset(new (std::nothrow)
                              JOXPluginContainer(m_strDirectory.c_str(), L"ESCAN", "IJOXScanner", m_error));
        if (!m_pScanners)
            raise(m_error, PL_ERR_NOMEMORY, "PL_MODNAME", "ERR_NOMEMORY");
    }
    g_Rulebook = this;
}

/* ~JOXRulebook - unload the plug-ins; the registered loader also stops the
 * XML platform it started. */
JOXRulebook::~JOXRulebook()
{
    m_pScanners.reset();
    m_pFactory.reset();
    if (g_Rulebook == this)
        g_Rulebook = nullptr;
    if (m_bXMLStarted)
        XERCES_CPP_NAMESPACE::XMLPlatformUtils::Terminate();
}

/* QueryInterface - "JOXRulebook", then the interface. */
JOXExtensibleComponent *JOXRulebook::QueryInterface(const char *name)
{
    if (name != nullptr && std::strcmp(name, "JOXRulebook") == 0)
        return this;
    return IJOXRulebook::QueryInterface(name);
}

/* CreateScanPolicy - a new policy bound to this loader, or null when the
 * loader is unusable. */
IJOXScanPolicy *JOXRulebook::CreateScanPolicy()
{
    if (Unusable())
        return nullptr;
    return new (std::nothrow) JOXScanPolicy(this);
}

/* GetFirstScanner - restart the walk over the scanner prototypes. */
IJOXScanner *JOXRulebook::GetFirstScanner()
{
    m_nScanPlugin = 0;
    m_nScanObject = -1;
    return GetNextScanner();
}

/* GetNextScanner - a new clone of the next scanner prototype. */
IJOXScanner *JOXRulebook::GetNextScanner()
{
    if (Unusable() || !m_pScanners)
        return nullptr;
    while (m_nScanPlugin < m_pScanners->GetCount()) {
        long walk = 0;
        JOXPlugin *plugin = m_pScanners->FindFirstPlugin(walk);
        while (plugin != nullptr && walk < m_nScanPlugin)
            plugin = m_pScanners->FindNextPlugin(walk);
        if (plugin == nullptr)
            break;
        long objectPosition = 0;
        JOXExtensibleComponent *prototype = plugin->FindFirstObject(objectPosition);
        while (prototype != nullptr && objectPosition <= m_nScanObject)
            prototype = plugin->FindNextObject(objectPosition);
        if (prototype == nullptr) {
            ++m_nScanPlugin;
            m_nScanObject = -1;
            continue;
        }
        m_nScanObject = objectPosition;
        JOXExtensibleComponent *clone = nullptr;
        try {
            clone = prototype->Clone();
            IJOXScanner *scanner = jox_query<IJOXScanner>(clone, "IJOXScanner");
            if (scanner != nullptr)
                return scanner;
            if (clone != nullptr)
                clone->Release();
        } catch (...) {
            // A scanner that cannot be cloned takes no part.
        }
    }
    return nullptr;
}

}  // namespace rulebook

/* JOXInitRulebook - rulebook's one export. */
extern "C" __attribute__((visibility("default"))) IJOXRulebook *
JOXInitRulebook(const wchar_t *pluginDirectory)
{
    return rulebook::JOXRulebook::Create(pluginDirectory);
}
