/* PolicyXMLDocument - SAX routing of scan-policy documents, and the
 * stream, input-source and attribute adaptors. */
#include "PolicyXMLDocument.h"

#include <cstdlib>
#include <xercesc/dom/DOMNode.hpp>
#include <xercesc/sax/SAXParseException.hpp>

#include "JOXRulebookErrors.h"
#include "JOXScanPolicy.h"
#include "JOXXMLText.h"

using joxsdk::IJOXError;
using joxsdk::IJOXStreamTransport;
using joxsdk::jox_get_attribute;
using joxsdk::jox_xml_to_wide;
using joxsdk::XMLLoading;

namespace rulebook {

XERCES_CPP_NAMESPACE_USE

namespace {

/* parse_message - the parser's message with its position. */
std::wstring parse_message(const SAXParseException &e)
{
    std::wstring message = jox_xml_to_wide(e.getMessage());
    message += L" (line " + std::to_wstring(e.getLineNumber()) + L", column " +
               std::to_wstring(e.getColumnNumber()) + L")";
    return message;
}

/* is_named - whether an XMLCh name equals an ASCII text. */
bool is_named(const XMLCh *name, const char *ascii)
{
    if (name == nullptr)
        return false;
    size_t i = 0;
    for (; ascii[i] != '\0'; ++i)
        if (name[i] != static_cast<XMLCh>(static_cast<unsigned char>(ascii[i])))
            return false;
    return name[i] == 0;
}

const XMLCh kUnknownType[] = {'U', 'N', 'K', 'N', 'O', 'W', 'N', 0};

}  // namespace

/* Reset - forget counts and flags of an earlier parse; loaders left open by
 * a parse that stopped half-way are forgotten too, so that a new document
 * never reaches them. */
void PolicyXMLDocument::Reset()
{
    m_stack.clear();
    m_bCompleted = false;
    m_nWarnings = 0;
    m_nErrors = 0;
    m_bFatal = false;
    m_nPolicies = 0;
}

/* startElement - route the element to its parent's loader, or start the
 * policy at the first "Policy". */
void PolicyXMLDocument::startElement(const XMLCh *const name, AttributeList &attributes)
{
    XMLLoading *child = nullptr;
    std::wstring wideName = jox_xml_to_wide(name);
    if (!m_stack.empty() && m_stack.back() != nullptr) {
        try {
            child = m_stack.back()->NewObject(wideName.c_str(), attributes);
        } catch (...) {
            // A section loader that throws fails the whole document.
            child = nullptr;
            m_bFatal = true;
            raise(*m_pPolicy->GetError(), PH_ERR_XML_PARSE_ERROR, "PH_MODNAME", "ERR_XML_PARSE_ERROR");
            attribute(*m_pPolicy->GetError(), "ATT_XMLERROR",
                      (L"the loader of element " + wideName + L" failed").c_str());
        }
    } else if (is_named(name, "Policy")) {
        ++m_nPolicies;
        std::wstring value;
        bool hasDepth = jox_get_attribute(attributes, L"maxdepth", value);
        std::string narrow;
        for (wchar_t c : value)
            narrow.push_back(static_cast<unsigned long>(c) < 256 ? static_cast<char>(c) : '?');
        m_nMaxDepth = hasDepth ? std::atol(narrow.c_str()) : 0;
        if (m_nPolicies == 1) {
            m_strName.clear();
            if (jox_get_attribute(attributes, L"name", value))
                m_strName = value;
            m_pPolicy->StartXMLSettings();
            child = m_pPolicy;
        }
    }
    m_stack.push_back(child);
}

/* endElement - tell the element's loader, then pop it. */
void PolicyXMLDocument::endElement(const XMLCh *const)
{
    if (m_stack.empty())
        return;
    XMLLoading *top = m_stack.back();
    if (top != nullptr) {
        try {
            top->EndObject();
        } catch (...) {
            m_bFatal = true;
        }
    }
    m_stack.pop_back();
}

/* characters - text content to the open element's loader. */
void PolicyXMLDocument::characters(const XMLCh *const chars, const XMLSize_t length)
{
    if (m_stack.empty() || m_stack.back() == nullptr)
        return;
    std::wstring text = jox_xml_to_wide(chars, length);
    try {
        m_stack.back()->Characters(text.c_str(), static_cast<int>(text.size()));
    } catch (...) {
        m_bFatal = true;
    }
}

/* ignorableWhitespace - white space to the open element's loader. */
void PolicyXMLDocument::ignorableWhitespace(const XMLCh *const chars, const XMLSize_t length)
{
    if (m_stack.empty() || m_stack.back() == nullptr)
        return;
    std::wstring text = jox_xml_to_wide(chars, length);
    try {
        m_stack.back()->Spaces(text.c_str(), static_cast<int>(text.size()));
    } catch (...) {
        m_bFatal = true;
    }
}

/* warning - error 11 at level 1. */
void PolicyXMLDocument::warning(const SAXParseException &e)
{
    IJOXError &error = *m_pPolicy->GetError();
    raise(error, PH_ERR_XML_PARSE_WARNING, "PH_MODNAME", "ERR_XML_PARSE_WARNING", IJOXError::JOXERR_WARNING);
    attribute(error, "ATT_XMLWARNING", parse_message(e).c_str());
    ++m_nWarnings;
}

/* error - a recoverable parse error: error 10. */
void PolicyXMLDocument::error(const SAXParseException &e)
{
    IJOXError &error = *m_pPolicy->GetError();
    raise(error, PH_ERR_XML_PARSE_ERROR, "PH_MODNAME", "ERR_XML_PARSE_ERROR");
    attribute(error, "ATT_XMLERROR", parse_message(e).c_str());
    ++m_nErrors;
}

/* fatalError - the document does not load: error 10. */
void PolicyXMLDocument::fatalError(const SAXParseException &e)
{
    m_bFatal = true;
    IJOXError &error = *m_pPolicy->GetError();
    error.Clear();
    raise(error, PH_ERR_XML_PARSE_ERROR, "PH_MODNAME", "ERR_XML_PARSE_ERROR");
    attribute(error, "ATT_XMLERROR", parse_message(e).c_str());
}

/* curPos - the transport's position, else the bytes read so far. */
XMLFilePos BinInputStreamToJOXStreamAdaptor::curPos() const
{
    if (m_stream.CanSeekTell()) {
        long here = m_stream.tell();
        return here < 0 ? 0 : static_cast<XMLFilePos>(here);
    }
    return m_nTotal;
}

/* readBytes - up to max bytes from the transport. */
XMLSize_t BinInputStreamToJOXStreamAdaptor::readBytes(XMLByte *const toFill, const XMLSize_t maxToRead)
{
    long got = m_stream.read(toFill, static_cast<long>(maxToRead));
    if (got <= 0)
        return 0;
    m_nTotal += static_cast<XMLFilePos>(got);
    return static_cast<XMLSize_t>(got);
}

SAXInputSourceToJOXStreamAdaptor::SAXInputSourceToJOXStreamAdaptor(IJOXStreamTransport &stream)
    : m_stream(stream)
{
    static const XMLCh kUntitled[] = {'<', 'u', 'n', 't', 'i', 't', 'l', 'e', 'd', '>', 0};
    setSystemId(kUntitled);
}

BinInputStream *SAXInputSourceToJOXStreamAdaptor::makeStream() const
{
    return new BinInputStreamToJOXStreamAdaptor(m_stream);
}

XMLSize_t DOM2SAXAttributeAdaptor::getLength() const
{
    return m_pAttributes != nullptr ? m_pAttributes->getLength() : 0;
}

const XMLCh *DOM2SAXAttributeAdaptor::getName(const XMLSize_t index) const
{
    DOMNode *node = m_pAttributes != nullptr ? m_pAttributes->item(index) : nullptr;
    return node != nullptr ? node->getNodeName() : nullptr;
}

const XMLCh *DOM2SAXAttributeAdaptor::getType(const XMLSize_t index) const
{
    return getName(index) != nullptr ? kUnknownType : nullptr;
}

const XMLCh *DOM2SAXAttributeAdaptor::getValue(const XMLSize_t index) const
{
    DOMNode *node = m_pAttributes != nullptr ? m_pAttributes->item(index) : nullptr;
    return node != nullptr ? node->getNodeValue() : nullptr;
}

const XMLCh *DOM2SAXAttributeAdaptor::getType(const XMLCh *const name) const
{
    return getValue(name) != nullptr ? kUnknownType : nullptr;
}

const XMLCh *DOM2SAXAttributeAdaptor::getValue(const XMLCh *const name) const
{
    if (m_pAttributes == nullptr || name == nullptr)
        return nullptr;
    DOMNode *node = m_pAttributes->getNamedItem(name);
    return node != nullptr ? node->getNodeValue() : nullptr;
}

const XMLCh *DOM2SAXAttributeAdaptor::getValue(const char *const name) const
{
    if (name == nullptr)
        return nullptr;
    std::basic_string<XMLCh> wide;
    for (const char *p = name; *p != '\0'; ++p)
        wide.push_back(static_cast<XMLCh>(static_cast<unsigned char>(*p)));
    return getValue(wide.c_str());
}

}  // namespace rulebook
