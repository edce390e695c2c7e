/* The word search engine: its edge cases, a differential test against a
 * plain matcher, and the end of a stream that is shorter than it says. */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "EngineHarness.h"

using joxsdk::JOXCharStreamIterator;

using namespace harness;

namespace {

class SearchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitEngine(); }

    /* Word - a word that any place of its search string satisfies, or,
     * with isStart / isEnd, only one with a separator (or the text's end)
     * before / after it. */
    BasicWord *Word(const std::wstring &text, bool isStart = false, bool isEnd = false)
    {
        auto *word = new BasicWord(text, isStart, isEnd, false);
        recorder.Add(word);
        words.push_back(word);
        return word;
    }
    /* Hits - (word index, start) of every report, in report order. */
    std::vector<std::pair<int, long>> Reports() const
    {
        std::vector<std::pair<int, long>> out;
        for (const auto &hit : recorder.hits) {
            auto at = std::find(words.begin(), words.end(), hit.rule);
            out.emplace_back(static_cast<int>(at - words.begin()), hit.start);
        }
        return out;
    }
    /* Sorted - the reports by start and word: the engine's report order
     * among different words is its own business. */
    std::vector<std::pair<int, long>> Sorted() const
    {
        auto out = Reports();
        std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) {
            return std::tie(a.second, a.first) < std::tie(b.second, b.first);
        });
        return out;
    }
    void Run(const std::string &text)
    {
        MemoryStream stream(text);
        stream.SetInPlace(inPlace);
        recorder.Reset(cs_Rule::ST_Narrow);
        FindWords(words, stream, false);
    }
    void RunWide(const std::wstring &text)
    {
        MemoryStream stream(text);
        stream.SetInPlace(inPlace);
        recorder.Reset(cs_Rule::ST_Wide);
        FindWords(words, stream, true);
    }

    Recorder recorder;
    std::vector<BasicWord *> words;
    bool inPlace = true;  // the search reads the stream's windows in place, or copies of them
};

using Hits = std::vector<std::pair<int, long>>;

TEST_F(SearchTest, OverlappingAndNestedOccurrences)
{
    Word(L"cat");
    Word(L"concat");
    Run("concatenate");
    EXPECT_EQ(Sorted(), (Hits{{1, 0}, {0, 3}}));
}

TEST_F(SearchTest, EdgeCasesOfTheSearch)
{
    struct Case {
        std::vector<std::wstring> words;
        std::string text;
        Hits expected;
    };
    const Case cases[] = {
        {{L"aa"}, "aaa", {{0, 0}, {0, 1}}},
        {{L"a"}, "banana", {{0, 1}, {0, 3}, {0, 5}}},
        {{L"a"}, "AbA", {{0, 0}, {0, 2}}},
        {{L"cat"}, "a CAT", {{0, 2}}},
        {{L"longword"}, "longwor", {}},
        {{L"cat", L"Cat"}, "cat cat", {{0, 0}, {1, 0}, {0, 4}, {1, 4}}},
        {{L"", L"b"}, "abcb", {{1, 1}, {1, 3}}},
        {{L"ab", L"xab", L"yxab"}, "yxab xab", {{2, 0}, {1, 1}, {0, 2}, {1, 5}, {0, 6}}},
        {{L"ab", L"xab", L"yxab", L"zab"}, "zab", {{3, 0}, {0, 1}}},
        {{L"\u00c9t\u00e9"}, "\xc9T\xc9 \xe9t\xe9", {{0, 0}, {0, 4}}},
    };
    for (const Case &c : cases) {
        words.clear();
        recorder.hits.clear();
        for (const std::wstring &w : c.words)
            Word(w);
        Run(c.text);
        EXPECT_EQ(Sorted(), c.expected) << c.text;
    }
}

TEST_F(SearchTest, WideCharactersBeyondTheTableAreComparedInFull)
{
    // U+10061 and "a" share the table index 0x61.
    Word(L"a");
    Word(L"x\U00010061");
    RunWide(L"xa \U00010061 x\U00010061 \u212A");
    EXPECT_EQ(Sorted(), (Hits{{0, 1}, {1, 5}}));
}

TEST_F(SearchTest, ReportsAcrossWindowBoundaries)
{
    Word(L"needle");
    Word(L"le");
    std::string text(4093, 'x');
    text += "needle";  // crosses from the first 4096-byte window into the second
    text += std::string(8190 - text.size(), 'y') + "NEEDLE";
    Run(text);
    EXPECT_EQ(Sorted(), (Hits{{0, 4093}, {1, 4097}, {0, 8190}, {1, 8194}}));
}

