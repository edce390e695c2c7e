/* RawScan - the AVX2 loops of the endings filter (see RawScan.h).
 * Compiled for AVX2 function by function, so the library itself still
 * runs on any x86-64; other processors get stubs that look at nothing and
 * scalar separator masks. */
#include "RawScan.h"

#include <atomic>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// Only GCC or Clang on x86-64 get the AVX2 bodies, which rely on per-function target attributes
// and __builtin_cpu_supports; other builds use the stubs below.
#define CFENGINE_HAVE_AVX2_PATH 1
#endif

namespace cfengine {

namespace {

/* CpuHasAvx2 - asked of the processor once. */
bool CpuHasAvx2()
{
#ifdef CFENGINE_HAVE_AVX2_PATH
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
#else
    return false;
#endif
}

// A plain flag with no ordering duties, hence the relaxed loads; it starts out allowing the vector
// loop.
std::atomic<bool> g_useVector{true};

}  // namespace

bool VectorScanAvailable()
{
    return CpuHasAvx2() && g_useVector.load(std::memory_order_relaxed);
}

bool UseVectorScan(bool use)
{
    return g_useVector.exchange(use);
}

#ifdef CFENGINE_HAVE_AVX2_PATH

/* Lookup - bit h of the bitset for each lane, in bit 0 of the lane. */
__attribute__((target("avx2"))) static inline __m256i Lookup(const uint64_t *bitset, __m256i h)
{
    // Bit h lives in 32-bit word h / 32 of the 64-bit bitset on little-endian x86; the shift
    // brings it to bit 0 and leaves higher bits as noise that callers mask off.
    __m256i words = _mm256_i32gather_epi32(reinterpret_cast<const int *>(bitset), _mm256_srli_epi32(h, 5), 4);
    return _mm256_srlv_epi32(words, _mm256_and_si256(h, _mm256_set1_epi32(31)));
}

__attribute__((target("avx2"))) long RawScanNarrowVector(const unsigned char *data, long i, long count,
                                                         const uint64_t *endings3, const uint64_t *endings4,
                                                         unsigned bits)
{
    // Lane j of the lower half holds the four bytes ending at place i + j,
    // of the upper half those ending at i + 4 + j: all from one 16-byte
    // load starting three bytes before i.
    const __m256i windows = _mm256_setr_epi8(0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6, 4, 5, 6, 7, 5, 6,
                                             7, 8, 6, 7, 8, 9, 7, 8, 9, 10);
    const __m256i multiplier = _mm256_set1_epi32(static_cast<int>(0x9E3779B1u));
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(32 - bits));
    // The load reads data[i - 3] to data[i + 12], hence i at least 3 and i + 13 within count; for
    // count 20 and i 3, places 3 to 10 are checked and 11 is returned.
    for (; i + 13 <= count; i += 8) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i - 3));
        // The shuffle works within each 128-bit half, so broadcasting puts the same bytes in both;
        // lanes read little-endian, so the earliest byte lands low as RawKeyHash expects.
        __m256i keys = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(bytes), windows);
        __m256i hits = _mm256_setzero_si256();
        if (endings3 != nullptr) {
            // Shifting out the earliest byte leaves the last three with a zero top byte, the
            // three-character key.
            __m256i h3 = _mm256_srl_epi32(_mm256_mullo_epi32(_mm256_srli_epi32(keys, 8), multiplier), shift);
            hits = _mm256_or_si256(hits, Lookup(endings3, h3));
        }
        if (endings4 != nullptr) {
            __m256i h4 = _mm256_srl_epi32(_mm256_mullo_epi32(keys, multiplier), shift);
            hits = _mm256_or_si256(hits, Lookup(endings4, h4));
        }
        // Shifting bit 0 to the sign bit lets movemask collect one bit per lane; lanes 0 to 7 are
        // places i to i + 7, so the lowest set bit is the first hit.
        int mask = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(hits, 31)));
        if (mask != 0)
            return i + __builtin_ctz(static_cast<unsigned>(mask));
    }
    return i;
}

__attribute__((target("avx2"))) long RawScanWideVector(const wchar_t *data, long i, long count,
                                                       const uint64_t *endings3, const uint64_t *endings4,
                                                       unsigned bits)
{
    const __m256i low = _mm256_set1_epi32(0xFFFF);
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(32 - bits));
    for (; i + 8 <= count; i += 8) {
        // Lane j: the characters at i + j - 3 .. i + j.
        __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + i - 3));
        __m256i d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + i - 2));
        __m256i d2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + i - 1));
        __m256i d3 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + i));
        // A lane is flagged outright when any of its four characters has bits above its low 16, as
        // the hashes only see low halves.
        __m256i high =
            _mm256_srli_epi32(_mm256_or_si256(_mm256_or_si256(d0, d1), _mm256_or_si256(d2, d3)), 16);
        __m256i hits =
            _mm256_andnot_si256(_mm256_cmpeq_epi32(high, _mm256_setzero_si256()), _mm256_set1_epi32(1));
        // Shifting d2 left drops its high half and the mask keeps d3's low half, giving (c2 << 16)
        // | c3 shared by both hashes; products and sums wrap mod 2^32 like the scalar ones.
        __m256i last = _mm256_or_si256(_mm256_slli_epi32(d2, 16), _mm256_and_si256(d3, low));
        __m256i tail = _mm256_mullo_epi32(last, _mm256_set1_epi32(static_cast<int>(0x85EBCA77u)));
        if (endings3 != nullptr) {
            // The last three characters: c0 from d1, c1 and c2 from d2 and d3 in the tail, as in
            // RawWideHash3.
            __m256i first = _mm256_mullo_epi32(_mm256_and_si256(d1, low),
                                               _mm256_set1_epi32(static_cast<int>(0xC2B2AE3Du)));
            hits = _mm256_or_si256(hits,
                                   Lookup(endings3, _mm256_srl_epi32(_mm256_add_epi32(first, tail), shift)));
        }
        if (endings4 != nullptr) {
            // The last four: (d0 << 16) | d1 as the lead, matching RawWideHash4.
            __m256i lead = _mm256_or_si256(_mm256_slli_epi32(d0, 16), _mm256_and_si256(d1, low));
            __m256i first = _mm256_mullo_epi32(lead, _mm256_set1_epi32(static_cast<int>(0x9E3779B1u)));
            hits = _mm256_or_si256(hits,
                                   Lookup(endings4, _mm256_srl_epi32(_mm256_add_epi32(first, tail), shift)));
        }
        int mask = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(hits, 31)));
        if (mask != 0)
            return i + __builtin_ctz(static_cast<unsigned>(mask));
    }
    return i;
}

