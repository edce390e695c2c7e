/* BasicWord - a word or phrase of a rule, the leaf of the rule tree.
 *
 * Keeps the word folded to lower case in 8-bit and wide form for the
 * search engine, and checks each place where the engine found it: word
 * boundary before and after, exact case, and, for pattern rules, the
 * distances to the neighbouring separators.  An accepted occurrence
 * triggers the parent.  The bounds a word reports are those of its last
 * accepted occurrence in the current text; a word that has not occurred
 * since Reset reports none, so rejected candidates and earlier texts never
 * reach nearness rules.  A word that cannot be written in 8 bits is
 * invalid for 8-bit text.  The separator sets are process-wide, set once
 * before scanning. */
#ifndef CFENGINE_BASICWORD_H
#define CFENGINE_BASICWORD_H

#include <climits>
#include <string>

#include "JOXStreamIterator.h"
#include "RuleTree.h"

namespace cfengine {

class BasicWord : public cs_Rule {
public:
    struct Narrow {
        std::string m_Search;  // m_Text folded to lower case
        std::string m_Text;    // the 8-bit form of the word
        static std::string m_WordEnds;
    };
    struct Wide {
        std::wstring m_Search;
        std::wstring m_Text;
        static std::wstring m_WordEnds;
    };

    BasicWord() = default;
    explicit BasicWord(const wchar_t *element);
    BasicWord(const std::wstring &text, bool isStart, bool isEnd, bool caseSensitive);

    cs_Rule *CloneType() const override { return new BasicWord(); }
    bool SetXMLProperties(AttributeList &attributes) override;
    void Reset(StreamType type) override;
    void SetWord(cs_TopLevelOrRule *top) override;
    bool GetBounds(long &start, long &end) const override;

    void EndObject() override;
    void Characters(const wchar_t *text, int length) override;
    void Spaces(const wchar_t *text, int length) override;

    /* CaseSensitiveW - the wide search string from the wide text. */
    void CaseSensitiveW();
    /* NarrowSettings - the 8-bit text and search string from the wide text. */
    void NarrowSettings();

    void GetSearchString(const std::string *&out) const { out = &m_Narrow.m_Search; }
    void GetSearchString(const std::wstring *&out) const { out = &m_Wide.m_Search; }

    /* Validate - check an occurrence of the search string at position;
     * true and a trigger of the parent when it is accepted. */
    bool Validate(long position, joxsdk::JOXBaseStreamIterator<char> *iterator);
    bool Validate(long position, joxsdk::JOXBaseStreamIterator<wchar_t> *iterator);

    /* SetDistanceToPrevWordStart, SetDistanceToNextWordEnd - measure the
     * distances on each accepted occurrence, up to limit characters: a
     * caller that only compares with small numbers need not walk a long
     * run of text without separators (the distance then reads as limit). */
    void SetDistanceToPrevWordStart(bool want, long limit = LONG_MAX)
    {
        m_WantPrevDistance = want;
        m_PrevLimit = limit;
    }
    void SetDistanceToNextWordEnd(bool want, long limit = LONG_MAX)
    {
        m_WantNextDistance = want;
        m_NextLimit = limit;
    }
    bool GetDistanceToPrevWordStart() const { return m_WantPrevDistance; }
    bool GetDistanceToNextWordEnd() const { return m_WantNextDistance; }
    long DistanceToPrevWordStart() const { return m_PrevDistance; }
    long DistanceToNextWordEnd() const { return m_NextDistance; }

    bool IsNarrowUsable() const { return m_NarrowUsable; }
    bool IsStart() const { return m_IsStart; }
    bool IsEnd() const { return m_IsEnd; }
    bool IsCase() const { return m_Case; }
    const std::wstring &GetText() const { return m_Wide.m_Text; }

    /* IsSeparator - a word boundary character of the width's set; in 8-bit
     * text a NUL byte is one too. */
    static bool IsSeparator(char c) { return c == '\0' || Narrow::m_WordEnds.find(c) != std::string::npos; }
    static bool IsSeparator(wchar_t c) { return Wide::m_WordEnds.find(c) != std::wstring::npos; }

    /* SetWordSeperatorChars - the separator sets of every word. */
    static void SetWordSeperatorChars(const std::wstring &characters);

private:
    template <class T>
    bool ValidateText(long position, joxsdk::JOXBaseStreamIterator<T> *iterator,
                      const std::basic_string<T> &text);

    long m_Start = 0;
    long m_End = 0;
    bool m_Occurred = false;  // an accepted occurrence since Reset
    Narrow m_Narrow;
    bool m_NarrowUsable = true;
    Wide m_Wide;
    bool m_IsStart = false;
    bool m_IsEnd = false;
    bool m_Case = false;
    bool m_TextFromAttribute = false;
    bool m_WantPrevDistance = false;
    bool m_WantNextDistance = false;
    long m_PrevLimit = LONG_MAX;
    long m_NextLimit = LONG_MAX;
    long m_PrevDistance = 0;
    long m_NextDistance = 0;
};

}  // namespace cfengine

#endif
