/* WordState - the word search engine: every occurrence of every rule word
 * in one pass over a text.
 *
 * A multi-word Boyer-Moore-Horspool search: a shift table indexed by the
 * folded character under the end of the window lets the scan skip text,
 * and for each character that ends some word a backward suffix tree
 * narrows the candidates by the characters before it.  When every word has
 * at least three characters, a filter of hashed word endings decides
 * first whether a place can end a word at all (see NextCandidate).  Each place where a
 * word's folded search string occurs is handed to the word (Validate),
 * which checks boundaries and case and drives the rule tree.
 * Instances: WordState<char, std::string, 256, tlower<char>> for 8-bit text
 * and WordState<wchar_t, std::wstring, 65536, tlower<wchar_t>> for wide
 * text.  A table is built once from its word list (the words belong to the
 * rule tree) and then only read: the same table serves any number of
 * scans, one at a time.  Wide characters are indexed by their low 16 bits
 * and always compared in full.  The scan always advances: a stream that
 * delivers fewer characters than its size announced ends it.  The endings
 * filter looks at eight places at a time where the processor allows it
 * (RawScan.h); when every word needs a separator after it, it looks only
 * at the places before separators, which it finds 32 characters at a
 * time.  The scalar loops give the same answers. */
#ifndef CFENGINE_WORDSTATE_H
#define CFENGINE_WORDSTATE_H

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "BasicWord.h"
#include "BufferedStream.h"
#include "LowerCaseMap.h"
#include "RawScan.h"

namespace cfengine {

/* StringFinder - one word and its search string of the table's width. */
template <class S>
struct StringFinder {
    BasicWord *m_Word;
    const S *m_String;
    explicit StringFinder(BasicWord &word) : m_Word(&word), m_String(nullptr)
    {
        word.GetSearchString(m_String);
    }
};

/* StringSearchNode - one node of the backward suffix tree: the words that
 * end with the suffix it stands for, and children by the character that
 * precedes that suffix. */
template <class S, class L>
class StringSearchNode {
public:
    StringSearchNode() = default;
    ~StringSearchNode() = default;
    StringSearchNode(const StringSearchNode &) = delete;
    StringSearchNode &operator=(const StringSearchNode &) = delete;

    /* Extend - split the finders longer than depth into children by the
     * character before the suffix; children with more than threshold
     * finders are split further.  Done with a work list, so a long run of
     * words sharing a suffix cannot exhaust the stack. */
    void Extend(int depth, int threshold)
    {
        std::vector<std::pair<StringSearchNode *, int>> work{{this, depth}};
        while (!work.empty()) {
            auto [node, d] = work.back();
            work.pop_back();
            node->m_Extended = true;
            std::vector<StringFinder<S>> stay;
            std::vector<size_t> received(node->m_Children.size(), 0);
            for (const StringFinder<S> &finder : node->m_Finders) {
                const S &s = *finder.m_String;
                int length = static_cast<int>(s.size());
                if (length <= d) {
                    stay.push_back(finder);
                    continue;
                }
                auto c = s[static_cast<size_t>(length - d - 1)];
                size_t k = node->m_Chars.find(c);
                if (k == S::npos) {
                    node->m_Chars.push_back(c);
                    node->m_Children.push_back(std::make_unique<StringSearchNode>());
                    received.push_back(0);
                    k = node->m_Children.size() - 1;
                    node->m_Children[k]->m_MaxLength = length;
                }
                StringSearchNode *child = node->m_Children[k].get();
                child->m_Finders.push_back(finder);
                child->m_MaxLength = std::max(child->m_MaxLength, length);
                ++received[k];
            }
            node->m_Finders = std::move(stay);
            for (size_t k = 0; k < node->m_Children.size(); ++k)
                if (received[k] > static_cast<size_t>(threshold))
                    work.emplace_back(node->m_Children[k].get(), d + 1);
        }
    }
    bool IsExtended() const { return m_Extended; }

    bool m_Extended = false;
    int m_MaxLength = 0;
    S m_Chars;
    std::vector<std::unique_ptr<StringSearchNode>> m_Children;
    std::vector<StringFinder<S>> m_Finders;
};

template <class T, class S, int N, class L>
class WordState {
public:
    using Node = StringSearchNode<S, L>;
    using UnsignedT = std::make_unsigned_t<T>;