/* ShortStream - a transport that announces more bytes than it holds. */
class ShortStream : public MemoryStream {
public:
    using MemoryStream::MemoryStream;
    long size() override { return MemoryStream::size() + 100000; }
};

// Words that need a separator after them are looked for only before
// separators; the last place of a window, whose next character is in the
// next window, is still tested.  A word there counts only when that next
// character is a separator.
TEST_F(SearchTest, WordsNeedingASeparatorAfterThemAtWindowEnds)
{
    Word(L"needle", false, true);
    Word(L"dle", true, true);
    std::string text(4090, 'x');
    text += "needle needlex";  // the first ends the window (4095), the next character starts the next one
    text += std::string(8186 - text.size(), 'y') + " NEEDLE,dle";  // the second window ends at "E" (8191)
    std::wstring wide(text.begin(), text.end());
    for (int variant = 0; variant < 8; ++variant) {
        inPlace = variant % 2 == 0;
        UseVectorScan(variant % 4 < 2);
        recorder.hits.clear();
        if (variant < 4)
            Run(text);
        else
            RunWide(wide);
        EXPECT_EQ(Sorted(), (Hits{{0, 4090}, {0, 8187}, {1, 8194}})) << "variant " << variant;
    }
    UseVectorScan(true);
}

TEST_F(SearchTest, StreamShorterThanItsSizeEndsTheScan)
{
    Word(L"cat");
    ShortStream stream(std::string("a cat"));
    NarrowWordState table;
    table.m_Words = words;
    table.BuildTable();
    JOXCharStreamIterator iterator(stream);
    BufferedStream<char> buffered(iterator);
    table.Find(&buffered);  // must return
    EXPECT_EQ(Reports(), (Hits{{0, 2}}));
}

/* Bounds - which words need a separator (or the text's end) before and after them. */
struct Bounds {
    std::vector<bool> start, end;
};

/* naive - every place where a word's folded text occurs in the folded
 * text, with the separators the word needs around it. */
