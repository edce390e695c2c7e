/* JOXXMLText - text conversion at the Xerces-C boundary.
 *
 * Xerces-C's XMLCh is UTF-16 while the SDK's wide text is 32-bit wchar_t:
 * surrogate pairs are joined on the way in and split on the way out; an
 * unpaired surrogate becomes U+FFFD. */
#ifndef JOX_XMLTEXT_H
#define JOX_XMLTEXT_H

#include <string>
#include <xercesc/util/XercesDefs.hpp>

XERCES_CPP_NAMESPACE_BEGIN
class AttributeList;
XERCES_CPP_NAMESPACE_END

namespace joxsdk {

/* jox_xml_to_wide - UTF-16 to wide text; null gives an empty text. */
std::wstring jox_xml_to_wide(const XMLCh *text);
/* jox_xml_to_wide - the same for a counted text. */
std::wstring jox_xml_to_wide(const XMLCh *text, size_t length);
/* jox_wide_to_xml - wide text to UTF-16 (terminated). */
std::basic_string<XMLCh> jox_wide_to_xml(const wchar_t *text);
/* jox_get_attribute - an attribute's value by wide name; false when absent. */
bool jox_get_attribute(XERCES_CPP_NAMESPACE::AttributeList &attributes, const wchar_t *name,
                       std::wstring &value);

}  // namespace joxsdk

#endif
