/* Hash - the 32-bit lookup2 hash and the table-size rounding of the policy
 * caches.  All arithmetic is in uint32_t, so results are the same on 32- and
 * 64-bit machines. */
#ifndef ZOD_HASH_H
#define ZOD_HASH_H

#include <cstdint>

namespace zod {

/* hash - lookup2 over length bytes at k, seeded with initval. */
uint32_t hash(const unsigned char *k, uint32_t length, uint32_t initval);
/* round_to_next_power_of_2 - smallest 2^k >= curSize (k <= 31), k in *numBits. */
unsigned long round_to_next_power_of_2(unsigned long curSize, int *numBits);

}  // namespace zod

#endif