template <class T>
std::vector<std::tuple<int, long>> naive(const std::vector<std::wstring> &texts,
                                         const std::basic_string<T> &text, const Bounds &bounds = {})
{
    tlower<wchar_t> wlower;
    tlower<char> nlower;
    std::vector<std::tuple<int, long>> out;
    for (size_t w = 0; w < texts.size(); ++w) {
        std::basic_string<T> folded;
        bool usable = true;
        for (wchar_t c : texts[w]) {
            if constexpr (std::is_same_v<T, char>) {
                if (static_cast<unsigned>(c) > 0xFF)
                    usable = false;
                folded.push_back(static_cast<char>(nlower(static_cast<char>(c))));
            } else {
                folded.push_back(wlower(c));
            }
        }
        if (!usable || folded.empty())
            continue;
        for (size_t i = 0; i + folded.size() <= text.size(); ++i) {
            bool same = true;
            for (size_t k = 0; k < folded.size() && same; ++k) {
                T c = text[i + k];
                T f;
                if constexpr (std::is_same_v<T, char>)
                    f = static_cast<char>(nlower(c));
                else
                    f = wlower(c);
                same = f == folded[k];
            }
            size_t after = i + folded.size();
            if (w < bounds.start.size() && bounds.start[w] && i > 0 && !BasicWord::IsSeparator(text[i - 1]))
                same = false;
            if (w < bounds.end.size() && bounds.end[w] && after < text.size() &&
                !BasicWord::IsSeparator(text[after]))
                same = false;
            if (same)
                out.emplace_back(static_cast<int>(w), static_cast<long>(i));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Words with and without separators around them: when every word needs
// one after it, the search looks only before separators (a NUL byte is
// one in 8-bit text; U+3000 is one of the wide set here).
TEST_F(SearchTest, AgreesWithAPlainMatcherOnGeneratedTexts)
{
    std::mt19937 random(20261217);
    BasicWord::SetWordSeperatorChars(L" ,.\u3000");
    const std::wstring narrowAlphabet = L"abAB \u00c9\u00e9\u00ff\u00df.";
    const std::wstring wideAlphabet = L"aAbk \u0416\u0436\U00010061\U00010041\u212A\u2160\u0130i\u0142\u3000";
    for (int round = 0; round < 300; ++round) {
        bool wide = round % 2 == 1;
        inPlace = round % 4 < 2;
        UseVectorScan(round % 8 < 4);  // the vector loops, or the scalar ones
        // 0, 1: no separators needed; 2: after every word; 3: before and
        // after every word; 4: after some words only.
        int bounds = round % 5;
        const std::wstring &alphabet = wide ? wideAlphabet : narrowAlphabet;
        auto pick = [&](size_t n) {
            std::wstring out;
            for (size_t i = 0; i < n; ++i)
                out.push_back(alphabet[random() % alphabet.size()]);
            return out;
        };
        std::vector<std::wstring> texts;
        // Shortest words of one, three or four characters: the search takes
        // its shifts below three and its endings filter from three on.
        size_t shortest = round % 3 == 0 ? 1 : round % 3 == 1 ? 3 : 4;
        size_t wordCount = 1 + random() % 12;
        size_t longest = 5;
        if (round % 13 == 0) {  // many words, some long
            wordCount = 300;
            longest = 20;
        }
        for (size_t i = 0; i < wordCount; ++i)
            texts.push_back(pick(shortest + random() % longest));
        if (round % 7 == 0)
            texts.push_back(texts.front());  // the same word twice
        if (round % 11 == 0)
            texts.push_back(
                std::wstring(L"\u0142bcd").substr(0, std::max<size_t>(shortest, 2)));  // not 8-bit
        std::wstring text = pick(round % 10 < 3 ? 9000 : random() % 300);
        if (!wide && !text.empty())
            text[random() % text.size()] = L'\0';

        recorder.hits.clear();
        words.clear();
        Bounds needed;
        for (const std::wstring &t : texts) {
            bool end = bounds == 2 || bounds == 3 || (bounds == 4 && random() % 2 == 0);
            needed.start.push_back(bounds == 3);
            needed.end.push_back(end);
            Word(t, bounds == 3, end);
        }
        std::vector<std::tuple<int, long>> expected, got;
        if (wide) {
            RunWide(text);
            expected = naive<wchar_t>(texts, text, needed);
        } else {
            std::string narrow;
            for (wchar_t c : text)
                narrow.push_back(static_cast<char>(c));
            Run(narrow);
            expected = naive<char>(texts, narrow, needed);
        }
        for (const auto &[w, start] : Reports())
            got.emplace_back(w, start);
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, expected) << "round " << round;
    }
    UseVectorScan(true);
    InitEngine();
}

// The vector loops of the endings filter stop where the scalar test first
// hits, or, with no hit, where they cannot look further, never after a
// hit: over random 8-bit and wide texts (characters above U+FFFF among
// them, which always stop the wide loop) and bitsets of every density,
// from every start.
TEST_F(SearchTest, VectorEndingsLoopsStopWhereTheScalarTestFirstHits)
{
    if (!VectorScanAvailable()) {
        GTEST_SKIP() << "no vector loop on this processor";
    }
    constexpr unsigned bits = 12;
    std::mt19937 random(3031);
    for (int round = 0; round < 300; ++round) {
        bool wide = round % 2 == 1;
        std::vector<uint32_t> text(20 + random() % 200);
        for (uint32_t &c : text) {
            c = static_cast<uint32_t>(random() % (round % 4 < 2 ? 256 : 6));
            if (wide && random() % 100 == 0)
                c = random() % 2 == 0 ? 0x10041u : 0xFFFFFFFFu;  // above U+FFFF, or a negative wchar_t
            else if (wide)
                c |= (random() % 3) << 8;
        }
        std::vector<uint64_t> set3((1u << bits) / 64), set4((1u << bits) / 64);
        unsigned density = 1 + random() % 400;  // one bit in this many
        for (auto *set : {&set3, &set4})
            for (size_t h = 0; h < (1u << bits); ++h)
                if (random() % density == 0)
                    (*set)[h / 64] |= uint64_t{1} << (h % 64);
        const uint64_t *use3 = round % 3 == 1 ? nullptr : set3.data();
        const uint64_t *use4 = round % 3 == 2 ? nullptr : set4.data();
        auto test = [](const uint64_t *set, uint32_t h) {
            return set != nullptr && ((set[h / 64] >> (h % 64)) & 1);
        };
        auto hit = [&](long i) {
            const uint32_t *c = text.data() + i - 3;
            if (!wide) {
                uint32_t key = c[0] | (c[1] << 8) | (c[2] << 16) | (c[3] << 24);
                return test(use3, RawKeyHash(key >> 8, bits)) || test(use4, RawKeyHash(key, bits));
            }
            if (((c[0] | c[1] | c[2] | c[3]) >> 16) != 0)
                return true;
            return test(use3, RawWideHash3(c[1], c[2], c[3], bits)) ||
                   test(use4, RawWideHash4(c[0], c[1], c[2], c[3], bits));
        };
        std::vector<unsigned char> bytes(text.begin(), text.end());
        std::wstring chars;
        for (uint32_t c : text)
            chars.push_back(static_cast<wchar_t>(c));
        long count = static_cast<long>(text.size());
        long margin = wide ? 8 : 13;  // what each loop needs before count to look at a place
        for (long start = 3; start < count; ++start) {
            long stop = wide ? RawScanWideVector(chars.data(), start, count, use3, use4, bits)
                             : RawScanNarrowVector(bytes.data(), start, count, use3, use4, bits);
            ASSERT_GE(stop, start);
            ASSERT_LE(stop, count);
            for (long i = start; i < stop; ++i) {
                ASSERT_FALSE(hit(i)) << "round " << round << " start " << start << " passed over " << i;
            }
            if (stop + margin <= count) {
                ASSERT_TRUE(hit(stop)) << "round " << round << " start " << start << " stopped at " << stop;
            }
        }
    }
}

// The separator masks, with and without the vector form, mark exactly the
// characters of the set: bytes from 128 on never (the 8-bit set holds
// only characters below 128), wide characters from 128 on by the list,
// negative wchar_t among them.
TEST_F(SearchTest, SeparatorMasksMarkTheSetsCharacters)
{
    std::mt19937 random(3000);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint32_t> chosen;
        for (int k = 0, n = static_cast<int>(random() % 12); k < n; ++k)
            chosen.push_back(random() % 3 == 0 ? random() % 0x10000 : random() % 128);
        if (round % 4 == 0)
            chosen.push_back(0xFFFFFFFFu);
        SeparatorSet seps;
        std::vector<uint32_t> others;
        for (uint32_t c : chosen) {
            if (c < 128)
                seps.Add(c);
            else
                others.push_back(c);
        }
        seps.others = others.data();
        seps.otherCount = static_cast<long>(others.size());
        auto member = [&](uint32_t c) { return std::find(chosen.begin(), chosen.end(), c) != chosen.end(); };
        std::vector<unsigned char> bytes(32);
        std::wstring chars(32, L' ');
        for (int b = 0; b < 32; ++b) {
            bool fromSet = !chosen.empty() && random() % 2 == 0;
            uint32_t c = fromSet ? chosen[random() % chosen.size()] : static_cast<uint32_t>(random() % 300);
            bytes[b] = static_cast<unsigned char>(random() % 2 == 0 ? c : random() % 256);
            chars[b] = static_cast<wchar_t>(c);
        }
        uint32_t narrowExpected = 0, wideExpected = 0;
        for (int b = 0; b < 32; ++b) {
            narrowExpected |= static_cast<uint32_t>(bytes[b] < 128 && member(bytes[b])) << b;
            wideExpected |= static_cast<uint32_t>(member(static_cast<uint32_t>(chars[b]))) << b;
        }
        for (bool vector : {false, VectorScanAvailable()}) {
            EXPECT_EQ(SeparatorMaskNarrow(bytes.data(), seps, vector), narrowExpected) << "round " << round;
            EXPECT_EQ(SeparatorMaskWide(chars.data(), seps, vector), wideExpected) << "round " << round;
        }
    }
}

}  // namespace

