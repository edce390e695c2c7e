/* RuleXml - feeds an XML text to a loader the way the scan-policy reader
 * does: each element to its parent's loader (NewObject), text runs to
 * Characters, white-space runs to Spaces, end tags to EndObject.  The
 * document element itself goes to the root loader's NewObject, so a
 * master rule as root receives the <Rule> elements of a wrapper.
 * Used by the engine's tests and its fuzz harness. */
#ifndef CFENGINE_TEST_RULEXML_H
#define CFENGINE_TEST_RULEXML_H

#include <memory>
#include <string>
#include <vector>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>

#include "JOXXMLText.h"
#include "XMLLoading.h"

namespace rulexml {

/* XercesOnce - one Initialize per process, kept for its lifetime. */
inline void XercesOnce()
{
    static bool done = [] {
        XERCES_CPP_NAMESPACE::XMLPlatformUtils::Initialize();
        return true;
    }();
    (void)done;
}

class Handler : public XERCES_CPP_NAMESPACE::HandlerBase {
public:
    explicit Handler(joxsdk::XMLLoading *root) : m_root(root) {}

    void startElement(const XMLCh *const name, XERCES_CPP_NAMESPACE::AttributeList &attributes) override
    {
        std::wstring wide = joxsdk::jox_xml_to_wide(name);
        joxsdk::XMLLoading *parent = m_stack.empty() ? m_root : m_stack.back();
        m_stack.push_back(parent != nullptr ? parent->NewObject(wide.c_str(), attributes) : nullptr);
    }
    void endElement(const XMLCh *const) override
    {
        if (m_stack.empty())
            return;
        if (m_stack.back() != nullptr)
            m_stack.back()->EndObject();
        m_stack.pop_back();
    }
    void characters(const XMLCh *const chars, const XMLSize_t length) override
    {
        if (m_stack.empty() || m_stack.back() == nullptr)
            return;
        std::wstring text = joxsdk::jox_xml_to_wide(chars, length);
        size_t i = 0;
        while (i < text.size()) {
            bool space = IsSpace(text[i]);
            size_t j = i;
            while (j < text.size() && IsSpace(text[j]) == space)
                ++j;
            if (space)
                m_stack.back()->Spaces(text.c_str() + i, static_cast<int>(j - i));
            else
                m_stack.back()->Characters(text.c_str() + i, static_cast<int>(j - i));
            i = j;
        }
    }
    void fatalError(const XERCES_CPP_NAMESPACE::SAXParseException &) override { m_failed = true; }
    bool Failed() const { return m_failed; }

private:
    static bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

    joxsdk::XMLLoading *m_root;
    std::vector<joxsdk::XMLLoading *> m_stack;
    bool m_failed = false;
};

/* Load - parse xml into the root loader; false on a malformed document. */
inline bool Load(const std::string &xml, joxsdk::XMLLoading *root)
{
    XercesOnce();
    XERCES_CPP_NAMESPACE::SAXParser parser;
    parser.setValidationScheme(XERCES_CPP_NAMESPACE::SAXParser::Val_Never);
    parser.setDoNamespaces(false);
    parser.setLoadExternalDTD(false);
    parser.setDisableDefaultEntityResolution(true);
    // Entity expansion is bounded: fuzzed documents must not blow up.
    XERCES_CPP_NAMESPACE::SecurityManager security;
    parser.setSecurityManager(&security);
    Handler handler(root);
    parser.setDocumentHandler(&handler);
    parser.setErrorHandler(&handler);
    XERCES_CPP_NAMESPACE::MemBufInputSource source(reinterpret_cast<const XMLByte *>(xml.data()), xml.size(),
                                                   "rules");
    try {
        parser.parse(source);
    } catch (...) {
        return false;
    }
    return !handler.Failed();
}

}  // namespace rulexml

#endif
