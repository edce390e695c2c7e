/* Case folding: the generated table's content and the folding rules. */
#include <gtest/gtest.h>

#include "LowerCaseMap.h"

using cfengine::tlower;
using cfengine::UnicodeLowerCaseMap;

namespace {

// Builds the shared static map on every call and returns it. Repeated builds are expected to leave
// its size at 598, because adding a key that is already present keeps the first value, as the last
// test shows.
const UnicodeLowerCaseMap &built()
{
    UnicodeLowerCaseMap::m_gLowerCaseMap.BuildMap();
    return UnicodeLowerCaseMap::m_gLowerCaseMap;
}

TEST(LowerCaseTable, HoldsTheUnicode31PairsByRange)
{
    const auto &pairs = built().Pairs();
    // The nine ranges below hold 30+152+45+115+38+120+69+3+26 = 598 pairs, so this total and the
    // per-range counts must agree.
    EXPECT_EQ(pairs.size(), 598u);
    struct Range {
        unsigned first, last;
        size_t pairs;
    };
    // Bounds are inclusive and apply to the upper-case key. The ranges do not overlap, so each key
    // is counted at most once.
    const Range ranges[] = {
        {0x00C0, 0x00DE, 30},  {0x0100, 0x0233, 152}, {0x0386, 0x03F4, 45},
        {0x0400, 0x04F8, 115}, {0x0531, 0x0556, 38},  {0x1E00, 0x1EF8, 120},
        {0x1F08, 0x1FFB, 69},  {0x2126, 0x212B, 3},   {0xFF21, 0xFF3A, 26},
    };
    size_t total = 0;
    for (const Range &range : ranges) {
        size_t inside = 0;
        for (const auto &[upper, lower] : pairs)
            if (static_cast<unsigned>(upper) >= range.first && static_cast<unsigned>(upper) <= range.last)
                ++inside;
        EXPECT_EQ(inside, range.pairs) << std::hex << range.first;
        total += inside;
    }
    // Equal totals mean that no key lies outside every listed range.
    EXPECT_EQ(total, pairs.size()) << "a pair outside the listed ranges";
}

TEST(LowerCaseTable, TellingRowsAndAbsentLetters)
{
    const auto &pairs = built().Pairs();
    // Several rows fold to a letter far from the key, such as 0x212A to 0x006B, so no fixed offset
    // could derive them.
    const std::pair<wchar_t, wchar_t> rows[] = {
        {0x0130, 0x0069}, {0x0178, 0x00FF}, {0x0181, 0x0253}, {0x01C4, 0x01C6}, {0x01F6, 0x0195},
        {0x03F4, 0x03B8}, {0x1FEC, 0x1FE5}, {0x2126, 0x03C9}, {0x212A, 0x006B}, {0x212B, 0x00E5},
        {0x0400, 0x0450}, {0x0410, 0x0430}, {0x0531, 0x0561}, {0xFF21, 0xFF41}, {0x00C0, 0x00E0},
    };
    for (const auto &[upper, lower] : rows) {
        auto found = pairs.find(upper);
        ASSERT_NE(found, pairs.end()) << std::hex << static_cast<unsigned>(upper);
        EXPECT_EQ(found->second, lower) << std::hex << static_cast<unsigned>(upper);
    }
    // ASCII 'A' and 'Z' are absent from the table, yet tlower folds them below, so ASCII folding
    // does not go through this map. 0x00D7 is the one gap inside 0x00C0..0x00DE.
    const wchar_t absent[] = {0x01C5, 0x1F88, 0x1E9E, 0x04C0, 0x2132, 0x10A0,
                              0x10C5, 0x13A0, 0x00D7, L'A',   L'Z'};
    for (wchar_t c : absent)
        EXPECT_EQ(pairs.count(c), 0u) << std::hex << static_cast<unsigned>(c);
}

TEST(LowerCaseFolding, RulesForWideAndNarrowCharacters)
{
    // Called only for its side effect: the non-ASCII cases below fold only once the shared table
    // is built.
    built();
    tlower<wchar_t> wide;
    const std::pair<wchar_t, wchar_t> cases[] = {
        {0x0041, 0x0061},   {0x005B, 0x005B},
        {0x0040, 0x0040},   {0x00C9, 0x00E9},
        {0x0130, 0x0069},   {0x212A, 0x006B},
        {0x2160, 0x2160},   {0x24B6, 0x24B6},
        {0xFF21, 0xFF41},   {0x01C5, 0x01C5},
        {0x01C4, 0x01C6},   {0x0061, 0x0061},
        {0x10400, 0x10400}, {static_cast<wchar_t>(-1), static_cast<wchar_t>(-1)},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(wide(in), out) << std::hex << static_cast<unsigned>(in);

    tlower<char> narrow;
    // 0xFF stays because its pair has the key 0x0178, which is above one byte. 0xDE is the last
    // byte that folds, and 0xDF lies just past the range.
    const std::pair<int, int> bytes[] = {
        {0x41, 0x61}, {0xC9, 0xE9}, {0xFF, 0xFF}, {0xD7, 0xD7}, {0xDF, 0xDF}, {0xDE, 0xFE}, {0x7A, 0x7A},
    };
    for (const auto &[in, out] : bytes)
        EXPECT_EQ(narrow(static_cast<char>(in)), static_cast<signed char>(out))
            << std::hex << static_cast<unsigned>(in);
    for (int b = 0; b < 256; ++b) {
        // Example: 0xC9 lies in 0xC0..0xDE and is not 0xD7, so it becomes 0xE9, while 0xD7 and
        // 0xDF stay as they are.
        int expected = (b >= 'A' && b <= 'Z') || (b >= 0xC0 && b <= 0xDE && b != 0xD7) ? b + 0x20 : b;
        // The cast to unsigned char makes bytes above 0x7F compare as 0..255 with the expected
        // int.
        EXPECT_EQ(static_cast<unsigned char>(narrow(static_cast<char>(b))), expected) << b;
    }
}

// A map that was never built still folds ASCII, which confirms that ASCII takes its own path.
TEST(LowerCaseFolding, UnbuiltMapFoldsOnlyAsciiAndFirstValueWins)
{
    UnicodeLowerCaseMap map;
    EXPECT_EQ(map.ConvertWideChar(L'Q'), L'q');
    EXPECT_EQ(map.ConvertWideChar(0x00C9), 0x00C9);
    EXPECT_EQ(static_cast<unsigned char>(map.ConvertNarrowChar(static_cast<char>(0xC9))), 0xC9);
    map.AddToMap(0x00C9, 0x00E9);
    // This call is ignored because the key 0x00C9 already holds 0x00E9, as checked below.
    map.AddToMap(0x00C9, 0x0065);
    map.AddToMap(0x0100, 0x0250);  // beyond Latin-1: the byte stays
    map.AddToMap(0x2160, 0x2170);  // in the range that is never folded
    EXPECT_EQ(map.ConvertWideChar(0x00C9), 0x00E9);
    EXPECT_EQ(static_cast<unsigned char>(map.ConvertNarrowChar(static_cast<char>(0xC9))), 0xE9);
    EXPECT_EQ(map.ConvertWideChar(0x2160), 0x2160);
    // Building after AddToMap keeps the earlier pairs, so the table's own pairs for 0x00C9 and
    // 0x0100 cannot replace them.
    map.BuildMap();
    EXPECT_EQ(map.Pairs().size(), 599u);             // the table plus U+2160
    EXPECT_EQ(map.ConvertWideChar(0x0100), 0x0250);  // added first, so the table's U+0101 lost
}

}  // namespace