    WordState() { Init(); }
    virtual ~WordState() = default;
    WordState(const WordState &) = delete;
    WordState &operator=(const WordState &) = delete;

    /* Init - both tables with N empty entries. */
    void Init()
    {
        m_Nodes.clear();
        m_Nodes.resize(static_cast<size_t>(N));
        m_Shift.assign(static_cast<size_t>(N), 0);
    }

    /* ReInit - every shift 0, every node deleted. */
    void ReInit()
    {
        std::fill(m_Shift.begin(), m_Shift.end(), 0);
        for (auto &node : m_Nodes)
            node.reset();
    }

    /* BuildTable - shift table and suffix trees from m_Words. */
    void BuildTable()
    {
        m_MinLength = 0;
        m_MaxLength = 0;
        bool first = true;
        for (BasicWord *word : m_Words) {
            const S *s = nullptr;
            word->GetSearchString(s);
            int length = static_cast<int>(s->size());
            m_MinLength = first ? length : std::min(m_MinLength, length);
            m_MaxLength = first ? length : std::max(m_MaxLength, length);
            first = false;
        }
        if (m_MinLength < 1)
            m_MinLength = 1;
        std::fill(m_Shift.begin(), m_Shift.end(), m_MinLength);
        for (auto &node : m_Nodes)
            node.reset();

        std::vector<size_t> ends;
        for (BasicWord *word : m_Words) {
            StringFinder<S> finder(*word);
            const S &s = *finder.m_String;
            int length = static_cast<int>(s.size());
            if (length == 0)
                continue;
            size_t e = Index(s[static_cast<size_t>(length - 1)]);
            if (!m_Nodes[e]) {
                m_Nodes[e] = std::make_unique<Node>();
                m_Nodes[e]->m_MaxLength = length;
                ends.push_back(e);
            }
            m_Nodes[e]->m_Finders.push_back(finder);
            m_Nodes[e]->m_MaxLength = std::max(m_Nodes[e]->m_MaxLength, length);
            for (int k = length - 2; k >= 0; --k) {
                int d = length - 1 - k;
                int &shift = m_Shift[Index(s[static_cast<size_t>(k)])];
                shift = std::min(shift, d);
            }
        }
        for (size_t e : ends)
            m_Nodes[e]->Extend(1, 1);

        // With every word at least three characters long, a place can only
        // be a candidate when the characters ending there end some word: a
        // bit per hashed ending of three characters (words of three) and of
        // four (longer words) rules most places out before the suffix tree
        // is walked.
        m_Endings3.clear();
        m_Endings4.clear();
        m_RawEndings3.clear();
        m_RawEndings4.clear();
        // A word that needs a separator after it is only ever reported at a
        // place followed by one (or by the end of the window, where the word
        // itself looks): when every word does, the filter looks only there,
        // with the folded endings alone.
        m_BeforeSeparator =
            m_MinLength >= 3 && !m_Words.empty() &&
            std::all_of(m_Words.begin(), m_Words.end(), [](BasicWord *w) { return w->IsEnd(); });
        if (m_MinLength >= 3) {
            for (BasicWord *word : m_Words) {
                const S *s = nullptr;
                word->GetSearchString(s);
                size_t length = s->size();
                const T *end = s->data() + length;
                if (length == 3) {
                    SetBit(m_Endings3, EndingHash(end[-3], end[-2], end[-1]));
                } else if (length >= 4) {
                    SetBit(m_Endings4, EndingHash(end[-4], end[-3], end[-2], end[-1]));
                }
            }
            if (!m_BeforeSeparator)
                BuildRawEndings();
        }
    }