namespace {

__attribute__((target("avx2"))) uint32_t SeparatorMaskNarrowAvx2(const unsigned char *next,
                                                                 const SeparatorSet &seps)
{
    // A byte is a separator when the bit its high nibble selects is set in
    // the entry of its low nibble; bytes from 128 on select no bit.
    const __m256i lows =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(seps.nibbles)));
    // Index h gives bit h for high nibbles 0 to 7 and zero from 8 on. Example: a space, 0x20, has
    // low nibble 0 and high nibble 2; Add set bit 2 of nibbles[0], so the AND is non-zero.
    const __m256i highs = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                           1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(next));
    __m256i low = _mm256_shuffle_epi8(lows, _mm256_and_si256(bytes, nibble));
    __m256i high = _mm256_shuffle_epi8(highs, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
    __m256i none = _mm256_cmpeq_epi8(_mm256_and_si256(low, high), _mm256_setzero_si256());
    // The compare gives all ones for non-separators; inverting the byte mask leaves bit b set for
    // separators.
    return ~static_cast<uint32_t>(_mm256_movemask_epi8(none));
}

__attribute__((target("avx2"))) uint32_t SeparatorMaskWideAvx2(const wchar_t *next, const SeparatorSet &seps)
{
    // Separators below 128 as four 32-bit words of bits, chosen by c / 32.
    const __m256i bitmap =
        _mm256_setr_epi32(static_cast<int>(seps.low), static_cast<int>(seps.low >> 32),
                          static_cast<int>(seps.high), static_cast<int>(seps.high >> 32), 0, 0, 0, 0);
    uint32_t mask = 0;
    for (int part = 0; part < 4; ++part) {
        __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(next + 8 * part));
        // The permute uses only the low three index bits, so characters from 256 on wrap onto some
        // word; the ascii test below discards everything from 128 on.
        __m256i word = _mm256_permutevar8x32_epi32(bitmap, _mm256_srli_epi32(chars, 5));
        // Example: 65 gives word 2 (the low half of high) and bit 1, high's bit for character 65;
        // the bit ends in the sign position that movemask reads.
        __m256i bit =
            _mm256_slli_epi32(_mm256_srlv_epi32(word, _mm256_and_si256(chars, _mm256_set1_epi32(31))), 31);
        __m256i ascii = _mm256_cmpeq_epi32(_mm256_srli_epi32(chars, 7), _mm256_setzero_si256());
        __m256i sep = _mm256_and_si256(bit, ascii);
        for (long k = 0; k < seps.otherCount; ++k)
            sep = _mm256_or_si256(
                sep, _mm256_cmpeq_epi32(chars, _mm256_set1_epi32(static_cast<int>(seps.others[k]))));
        // Part p covers next[8p] to next[8p + 7], which become bits 8p to 8p + 7.
        mask |= static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(sep))) << (8 * part);
    }
    return mask;
}

}  // namespace

#else

long RawScanNarrowVector(const unsigned char *, long i, long, const uint64_t *, const uint64_t *, unsigned)
{
    // Returning i unchanged means no place was looked at, so the caller scans from i.
    return i;
}
long RawScanWideVector(const wchar_t *, long i, long, const uint64_t *, const uint64_t *, unsigned)
{
    return i;
}

#endif

/* SeparatorMaskNarrow, SeparatorMaskWide - see RawScan.h. */
uint32_t SeparatorMaskNarrow(const unsigned char *next, const SeparatorSet &seps, bool vector)
{
#ifdef CFENGINE_HAVE_AVX2_PATH
    // The caller's flag picks the AVX2 body where one is compiled; otherwise it is ignored and the
    // scalar loop runs.
    if (vector)
        return SeparatorMaskNarrowAvx2(next, seps);
#else
    (void)vector;
#endif
    uint32_t mask = 0;
    for (int b = 0; b < 32; ++b)
        mask |= static_cast<uint32_t>(seps.Has(next[b])) << b;
    return mask;
}

uint32_t SeparatorMaskWide(const wchar_t *next, const SeparatorSet &seps, bool vector)
{
#ifdef CFENGINE_HAVE_AVX2_PATH
    if (vector)
        return SeparatorMaskWideAvx2(next, seps);
#else
    (void)vector;
#endif
    uint32_t mask = 0;
    for (int b = 0; b < 32; ++b)
        mask |= static_cast<uint32_t>(seps.Has(static_cast<uint32_t>(next[b]))) << b;
    return mask;
}

}  // namespace cfengine
