/* LowerCaseMap - the content filter's one case-folding map.
 *
 * Rule words and scanned text are folded with the same map, so that a
 * word matches whatever the case of the text.  Wide text is folded as
 * Unicode code points with the simple lower-case mapping of Unicode 3.1,
 * 8-bit text as Latin-1.  A to Z and the codes up to U+0040 are folded by
 * range; U+2150 to U+FEFF are never folded.  The map is filled once by
 * BuildMap before scanning and only read afterwards; before that only A to
 * Z fold.  Promises: folding never yields a narrow character outside
 * Latin-1 (such a result leaves the byte as it was). */
#ifndef CFENGINE_LOWERCASEMAP_H
#define CFENGINE_LOWERCASEMAP_H

#include <array>
#include <map>
#include <vector>

namespace cfengine {

class UnicodeLowerCaseMap {
public:
    UnicodeLowerCaseMap();
    virtual ~UnicodeLowerCaseMap() = default;
    UnicodeLowerCaseMap(const UnicodeLowerCaseMap &) = delete;
    UnicodeLowerCaseMap &operator=(const UnicodeLowerCaseMap &) = delete;

    /* BuildMap - fill the table once; later calls do nothing. */
    void BuildMap();
    /* AddToMap - add one pair; a key already present keeps its value. */
    void AddToMap(wchar_t upper, wchar_t lower);
    /* ConvertWideChar - the lower case of a code point. */
    wchar_t ConvertWideChar(wchar_t c) const
    {
        auto code = static_cast<unsigned long>(static_cast<unsigned int>(c));
        if (code < m_Flat.size())
            return m_Flat[code];
        return Lookup(c);
    }
    /* ConvertNarrowChar - the lower case of a Latin-1 byte. */
    char ConvertNarrowChar(char c) const
    {
        return static_cast<char>(m_Narrow[static_cast<unsigned char>(c)]);
    }
    /* Flat - the folding of every code below U+10000, indexed by the code
     * (what ConvertWideChar answers for them). */
    const wchar_t *Flat() const { return m_Flat.data(); }
    bool IsBuilt() const { return m_Built; }
    /* Pairs - the table as it stands (for checks of its content). */
    const std::map<wchar_t, wchar_t> &Pairs() const { return m_Map; }

    static UnicodeLowerCaseMap m_gLowerCaseMap;

protected:
    /* InternalBuildTable - add the table's pairs. */
    virtual void InternalBuildTable();

private:
    wchar_t Lookup(wchar_t c) const;
    wchar_t Fold(wchar_t c) const;
    void Refresh(unsigned long code);

    bool m_Built = false;
    std::map<wchar_t, wchar_t> m_Map;
    // Range tests and table look-ups answered in advance for the Basic
    // Multilingual Plane and for bytes: the scan folds every character it
    // looks at, so a tree look-up per character would dominate it.
    std::vector<wchar_t> m_Flat;
    std::array<unsigned char, 256> m_Narrow{};
};

template <class T>
struct tlower;

/* tlower<char> - folds an 8-bit character given as int; answers the
 * folded character as a signed 8-bit value widened to int. */
template <>
struct tlower<char> {
    int operator()(int c) const
    {
        return static_cast<signed char>(
            UnicodeLowerCaseMap::m_gLowerCaseMap.ConvertNarrowChar(static_cast<char>(c)));
    }
};

/* tlower<wchar_t> - folds a wide character. */
template <>
struct tlower<wchar_t> {
    wchar_t operator()(wchar_t c) const { return UnicodeLowerCaseMap::m_gLowerCaseMap.ConvertWideChar(c); }
};

}  // namespace cfengine

#endif