    /* Find - report every candidate in the whole stream. */
    void Find(BufferedStream<T> *stream)
    {
        if (stream == nullptr)
            return;
        S scratch;
        m_Vector = VectorScanAvailable();
        ReadSeparators();
        long p = m_MinLength - 1;
        long n = stream->size();
        stream->seek(p);
        while (p < n) {
            joxsdk::StreamBuffer<T> *window = stream->GetBuffer(p);
            if (!BufferedStream<T>::Holds(*window, p))
                break;  // the text ended before its announced size
            const long base = window->m_nStart;
            const long count = window->m_nCount;
            long i = p - base;
            const T *data = window->m_pCursor;
            for (;;) {
                i = NextCandidate(data, i, count);
                if (i >= count)
                    break;
                T c = Fold(data[i]);
                size_t e = Index(c);
                FindExtendedWithEnding(base + i, m_Nodes[e].get(), stream, 1, c, scratch,
                                       Window{data, base, count, window});
                i += m_Shift[e];
                if (window->m_nStart != base || window->m_nCount != count)
                    break;  // the check refilled this window
            }
            p = base + i;
            stream->seek(p);
        }
    }

    int m_Size = N;
    L m_Lower;
    std::vector<std::unique_ptr<Node>> m_Nodes;
    std::vector<int> m_Shift;
    std::vector<BasicWord *> m_Words;  // not owned
    int m_MinLength = 0;
    int m_MaxLength = 0;

private:
    static constexpr size_t kEndingBits = 1u << 17;

    /* ReadSeparators - the separators of the text's width as they stand
     * now (BasicWord::IsSeparator): a NUL byte and those of the 8-bit set
     * for 8-bit text, the wide set for wide text. */
    void ReadSeparators()
    {
        m_Seps = SeparatorSet{};
        m_SepOthers.clear();
        if constexpr (sizeof(T) == 1) {
            m_Seps.Add(0);
            for (char c : BasicWord::Narrow::m_WordEnds)
                m_Seps.Add(Code(c));
        } else {
            for (wchar_t c : BasicWord::Wide::m_WordEnds) {
                if (Code(c) < 128)
                    m_Seps.Add(Code(c));
                else
                    m_SepOthers.push_back(Code(c));
            }
        }
        m_Seps.others = m_SepOthers.data();
        m_Seps.otherCount = static_cast<long>(m_SepOthers.size());
    }

    /* EndingHash - a bit index for three or four folded characters. */
    static size_t EndingHash(T a, T b, T c)
    {
        uint32_t h = (Code(a) * 31u + Code(b)) * 31u + Code(c);
        return static_cast<size_t>(h ^ (h >> 16)) & (kEndingBits - 1);
    }
    static size_t EndingHash(T a, T b, T c, T d)
    {
        uint32_t h = ((Code(a) * 31u + Code(b)) * 31u + Code(c)) * 37u + Code(d);
        return static_cast<size_t>(h ^ (h >> 15)) & (kEndingBits - 1);
    }
    static uint32_t Code(T c) { return static_cast<uint32_t>(static_cast<UnsignedT>(c)); }
    static size_t Index(T c)
    {
        return static_cast<size_t>(static_cast<UnsignedT>(c)) % static_cast<size_t>(N);
    }
    T Fold(T c) const { return static_cast<T>(m_Lower(c)); }
    static void SetBit(std::vector<uint64_t> &bits, size_t h)
    {
        if (bits.empty())
            bits.assign(kEndingBits / 64, 0);
        bits[h / 64] |= uint64_t{1} << (h % 64);
    }

    std::vector<uint64_t> m_Endings3;     // hashed endings of three-character words
    std::vector<uint64_t> m_Endings4;     // hashed four-character endings of longer words
    std::vector<uint64_t> m_RawEndings3;  // hashed unfolded endings of three-character words
    std::vector<uint64_t> m_RawEndings4;  // hashed unfolded four-character endings of longer words
    bool m_Vector = false;                // this scan may use the vector loop
    bool m_BeforeSeparator = false;       // every word needs a separator after it
    SeparatorSet m_Seps;                  // this scan's separators
    std::vector<uint32_t> m_SepOthers;    // its separators from 128 on

    // The unfolded filters hold 2^m_RawBits bits each, sized to their
    // spellings (about one bit in 128 set, within 2^12 and 2^21 bits): a
    // few words keep them in the nearest cache, many words still rarely
    // let a place through by a collision.
    unsigned m_RawBits = 19;

