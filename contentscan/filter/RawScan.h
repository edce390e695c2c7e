/* RawScan - the vectorised part of the word search's endings filter for
 * 8-bit text: eight places at a time, each place's last four characters
 * (and last three) hashed and looked up in the filter's bitsets.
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
inline uint32_t RawKeyHash(uint32_t key, unsigned bits) { return (key * 0x9E3779B1u) >> (32 - bits); }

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
long RawScanNarrowVector(const unsigned char* data, long i, long count, const uint64_t* endings3,
                         const uint64_t* endings4, unsigned bits);

/* RawScanWideVector - the same for wide text (32-bit characters): the
 * first index whose ending sets a bit or whose last four characters hold
 * one above U+FFFF (those go on to the folded checks); stops when fewer
 * than eight places remain. */
long RawScanWideVector(const wchar_t* data, long i, long count, const uint64_t* endings3, const uint64_t* endings4,
                       unsigned bits);

}  // namespace cfengine

#endif
