/* JOXScanPolicy - XML settings, scan run, scan contexts and result queries. */
#include "JOXScanPolicy.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <xercesc/dom/DOMNamedNodeMap.hpp>
#include <xercesc/dom/DOMNode.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/util/XMLException.hpp>

#include "JOXRulebook.h"
#include "JOXRulebookErrors.h"
#include "JOXXMLText.h"
#include "PolicyXMLDocument.h"

using joxsdk::IJOXError;
using joxsdk::IJOXScanHost;
using joxsdk::IJOXScanHostFactory;
using joxsdk::IJOXScanner;
using joxsdk::IJOXScanPolContextElement;
using joxsdk::IJOXScanPolicy;
using joxsdk::IJOXScanResult;
using joxsdk::IJOXStreamTransport;
using joxsdk::jox_get_attribute;
using joxsdk::jox_xml_to_wide;
using joxsdk::JOXExtensibleComponent;
using joxsdk::ScanAction;
using joxsdk::XMLLoading;
using enum joxsdk::ScanAction;

namespace rulebook {

XERCES_CPP_NAMESPACE_USE

namespace {

// The depth limit GetMaximumDepth answers when there is no policy document.
constexpr long kDepthWithoutDocument = 500;

/* copy_out - text into a caller's buffer, cut to size - 1; answers whether
 * the text is non-empty. */
bool copy_out(const std::wstring &text, wchar_t *buffer, int size)
{
    // With a null buffer or a size of 0 or less, nothing is written, but the answer still tells
    // whether there was text.
    if (buffer != nullptr && size > 0) {
        size_t count = std::min(text.size(), static_cast<size_t>(size - 1));
        text.copy(buffer, count);
        buffer[count] = L'\0';
    }
    return !text.empty();
}

/* same_class - whether a result's scanner matches a filter (null or empty:
 * every scanner). */
bool same_class(IJOXScanResult *result, const char *scannerClassName)
{
    if (scannerClassName == nullptr || scannerClassName[0] == '\0')
        return true;
    const char *name = result->GetScannerClassName();
    // A scanner without a class name never matches a non-empty filter.
    return name != nullptr && std::strcmp(name, scannerClassName) == 0;
}

/* release_scanner - drop a reference on a scanner clone. */
void release_scanner(IJOXScanner *scanner)
{
    // Swallowing exceptions lets a loop over many scanners release every one even if one throws.
    try {
        scanner->Release();
    } catch (...) {
    }
}

/* replay - send a DOM element and its descendants as SAX events. */
void replay(PolicyXMLDocument &handler, DOMNode &node)
{
    // Only element nodes produce start and end events. Other node types emit nothing themselves,
    // though their children are still visited.
    bool element = node.getNodeType() == DOMNode::ELEMENT_NODE;
    if (element) {
        DOM2SAXAttributeAdaptor attributes(node.getAttributes());
        handler.startElement(node.getNodeName(), attributes);
    }
    for (DOMNode *child = node.getFirstChild(); child != nullptr; child = child->getNextSibling())
        replay(handler, *child);
    if (element)
        handler.endElement(node.getNodeName());
}

/* narrow_setting - Latin-1 narrowing; false when a character is lost. */
bool narrow_setting(const std::wstring &wide, std::string &narrow)
{
    narrow.clear();
    for (wchar_t c : wide) {
        // Example: U+00E9 survives as one byte, but any character above U+00FF rejects the whole
        // text.
        if (static_cast<unsigned long>(c) > 0xFF)
            return false;
        narrow.push_back(static_cast<char>(c));
    }
    return true;
}

/* is_enabled - an element without "enabled", or whose value begins "1". */
bool is_enabled(AttributeList &attributes)
{
    std::wstring value;
    // No "enabled" attribute means enabled. Values like "1" or "10" enable; "", "0" or "true"
    // disable.
    if (!jox_get_attribute(attributes, L"enabled", value))
        return true;
    return !value.empty() && value[0] == L'1';
}

}  // namespace

/* JOXScanPolicy - an idle policy holding a reference on its loader. */
JOXScanPolicy::JOXScanPolicy(JOXRulebook *loader) : m_pLoader(loader)
{
    // This reference is paired with the Release in the destructor.
    if (m_pLoader != nullptr)
        m_pLoader->AddRef();
}

/* ~JOXScanPolicy - release the run, the scanners, then the loader (which
 * may unload the plug-ins' code). */
JOXScanPolicy::~JOXScanPolicy()
{
    // Host, results, contexts and scanners come from plug-in objects, so they and the document are
    // released before the loader's reference.
    ReleaseStream();
    ReleaseScanners();
    m_pDocument.reset();
    if (m_pLoader != nullptr)
        m_pLoader->Release();
}

JOXExtensibleComponent *JOXScanPolicy::Clone()
{
    // The clone shares only the loader. No settings, scanners or run state are copied. It is null
    // when allocation fails.
    return new (std::nothrow) JOXScanPolicy(m_pLoader);
}

JOXExtensibleComponent *JOXScanPolicy::QueryInterface(const char *name)
{
    if (name != nullptr && std::strcmp(name, "JOXScanPolicy") == 0)
        return this;
    return IJOXScanPolicy::QueryInterface(name);
}

/* RaisePH - an error under "PH_MODNAME". */
void JOXScanPolicy::RaisePH(unsigned long id, const char *key, IJOXError::level lvl)
{
    // raise clears m_error first, so each call replaces any earlier error rather than adding to
    // it.
    raise(m_error, id, "PH_MODNAME", key, lvl);
}

IJOXScanHostFactory *JOXScanPolicy::GetScanHostFactory()
{
    // Without a loader there is no factory, which SetInputStream and DelegateStream report as a
    // null host.
    return m_pLoader != nullptr ? m_pLoader->GetScanHostFactory() : nullptr;
}

/* ---- XML settings ---------------------------------------------------- */

/* PrepareHandler - create the document handler or reset it. */
void JOXScanPolicy::PrepareHandler()
{
    // One handler is kept and reset between loads.
    if (!m_pDocument)
        m_pDocument = std::make_unique<PolicyXMLDocument>(this);
    else
        m_pDocument->Reset();
}

HandlerBase *JOXScanPolicy::GetSAXHandler()
{
    // Lets an outside parser drive the handler. IsLoadedOK only means something after a parse has
    // been fed into it.
    PrepareHandler();
    return m_pDocument.get();
}

/* LoadXMLFromFile - parse a policy file with the SAX parser. */
bool JOXScanPolicy::LoadXMLFromFile(const char *path)
{
    PrepareHandler();
    /* failed - the parse error with the parser's own words; the policy is unusable. */
    auto failed = [this](const std::wstring &why) {
        RaisePH(PH_ERR_XML_PARSE_FAILED_WITH_EXCEPTION, "ERR_XML_PARSE_FAILED_WITH_EXCEPTION");
        attribute(m_error, "ATT_XMLERROR", why.c_str());
        // The handler records the failure as well as m_error.
        m_pDocument->MarkFailed();
        return false;
    };
    try {
        SAXParser parser;
        // With Val_Auto, Xerces validates only when the document names a grammar.
        parser.setValidationScheme(SAXParser::Val_Auto);
        parser.setDocumentHandler(m_pDocument.get());
        parser.setErrorHandler(m_pDocument.get());
        parser.parse(path != nullptr ? path : "");
    } catch (const XMLException &e) {
        return failed(jox_xml_to_wide(e.getMessage()));
    } catch (const SAXException &e) {
        return failed(jox_xml_to_wide(e.getMessage()));
    } catch (...) {
        return failed(L"unexpected exception while parsing");
    }
    // A parse that throws nothing can still fail here, for instance when no Policy element
    // completed or no scanner was loaded.
    return IsLoadedOK();
}

/* LoadXMLFromStream - the same over a stream transport. */
bool JOXScanPolicy::LoadXMLFromStream(IJOXStreamTransport &stream)
{
    PrepareHandler();
    try {
        SAXParser parser;
        parser.setValidationScheme(SAXParser::Val_Auto);
        parser.setDocumentHandler(m_pDocument.get());
        parser.setErrorHandler(m_pDocument.get());
        SAXInputSourceToJOXStreamAdaptor source(stream);
        parser.parse(source);
    } catch (...) {
        // Unlike the file variant, an exception here only marks the document failed; nothing is
        // raised in m_error.
        m_pDocument->MarkFailed();
        return false;
    }
    return IsLoadedOK();
}

/* LoadXMLFromDOM - replay an already parsed element. */
bool JOXScanPolicy::LoadXMLFromDOM(DOMNode &element)
{
    PrepareHandler();
    // replay only emits element events, so the document start and end are sent around it by hand.
    m_pDocument->startDocument();
    replay(*m_pDocument, element);
    m_pDocument->endDocument();
    return IsLoadedOK();
}

/* IsLoadedOK - a complete "Policy" element, no fatal error, a scanner. */
bool JOXScanPolicy::IsLoadedOK()
{
    // The policy counts as loaded only with a Policy element, completion, no fatal error and at
    // least one scanner kept.
    return m_pDocument && m_pDocument->PolicyCount() > 0 && m_pDocument->IsCompleted() &&
           !m_pDocument->HasFatalError() && m_loaded.size() > 0;
}

const wchar_t *JOXScanPolicy::GetPolicyName()
{
    return m_pDocument ? m_pDocument->GetName().c_str() : nullptr;
}

long JOXScanPolicy::GetMaximumDepth()
{
    return m_pDocument ? m_pDocument->GetMaximumDepth() : kDepthWithoutDocument;
}

/* ReleaseScanners - drop both scanner lists. */
void JOXScanPolicy::ReleaseScanners()
{
    // Both lists hold a reference on each scanner. The iteration cursor is reset as well.
    for (long i = 0; i < m_candidates.size(); ++i)
        release_scanner(m_candidates[i]);
    m_candidates.clear();
    for (long i = 0; i < m_loaded.size(); ++i)
        release_scanner(m_loaded[i]);
    m_loaded.clear();
    m_nScannerIndex = 0;
}

/* StartXMLSettings - fresh clones of every scanner of the loader. */
void JOXScanPolicy::StartXMLSettings()
{
    // Scanners, results and contexts from any previous load or run are dropped, so the new
    // settings start from nothing.
    ReleaseScanners();
    DropResults();
    DropContexts();
    if (m_pLoader == nullptr)
        return;
    for (IJOXScanner *scanner = m_pLoader->GetFirstScanner(); scanner != nullptr;
         scanner = m_pLoader->GetNextScanner())
        m_candidates.push_back(scanner);
}

/* NewObject - a child of "Policy": the general settings or a scanner's
 * section (the first candidate that claims it loads it). */
XMLLoading *JOXScanPolicy::NewObject(const wchar_t *element, AttributeList &attributes)
{
    // A disabled section gets no loader at all.
    if (!is_enabled(attributes))
        return nullptr;
    if (element != nullptr && std::wcscmp(element, L"GeneralSettings") == 0)
        return &m_settings;
    // The first candidate that claims the element takes it. A scanner already loaded is skipped,
    // so a second section for the same scanner goes to another candidate that claims it, or to
    // none.
    for (long i = 0; i < m_candidates.size(); ++i) {
        IJOXScanner *scanner = m_candidates[i];
        if (m_loaded.HasScanner(scanner))
            continue;
        XMLLoading *loader = scanner->GetXMLLoadingObject(element);
        if (loader != nullptr) {
            // The scanner now sits in both lists, each holding a reference.
            scanner->AddRef();
            m_loaded.push_back(scanner);
            return loader;
        }
    }
    return nullptr;
}

/* EndObject - the "Policy" element ended: settle which scanners take part. */
void JOXScanPolicy::EndObject()
{
    // Afterwards each kept scanner holds exactly one reference, in m_loaded. A loaded scanner's
    // candidate reference is released; an unloaded one moves its reference to m_loaded if
    // AlwaysLoaded says so, and is otherwise released.
    for (long i = 0; i < m_candidates.size(); ++i) {
        IJOXScanner *scanner = m_candidates[i];
        bool keep = false;
        if (!m_loaded.HasScanner(scanner)) {
            try {
                // A scanner whose AlwaysLoaded throws is treated as not wanted.
                keep = scanner->AlwaysLoaded();
            } catch (...) {
                keep = false;
            }
        }
        if (keep)
            m_loaded.push_back(scanner);
        else
            release_scanner(scanner);
    }
    m_candidates.clear();
    // The policy is handed to scanners only once the final list is known.
    for (long i = 0; i < m_loaded.size(); ++i)
        m_loaded[i]->SetScanPolicy(this);
    // The document is still marked completed, but IsLoadedOK stays false because no scanner is
    // loaded.
    if (m_loaded.size() == 0)
        RaisePH(PH_ERR_NO_SCANNERS_LOADED, "ERR_NO_SCANNERS_LOADED");
    if (m_pDocument)
        m_pDocument->SetCompleted();
}

// Text between policy elements is ignored.
void JOXScanPolicy::Characters(const wchar_t *, int) {}
void JOXScanPolicy::Spaces(const wchar_t *, int) {}

/* CGeneralSettings::NewObject - one "Setting"; the first of a name wins and
 * a name or value that cannot be narrowed is dropped. */
XMLLoading *JOXScanPolicy::CGeneralSettings::NewObject(const wchar_t *element, AttributeList &attributes)
{
    // Only "Setting" children are read. Null is always returned, so a setting never gets a loader
    // of its own.
    if (element == nullptr || std::wcscmp(element, L"Setting") != 0)
        return nullptr;
    std::wstring name;
    std::wstring value;
    // A name is required. A missing value is stored as the empty string.
    if (!jox_get_attribute(attributes, L"name", name))
        return nullptr;
    jox_get_attribute(attributes, L"value", value);
    std::string narrowName;
    std::string narrowValue;
    // A name or value with a character above U+00FF drops the whole setting rather than storing it
    // truncated.
    if (narrow_setting(name, narrowName) && narrow_setting(value, narrowValue))
        m_settings.emplace(narrowName, narrowValue);
    return nullptr;
}

bool JOXScanPolicy::HasGeneralSetting(const char *name)
{
    return name != nullptr && m_settings.m_settings.count(name) != 0;
}

const char *JOXScanPolicy::GetGeneralSettingStr(const char *name, const char *defaultValue)
{
    if (name == nullptr)
        return defaultValue;
    auto found = m_settings.m_settings.find(name);
    // The pointer refers to the stored string; defaultValue comes back when the name is unknown or
    // null.
    return found != m_settings.m_settings.end() ? found->second.c_str() : defaultValue;
}

/* GetGeneralSettingInt - a "%d" conversion of the stored text. */
bool JOXScanPolicy::GetGeneralSettingInt(const char *name, int &value, int defaultValue)
{
    value = defaultValue;
    if (!HasGeneralSetting(name))
        return false;
    int parsed = 0;
    // sscanf skips leading blanks and stops at the first non-digit. For example, "42abc" gives 42
    // and true, while "abc" gives false and leaves value at its default.
    if (std::sscanf(m_settings.m_settings[name].c_str(), "%d", &parsed) != 1)
        return false;
    value = parsed;
    return true;
}

/* GetGeneralSettingBool - only "0" and "1" are read. */
bool JOXScanPolicy::GetGeneralSettingBool(const char *name, bool &value, bool defaultValue)
{
    value = defaultValue;
    if (!HasGeneralSetting(name))
        return false;
    const std::string &text = m_settings.m_settings[name];
    // Only an exact "0" or "1" is read. "true", " 1" or "01" return false and leave the default in
    // value.
    if (text == "0") {
        value = false;
        return true;
    }
    if (text == "1") {
        value = true;
        return true;
    }
    return false;
}

IJOXScanner *JOXScanPolicy::GetFirstScanner()
{
    // The cursor is a member, so only one walk over the scanners can run at a time, and
    // ReleaseScanners also resets it.
    m_nScannerIndex = 0;
    return GetNextScanner();
}

IJOXScanner *JOXScanPolicy::GetNextScanner()
{
    if (m_nScannerIndex >= m_loaded.size())
        return nullptr;
    return m_loaded[m_nScannerIndex++];
}

/* ---- the run ----------------------------------------------------------- */

/* SetInputStream - forget the last run and choose a host for the stream. */
bool JOXScanPolicy::SetInputStream(IJOXStreamTransport &stream, const char *componentType)
{
    // The previous host, results and contexts are gone even when this call then fails.
    ReleaseStream();
    m_pInput = &stream;
    m_strComponentType = componentType != nullptr ? componentType : "";
    IJOXScanHostFactory *factory = GetScanHostFactory();
    if (factory == nullptr) {
        RaisePH(PH_ERR_DELEGATETOSCANHOST_NULLHOST, "ERR_DELEGATETOSCANHOST_NULLHOST");
        return false;
    }
    try {
        // Host discovery writes its own errors into m_error.
        m_pHost = factory->DelegateToScanHost(stream, m_error, componentType);
    } catch (...) {
        m_pHost = nullptr;
        RaisePH(PH_ERR_DELEGATETOSCANHOST_EXCEPTION, "ERR_DELEGATETOSCANHOST_EXCEPTION");
        return false;
    }
    if (m_pHost == nullptr) {
        RaisePH(PH_ERR_DELEGATETOSCANHOST_NULLHOST, "ERR_DELEGATETOSCANHOST_NULLHOST");
        return false;
    }
    return true;
}

/* SetOutputStream - where the host writes a rebuilt object. */
void JOXScanPolicy::SetOutputStream(IJOXStreamTransport &stream)
{
    m_pOutput = &stream;
    // SetInputStream clears m_pOutput and does not pass it on, so the output stream must be set
    // after the input stream.
    if (m_pHost != nullptr)
        m_pHost->SetAlternativeOutputStream(&stream);
}

/* GetScanHost - the host with a reference for the caller. */
IJOXScanHost *JOXScanPolicy::GetScanHost()
{
    if (m_pHost == nullptr)
        return nullptr;
    // The caller must Release the returned host.
    m_pHost->AddRef();
    return m_pHost;
}

/* ReleaseStream - back to idle; the error object is kept. */
void JOXScanPolicy::ReleaseStream()
{
    if (m_pHost != nullptr) {
        ReleaseHost(m_pHost);
        m_pHost = nullptr;
    }
    DropResults();
    DropContexts();
    m_pInput = nullptr;
    m_pOutput = nullptr;
    m_strComponentType.clear();
}

/* ReleaseHost - release a host; an exception becomes error 4. */
bool JOXScanPolicy::ReleaseHost(IJOXScanHost *host)
{
    if (host == nullptr)
        return false;
    std::wstring className;
    try {
        // The class name is taken before Release, so it can still name the host in the error. If
        // GetClassName itself throws, the attribute is empty.
        className = widen(host->GetClassName());
        host->Release();
        return true;
    } catch (...) {
        RaisePH(PH_ERR_RELEASE_EXCEPTION, "ERR_RELEASE_EXCEPTION");
        attribute(m_error, "ATT_PLUGINCLASSNAME", className.c_str());
        return false;
    }
}

void JOXScanPolicy::DropContexts()
{
    // Deleting the root destroys the whole tree. Callers drop results first, since results point
    // at these nodes.
    delete m_pRoot;
    m_pRoot = nullptr;
    m_pCurrent = nullptr;
}

void JOXScanPolicy::DropResults()
{
    for (long i = 0; i < m_results.size(); ++i) {
        try {
            // Exceptions are swallowed so every result is released.
            m_results[i]->Release();
        } catch (...) {
        }
    }
    m_results.clear();
}

/* Scan - run the chosen host over the input. */
bool JOXScanPolicy::Scan()
{
    // Only this run's failures decide its answer.
    m_error.Clear();
    // The checks run in order, and only the first failing one is reported.
    if (m_pInput == nullptr) {
        RaisePH(PH_ERR_NO_DATA_TO_SCAN, "ERR_NO_DATA_TO_SCAN");
        return false;
    }
    if (m_pHost == nullptr) {
        RaisePH(PH_ERR_NO_SCANHOST_TO_SCAN, "ERR_NO_SCANHOST_TO_SCAN");
        return false;
    }
    if (!IsLoadedOK()) {
        RaisePH(PH_ERR_XML_SETTINGS_NOT_LOADED, "ERR_XML_SETTINGS_NOT_LOADED");
        return false;
    }
    bool pushed = false;
    bool answer = true;
    try {
        const char *className = m_pHost->GetClassName();
        // A host of class DefaultFormatPlugin gets an "UNKNOWN" context pushed first, so what it
        // reports has a node. The node is popped again afterwards.
        if (className != nullptr && std::strcmp(className, "DefaultFormatPlugin") == 0) {
            PushScanContext("UNKNOWN", L"", -1);
            pushed = true;
        }
        ScanAction action = m_pHost->Scan(*this);
        // A failed action gives false. Otherwise only an error of exactly JOXERR_ERROR makes the
        // answer false; a warning left in m_error still gives true.
        if (action == JOX_SCAN_FAILED)
            answer = false;
        else if (m_error.IsError())
            answer = m_error.GetLevel() != IJOXError::JOXERR_ERROR;
    } catch (...) {
        // The context is read before the error is raised, so the attribute names where the
        // exception happened.
        std::wstring context = GetCurrentScanContext();
        RaisePH(PH_ERR_SCAN_EXCEPTION, "ERR_SCAN_EXCEPTION");
        attribute(m_error, "ATT_SCANCONTEXT", context.c_str());
        answer = false;
    }
    if (pushed)
        PopScanContext();
    // Queries after the run start from the root. If the pushed UNKNOWN node was the root, popping
    // left no current node, and this restores it.
    m_pCurrent = m_pRoot;
    return answer;
}

/* DelegateStream - let a format object scan a part, within the depth. */
ScanAction JOXScanPolicy::DelegateStream(IJOXStreamTransport &stream, const char *componentType)
{
    // The guard keeps m_nDepth balanced on every return and every exception path.
    struct DepthGuard {
        int &depth;
        explicit DepthGuard(int &d) : depth(d) { ++depth; }
        ~DepthGuard() { --depth; }
    } guard(m_nDepth);

    // Each delegation starts with an empty error object, so afterwards m_error holds only this
    // delegation's outcome.
    m_error.Clear();
    // The depth counts this call. With a limit of 500, the 500th nested delegation still runs and
    // the 501st fails.
    if (GetMaximumDepth() < m_nDepth) {
        RaisePH(PH_ERR_MAX_PLUGIN_DEPTH_REACHED, "ERR_MAX_PLUGIN_DEPTH_REACHED");
    } else {
        IJOXScanHost *host = nullptr;
        IJOXScanHostFactory *factory = GetScanHostFactory();
        try {
            if (factory != nullptr)
                host = factory->DelegateToScanHost(stream, m_error, componentType);
            if (host == nullptr)
                RaisePH(PH_ERR_DELEGATETOSCANHOST_NULLHOST, "ERR_DELEGATETOSCANHOST_NULLHOST");
        } catch (...) {
            host = nullptr;
            RaisePH(PH_ERR_DELEGATETOSCANHOST_EXCEPTION, "ERR_DELEGATETOSCANHOST_EXCEPTION");
        }
        if (host != nullptr) {
            // Warnings from choosing the host are tolerated. Any other error releases the host and
            // fails the part.
            if (m_error.IsError() && m_error.GetLevel() != IJOXError::JOXERR_WARNING) {
                ReleaseHost(host);
                return JOX_SCAN_FAILED;
            }
            ScanAction action = JOX_SCAN_FAILED;
            try {
                action = host->Scan(*this);
            } catch (...) {
                std::wstring context = GetCurrentScanContext();
                RaisePH(PH_ERR_SCAN_EXCEPTION, "ERR_SCAN_EXCEPTION");
                attribute(m_error, "ATT_SCANCONTEXT", context.c_str());
                ReleaseHost(host);
                return JOX_SCAN_FAILED;
            }
            // A host that throws on release turns even a successful scan into a failure.
            if (!ReleaseHost(host))
                return JOX_SCAN_FAILED;
            return action;
        }
    }
    // This shared tail is reached when the depth limit was hit or no host was found. It adds the
    // context and the depth to whatever error was raised.
    std::wstring context = GetCurrentScanContext();
    attribute(m_error, "ATT_SCANCONTEXT", context.c_str());
    attribute(m_error, "ATT_DELEGATEDEPTH", std::to_wstring(m_nDepth).c_str());
    return JOX_SCAN_FAILED;
}

/* ---- scan contexts --------------------------------------------------- */

/* PushScanContext - a new node below the current one.  With a tree but no
 * current node it goes below the root, so that what is found there still
 * counts in the root's summary. */
void JOXScanPolicy::PushScanContext(const char *type, const wchar_t *name, int index)
{
    auto *node = new JOXScanPolContextElement(type, name, index);
    // The first push becomes the root. Later pushes go below the current node, or below the root
    // when popping has left no current node.
    if (m_pRoot == nullptr)
        m_pRoot = node;
    else if (m_pCurrent != nullptr)
        m_pCurrent->AddChild(node);
    else
        m_pRoot->AddChild(node);
    m_pCurrent = node;
}

void JOXScanPolicy::PopScanContext()
{
    // Popping the root leaves no current node. The next push then goes below the root.
    if (m_pCurrent != nullptr)
        m_pCurrent = m_pCurrent->Parent();
}

void JOXScanPolicy::SetCurrentScanContextComponentName(const wchar_t *name)
{
    if (m_pCurrent != nullptr)
        m_pCurrent->SetComponentName(name);
}

bool JOXScanPolicy::CheckInContext(const char *pattern, bool searchAncestors)
{
    return m_pCurrent != nullptr && m_pCurrent->CheckInContext(pattern, searchAncestors);
}

const wchar_t *JOXScanPolicy::GetCurrentScanContext()
{
    // The text is cached in a member, so the returned pointer stays valid until the next call.
    m_strCurrentContext = m_pCurrent != nullptr ? m_pCurrent->ContextString(L'/', L':') : std::wstring();
    return m_strCurrentContext.c_str();
}

const char *JOXScanPolicy::GetCurrentScanContextComponentType()
{
    return m_pCurrent != nullptr ? m_pCurrent->GetComponentType() : nullptr;
}

const wchar_t *JOXScanPolicy::GetCurrentScanContextComponentName()
{
    return m_pCurrent != nullptr ? m_pCurrent->GetComponentName() : nullptr;
}

int JOXScanPolicy::GetCurrentScanContextComponentIndex()
{
    // With no current node the index answered is 0, not -1.
    return m_pCurrent != nullptr ? m_pCurrent->GetComponentIndex() : 0;
}

/* ---- results ------------------------------------------------------------ */

/* AddScanResult - the policy takes the result's reference. */
void JOXScanPolicy::AddScanResult(IJOXScanResult *result)
{
    if (result == nullptr)
        return;
    // A result is kept even without a context. It then marks no node, and SubtreeResults never
    // finds it because its context is null.
    m_results.push_back(result);
    result->SetScanPolContext(m_pCurrent);
    if (m_pCurrent == nullptr)
        return;
    // Both flags spread to every ancestor, so the root sums up the run.
    if (result->GetScanErrorStatus())
        m_pCurrent->SetErrorStatus();
    if (result->InfectedItems() > 0)
        m_pCurrent->SetInfectedStatus(true);
}

IJOXScanResult *JOXScanPolicy::FindFirstScanResult(long &position, const char *scannerClassName)
{
    // Starts at -1 so FindNextScanResult's pre-increment begins at 0.
    position = -1;
    return FindNextScanResult(position, scannerClassName);
}

IJOXScanResult *JOXScanPolicy::FindNextScanResult(long &position, const char *scannerClassName)
{
    for (++position; position < m_results.size(); ++position)
        if (same_class(m_results[position], scannerClassName))
            return m_results[position];
    // The position is parked at the end, so further calls keep returning null.
    position = m_results.size();
    return nullptr;
}

/* SubtreeResults - results tied to the current node or below it. */
std::vector<IJOXScanResult *> JOXScanPolicy::SubtreeResults(bool infectedOnly, const char *scannerClassName)
{
    std::vector<IJOXScanResult *> kept;
    if (m_pCurrent == nullptr)
        return kept;
    for (long i = 0; i < m_results.size(); ++i) {
        IJOXScanResult *result = m_results[i];
        if (infectedOnly && result->InfectedItems() <= 0)
            continue;
        if (!same_class(result, scannerClassName))
            continue;
        // A result counts if the current node is its own context node or one of that node's
        // ancestors.
        for (IJOXScanPolContextElement *node = result->GetScanPolContext(); node != nullptr;
             node = node->GetParent()) {
            if (node == m_pCurrent) {
                kept.push_back(result);
                break;
            }
        }
    }
    return kept;
}

bool JOXScanPolicy::IsInfected(const char *scannerClassName)
{
    if (m_pCurrent == nullptr)
        return false;
    // Without a filter the node's flag answers directly. With a filter the subtree's results are
    // searched.
    if (scannerClassName == nullptr || scannerClassName[0] == '\0')
        return m_pCurrent->GetInfectedStatus();
    return !SubtreeResults(true, scannerClassName).empty();
}

bool JOXScanPolicy::IsScanError(const char *scannerClassName)
{
    if (m_pCurrent == nullptr || !m_pCurrent->GetErrorStatus())
        return false;
    // Once the node's error flag is set, any result of the given class in the subtree makes this
    // true, whatever its own error status.
    return !SubtreeResults(false, scannerClassName).empty();
}

/* IsCleaned - 2 all cleaned, 5 any replaced, 3 none cleaned, 4 some. */
int JOXScanPolicy::IsCleaned(const char *scannerClassName)
{
    // Answers 1 when nothing in the subtree is infected. Traces: results answering 2,2 give 2; 2,5
    // give 5; 3,3 give 3 because there is no 2; 2,3 give 4.
    if (m_pCurrent == nullptr || !m_pCurrent->GetInfectedStatus())
        return 1;
    std::vector<IJOXScanResult *> results = SubtreeResults(true, scannerClassName);
    if (results.empty())
        return 1;
    bool all2 = true;
    bool any2 = false;
    bool any5 = false;
    for (IJOXScanResult *result : results) {
        int cleaned = result->IsCleaned();
        all2 = all2 && cleaned == 2;
        any2 = any2 || cleaned == 2;
        any5 = any5 || cleaned == 5;
    }
    if (all2)
        return 2;
    if (any5)
        return 5;
    if (!any2)
        return 3;
    return 4;
}

/* GetInfectionDescription - every scanner's description of every finding. */
bool JOXScanPolicy::GetInfectionDescription(wchar_t *buffer, int size, const char *scannerClassName)
{
    std::wstring joined;
    // One buffer is reused for every call. Each loaded scanner is asked about each infected
    // result, and the texts are joined with CRLF.
    std::vector<wchar_t> text(8192);
    for (IJOXScanResult *result : SubtreeResults(true, scannerClassName)) {
        for (long i = 0; i < m_loaded.size(); ++i) {
            text[0] = L'\0';
            bool said = false;
            try {
                said = m_loaded[i]->GetDescription(text.data(), static_cast<int>(text.size()), result);
            } catch (...) {
                said = false;
            }
            if (!said)
                continue;
            // The last slot is forced to a terminator in case a scanner fills the buffer without
            // one.
            text.back() = L'\0';
            if (!joined.empty())
                joined += L"\r\n";
            joined += text.data();
        }
    }
    return copy_out(joined, buffer, size);
}

/* GetInfectionNames - every finding's names once; names are compared whole,
 * so "W32/A" is kept after "W32/AB". */
bool JOXScanPolicy::GetInfectionNames(wchar_t *buffer, int size, wchar_t separator,
                                      const char *scannerClassName)
{
    std::vector<std::wstring> names;
    std::vector<wchar_t> text(2048);
    for (IJOXScanResult *result : SubtreeResults(true, scannerClassName)) {
        text[0] = L'\0';
        result->GetInfectionList(text.data(), static_cast<int>(text.size()), separator);
        text.back() = L'\0';
        std::wstring list = text.data();
        size_t from = 0;
        // Names are split on the separator and kept in first-seen order. For example, lists "A;B"
        // and "B;C" give "A;B;C".
        while (from <= list.size()) {
            size_t end = list.find(separator, from);
            std::wstring name =
                list.substr(from, end == std::wstring::npos ? std::wstring::npos : end - from);
            if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
            if (end == std::wstring::npos)
                break;
            from = end + 1;
        }
    }
    std::wstring joined;
    for (const auto &name : names) {
        if (!joined.empty())
            joined.push_back(separator);
        joined += name;
    }
    return copy_out(joined, buffer, size);
}

/* GetInfectedComponentNames - the part name of every finding's context. */
bool JOXScanPolicy::GetInfectedComponentNames(wchar_t *buffer, int size, wchar_t separator,
                                              const char *scannerClassName)
{
    std::wstring joined;
    bool first = true;
    for (IJOXScanResult *result : SubtreeResults(true, scannerClassName)) {
        IJOXScanPolContextElement *context = result->GetScanPolContext();
        const wchar_t *name = context != nullptr ? context->GetComponentName() : nullptr;
        // A separator goes in even for a missing name, so entries line up with results. For
        // example, three results whose middle one has no context give "a;;c".
        if (!first)
            joined.push_back(separator);
        first = false;
        joined += name != nullptr ? name : L"";
    }
    return copy_out(joined, buffer, size);
}

/* ActionList - the distinct "E_ACTION" values of the infected results. */
std::vector<std::wstring> JOXScanPolicy::ActionList(const char *scannerClassName)
{
    std::vector<std::wstring> actions;
    for (IJOXScanResult *result : SubtreeResults(true, scannerClassName)) {
        unsigned int count = result->GetNamedAttributeValCount(L"E_ACTION");
        for (unsigned int i = 0; i < count; ++i) {
            // The buffer and size are fresh for each value, since the call may change size.
            wchar_t text[64] = {0};
            unsigned int size = 64;
            if (!result->GetNamedAttributeValue(L"E_ACTION", text, size, i))
                continue;
            text[63] = L'\0';
            std::wstring action = text;
            if (std::find(actions.begin(), actions.end(), action) == actions.end())
                actions.push_back(action);
        }
    }
    return actions;
}

bool JOXScanPolicy::DidActionOccur(const wchar_t *action, const char *scannerClassName)
{
    if (action == nullptr)
        return false;
    std::vector<std::wstring> actions = ActionList(scannerClassName);
    return std::find(actions.begin(), actions.end(), std::wstring(action)) != actions.end();
}

/* GetActionList - the actions joined; too small a buffer reports the size
 * needed. */
bool JOXScanPolicy::GetActionList(wchar_t *buffer, unsigned int &size, wchar_t separator, unsigned int &count,
                                  const char *scannerClassName)
{
    std::vector<std::wstring> actions = ActionList(scannerClassName);
    // With no actions the answer is true, with count 0 and an empty buffer.
    if (actions.empty()) {
        if (buffer != nullptr && size > 0)
            buffer[0] = L'\0';
        count = 0;
        return true;
    }
    std::wstring joined;
    for (const auto &action : actions) {
        if (!joined.empty())
            joined.push_back(separator);
        joined += action;
    }
    // The buffer must hold the text plus a terminator. Example: two actions of 3 and 4 characters
    // with a separator join to 8 characters, so a size of 8 fails and size becomes 9. A null
    // buffer also reports the size needed.
    if (buffer != nullptr && joined.size() < size) {
        joined.copy(buffer, joined.size());
        buffer[joined.size()] = L'\0';
        count = static_cast<unsigned int>(actions.size());
        return true;
    }
    count = 0;
    size = static_cast<unsigned int>(joined.size() + 1);
    return false;
}

}  // namespace rulebook
