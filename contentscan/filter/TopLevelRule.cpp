/* TopLevelRule - Applies and Action children, word collection. */
#include "TopLevelRule.h"

#include "IJOXScanPolicy.h"

using joxsdk::IJOXScanPolicy;
using joxsdk::XMLLoading;

namespace cfengine {

cs_TopLevelOrRule::cs_TopLevelOrRule(const wchar_t *element) : cs_Or(element) {}

/* SetXMLProperties - "name", and "replace" true when it starts with '1'. */
bool cs_TopLevelOrRule::SetXMLProperties(AttributeList &attributes)
{
    m_Name = getAttributeValue(attributes, L"name", L"");
    std::string replace = narrow_form(getAttributeValue(attributes, L"replace", L"1"));
    m_Replace = !replace.empty() && replace[0] == '1';
    return true;
}

/* NewObject - "Applies" and "Action" are read here; anything else is a
 * rule element of the tree. */
XMLLoading *cs_TopLevelOrRule::NewObject(const wchar_t *element, AttributeList &attributes)
{
    std::wstring_view name = element != nullptr ? element : L"";
    if (name == L"Applies") {
        std::wstring section = getAttributeValue(attributes, L"section", L"ALL");
        if (section == L"ALL") {
            m_AppliesEverywhere = true;
            m_Sections.clear();
        } else {
            m_Sections.push_back(narrow_form(section));
        }
        return nullptr;
    }
    if (name == L"Action") {
        std::wstring value = getAttributeValue(attributes, L"value", L"");
        if (!value.empty())
            m_Actions.push_back(value);
        return nullptr;
    }
    return cs_Or::NewObject(element, attributes);
}

bool cs_TopLevelOrRule::AppliesForContext(IJOXScanPolicy *policy) const
{
    if (policy == nullptr)
        return false;
    for (const std::string &section : m_Sections)
        if (policy->CheckInContext(section.c_str(), true))
            return true;
    return false;
}

}  // namespace cfengine