// Words below U+10000 in a text with characters above it, which the search's
// unfolded filter does not look up (U+10041 shares its table index with "A",
// U+212A folds to "k"), and words at both ends of the text.
TEST_F(SearchTest, AgreesWithAPlainMatcherWhenOnlyTheTextGoesAboveU10000)
{
    std::mt19937 random(1217);
    const std::wstring wordAlphabet = L"aAbkK\u212A\u0416\u0436";
    const std::wstring textAlphabet = wordAlphabet + L" \U00010061\U00010041";
    auto pick = [&](const std::wstring &alphabet, size_t n) {
        std::wstring out;
        for (size_t i = 0; i < n; ++i)
            out.push_back(alphabet[random() % alphabet.size()]);
        return out;
    };
    for (int round = 0; round < 100; ++round) {
        std::vector<std::wstring> texts;
        size_t wordCount = 1 + random() % 8;
        for (size_t i = 0; i < wordCount; ++i)
            texts.push_back(pick(wordAlphabet, 3 + random() % 4));
        std::wstring text = texts.front() + L" " + pick(textAlphabet, random() % 3000) + L" " + texts.back();

        recorder.hits.clear();
        words.clear();
        for (const std::wstring &t : texts)
            Word(t);
        RunWide(text);
        std::vector<std::tuple<int, long>> got;
        for (const auto &[w, start] : Reports())
            got.emplace_back(w, start);
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, naive<wchar_t>(texts, text)) << "round " << round;
    }
}
