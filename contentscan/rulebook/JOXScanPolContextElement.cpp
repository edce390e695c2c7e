/* JOXScanPolContextElement - scan-context nodes and pattern matching. */
#include "JOXScanPolContextElement.h"

#include <cstring>

using joxsdk::IJOXScanPolContextElement;

namespace rulebook {

/* JOXScanPolContextElement - a detached node. */
JOXScanPolContextElement::JOXScanPolContextElement(const char *type, const wchar_t *name, int index)
    : m_strType(type != nullptr ? type : ""), m_nIndex(index), m_strName(name != nullptr ? name : L"")
{}

/* ~JOXScanPolContextElement - the subtree goes with the node. */
JOXScanPolContextElement::~JOXScanPolContextElement()
{
    KillChildren();
}

/* KillChildren - deepest first, through each child's destructor. */
void JOXScanPolContextElement::KillChildren()
{
    // Each delete runs that child's destructor, which empties its own children first, so the whole
    // subtree is freed recursively.
    for (long i = 0; i < m_children.size(); ++i)
        delete m_children[i];
    // Dropping the now-dangling pointers lets the node take new children or be destroyed without
    // deleting any child twice.
    m_children.clear();
}

void JOXScanPolContextElement::AddChild(JOXScanPolContextElement *child)
{
    // A null child is ignored.
    if (child == nullptr)
        return;
    m_children.push_back(child);
    child->SetParent(this);
}

IJOXScanPolContextElement *JOXScanPolContextElement::GetFirstChild(long &position)
{
    // Restarts the walk at the first child. GetNextChild continues from the position written here.
    position = 0;
    return position < m_children.size() ? m_children[position] : nullptr;
}

IJOXScanPolContextElement *JOXScanPolContextElement::GetNextChild(long &position)
{
    // Position only advances while in range. Example with 2 children: position 1 becomes 2 and
    // null is returned; further calls leave it at 2 and keep returning null.
    if (position < m_children.size())
        ++position;
    return position < m_children.size() ? m_children[position] : nullptr;
}

void JOXScanPolContextElement::SetInfectedStatus(bool infected)
{
    // The value is written to every ancestor, so passing false clears the flag all the way up to
    // the root as well.
    for (JOXScanPolContextElement *node = this; node != nullptr; node = node->m_pParent)
        node->m_bInfected = infected;
}

void JOXScanPolContextElement::SetErrorStatus()
{
    // The error flag is only ever raised, never cleared, on this node and all its ancestors.
    for (JOXScanPolContextElement *node = this; node != nullptr; node = node->m_pParent)
        node->m_bError = true;
}

bool JOXScanPolContextElement::IsChildOf(IJOXScanPolContextElement *node)
{
    if (node == nullptr)
        return false;
    // The search starts at the parent, so a node is never a child of itself, and a null node gives
    // false.
    for (JOXScanPolContextElement *up = m_pParent; up != nullptr; up = up->m_pParent)
        if (up == node)
            return true;
    return false;
}

/* ContextString - type, index unless -1, separator and name unless empty;
 * levels joined root first. */
std::wstring JOXScanPolContextElement::ContextString(wchar_t levelSeparator, wchar_t nameSeparator)
{
    std::wstring out;
    // Walks from this node up to the root, prepending each ancestor's piece. Example: a root of
    // type "MAILMSG" (index -1, no name) above "ATT", index 0, name "a.txt", with '/' and ':'
    // gives "MAILMSG/ATT0:a.txt".
    for (JOXScanPolContextElement *node = this; node != nullptr; node = node->m_pParent) {
        std::wstring piece;
        for (char c : node->m_strType)
            piece.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
        if (node->m_nIndex != -1)
            piece += std::to_wstring(node->m_nIndex);
        if (!node->m_strName.empty()) {
            piece.push_back(nameSeparator);
            piece += node->m_strName;
        }
        out = (node == this) ? piece : piece + levelSeparator + out;
    }
    return out;
}

/* GetScanContextString - the context text, cut to size - 1. */
void JOXScanPolContextElement::GetScanContextString(wchar_t *buffer, int size, wchar_t levelSeparator,
                                                    wchar_t nameSeparator)
{
    if (buffer == nullptr || size <= 0)
        return;
    std::wstring text = ContextString(levelSeparator, nameSeparator);
    // One slot is kept for the terminator, so size 1 yields an empty string.
    size_t count = std::min(text.size(), static_cast<size_t>(size - 1));
    text.copy(buffer, count);
    buffer[count] = L'\0';
}

bool JOXScanPolContextElement::CheckInContext(const char *pattern, bool searchAncestors)
{
    // The pattern is parsed again on every call.
    return _JOXContextChecker(pattern).Check(this, searchAncestors);
}

/* _JOXContextChecker - the pattern's items, empty ones skipped. */
_JOXContextChecker::_JOXContextChecker(const char *pattern)
{
    if (pattern == nullptr)
        return;
    std::string text = pattern;
    size_t from = 0;
    // Splits on ':'. For example "MAILMSG:ATT" gives two items, and "::ATT:" gives only "ATT",
    // because empty items are skipped.
    while (from <= text.size()) {
        size_t colon = text.find(':', from);
        std::string item = text.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        if (!item.empty())
            m_items.push_back({item});
        if (colon == std::string::npos)
            break;
        from = colon + 1;
    }
}

/* Check - the last remaining item must be met before any earlier one. */
bool _JOXContextChecker::Check(IJOXScanPolContextElement *node, bool searchAncestors)
{
    // A copy, because items are popped as they match. m_items stays whole for later calls.
    std::vector<ContextCheckItem> items = m_items;
    // An empty or null pattern never matches.
    if (items.empty())
        return false;
    for (; node != nullptr; node = node->GetParent()) {
        const char *type = node->GetComponentType();
        std::string current = type != nullptr ? type : "";
        // Trace of "MAILMSG:ATT" from an ATT node whose ancestor is MAILMSG: ATT pops the last
        // item, nodes of other types are passed over, and MAILMSG then pops the final item, giving
        // true.
        if (current == items.back().type) {
            items.pop_back();
            if (items.empty())
                return true;
        } else {
            // A node that matches an earlier item while a later one is still pending fails the
            // match. For example, a MAILMSG node met before any ATT node gives false.
            for (size_t i = 0; i + 1 < items.size(); ++i)
                if (items[i].type == current)
                    return false;
        }
        // Without searchAncestors only the start node is tested, so only a one-item pattern can
        // match.
        if (!searchAncestors)
            break;
    }
    return false;
}

}  // namespace rulebook
