/* PolicyXMLDocument - the SAX handler of a scan-policy document, and the
 * adaptors between Xerces-C and the SDK's streams and DOM elements.
 *
 * The handler keeps a stack with one loader (possibly null) per open
 * element: a child element goes to its parent's loader, the first "Policy"
 * element to the policy itself, everything else is ignored.  Parser
 * warnings and errors are recorded on the policy's error object. */
#ifndef RULEBOOK_POLICYXMLDOCUMENT_H
#define RULEBOOK_POLICYXMLDOCUMENT_H

#include <string>
#include <vector>
#include <xercesc/dom/DOMNamedNodeMap.hpp>
#include <xercesc/sax/AttributeList.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/sax/InputSource.hpp>
#include <xercesc/util/BinInputStream.hpp>

#include "IJOXStreamTransport.h"
#include "XMLLoading.h"

namespace rulebook {

class JOXScanPolicy;

class PolicyXMLDocument : public XERCES_CPP_NAMESPACE::HandlerBase {
public:
    explicit PolicyXMLDocument(JOXScanPolicy *policy) : m_pPolicy(policy) {}
    PolicyXMLDocument(const PolicyXMLDocument &) = delete;
    PolicyXMLDocument &operator=(const PolicyXMLDocument &) = delete;

    void startElement(const XMLCh *const name, XERCES_CPP_NAMESPACE::AttributeList &attributes) override;
    void endElement(const XMLCh *const name) override;
    void characters(const XMLCh *const chars, const XMLSize_t length) override;
    void ignorableWhitespace(const XMLCh *const chars, const XMLSize_t length) override;
    void startDocument() override {}
    void endDocument() override {}
    void warning(const XERCES_CPP_NAMESPACE::SAXParseException &e) override;
    void error(const XERCES_CPP_NAMESPACE::SAXParseException &e) override;
    void fatalError(const XERCES_CPP_NAMESPACE::SAXParseException &e) override;

    /* Reset - ready for another parse (name and depth are kept). */
    void Reset();
    /* MarkFailed - a section loader failed: the document does not load. */
    void MarkFailed() { m_bFatal = true; }
    void SetCompleted() { m_bCompleted = true; }
    bool IsCompleted() const { return m_bCompleted; }
    bool HasFatalError() const { return m_bFatal; }
    int PolicyCount() const { return m_nPolicies; }
    const std::wstring &GetName() const { return m_strName; }
    long GetMaximumDepth() const { return m_nMaxDepth; }

private:
    JOXScanPolicy *m_pPolicy;
    std::vector<joxsdk::XMLLoading *> m_stack;
    bool m_bCompleted = false;
    int m_nWarnings = 0;
    int m_nErrors = 0;
    bool m_bFatal = false;
    int m_nPolicies = 0;
    std::wstring m_strName;
    long m_nMaxDepth = 0;
};

/* BinInputStreamToJOXStreamAdaptor - a stream transport read by the parser. */
class BinInputStreamToJOXStreamAdaptor : public XERCES_CPP_NAMESPACE::BinInputStream {
public:
    explicit BinInputStreamToJOXStreamAdaptor(joxsdk::IJOXStreamTransport &stream) : m_stream(stream) {}
    XMLFilePos curPos() const override;
    XMLSize_t readBytes(XMLByte *const toFill, const XMLSize_t maxToRead) override;
    const XMLCh *getContentType() const override { return nullptr; }

private:
    joxsdk::IJOXStreamTransport &m_stream;
    XMLFilePos m_nTotal = 0;
};

/* SAXInputSourceToJOXStreamAdaptor - a stream transport as a parser input. */
class SAXInputSourceToJOXStreamAdaptor : public XERCES_CPP_NAMESPACE::InputSource {
public:
    explicit SAXInputSourceToJOXStreamAdaptor(joxsdk::IJOXStreamTransport &stream);
    XERCES_CPP_NAMESPACE::BinInputStream *makeStream() const override;

private:
    joxsdk::IJOXStreamTransport &m_stream;
};

/* DOM2SAXAttributeAdaptor - a DOM element's attributes as a SAX list. */
class DOM2SAXAttributeAdaptor : public XERCES_CPP_NAMESPACE::AttributeList {
public:
    explicit DOM2SAXAttributeAdaptor(XERCES_CPP_NAMESPACE::DOMNamedNodeMap *attributes)
        : m_pAttributes(attributes)
    {}
    XMLSize_t getLength() const override;
    const XMLCh *getName(const XMLSize_t index) const override;
    const XMLCh *getType(const XMLSize_t index) const override;
    const XMLCh *getValue(const XMLSize_t index) const override;
    const XMLCh *getType(const XMLCh *const name) const override;
    const XMLCh *getValue(const XMLCh *const name) const override;
    const XMLCh *getValue(const char *const name) const override;

private:
    XERCES_CPP_NAMESPACE::DOMNamedNodeMap *m_pAttributes;
};

}  // namespace rulebook

#endif