    /* RawIndex - the bit index of an unfolded ending of three or four
     * characters (below U+10000) in the filter of the text's width: 8-bit
     * text keys them a byte each, the earliest lowest, as the vector loop
     * reads them (RawKeyHash); wide text by their low 16 bits
     * (RawWideHash3, RawWideHash4). */
    size_t RawIndex(const uint32_t *chars, size_t n) const
    {
        if constexpr (sizeof(T) == 1) {
            uint32_t key = 0;
            for (size_t k = 0; k < n; ++k)
                key |= (chars[k] & 0xFFu) << (8 * k);
            return RawKeyHash(key, m_RawBits);
        } else {
            return n == 3 ? RawWideHash3(chars[0], chars[1], chars[2], m_RawBits)
                          : RawWideHash4(chars[0], chars[1], chars[2], chars[3], m_RawBits);
        }
    }

    /* BuildRawEndings - the bits of the unfolded filters: for the last
     * three (words of three) or four (longer words) folded characters of
     * every word, every combination of characters below U+10000 that fold
     * to them (the characters themselves among them).  Text characters
     * above U+FFFF are not looked up: a place with one of them always goes
     * on to the folded checks. */
    void BuildRawEndings()
    {
        constexpr uint32_t span = sizeof(T) == 1 ? 0x100u : 0x10000u;
        std::vector<std::vector<uint32_t>> unfolded(span);
        auto below = [&](T c) { return Code(c) < span; };
        for (uint32_t x = 0; x < span; ++x) {
            T f = Fold(static_cast<T>(x));
            if (below(f))
                unfolded[Code(f)].push_back(x);
        }
        size_t total = 0;
        for (BasicWord *word : m_Words) {
            const S *s = nullptr;
            word->GetSearchString(s);
            size_t n = 1;
            for (size_t k = s->size() - std::min<size_t>(s->size(), 4); k < s->size(); ++k)
                n *= below((*s)[k]) ? std::max<size_t>(unfolded[Code((*s)[k])].size(), 1) : 1;
            total += n;
        }
        m_RawBits = 12;
        while (m_RawBits < 21 && (size_t{1} << m_RawBits) < total * 128)
            ++m_RawBits;
        m_RawEndings3.assign(m_Endings3.empty() ? 0 : (size_t{1} << m_RawBits) / 64, 0);
        m_RawEndings4.assign(m_Endings4.empty() ? 0 : (size_t{1} << m_RawBits) / 64, 0);
        for (BasicWord *word : m_Words) {
            const S *s = nullptr;
            word->GetSearchString(s);
            size_t length = std::min<size_t>(s->size(), 4);
            const T *end = s->data() + s->size();
            std::vector<uint64_t> &bits = length == 3 ? m_RawEndings3 : m_RawEndings4;
            // A word ending in characters above U+FFFF has spellings the
            // filter cannot list: then it lets every place through.
            if (!std::all_of(end - length, end, below)) {
                std::fill(bits.begin(), bits.end(), ~uint64_t{0});
                continue;
            }
            std::vector<std::vector<uint32_t>> spellings{{}};
            for (const T *c = end - length; c < end; ++c) {
                std::vector<std::vector<uint32_t>> longer;
                for (const std::vector<uint32_t> &prefix : spellings)
                    for (uint32_t x : unfolded[Code(*c)]) {
                        longer.push_back(prefix);
                        longer.back().push_back(x);
                    }
                spellings = std::move(longer);
            }
            for (const std::vector<uint32_t> &spelling : spellings) {
                size_t h = RawIndex(spelling.data(), spelling.size());
                bits[h / 64] |= uint64_t{1} << (h % 64);
            }
        }
    }

