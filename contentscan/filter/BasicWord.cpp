/* BasicWord - word leaves: loading, folding and the occurrence checks. */
#include "BasicWord.h"

#include <vector>

#include "CMutableString.h"
#include "LowerCaseMap.h"
#include "TopLevelRule.h"

using joxsdk::CMutableString;
using joxsdk::JOXBaseStreamIterator;

namespace cfengine {

std::string BasicWord::Narrow::m_WordEnds;
std::wstring BasicWord::Wide::m_WordEnds;

namespace {

template <class T>
bool is_separator(T c)
{
    return BasicWord::IsSeparator(c);
}

/* char_at - the character at a position, read whole (a wide iterator's get
 * moves 16-bit units, read moves characters). */
template <class T>
bool char_at(JOXBaseStreamIterator<T> *iterator, long position, T &c)
{
    if (position < 0)
        return false;
    iterator->seek(position);
    return iterator->read(&c, 1) == 1;
}

}  // namespace

BasicWord::BasicWord(const wchar_t *element)
{
    Register(element, this);
}

/* BasicWord - a word of a pattern rule; its text counts as an attribute. */
BasicWord::BasicWord(const std::wstring &text, bool isStart, bool isEnd, bool caseSensitive)
    : m_IsStart(isStart), m_IsEnd(isEnd), m_Case(caseSensitive), m_TextFromAttribute(true)
{
    m_Wide.m_Text = text;
    m_Wide.m_Search = text;
    CaseSensitiveW();
    NarrowSettings();
}

/* SetXMLProperties - "text", "case", "isstart" and "isend". */
bool BasicWord::SetXMLProperties(AttributeList &attributes)
{
    m_IsStart = false;
    m_IsEnd = false;
    m_Case = false;
    std::wstring text = getAttributeValue(attributes, L"text", L"");
    if (!text.empty()) {
        m_Wide.m_Text = text;
        m_TextFromAttribute = true;
        NarrowSettings();
    }
    m_Case = getAttributeValue(attributes, L"case", L"nocare") == L"care";
    m_IsStart = getAttributeValue(attributes, L"isstart", L"care") == L"care";
    m_IsEnd = getAttributeValue(attributes, L"isend", L"care") == L"care";
    return true;
}

/* Characters - element content, unless the attribute gave the text. */
void BasicWord::Characters(const wchar_t *text, int length)
{
    if (!m_TextFromAttribute && text != nullptr && length > 0)
        m_Wide.m_Text.append(text, static_cast<size_t>(length));
}

/* Spaces - a run of white space becomes one space; leading runs are dropped. */
void BasicWord::Spaces(const wchar_t *, int)
{
    if (!m_TextFromAttribute && !m_Wide.m_Text.empty())
        m_Wide.m_Text.push_back(L' ');
}

void BasicWord::EndObject()
{
    CaseSensitiveW();
    if (!m_TextFromAttribute)
        NarrowSettings();
}

void BasicWord::CaseSensitiveW()
{
    tlower<wchar_t> lower;
    m_Wide.m_Search = m_Wide.m_Text;
    for (wchar_t &c : m_Wide.m_Search)
        c = lower(c);
}

void BasicWord::NarrowSettings()
{
    CMutableString text(m_Wide.m_Text.c_str());
    m_Narrow.m_Text.assign(text.GetAnsiValue(), text.GetLength());
    m_NarrowUsable = !text.ContainsUnicode();
    tlower<char> lower;
    m_Narrow.m_Search = m_Narrow.m_Text;
    for (char &c : m_Narrow.m_Search)
        c = static_cast<char>(lower(c));
}

/* Reset - a word that 8-bit text cannot hold leaves this scan. */
void BasicWord::Reset(StreamType type)
{
    m_Occurred = false;
    if (type == ST_Narrow && !m_NarrowUsable && m_Parent != nullptr)
        m_Parent->Invalid(this);
}

void BasicWord::SetWord(cs_TopLevelOrRule *top)
{
    if (top != nullptr)
        top->SetAWord(this);
}

/* GetBounds - the last accepted occurrence in this text, if any. */
bool BasicWord::GetBounds(long &start, long &end) const
{
    if (!m_Occurred)
        return false;
    start = m_Start;
    end = m_End;
    return true;
}

bool BasicWord::Validate(long position, JOXBaseStreamIterator<char> *iterator)
{
    if (!m_NarrowUsable)
        return false;
    return ValidateText(position, iterator, m_Narrow.m_Text);
}

bool BasicWord::Validate(long position, JOXBaseStreamIterator<wchar_t> *iterator)
{
    return ValidateText(position, iterator, m_Wide.m_Text);
}

/* ValidateText - boundary, case and distance checks of one occurrence.
 * The occurrence's bounds are kept only when it is accepted. */
template <class T>
bool BasicWord::ValidateText(long position, JOXBaseStreamIterator<T> *iterator,
                             const std::basic_string<T> &text)
{
    if (iterator == nullptr || position < 0)
        return false;
    const long length = static_cast<long>(text.size());
    T c{};
    if (m_IsStart && position > 0) {
        if (!char_at(iterator, position - 1, c) || !is_separator(c))
            return false;
    }
    if (m_IsEnd) {
        if (char_at(iterator, position + length, c) && !is_separator(c))
            return false;
    }
    if (m_Case) {
        std::vector<T> buffer(static_cast<size_t>(length) + 1, T{});
        iterator->seek(position);
        long got = length > 0 ? iterator->read(buffer.data(), length) : 0;
        if (got != length || text.compare(0, text.size(), buffer.data(), static_cast<size_t>(length)) != 0)
            return false;
    }
    if (m_WantPrevDistance) {
        m_PrevDistance = 0;
        while (m_PrevDistance < position && m_PrevDistance < m_PrevLimit) {
            if (!char_at(iterator, position - m_PrevDistance - 1, c) || is_separator(c))
                break;
            ++m_PrevDistance;
        }
    }
    if (m_WantNextDistance) {
        m_NextDistance = 0;
        while (m_NextDistance < m_NextLimit) {
            if (!char_at(iterator, position + length + m_NextDistance, c) || is_separator(c))
                break;
            ++m_NextDistance;
        }
    }
    m_Start = position;
    m_End = position + length;
    m_Occurred = true;
    if (m_Parent != nullptr)
        m_Parent->Trigger(this);
    return true;
}

/* SetWordSeperatorChars - the wide set as given; the 8-bit set keeps the
 * characters below 128 in their order. */
void BasicWord::SetWordSeperatorChars(const std::wstring &characters)
{
    Wide::m_WordEnds = characters;
    Narrow::m_WordEnds.clear();
    for (wchar_t c : characters)
        if (static_cast<unsigned int>(c) < 128)
            Narrow::m_WordEnds.push_back(static_cast<char>(c));
}

}  // namespace cfengine
