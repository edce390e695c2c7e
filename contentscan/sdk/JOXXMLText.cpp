/* JOXXMLText - UTF-16 <-> 32-bit wide text for Xerces-C. */
#include "JOXXMLText.h"

#include <xercesc/sax/AttributeList.hpp>

namespace joxsdk {

/* jox_xml_to_wide - join surrogate pairs. */
std::wstring jox_xml_to_wide(const XMLCh *text, size_t length)
{
    std::wstring out;
    if (text == nullptr)
        return out;
    // Each unit or joined pair yields one wide character, so length bounds the output size.
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        char32_t unit = text[i];
        // A high surrogate is joined only when the next unit lies inside length and is a low
        // surrogate; for D83D DE00 the sum is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            out.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
            // Skips the low surrogate already folded into the character.
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            // A lone low surrogate, or a high one not followed by a low one, becomes U+FFFD.
            out.push_back(static_cast<wchar_t>(0xFFFD));
        } else {
            out.push_back(static_cast<wchar_t>(unit));
        }
    }
    return out;
}

std::wstring jox_xml_to_wide(const XMLCh *text)
{
    if (text == nullptr)
        return std::wstring();
    size_t length = 0;
    while (text[length] != 0)
        ++length;
    return jox_xml_to_wide(text, length);
}

/* jox_wide_to_xml - split characters above U+FFFF into surrogate pairs. */
std::basic_string<XMLCh> jox_wide_to_xml(const wchar_t *text)
{
    std::basic_string<XMLCh> out;
    if (text == nullptr)
        return out;
    for (; *text != L'\0'; ++text) {
        auto code = static_cast<char32_t>(*text);
        // Values above U+10FFFF and surrogate code points have no UTF-16 form, so they become
        // U+FFFD.
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            out.push_back(static_cast<XMLCh>(0xFFFD));
        } else if (code >= 0x10000) {
            // For U+1F600 the remainder 0xF600 splits into D800 + 0x3D = D83D and DC00 + 0x200 =
            // DE00.
            code -= 0x10000;
            out.push_back(static_cast<XMLCh>(0xD800 + (code >> 10)));
            out.push_back(static_cast<XMLCh>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<XMLCh>(code));
        }
    }
    return out;
}

/* jox_get_attribute - look the attribute up by its UTF-16 name. */
bool jox_get_attribute(XERCES_CPP_NAMESPACE::AttributeList &attributes, const wchar_t *name,
                       std::wstring &value)
{
    std::basic_string<XMLCh> xmlName = jox_wide_to_xml(name);
    // xmlName lives until return, so the pointer from c_str stays valid for the lookup.
    const XMLCh *found = attributes.getValue(xmlName.c_str());
    if (found == nullptr)
        return false;
    value = jox_xml_to_wide(found);
    return true;
}

}  // namespace joxsdk