    /* NextCandidate - from index i of a window on, the first index at
     * which some word may end; count when there is none.  This is the
     * scan's inner loop, kept apart so that it runs in registers.
     *
     * Without the endings filter (some word is shorter than three
     * characters) it steps by the shift of each window-end character.
     * With the filter it looks at every character: a place passes only when
     * its unfolded last three characters may spell the end of some word
     * (RawScan) and its folded last three or four characters end some word
     * (Passes); a loop with no step depending on the previous character's
     * table entries runs several times faster than the shifts that a set
     * of short words allows.  Every place the shifts would skip ends no
     * word, so both find the same candidates in the same order. */
    long NextCandidate(const T *data, long i, long count) const
    {
        const std::unique_ptr<Node> *nodes = m_Nodes.data();
        if (m_MinLength < 3) {
            const int *shift = m_Shift.data();
            while (i < count) {
                size_t e = Index(Fold(data[i]));
                if (nodes[e])
                    return i;
                i += shift[e];
            }
            return i;
        }
        for (; i < 3 && i < count; ++i)  // the filter needs three characters before
            if (nodes[Index(Fold(data[i]))])
                return i;
        if (i >= count)
            return i;
        if (m_BeforeSeparator)
            return NextBeforeSeparator(data, i, count);
        for (;;) {
            if (m_Vector) {
                const uint64_t *raw3 = m_RawEndings3.empty() ? nullptr : m_RawEndings3.data();
                const uint64_t *raw4 = m_RawEndings4.empty() ? nullptr : m_RawEndings4.data();
                if constexpr (sizeof(T) == 1)
                    i = RawScanNarrowVector(reinterpret_cast<const unsigned char *>(data), i, count, raw3,
                                            raw4, m_RawBits);
                else
                    i = RawScanWideVector(data, i, count, raw3, raw4, m_RawBits);
            }
            i = m_Endings3.empty()   ? RawScan<false, true>(data, i, count)
                : m_Endings4.empty() ? RawScan<true, false>(data, i, count)
                                     : RawScan<true, true>(data, i, count);
            if (i >= count)
                return i;
            if (m_Endings3.empty()   ? Passes<false, true>(data, i)
                : m_Endings4.empty() ? Passes<true, false>(data, i)
                                     : Passes<true, true>(data, i))
                return i;
            ++i;
        }
    }

    /* NextBeforeSeparator - NextCandidate when every word needs a
     * separator after it: only places followed by a separator, and the
     * window's last place (the word looks past the window itself), are
     * tested, by the folded checks (Passes) straight away: their small
     * tables stay in the nearest cache, where the unfolded filter's are
     * large.  Every other place would be rejected by Report, so the words
     * see the same occurrences. */
    long NextBeforeSeparator(const T *data, long i, long count) const
    {
        return m_Endings3.empty()   ? NextBeforeSeparator<false, true>(data, i, count)
               : m_Endings4.empty() ? NextBeforeSeparator<true, false>(data, i, count)
                                    : NextBeforeSeparator<true, true>(data, i, count);
    }
    /* NextBeforeSeparator<Use3, Use4> - the loop itself, for the filters in use. */
    template <bool Use3, bool Use4>
    long NextBeforeSeparator(const T *data, long i, long count) const
    {
        for (; i + 65 <= count; i += 64) {
            // Bit b: the character after place i + b is a separator.  64
            // places at a time: the end of the loop below, mispredicted
            // about once a round, comes half as often as with 32.
            uint64_t mask;
            if constexpr (sizeof(T) == 1) {
                auto next = reinterpret_cast<const unsigned char *>(data) + i + 1;
                mask = SeparatorMaskNarrow(next, m_Seps, m_Vector) |
                       uint64_t{SeparatorMaskNarrow(next + 32, m_Seps, m_Vector)} << 32;
            } else {
                mask = SeparatorMaskWide(data + i + 1, m_Seps, m_Vector) |
                       uint64_t{SeparatorMaskWide(data + i + 33, m_Seps, m_Vector)} << 32;
            }
            for (; mask != 0; mask &= mask - 1) {
                long j = i + __builtin_ctzll(mask);
                if (Passes<Use3, Use4>(data, j))
                    return j;
            }
        }
        for (; i < count; ++i)
            if ((i + 1 == count || m_Seps.Has(Code(data[i + 1]))) && Passes<Use3, Use4>(data, i))
                return i;
        return i;
    }

