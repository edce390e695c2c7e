/* LowerCaseMap - range folding plus the generated Unicode 3.1 table. */
#include "LowerCaseMap.h"

namespace cfengine {

namespace {

struct LowerCasePair {
    unsigned int upper;
    unsigned int lower;
};

// Generated at build time from ICU (tools/gen_lowercase.cpp).
const LowerCasePair kLowerCasePairs[] = {
#include "LowerCaseTable.inc"
};

}  // namespace

UnicodeLowerCaseMap UnicodeLowerCaseMap::m_gLowerCaseMap;

/* UnicodeLowerCaseMap - unbuilt: only A to Z fold. */
UnicodeLowerCaseMap::UnicodeLowerCaseMap() : m_Flat(0x10000)
{
    for (unsigned long code = 0; code < m_Flat.size(); ++code)
        Refresh(code);
}

/* BuildMap - fill the table once. */
void UnicodeLowerCaseMap::BuildMap()
{
    if (m_Built)
        return;
    InternalBuildTable();
    m_Built = true;
}

/* InternalBuildTable - the 598 pairs. */
void UnicodeLowerCaseMap::InternalBuildTable()
{
    for (const LowerCasePair &pair : kLowerCasePairs)
        AddToMap(static_cast<wchar_t>(pair.upper), static_cast<wchar_t>(pair.lower));
}

/* AddToMap - first value of a key wins; the quick tables follow the map. */
void UnicodeLowerCaseMap::AddToMap(wchar_t upper, wchar_t lower)
{
    if (!m_Map.emplace(upper, lower).second)
        return;
    Refresh(static_cast<unsigned int>(upper));
}

/* Lookup - the table's value of a code, else the code. */
wchar_t UnicodeLowerCaseMap::Lookup(wchar_t c) const
{
    auto found = m_Map.find(c);
    return found == m_Map.end() ? c : found->second;
}

/* Fold - the folding rules, first match wins: a-z and up to U+0040 stay,
 * A-Z gain 0x20, up to U+214F and above U+FEFF go through the table,
 * U+2150 to U+FEFF stay (Roman numerals, circled letters). */
wchar_t UnicodeLowerCaseMap::Fold(wchar_t c) const
{
    auto code = static_cast<unsigned int>(c);
    if (code >= 0x61 && code <= 0x7A)
        return c;
    if (code <= 0x40)
        return c;
    if (code <= 0x5A)
        return static_cast<wchar_t>(code + 0x20);
    if (code <= 0x214F || code > 0xFEFF)
        return Lookup(c);
    return c;
}

/* Refresh - recompute the quick answers for one code. */
void UnicodeLowerCaseMap::Refresh(unsigned long code)
{
    if (code < m_Flat.size())
        m_Flat[code] = Fold(static_cast<wchar_t>(code));
    if (code < m_Narrow.size()) {
        auto folded = static_cast<unsigned int>(Fold(static_cast<wchar_t>(code)));
        m_Narrow[code] = static_cast<unsigned char>(folded <= 0xFF ? folded : code);
    }
}

}  // namespace cfengine
