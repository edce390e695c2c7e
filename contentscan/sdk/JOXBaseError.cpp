/* JOXBaseError - one error with its ordered attribute records. */
#include "JOXBaseError.h"

namespace joxsdk {

/* IsError - whether an error is set. */
bool JOXBaseError::IsError()
{
    return m_bError;
}

/* Set - record an error; the previous error's attributes go. */
void JOXBaseError::Set(unsigned long id, const wchar_t *context, const wchar_t *description, level lvl)
{
    m_bError = true;
    m_nID = id;
    m_strContext = context != nullptr ? context : L"";
    m_strDescription = description != nullptr ? description : L"<No Description>";
    m_level = lvl;
    m_attributes.clear();
}

/* Clear - back to "no error". */
void JOXBaseError::Clear()
{
    m_bError = false;
    m_nID = 0;
    m_level = JOXERR_NONE;
    m_strContext.clear();
    m_strDescription.clear();
    m_attributes.clear();
}

unsigned long JOXBaseError::GetID()
{
    return m_nID;
}
IJOXError::level JOXBaseError::GetLevel()
{
    return m_level;
}
const wchar_t *JOXBaseError::GetContext()
{
    return m_strContext.c_str();
}
const wchar_t *JOXBaseError::GetDescription()
{
    return m_strDescription.c_str();
}

/* SetAttribute - append a record; null texts are stored empty. */
void JOXBaseError::SetAttribute(const wchar_t *name, const wchar_t *value)
{
    m_attributes.push_back({name != nullptr ? name : L"", value != nullptr ? value : L""});
}

/* GetAttribute - value of the first record of that exact name, else null. */
const wchar_t *JOXBaseError::GetAttribute(const wchar_t *name)
{
    if (name == nullptr)
        return nullptr;
    for (const auto &attribute : m_attributes)
        if (attribute.name == name)
            return attribute.value.c_str();
    return nullptr;
}

/* GetAttribute - value at an index, else null. */
const wchar_t *JOXBaseError::GetAttribute(unsigned int index)
{
    return index < m_attributes.size() ? m_attributes[index].value.c_str() : nullptr;
}

/* FindFirstAttributeName - start the name walk. */
const wchar_t *JOXBaseError::FindFirstAttributeName(unsigned int &position)
{
    m_nCursor = 0;
    position = 0;
    return m_attributes.empty() ? nullptr : m_attributes[0].name.c_str();
}

/* FindNextAttributeName - continue the walk; the cursor stops at the count. */
const wchar_t *JOXBaseError::FindNextAttributeName(unsigned int &position)
{
    if (m_nCursor < m_attributes.size())
        ++m_nCursor;
    position = m_nCursor;
    return m_nCursor < m_attributes.size() ? m_attributes[m_nCursor].name.c_str() : nullptr;
}

/* FindFirstAttributeData - start the value walk. */
const wchar_t *JOXBaseError::FindFirstAttributeData()
{
    m_nCursor = 0;
    return m_attributes.empty() ? nullptr : m_attributes[0].value.c_str();
}

/* FindNextAttributeData - continue the value walk. */
const wchar_t *JOXBaseError::FindNextAttributeData()
{
    if (m_nCursor < m_attributes.size())
        ++m_nCursor;
    return m_nCursor < m_attributes.size() ? m_attributes[m_nCursor].value.c_str() : nullptr;
}

}  // namespace joxsdk