    /* RawScan - from index i (at least 3) on, the first index whose
     * unfolded last three or four characters may end a word, or count.
     * Reading the text as it stands, with no folding, keeps this loop to a
     * few instructions a character; the folded checks (Passes) follow only
     * where it stops.  A place it passes over ends no word: its bits hold
     * every unfolded spelling of every word ending. */
    template <bool Use3, bool Use4>
    long RawScan(const T *data, long i, long count) const
    {
        const uint64_t *raw3 = m_RawEndings3.data();
        const uint64_t *raw4 = m_RawEndings4.data();
        if constexpr (sizeof(T) == 1) {
            // The key of the last four bytes, the earliest lowest.
            uint32_t key = (Code(data[i - 3]) << 8) | (Code(data[i - 2]) << 16) | (Code(data[i - 1]) << 24);
            for (; i < count; ++i) {
                key = (key >> 8) | (Code(data[i]) << 24);
                if constexpr (Use3) {
                    uint32_t h3 = RawKeyHash(key >> 8, m_RawBits);
                    if ((raw3[h3 / 64] >> (h3 % 64)) & 1)
                        return i;
                }
                if constexpr (Use4) {
                    uint32_t h4 = RawKeyHash(key, m_RawBits);
                    if ((raw4[h4 / 64] >> (h4 % 64)) & 1)
                        return i;
                }
            }
        } else {
            for (; i < count; ++i) {
                uint32_t c0 = Code(data[i - 3]), c1 = Code(data[i - 2]), c2 = Code(data[i - 1]),
                         c3 = Code(data[i]);
                // A character above U+FFFF in the ending: to the folded checks.
                if (((c0 | c1 | c2 | c3) >> 16) != 0)
                    return i;
                if constexpr (Use3) {
                    uint32_t h3 = RawWideHash3(c1, c2, c3, m_RawBits);
                    if ((raw3[h3 / 64] >> (h3 % 64)) & 1)
                        return i;
                }
                if constexpr (Use4) {
                    uint32_t h4 = RawWideHash4(c0, c1, c2, c3, m_RawBits);
                    if ((raw4[h4 / 64] >> (h4 % 64)) & 1)
                        return i;
                }
            }
        }
        return i;
    }

    /* Passes - whether the folded characters ending at index i (at least
     * 3) may end a word: a set bit of the endings in use (a set bit implies
     * a node but for hash collisions, which the node test catches).  Wide
     * characters below U+10000 are folded by one look-up in the flat
     * table, the rest (PassesAnyFold) by the whole map; inlined in the
     * loops, which run it for about one place in seven. */
    template <bool Use3, bool Use4>
    [[gnu::always_inline]] bool Passes(const T *data, long i) const
    {
        if constexpr (sizeof(T) == 1) {
            return PassesFolded<Use3, Use4>(data, i, [this](T x) { return Fold(x); });
        } else {
            if (((Code(data[i]) | Code(data[i - 1]) | Code(data[i - 2]) | Code(data[i - 3])) >> 16) != 0)
                return PassesAnyFold<Use3, Use4>(data, i);
            const wchar_t *flat = UnicodeLowerCaseMap::m_gLowerCaseMap.Flat();
            return PassesFolded<Use3, Use4>(data, i, [flat](T x) { return flat[Code(x)]; });
        }
    }
    /* PassesAnyFold - Passes for an ending with a wide character above U+FFFF (rare). */
    template <bool Use3, bool Use4>
    [[gnu::noinline]] bool PassesAnyFold(const T *data, long i) const
    {
        return PassesFolded<Use3, Use4>(data, i, [this](T x) { return Fold(x); });
    }
    /* PassesFolded - Passes with the characters folded by fold. */
    template <bool Use3, bool Use4, class F>
    [[gnu::always_inline]] bool PassesFolded(const T *data, long i, F fold) const
    {
        T c = fold(data[i]);
        T before1 = fold(data[i - 1]);
        T before2 = fold(data[i - 2]);
        uint64_t bits = 0;
        if constexpr (Use3) {
            size_t h3 = EndingHash(before2, before1, c);
            bits |= m_Endings3[h3 / 64] >> (h3 % 64);
        }
        if constexpr (Use4) {
            size_t h4 = EndingHash(fold(data[i - 3]), before2, before1, c);
            bits |= m_Endings4[h4 / 64] >> (h4 % 64);
        }
        return (bits & 1) && m_Nodes[Index(c)];
    }

    /* Window - the window the forward scan is in: characters at positions
     * from base on are read from it directly.  Candidate checks read
     * backwards, so once one has to go to the stream for an earlier
     * position (which may refill this window) it never comes back here;
     * Report, which looks around an occurrence, first asks whether the
     * window still holds what it held (Intact). */
    struct Window {
        const T *data;
        long base;
        long count;
        const joxsdk::StreamBuffer<T> *buffer;

