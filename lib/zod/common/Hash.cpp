/* Hash - lookup2 (1996) hash on 32-bit unsigned arithmetic. */
#include "Hash.h"

#include <syslog.h>

namespace zod {

namespace {

/* mix - the reversible mixing step of lookup2. */
inline void mix(uint32_t &a, uint32_t &b, uint32_t &c)
{
    // Each of the nine steps subtracts two words from the third, then XORs in a shifted copy of
    // one of them; uint32_t wraparound keeps every step defined.
    a -= b;
    a -= c;
    a ^= (c >> 13);
    b -= c;
    b -= a;
    b ^= (a << 8);
    c -= a;
    c -= b;
    c ^= (b >> 13);
    a -= b;
    a -= c;
    a ^= (c >> 12);
    b -= c;
    b -= a;
    b ^= (a << 16);
    c -= a;
    c -= b;
    c ^= (b >> 5);
    a -= b;
    a -= c;
    a ^= (c >> 3);
    b -= c;
    b -= a;
    b ^= (a << 10);
    c -= a;
    c -= b;
    c ^= (b >> 15);
}

/* le32 - four bytes as a little-endian number. */
inline uint32_t le32(const unsigned char *p)
{
    // Bytes are assembled by shifts, so the word is the same on any host byte order and needs no
    // alignment.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

/* hash - lookup2 over k[0..length). */
uint32_t hash(const unsigned char *k, uint32_t length, uint32_t initval)
{
    uint32_t a = 0x9e3779b9u, b = 0x9e3779b9u, c = initval;
    uint32_t len = length;
    // Each full 12-byte block adds one word to each of a, b and c, then mixes; length 30 takes two
    // blocks and leaves len 6.
    while (len >= 12) {
        a += le32(k);
        b += le32(k + 4);
        c += le32(k + 8);
        mix(a, b, c);
        k += 12;
        len -= 12;
    }
    // The whole length is added, not the remainder, so one zero byte and two zero bytes hash
    // differently.
    c += length;
    // Fallthrough adds the 0 to 11 tail bytes; c's low byte holds the length, so k[8] enters
    // shifted by 8. With len 6, k[5] and k[4] go to b, and k[3] to k[0] go to a.
    switch (len) {
    case 11:
        c += uint32_t(k[10]) << 24;
        [[fallthrough]];
    case 10:
        c += uint32_t(k[9]) << 16;
        [[fallthrough]];
    case 9:
        c += uint32_t(k[8]) << 8;
        [[fallthrough]];
    case 8:
        b += uint32_t(k[7]) << 24;
        [[fallthrough]];
    case 7:
        b += uint32_t(k[6]) << 16;
        [[fallthrough]];
    case 6:
        b += uint32_t(k[5]) << 8;
        [[fallthrough]];
    case 5:
        b += k[4];
        [[fallthrough]];
    case 4:
        a += uint32_t(k[3]) << 24;
        [[fallthrough]];
    case 3:
        a += uint32_t(k[2]) << 16;
        [[fallthrough]];
    case 2:
        a += uint32_t(k[1]) << 8;
        [[fallthrough]];
    case 1:
        a += k[0];
        [[fallthrough]];
    default:
        break;
    }
    mix(a, b, c);
    return c;
}

/* round_to_next_power_of_2 - the table size for curSize entries. */
unsigned long round_to_next_power_of_2(unsigned long curSize, int *numBits)
{
    // curSize 0 or 1 gives 1 with k 0; 1000 gives 1024 with k 10.
    for (int k = 0; k <= 31; ++k) {
        unsigned long size = 1UL << k;
        if (size >= curSize) {
            if (numBits)
                *numBits = k;
            return size;
        }
    }
    // Past 2^31 the size is capped at 2^31, below what was asked for.
    syslog(LOG_NOTICE, "WARNING: Using extremely large hash table size of %u\n", 2147483648u);
    if (numBits)
        *numBits = 31;
    return 2147483648UL;
}

}  // namespace zod
