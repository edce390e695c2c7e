/* RawScan - the vectorised parts of the word search's endings filter:
 * eight places at a time, each place's last four characters (and last
 * three) hashed and looked up in the filter's bitsets; and the separators
 * among 32 characters at a time, for a search whose words all need one
 * after them.
 *
 * Promises: the same answer as the scalar loop in WordState (both hash
 * with RawKeyHash), so the search finds the same candidates either way.
 * The vector loop runs only where the processor has AVX2 (asked once at
 * run time); elsewhere, or after UseVectorScan(false), callers take the
 * scalar loop.  Refuses nothing: places it cannot look at (fewer than
 * sixteen characters left in the window) are left to the caller. */
#ifndef CFENGINE_RAWSCAN_H
#define CFENGINE_RAWSCAN_H

#include <cstdint>

namespace cfengine {

/* RawKeyHash - the bit index of a key of up to four 8-bit characters (the
 * earliest in the low byte) in a bitset of 2^bits bits. */
inline uint32_t RawKeyHash(uint32_t key, unsigned bits)
{
    return (key * 0x9E3779B1u) >> (32 - bits);
}

/* RawWideHash - the bit index of an ending of wide characters, each given
 * by its low 16 bits (the earliest first): three (c1 unused, zero) or four. */
inline uint32_t RawWideHash4(uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3, unsigned bits)
{
    return (((c0 << 16) | c1) * 0x9E3779B1u + ((c2 << 16) | c3) * 0x85EBCA77u) >> (32 - bits);
}
inline uint32_t RawWideHash3(uint32_t c0, uint32_t c1, uint32_t c2, unsigned bits)
{
    return (c0 * 0xC2B2AE3Du + ((c1 << 16) | c2) * 0x85EBCA77u) >> (32 - bits);
}

/* SeparatorSet - word separators in the form the loops before separators
 * test them: those below 128 as a bit per character (bit c of low for
 * c < 64, bit c - 64 of high), those from 128 on (wide text only) as a
 * list.  Filled from BasicWord's sets, Has answers what IsSeparator
 * answers for the width it was filled for. */
struct SeparatorSet {
    uint64_t low = 0;
    uint64_t high = 0;
    uint8_t nibbles[16] = {};          // by low nibble: bit h for the separator 16h + low nibble
    const uint32_t *others = nullptr;  // not owned
    long otherCount = 0;

    /* Add - one separator below 128 (others go to the list). */
    void Add(uint32_t c)
    {
        if (c >= 128)
            return;
        if (c < 64)
            low |= uint64_t{1} << c;
        else
            high |= uint64_t{1} << (c - 64);
        nibbles[c & 15] = static_cast<uint8_t>(nibbles[c & 15] | (1u << (c >> 4)));
    }
    /* Has - whether c is one of the separators. */
    bool Has(uint32_t c) const
    {
        if (c < 128)
            return (((c < 64 ? low : high) >> (c & 63)) & 1) != 0;
        for (long k = 0; k < otherCount; ++k)
            if (others[k] == c)
                return true;
        return false;
    }
};

/* VectorScanAvailable - whether the vector loop may be used now. */
bool VectorScanAvailable();

/* UseVectorScan - allow the vector loop (when the processor has it) or
 * not; answers the previous setting.  For tests and benchmarks. */
bool UseVectorScan(bool use);

/* RawScanNarrowVector - from index i (at least 3) of data on, the first
 * index whose unfolded ending sets a bit in endings3 (the last three
 * characters) or endings4 (the last four); either may be null.  Stops
 * with the index of the first place it did not look at when fewer than
 * sixteen characters remain before count; the caller goes on from there. */
long RawScanNarrowVector(const unsigned char *data, long i, long count, const uint64_t *endings3,
                         const uint64_t *endings4, unsigned bits);

/* RawScanWideVector - the same for wide text (32-bit characters): the
 * first index whose ending sets a bit or whose last four characters hold
 * one above U+FFFF (those go on to the folded checks); stops when fewer
 * than eight places remain. */
long RawScanWideVector(const wchar_t *data, long i, long count, const uint64_t *endings3,
                       const uint64_t *endings4, unsigned bits);

/* SeparatorMaskNarrow - bit b set when next[b] is a separator of seps,
 * for 32 bytes; SeparatorMaskWide the same for 32 wide characters.  They
 * use AVX2 when VectorScanAvailable() (the caller asks once per scan and
 * passes the answer), else the scalar test. */
uint32_t SeparatorMaskNarrow(const unsigned char *next, const SeparatorSet &seps, bool vector);
uint32_t SeparatorMaskWide(const wchar_t *next, const SeparatorSet &seps, bool vector);

}  // namespace cfengine

#endif
