/* JOXCFScanResult - the content filter's scan results. */
#include "JOXCFScanResult.h"

#include <cstring>
#include <cwchar>

using joxsdk::IJOXScanResult;
using joxsdk::jox_as_component;
using joxsdk::JOXExtensibleComponent;

namespace escanfilter {

JOXScanResult::JOXScanResult(const JOXScanResult &other) : IJOXScanResult(other)
{
    // The qualified call copies this class's own fields through its assignment, even when the
    // object being built is a derived class.
    JOXScanResult::operator=(other);
}

JOXExtensibleComponent *JOXScanResult::QueryInterface(const char *name)
{
    if (name != nullptr && std::strcmp(name, "JOXScanResult") == 0)
        return jox_as_component(this);
    // Unmatched names go up the base chain, so a JOXCFScanResult answers both its own name and
    // "JOXScanResult".
    return IJOXScanResult::QueryInterface(name);
}

/* Init - ready for reuse. */
void JOXScanResult::Init()
{
    m_nInfectedItems = 0;
    m_bScanError = false;
    m_strObjectName.ClearValue();
    m_strScannerClassName.clear();
    m_pContext = nullptr;
}

JOXScanResult &JOXScanResult::operator=(const JOXScanResult &other)
{
    // Without this check, assigning an object to itself would copy each field onto itself for
    // nothing.
    if (this == &other)
        return *this;
    m_nInfectedItems = other.m_nInfectedItems;
    m_bScanError = other.m_bScanError;
    m_strObjectName = other.m_strObjectName;
    m_strScannerClassName = other.m_strScannerClassName;
    // Only the pointer is copied, so both results refer to the same context.
    m_pContext = other.m_pContext;
    return *this;
}

/* GetInfectionList - the names into a buffer of size characters (at least 1). */
void JOXScanResult::GetInfectionList(wchar_t *buffer, int size, wchar_t separator)
{
    if (buffer == nullptr || size < 1)
        return;
    std::wstring names;
    GetInfectionList(names, separator);
    // One place is kept for the terminator; for example, with size 5 and names "AB;CDE" the buffer
    // gets "AB;C".
    size_t count = std::min(names.size(), static_cast<size_t>(size - 1));
    names.copy(buffer, count);
    buffer[count] = L'\0';
}

JOXCFScanResult::JOXCFScanResult(const JOXCFScanResult &other) : JOXScanResult(other)
{
    for (long i = 0; i < const_cast<JOXCFScanResult &>(other).m_fired.size(); ++i)
        m_fired.push_back(const_cast<JOXCFScanResult &>(other).m_fired[i]);
}

JOXExtensibleComponent *JOXCFScanResult::QueryInterface(const char *name)
{
    if (name != nullptr && std::strcmp(name, "JOXCFScanResult") == 0)
        return jox_as_component(this);
    return JOXScanResult::QueryInterface(name);
}

long JOXCFScanResult::Release()
{
    // The count is held in a local, so it can still be returned after the object has deleted
    // itself at zero.
    long count = --m_nRefCount;
    if (count == 0)
        delete this;
    return count;
}

void JOXCFScanResult::Init()
{
    JOXScanResult::Init();
    m_fired.clear();
}

void JOXCFScanResult::AddFiredRule(const JOXFilterDesc &rule)
{
    m_fired.push_back(rule);
    // Every fired rule adds one infected item, so the count follows the length of m_fired since
    // Init.
    ++m_nInfectedItems;
}

/* GetInfectionList - the fired rules' names; text already in out stays. */
void JOXCFScanResult::GetInfectionList(std::wstring &out, wchar_t separator)
{
    for (long i = 0; i < m_fired.size(); ++i) {
        // For example, with rules A and B and ';' as separator, an empty out becomes "A;B" and an
        // out holding "X" becomes "X;A;B".
        if (!out.empty())
            out.push_back(separator);
        out += m_fired[i].GetName();
    }
}

/* IsCleaned - 5 when a fired rule replaces the content. */
int JOXCFScanResult::IsCleaned()
{
    for (long i = 0; i < m_fired.size(); ++i)
        if (m_fired[i].ShouldReplace())
            return 5;
    return 1;
}

bool JOXCFScanResult::HasNamedAttribute(const wchar_t *name)
{
    // The match is case-sensitive, and "E_ACTION" is the only name answered.
    return name != nullptr && std::wcscmp(name, L"E_ACTION") == 0;
}

unsigned int JOXCFScanResult::GetNamedAttributeValCount(const wchar_t *name)
{
    if (!HasNamedAttribute(name))
        return 0;
    size_t count = 0;
    for (long i = 0; i < m_fired.size(); ++i)
        count += m_fired[i].GetActionList().size();
    return static_cast<unsigned int>(count);
}

/* GetNamedAttributeValue - the index-th action of all fired rules; a
 * buffer too small gets the size it needs. */
bool JOXCFScanResult::GetNamedAttributeValue(const wchar_t *name, wchar_t *buffer, unsigned int &size,
                                             unsigned int index)
{
    if (!HasNamedAttribute(name))
        return false;
    // The index runs over the fired rules' action lists joined end to end; with lists of sizes 2
    // and 3, index 3 skips the first list and picks the second list's action 1.
    size_t at = index;
    for (long i = 0; i < m_fired.size(); ++i) {
        const std::vector<std::wstring> &actions = m_fired[i].GetActionList();
        if (at >= actions.size()) {
            at -= actions.size();
            continue;
        }
        const std::wstring &value = actions[at];
        // A null buffer or one without room for the terminator gets size set to length plus one;
        // an index past every action returns false and leaves size as it was.
        if (buffer == nullptr || value.size() >= size) {
            size = static_cast<unsigned int>(value.size() + 1);
            return false;
        }
        value.copy(buffer, value.size());
        buffer[value.size()] = L'\0';
        return true;
    }
    return false;
}

bool ReplaceToken(std::wstring &text, const std::wstring &value, std::wstring token)
{
    // An empty token is refused because find would match it at the start; otherwise only the first
    // occurrence is replaced.
    if (token.empty())
        return false;
    size_t at = text.find(token);
    if (at == std::wstring::npos)
        return false;
    text.replace(at, token.size(), value);
    return true;
}

bool ReplaceToken(wchar_t *buffer, const wchar_t *value, wchar_t *token, int size)
{
    if (buffer == nullptr || token == nullptr || size < 1)
        return false;
    // At most size characters are read, so a buffer with no terminator is still bounded, and the
    // result is cut to size - 1 characters plus a terminator.
    std::wstring text(buffer, wcsnlen(buffer, static_cast<size_t>(size)));
    if (!ReplaceToken(text, value != nullptr ? value : L"", token))
        return false;
    size_t count = std::min(text.size(), static_cast<size_t>(size - 1));
    text.copy(buffer, count);
    buffer[count] = L'\0';
    return true;
}

}  // namespace escanfilter