        bool Intact() const
        {
            return buffer->m_pCursor == data && buffer->m_nStart == base && buffer->m_nCount == count;
        }
    };

    /* FindExtendedWithEnding - the depth characters ending at position
     * match node's suffix: report its finders, then follow the child of
     * the character before the suffix. */
    void FindExtendedWithEnding(long position, const Node *node, BufferedStream<T> *stream, int depth, T end,
                                S &scratch, const Window &window)
    {
        for (;;) {
            for (const StringFinder<S> &finder : node->m_Finders)
                Report(position - depth + 1, finder, stream, end, window);
            if (depth > position)
                return;
            long at = position - depth;
            T c{};
            if (at >= window.base) {
                c = window.data[at - window.base];
            } else {
                stream->seek(at);
                if (!stream->get(c))
                    return;
            }
            size_t k = node->m_Chars.find(Fold(c));
            if (k == S::npos)
                return;
            node = node->m_Children[k].get();
            ++depth;
            if (!node->IsExtended()) {
                FindStringWithEnding(position, node, stream, depth, end, scratch, window);
                return;
            }
        }
    }

    /* FindStringWithEnding - a leaf: compare each finder's characters
     * before the suffix with the text.  Inside the window they are
     * compared in place; before it the text before the suffix is read from
     * the stream once. */
    void FindStringWithEnding(long position, const Node *node, BufferedStream<T> *stream, int depth, T end,
                              S &scratch, const Window &window)
    {
        long len = std::min<long>(node->m_MaxLength, position + 1);
        long k = len - depth;
        if (k < 0)
            return;
        if (position - len + 1 >= window.base) {
            const T *suffixStart = window.data + (position - depth + 1 - window.base);
            for (const StringFinder<S> &finder : node->m_Finders) {
                const S &s = *finder.m_String;
                long length = static_cast<long>(s.size());
                if (length > position + 1)
                    continue;
                long rest = length - depth;
                const T *text = suffixStart - rest;
                long i = 0;
                while (i < rest && Fold(text[i]) == s[static_cast<size_t>(i)])
                    ++i;
                if (i == rest)
                    Report(position - length + 1, finder, stream, end, window);
            }
            return;
        }
        scratch.assign(static_cast<size_t>(k) + 1, T{});
        stream->seek(position - len + 1);
        long got = stream->read(scratch.data(), k);
        if (got < k)
            return;
        for (long i = 0; i < k; ++i)
            scratch[static_cast<size_t>(i)] = Fold(scratch[static_cast<size_t>(i)]);
        for (const StringFinder<S> &finder : node->m_Finders) {
            long length = static_cast<long>(finder.m_String->size());
            if (length > position + 1)
                continue;
            long rest = length - depth;
            if (finder.m_String->compare(0, static_cast<size_t>(rest), scratch.data() + (k - rest),
                                         static_cast<size_t>(rest)) == 0)
                Report(position - length + 1, finder, stream, end, window);
        }
    }

    /* Report - hand the occurrence to the word.  The last character was
     * only matched by its table index; it is compared in full here.  A
     * word boundary that the window shows to be missing rejects the place
     * without asking the word (which would reject it the same way and keep
     * nothing of it); a window that a backward read has refilled shows
     * nothing, and the word looks for itself. */
    void Report(long position, const StringFinder<S> &finder, BufferedStream<T> *stream, T end,
                const Window &window)
    {
        const S &s = *finder.m_String;
        if (s.empty() || s.back() != end)
            return;
        BasicWord *word = finder.m_Word;
        if (!window.Intact()) {
            word->Validate(position, stream->Iterator());
            return;
        }
        if (word->IsStart() && position > window.base &&
            !BasicWord::IsSeparator(window.data[position - 1 - window.base]))
            return;
        long after = position + static_cast<long>(s.size()) - window.base;
        if (word->IsEnd() && after >= 0 && after < window.count &&
            !BasicWord::IsSeparator(window.data[after]))
            return;
        word->Validate(position, stream->Iterator());
    }
};

using NarrowWordState = WordState<char, std::string, 256, tlower<char>>;
using WideWordState = WordState<wchar_t, std::wstring, 65536, tlower<wchar_t>>;

}  // namespace cfengine

#endif
